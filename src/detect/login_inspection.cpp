/*
 * Detects login abuse on the protected services from captured packets. CheckPort is the single
 * entry point: it picks one branch by port group and packet direction. Client-side checks (RDP
 * requests, FTP attack commands, mail connection floods) work on the client's source entry.
 * Server-side checks read reply text for failed logins. Each check either records a detection or
 * requests a block through the action object. SMTP failures are counted on the client's entry,
 * which is found or created in the source table, and the packet is turned around so the block
 * names the client.
 */
#include "detect/login_inspection.h"

#include <array>
#include <exception>

#include "common/config.h"
#include "common/log.h"
#include "common/text.h"
#include "detect/port_groups.h"
#include "detect/source_table.h"
#include "response/dm_action.h"

namespace quarvel {

namespace {

constexpr std::string_view cFtpCategory = "FTP";
// SMTP authentication failures a client may have before it is blocked.
constexpr int32_t cSmtpFailureLimit = 4;
// Remote-desktop requests closer together than this many whole seconds count once.
constexpr int64_t cRdpMinSecondsApart = 2;

struct TFtpClientRule {
    // First and Second must both occur somewhere in the payload, in any order, for the rule to
    // hit.
    std::string_view First, Second, Detail;
};

// Rows 1-5 end the check after a hit; the rows after the scanner-user row are all tested.
constexpr std::array<TFtpClientRule, 5> cFtpEndingRules = {{
    {"retr", "passwd", "Password retrieval attempt"},
    {"pass ", " wh00t", "Suspicious Login Attempt \"wh00t\""},
    {"pass ", " -cklaus", "Suspicious Login Attempt \"-cklaus\""},
    {"pass ", " -saint", "Suspicious Login Attempt \"-saint\""},
    {"pass ", " -satan", "Suspicious Login Attempt \"-satan\""},
}};

std::string_view Head(std::string_view s, size_t n) {
    // Clamps n so short texts are returned whole instead of throwing.
    return s.substr(0, std::min(n, s.size()));
}

// The reply seen from the client's side: the client's address as source.
TCapturedPacket Turned(const TCapturedPacket& p) {
    TCapturedPacket t = p;
    std::swap(t.SourceIP, t.DestIP);
    std::swap(t.SourcePort, t.DestPort);
    // The flag tells the action side that source and destination were swapped here.
    t.Turned = true;
    return t;
}

}  // namespace

bool IsMySqlLoginFailure(std::string_view p) {
    // The message follows the error packet's header, so a hit within the first five characters
    // is not the server's message text.
    constexpr size_t cMinPos = 5;
    size_t pos = p.find("access denied for user");
    // A hit at position 0 to 4 fails this test, but the reply can still be caught by the "not
    // allowed to connect" text below.
    if (pos != std::string_view::npos && pos >= cMinPos && Contains(p, "using password"))
        return true;
    return Contains(p, "is not allowed to connect to this");
}

bool IsFtpLoginFailure(std::string_view p) {
    if (!p.starts_with("530 ")) return false;
    std::string_view head = Head(p, 100);
    // Only the first 100 characters are searched, e.g. "530 login incorrect." hits on "login".
    for (std::string_view word : {"login", "user ", "failed", "not"})
        if (Contains(head, word)) return true;
    return false;
}

TLoginInspection::TLoginInspection(TDM_Action& action, TSourceTable& table)
    : FAction(action), FTable(table) {}

void TLoginInspection::CheckPort(const TCapturedPacket& packet, TSourceIP* source,
                                 const TPortGroupSet& groups) {
    // The first matching branch wins: a port listed in both the FTP and Mail groups runs only the
    // FTP check, and a client packet to MySQL ports does nothing and does not fall through to
    // Mail.
    if (!packet.FromServer && groups.RDP->IsIt(packet.DestPort)) {
        CheckRDP(packet, source, groups);
    } else if (groups.FTP->IsIt(packet)) {
        if (packet.FromServer)
            CheckFTPServer(packet);
        else
            CheckFTPClient(packet, source, groups);
    } else if (groups.MYSQL->IsIt(packet)) {
        if (packet.FromServer) CheckMySQL(packet, groups);
    } else if (!packet.FromServer && groups.Mail->IsIt(packet.DestPort)) {
        CheckMail(packet, source, groups);
    } else if (packet.FromServer && groups.SMTP->IsIt(packet.SourcePort)) {
        CheckSMTP(packet, groups);
    }
}

void TLoginInspection::CheckRDP(const TCapturedPacket& packet, TSourceIP* source,
                                const TPortGroupSet& groups) {
    try {
        // The remote-desktop request is read from the raw bytes.
        const std::string& b = packet.DataRawAsBytes;
        // TPKT version 3 (RFC 1006) carrying an X.224 connection request (code 0xE0).
        if (!source || b.size() < 6 || static_cast<uint8_t>(b[0]) != 0x03 ||
            static_cast<uint8_t>(b[5]) != 0xE0)
            return;
        const TDateTime now = Now();
        auto apart =
            std::chrono::duration_cast<std::chrono::seconds>(now - source->LastConnect_RDP);
        // The whole-second cast truncates: a request 2.5 s after the last stored one gives 2,
        // which is not above 2, so it is dropped; one 3.1 s after gives 3 and is stored.
        if (apart.count() > cRdpMinSecondsApart) {
            // The time is updated only when a request is stored, so a steady stream of close
            // requests keeps measuring from the last stored one.
            source->LastConnect_RDP = now;
            FAction.StoreDetected(source, packet, groups.RDP->Identifier, "Connection Request");
        }
    } catch (const std::exception& e) {
        LogTitle("IDS_Ports", std::string("Checkport: ") + e.what());
    }
}

void TLoginInspection::CheckFTPClient(const TCapturedPacket& packet, TSourceIP* source,
                                      const TPortGroupSet& groups) {
    const std::string_view p = packet.DataRawLower;
    if (Config.LogLevel == 9)
        LogText("...checking FTP Attacks (from Client) for " +
                std::string(Head(packet.DataRaw, 32)));
    const int32_t duration = groups.FTP->BlockDuration;
    // Only the first matching ending rule requests a block and returns; the later tests are
    // independent, so one packet can request up to three blocks.
    for (const auto& rule : cFtpEndingRules) {
        if (Contains(p, rule.First) && Contains(p, rule.Second)) {
            FAction.BlockIP(source, packet, cFtpCategory, rule.Detail, duration);
            return;
        }
    }
    // The setting is lowered because the payload is lower case; an empty setting switches the test
    // off.
    const std::string scannerUser = ToLowerAscii(ConfigIDS.FtpScannerUser);
    if (!scannerUser.empty() && Contains(p, "user ") && Contains(p, scannerUser))
        FAction.BlockIP(source, packet, cFtpCategory, "Grendel-Scan", duration);
    if (Contains(p, "help ") && Contains(p, "acidbitchez"))
        FAction.BlockIP(source, packet, cFtpCategory,
                        "ProFTPD Backdoor Inbound Backdoor Open Request (ACIDBITCHEZ)", duration);
    if (Contains(p, " --use-compress-program "))
        FAction.BlockIP(source, packet, cFtpCategory,
                        "FTP tar parameters tried for program execution", duration);
}

void TLoginInspection::CheckFTPServer(const TCapturedPacket& packet) {
    if (Config.LogLevel == 9) LogText("...checking FTP Login (flow from Server) " + packet.DataRaw);
    if (IsFtpLoginFailure(packet.DataRawLower)) {
        // No source entry is passed for a server reply; the detection is stored from the packet
        // alone.
        FAction.StoreDetected(nullptr, packet, cFtpCategory, "Failed login");
        LogTitle("Vurodidu", "FTP Login");
    }
}

void TLoginInspection::CheckMySQL(const TCapturedPacket& packet, const TPortGroupSet& groups) {
    if (Config.LogLevel == 9) {
        LogText("...checking MySQL Login: FromServer=1 " + std::string(Head(packet.DataRaw, 255)));
        LogText("...checking MySQL Login");
    }
    if (IsMySqlLoginFailure(packet.DataRawLower)) {
        FAction.StoreDetected(nullptr, packet, groups.MYSQL->Identifier, "Failed login");
        LogTitle("Vurodidu", "MySQL failed login");
    }
}

void TLoginInspection::CheckMail(const TCapturedPacket& packet, TSourceIP* source,
                                 const TPortGroupSet& groups) {
    if (Config.LogLevel == 9)
        LogText("...checking Mail FromServer=0 " + std::string(Head(packet.DataRaw, 48)));
    // Each new connection attempt carries exactly one SYN.
    if (!source || !Contains(packet.Flags, "S")) return;
    source->Connects_Mail += 1;
    LogText("Mail Connection detected");
    const TPort& mail = *groups.Mail;
    // With the seeded Mail limit of 100, the 101st SYN from a client is the first to request a
    // block.
    if (source->Connects_Mail > mail.CountLimit)
        FAction.BlockIP(source, packet, mail.Identifier,
                        "Brute Force Attack on Port " + std::to_string(packet.DestPort),
                        mail.BlockDuration);
}

void TLoginInspection::CheckSMTP(const TCapturedPacket& packet, const TPortGroupSet& groups) {
    if (Config.LogLevel == 9)
        LogText("...checking SMTP FromServer=1 " + std::string(Head(packet.DataRaw, 48)));
    // Only this reply text counts as a failure; other server replies return at once.
    if (!Contains(packet.DataRawLower, "authentication unsuccessful")) return;
    // The reply goes to the client: its failures count on the client's entry, and the block
    // names the client, never this server.
    TSourceIP& client = FTable.FindOrAdd(packet.DestIP);
    client.Connects_SMTP += 1;
    LogText("SMTP failed authentication with flags " + packet.Flags);
    // Replies one to three only count; the fourth reaches the limit and requests a block.
    if (client.Connects_SMTP >= cSmtpFailureLimit) {
        const TPort& smtp = *groups.SMTP;
        // Turned swaps the addresses and ports, so the block names the client, while the detail
        // names the server's port, taken from SourcePort before the swap.
        FAction.BlockIP(&client, Turned(packet), smtp.Identifier,
                        "Brute Force Attack on Port " + std::to_string(packet.SourcePort),
                        smtp.BlockDuration);
    }
}

}  // namespace quarvel
