/*
 * Builds the full detection setup for a test and provides helpers to feed packets and inspect the
 * results. SetUp fixes the time zone and a manual clock, writes the settings from Settings(),
 * marks cServerIP as the host's own address and builds the modules in dependency order. A test may
 * change tables with SetGroup, AddWhitelist or AddBot, then call StartSniffer, which loads those
 * tables, then Feed packets and Advance the clock. Blocks, Detections, Source and LogContent read
 * the stored outcome, and TearDown releases the modules in reverse order and resets global state.
 */
#pragma once
// The sniffer with its real modules around it: a settings home and a SQLite database in a
// temporary folder, the port groups, host lists and action module, and the in-memory firewall.
// Packets are crafted as a monitor would deliver them and handed to the real packet handler.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "capture/packet_names.h"
#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"
#include "detect/host_lists.h"
#include "detect/port_groups.h"
#include "detect/sniffer.h"
#include "platform/firewall_memory.h"
#include "response/dm_action.h"
#include "response/firewall_rules.h"
#include "store/dm_main.h"
#include "support/temp_dir.h"

namespace quarvel::testing {

// The address ToServer sends to and FromServer sends from, also set as the local IP and capture IP
// in SetUp.
inline constexpr const char* cServerIP = "10.0.0.1";

// Standard TCP flag bits, combined with | for the flags argument.
inline constexpr uint8_t cFIN = 0x01, cSYN = 0x02, cRST = 0x04, cPSH = 0x08, cACK = 0x10;

// One TCP packet as a monitor delivers it. fromServer marks it as sent by this host.
inline TPacketInfo TcpPacket(const std::string& src, int32_t sport, const std::string& dst,
                             int32_t dport, uint8_t flags, const std::string& payload = {},
                             bool fromServer = false) {
    TPacketInfo info;
    // IPv4 EtherType; ProtoType 6 below is TCP.
    info.EtherProto = 0x0800;
    StrToIP(src, info.AddrSrc);
    StrToIP(dst, info.AddrDest);
    info.PortSrc = sport;
    info.PortDest = dport;
    info.ProtoType = 6;
    // The high nibble holds a header length of 5 words; for example, cSYN gives 0x5002.
    info.TcpFlags = static_cast<uint16_t>((5 << 12) | flags);
    info.SendFlag = fromServer;
    info.DataLen = static_cast<int32_t>(payload.size());
    info.DataBuf = payload;
    // Ethernet, IPv4 and TCP headers without options add 54 bytes, so an 8-byte "USER x\r\n" gives
    // 62.
    info.PacketLen = static_cast<int32_t>(14 + 20 + 20 + payload.size());
    // Uses the installed manual clock, so Advance moves the time of the next packet.
    info.PacketDT = Now();
    return info;
}

// A client's request to the server.
inline TPacketInfo ToServer(const std::string& client, int32_t dport,
                            const std::string& payload = {}, uint8_t flags = cACK | cPSH) {
    // Every client uses source port 40000, which tests check on stored rows.
    return TcpPacket(client, 40000, cServerIP, dport, flags, payload);
}

// The server's reply to a client.
inline TPacketInfo FromServer(const std::string& client, int32_t sport, const std::string& payload,
                              uint8_t flags = cACK | cPSH) {
    // The same address pair reversed, with SendFlag set so the sniffer treats it as the server's
    // own reply.
    return TcpPacket(cServerIP, sport, client, 40000, flags, payload, true);
}

// Builds a minimal HTTP request; the User-Agent line is left out when the agent is empty.
inline std::string HttpGet(const std::string& path, const std::string& userAgent = {},
                           const std::string& method = "GET") {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 10.0.0.1\r\n";
    if (!userAgent.empty()) r += "User-Agent: " + userAgent + "\r\n";
    r += "Accept: */*\r\n\r\n";
    return r;
}

struct TBlockRow {
    std::string IP, Category, Detail;
};
struct TDetectionRow {
    std::string SourceIP, DestIP;
    int64_t SourcePort, DestPort;
    std::string Category, Detail;
    int64_t Blocked;
};

class SnifferFixture : public ::testing::Test {
  protected:
    TTempDir home;
    std::shared_ptr<TManualClock> clock;
    std::unique_ptr<TDM_Main> dm;
    std::unique_ptr<TDM_Ports> ports;
    std::unique_ptr<TDM_Config> lists;
    std::unique_ptr<TMemoryFirewall> firewall;
    std::unique_ptr<TFirewallRules> rules;
    std::unique_ptr<TDM_Action> action;
    std::unique_ptr<TSniffer> sniffer;

    // Settings written before the modules start; the switches a test needs go here.
    virtual std::string Settings() const { return "[System]\nDebug=1\n"; }

    void SetUp() override {
        // The local time zone is fixed so that MakeLocal and stored local times give the same
        // values on every machine.
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        clock = std::make_shared<TManualClock>(MakeLocal(2026, 3, 29, 12, 0, 0));
        // The clock is installed before settings and modules, so everything they stamp uses the
        // manual time.
        SetClock(clock);
        LoadSettingsInto(home.Path(), Settings());
        // Marks the server address as the host's own, which decides which traffic counts as the
        // server's.
        SetLocalIPs({cServerIP});
        Config.CaptureIP = cServerIP;
        dm = std::make_unique<TDM_Main>();
        ASSERT_TRUE(dm->Init());
        ports = std::make_unique<TDM_Ports>(*dm);
        lists = std::make_unique<TDM_Config>(*dm);
        firewall = std::make_unique<TMemoryFirewall>();
        rules = std::make_unique<TFirewallRules>(*dm, *firewall);
        // Each module takes references to those built before it, which fixes this order.
        action = std::make_unique<TDM_Action>(*dm, *ports, *rules);
    }

    // Creates the sniffer (which loads the port groups) and loads the host lists as a start
    // does. Tests change settings or tables first.
    void StartSniffer() {
        // No capture method is given, so in these tests packets reach the handler only through
        // Feed.
        sniffer = std::make_unique<TSniffer>(*lists, *ports, *action, TCaptureMethod::None);
        lists->GetWhitelist();
        lists->LoadBadBots();
    }

    void TearDown() override {
        // Resets in reverse order of construction, so no module outlives the ones it holds
        // references to.
        sniffer.reset();
        action.reset();
        rules.reset();
        firewall.reset();
        lists.reset();
        ports.reset();
        dm.reset();
        CloseLogFile();
        SetLogEnabled(false);
        // Restores the system clock and clears the settings, so no state carries over into the
        // next test.
        SetClock(nullptr);
        ConfigIDS = TConfigIDS{};
        Config = TConfig{};
    }

    void Feed(const TPacketInfo& info) { sniffer->PacketHandler(info); }
    void Advance(std::chrono::milliseconds d) { clock->Advance(d); }

    TSqliteConnection& Db() { return dm->Connection(); }
    // Returns -1 when the query gives no value.
    int64_t Count(const std::string& sql) { return Db().QueryInt(sql).value_or(-1); }

    std::vector<TBlockRow> Blocks() {
        std::vector<TBlockRow> rows;
        TStatement st(Db(),
                      "SELECT IP, THREATCATEGORY, DETAIL FROM BLOCKED_IP ORDER BY ID_BLOCKED_IP");
        while (st.Step()) rows.push_back({st.Text(0), st.Text(1), st.Text(2)});
        return rows;
    }
    std::vector<TDetectionRow> Detections() {
        std::vector<TDetectionRow> rows;
        TStatement st(Db(),
                      "SELECT SOURCEIP, DESTIP, SOURCEPORT, DESTPORT, THREATCATEGORY, DETAIL, "
                      "BLOCKED FROM DETECTIONS ORDER BY ID_DETECTION");
        while (st.Step())
            rows.push_back(
                {st.Text(0), st.Text(1), st.Int(2), st.Int(3), st.Text(4), st.Text(5), st.Int(6)});
        return rows;
    }

    // A copy of one source entry; nullopt when the address has none.
    std::optional<TSourceIP> Source(const std::string& ip) {
        std::optional<TSourceIP> found;
        sniffer->ForEachSource([&](const TSourceIP& s) {
            if (s.IP == ip) found = s;
        });
        return found;
    }
    std::vector<std::string> SourceOrder() {
        std::vector<std::string> ips;
        sniffer->ForEachSource([&](const TSourceIP& s) { ips.push_back(s.IP); });
        return ips;
    }

    std::string LogContent() { return TTempDir::Read(LogFilePath()); }
    static size_t Occurrences(const std::string& text, const std::string& what) {
        size_t n = 0;
        // Searching again from pos + 1 also counts overlapping matches.
        for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
            ++n;
        return n;
    }

    // EnsureTable first makes sure the default rows exist for the UPDATE to change; call this
    // before StartSniffer, because the sniffer loads the groups when it is created.
    void SetGroup(const std::string& identifier, const std::string& portList, int countLimit,
                  int enabled = 1) {
        ports->EnsureTable();
        Db().Exec(
            "UPDATE VURODIDU SET PORTS = ?, COUNT_LIMIT = ?, ENABLED = ? WHERE IDENTIFIER = ?",
            portList, countLimit, enabled, identifier);
    }
    // Takes effect only if it is called before StartSniffer, which loads the whitelist.
    void AddWhitelist(const std::string& ip, int ignore, int trusted) {
        Db().Exec(
            "INSERT INTO WHITELIST_IP (ENABLED, IP, HOSTNAME, IGNORE_TRAFFIC, TRUSTED) "
            "VALUES (1, ?, '', ?, ?)",
            ip, ignore, trusted);
    }
    // Takes effect only if it is called before StartSniffer, which loads the bot list.
    void AddBot(const std::string& userAgent) {
        Db().Exec("INSERT INTO BOTLIST_CUSTOM (ENABLED, USERAGENT) VALUES (1, ?)", userAgent);
    }
};

}  // namespace quarvel::testing
