/*
 * Records detections in the DETECTIONS table, decides from per-category limits which remote
 * addresses to block, writes blocks to BLOCKED_IP and mirrors that table into an in-memory list
 * and one temporary firewall rule. StoreDetected inserts a detection and calls BlockDetected,
 * which counts recent unblocked detections per address and calls BlockIP for each one over the
 * limit. BlockIP and StoreDetected then refresh through UpdateFirewallBlocks, which first expires
 * old rows through CleanupBlockedIP. Locks are taken in the order CS_DM_Action_Block,
 * CS_DM_Action, FBlockedMutex.
 */
#include "response/dm_action.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/firewall_address.h"

namespace quarvel {
namespace {

constexpr const char* cObj = "TDM_Action";

// Limits BlockDetected starts from, and falls back to when no group defines a block duration.
constexpr int32_t cDefaultSpan = 180;
constexpr int32_t cDefaultCountLimit = 5;
constexpr int32_t cDefaultDuration = 180;
// Detections of a blocked address are marked over this window, whatever the group's span.
constexpr auto cMarkWindow = std::chrono::minutes(5);

}  // namespace

TDM_Action::TDM_Action(TDM_Main& dm, TDM_Ports& ports, TFirewallRules& firewall)
    : TEventStore(dm), FPorts(ports), FFirewall(firewall) {}

// ---- IP_Blocked ----

bool TDM_Action::IsInIPBlocked(std::string_view ip) const {
    std::lock_guard lock(FBlockedMutex);
    // Comparison ignores letter case, the same match that RemoveIPBlocked uses to find entries.
    return std::any_of(FIP_Blocked.begin(), FIP_Blocked.end(),
                       [&](const std::string& entry) { return IEquals(entry, ip); });
}

void TDM_Action::AddIPBlocked(std::string_view ip) {
    std::lock_guard lock(FBlockedMutex);
    // There is no duplicate check here; BlockIP tests IsInIPBlocked first while holding
    // CS_DM_Action_Block.
    FIP_Blocked.emplace_back(ip);
}

void TDM_Action::RemoveIPBlocked(std::string_view ip) {
    std::lock_guard lock(FBlockedMutex);
    std::erase_if(FIP_Blocked, [&](const std::string& entry) { return IEquals(entry, ip); });
}

std::vector<std::string> TDM_Action::IP_Blocked() const {
    std::lock_guard lock(FBlockedMutex);
    // Returns a copy taken under the lock, so callers can iterate without holding FBlockedMutex.
    return FIP_Blocked;
}

void TDM_Action::ClearIPBlocked() {
    std::lock_guard lock(FBlockedMutex);
    FIP_Blocked.clear();
}

// ---- blocking ----

void TDM_Action::BlockIP(TSourceIP* SourceIP, const TCapturedPacket& Captured,
                         std::string_view ThreatCategory, std::string_view Detail,
                         int32_t Duration) {
    const std::string ip = Captured.SourceIP;
    const std::string category(ThreatCategory);
    const std::string detail(Detail);
    // The local-address check runs before the block lock, so a local address is refused without
    // waiting and even in detect-only mode.
    if (IsLocalIP(ip)) {
        LogObj(cObj, "HomeIP cannot be blocked! " + category + " - " + detail);
        return;
    }
    // Held to the end: one block decision at a time, so an address is never blocked twice.
    std::lock_guard blockLock(CS_DM_Action_Block);
    // In detect-only mode nothing is recorded: no list entry, no row and no firewall change.
    if (Config.DetectOnly) {
        LogObj(cObj, "Would be blocked : " + ip + ": " + category + " - " + detail);
        return;
    }
    if (IsInIPBlocked(ip)) {
        LogObj(cObj, "Already blocked : " + ip);
        return;
    }
    // The address enters IP_Blocked before its row is written, so another thread's check already
    // sees it; the refresh at the end replaces the list from the table.
    AddIPBlocked(ip);
    LogObj(cObj, "Blocking " + ip + ": " + category + " - " + detail);
    LiveLog("Blocking IP " + ip + " (" + category + ")");

    const TDateTime now = Now();
    // Duration is in seconds: 180 puts the end three minutes after now, and CleanupBlockedIP
    // deletes the row once that end has passed.
    const TDateTime end = now + seconds(Duration);
    auto& db = FDM.Connection();
    // Held in an optional so that the commit step below runs only when a transaction was opened.
    std::optional<TTransaction> tx;
    try {
        tx.emplace(db);
        if (SourceIP) {
            // The caller's TSourceIP, when given, is marked blocked with the same end time as the
            // row.
            SourceIP->Blocked = true;
            SourceIP->UnblockDate = end;
        }
        db.Exec(
            "INSERT INTO BLOCKED_IP (IP, THREATCATEGORY, DETAIL, BLOCKDATE_START, "
            "BLOCKDATE_END) VALUES (?, ?, ?, ?, ?)",
            ip, category, category + " - " + detail, FormatDateTime(now), FormatDateTime(end));
    } catch (const std::exception& e) {
        LogObj(cObj, std::string("BlockIP Step 2 failed : ") + e.what());
    }
    if (tx) {
        try {
            tx->Commit();
        } catch (const std::exception& e) {
            LogObj(cObj, std::string("BlockIP Step 3 failed : ") + e.what());
            tx->Rollback();
        }
        tx.reset();
    }

    LiveLog("<update_ui>Blocked IP " + ip + " (" + category + ")");
    StoreEvent("Velk", "BlockIP", ip, category + " - " + detail, "");
    // Rebuilds IP_Blocked from the table: an address whose row was not written drops out.
    UpdateFirewallBlocks();
}

void TDM_Action::BlockIP(std::string_view IP, std::string_view ThreatCategory,
                         std::string_view Detail) {
    TCapturedPacket packet;
    packet.SourceIP = std::string(IP);
    // The duration comes from the DEFAULT port group, read through FPorts on each call.
    BlockIP(nullptr, packet, ThreatCategory, Detail, FPorts.Groups()->Default->BlockDuration);
}

bool TDM_Action::StoreDetected(TSourceIP* SourceIP, const TCapturedPacket& Packet,
                               std::string_view ThreatCategory, std::string_view Detail) {
    TCapturedPacket packet = Packet;
    if (packet.FromServer) {
        // A reply of the server: turn it round so that SourceIP is the remote address.
        std::swap(packet.SourceIP, packet.DestIP);
        std::swap(packet.SourcePort, packet.DestPort);
        // Turned records the swap for later users of the copied packet.
        packet.Turned = true;
    }
    const std::string& remote = packet.SourceIP;
    const std::string category(ThreatCategory);
    const std::string detail(Detail);
    {
        // CS_DM_Action is released before BlockDetected, which takes the block lock first; holding
        // it across that call would reverse the lock order.
        std::lock_guard lock(CS_DM_Action);
        LogObj(cObj, "Detected " + remote + ": " + category + " - " + detail);
        try {
            auto& db = FDM.Connection();
            TTransaction tx(db);
            db.Exec(
                "INSERT INTO DETECTIONS (PACKETTIME, SOURCEIP, SOURCEPORT, DESTIP, DESTPORT, "
                "THREATCATEGORY, DETAIL, BLOCKED) VALUES (?, ?, ?, ?, ?, ?, ?, 0)",
                FormatDateTime(Now()), remote, packet.SourcePort, packet.DestIP, packet.DestPort,
                category, detail);
            tx.Commit();
        } catch (const std::exception& e) {
            LogObj(cObj, std::string("Detection Post Error: ") + e.what());
        }
    }
    bool blocked = BlockDetected(SourceIP, packet, ThreatCategory);
    // The refresh runs even when nothing was blocked, so expired blocks are also removed on every
    // detection.
    UpdateFirewallBlocks();
    // Only detections that did not block the packet's own address become Detection events; a block
    // writes its own BlockIP event.
    if (!blocked)
        StoreEvent("Velk", "Detection", remote, category + " - " + detail,
                   packet.DataRawAsBytesStr);
    LiveLog("Detected IP " + remote + " (" + category + ")");
    LiveLog("<update_ui>Detected IP " + remote + ": " + category);
    return false;
}

bool TDM_Action::BlockDetected(TSourceIP* SourceIP, const TCapturedPacket& Packet,
                               std::string_view ThreatCategory) {
    // Block lock first, as a direct BlockIP takes them: taking CS_DM_Action first and the block
    // lock inside (through BlockIP) would deadlock against a BlockIP on another thread.
    std::lock_guard blockLock(CS_DM_Action_Block);
    std::lock_guard lock(CS_DM_Action);
    const std::string category(ThreatCategory);
    // duration stays 0 when the group look-up throws or the group has no block duration, which
    // selects the DEFAULT group below.
    int32_t span = cDefaultSpan, countLimit = cDefaultCountLimit, duration = 0;
    LogObj(cObj, "BlockDetected");
    try {
        auto group = FPorts.GetPortLimits(category);
        span = group->Span;
        countLimit = group->CountLimit;
        duration = group->BlockDuration;
        LogObj(cObj, "BlockDetected Limits for " + group->Identifier + " : Span: " +
                         std::to_string(span) + " CountLimit: " + std::to_string(countLimit) +
                         " Duration: " + std::to_string(duration));
    } catch (const std::exception& e) {
        LogObj(cObj, std::string("BlockDetected: ") + e.what());
    }
    if (duration == 0) {
        LogObj(cObj, "no Limits detected, using internal defaults (180, 180, 5)");
        auto def = FPorts.Groups()->Default;
        span = def->Span;
        countLimit = def->CountLimit;
        duration = def->BlockDuration;
        // A DEFAULT group without a block duration of its own (missing row, or set to 0)
        // would turn every block into one that ends as it starts.
        if (duration == 0) {
            span = cDefaultSpan;
            countLimit = cDefaultCountLimit;
            duration = cDefaultDuration;
        }
    }

    // All offending rows are read before blocking starts, so BlockIP's writes do not run while the
    // query is being stepped.
    struct TOffender {
        std::string IP, Category, Detail;
    };
    std::vector<TOffender> offenders;
    std::vector<std::string> remembered;
    bool result = false;
    auto& db = FDM.Connection();
    try {
        // The cut-off is bound as local-time text from the process clock: PACKETTIME holds
        // local time, and SQLite's 'now' is universal time (and ignores a set clock).
        TStatement st(db,
                      "SELECT distinct SourceIP, ThreatCategory, Detail, Count(SourceIP) from "
                      "DETECTIONS\n"
                      "WHERE PACKETTIME >= ?\n"
                      "AND THREATCATEGORY = ?\n"
                      "AND BLOCKED = 0\n"
                      "group by SourceIP having Count(SourceIP) > ?");
        // With span 180 and countLimit 5, an address needs six or more unblocked detections of
        // this category in the last 180 seconds, since the HAVING test is strict.
        st.BindAll(FormatDateTime(Now() - seconds(span)), category, countLimit);
        while (st.Step()) offenders.push_back({st.Text(0), st.Text(1), st.Text(2)});
        LogObj(cObj, std::to_string(offenders.size()) + " IPs to block detected");
        for (size_t i = 0; i < offenders.size(); ++i) {
            const auto& row = offenders[i];
            if (IsLocalIP(row.IP)) {
                LogObj(cObj, "BlockIP: " + row.IP + " is HomeIP, not blocked!");
                continue;
            }
            LogObj(cObj, "Blocking " + std::to_string(i + 1) + " of " +
                             std::to_string(offenders.size()) + " : " + row.IP);
            // Remembered even when BlockIP finds the address already blocked, so its detections
            // are still marked below.
            remembered.push_back(row.IP);
            // Only the packet's own address gets the caller's TSourceIP and full packet, and only
            // it sets result; other offenders are blocked from a packet that holds just the
            // address.
            if (IEquals(row.IP, Packet.SourceIP)) {
                BlockIP(SourceIP, Packet, row.Category, row.Detail, duration);
                result = true;
            } else {
                TCapturedPacket bare;
                bare.SourceIP = row.IP;
                BlockIP(nullptr, bare, row.Category, row.Detail, duration);
            }
        }
    } catch (const std::exception& e) {
        LogObj(cObj, std::string("BlockDetected Query IPs failed : ") + e.what());
    }

    if (!remembered.empty()) {
        try {
            TTransaction tx(db);
            // Marking uses the fixed five-minute window: with span 600, only detections of the
            // last 300 seconds are set to BLOCKED = 1.
            const std::string since = FormatDateTime(Now() - cMarkWindow);
            // Rows are matched on the triggering category, not on each offender's Category column.
            for (const auto& ip : remembered)
                db.Exec(
                    "UPDATE DETECTIONS\nSET BLOCKED = 1\nWHERE SourceIP = ?\n"
                    "AND THREATCATEGORY = ?\nAND PACKETTIME >= ?",
                    ip, category, since);
            try {
                tx.Commit();
            } catch (const std::exception& e) {
                LogObj(cObj, std::string("BlockDetected Update Detections Transaction failed : ") +
                                 e.what());
                tx.Rollback();
            }
        } catch (const std::exception& e) {
            LogObj(cObj, std::string("BlockDetected Update Detections failed : ") + e.what());
        }
    }
    return result;
}

// ---- whitelist look-ups ----

bool TDM_Action::WhitelistHas(std::string_view IP, const char* flagColumnCondition) {
    std::lock_guard lock(CS_DM_Action);
    try {
        TStatement st(
            FDM.Connection(),
            std::string("SELECT * from WHITELIST_IP WHERE IP = ? AND ") + flagColumnCondition);
        st.Bind(1, IP);
        // True when at least one matching row exists; a failed query answers false, so the address
        // counts as not whitelisted.
        return st.Step();
    } catch (const std::exception& e) {
        LogObj(cObj, std::string("Whitelist lookup failed : ") + e.what());
        return false;
    }
}

bool TDM_Action::IsSecureClient(std::string_view IP) {
    return WhitelistHas(IP, "TRUSTED = 1");
}

bool TDM_Action::IsIgnoredClient(std::string_view IP) {
    return WhitelistHas(IP, "IGNORE_TRAFFIC = 1");
}

// ---- expiry and the temporary-block rule ----

void TDM_Action::CleanupBlockedIP() {
    std::lock_guard lock(CS_DM_Action);
    try {
        const std::string now = FormatDateTime(Now());
        LogObj(cObj, "SELECT IP FROM BLOCKED_IP WHERE BLOCKDATE_END < " + QuotedStr(now));
        auto& db = FDM.Connection();
        std::vector<std::string> expired;
        int64_t deleted = 0;
        {
            // Select and delete in one transaction, so a row that expires in between is
            // neither left in IP_Blocked nor deleted unseen.
            TTransaction tx(db);
            TStatement st(db, "SELECT IP FROM BLOCKED_IP WHERE BLOCKDATE_END < ?");
            st.Bind(1, now);
            while (st.Step()) expired.push_back(st.Text(0));
            // Exec returns the number of deleted rows, used only for the log line below.
            deleted = db.Exec("DELETE FROM BLOCKED_IP WHERE BLOCKDATE_END < ?", now);
            tx.Commit();
        }
        // List entries are removed after the commit, matched case-insensitively.
        for (const auto& ip : expired) RemoveIPBlocked(ip);
        if (deleted > 0) LogTitle("CleanupBlockedIP", std::to_string(deleted) + " IPs deleted");
    } catch (const std::exception& e) {
        LogObj(cObj, std::string("FATAL ERROR: RefreshBlockedIP failed - ") + e.what());
    }
}

void TDM_Action::UpdateFirewallBlocks() {
    LogObj(cObj, "UpdateFirewallBlocks");
    // Expiry runs first, so expired rows are neither listed nor sent to the firewall; it runs in
    // detect-only mode too.
    CleanupBlockedIP();
    if (Config.DetectOnly) {
        LogObj(cObj, "CONFIG.DETECTONLY  - UpdateFirewallBlocks called, but Firewall not updated");
        return;
    }
    std::lock_guard lock(CS_DM_Action);
    try {
        std::vector<std::string> rows;
        {
            TStatement st(FDM.Connection(), "SELECT distinct IP FROM BLOCKED_IP");
            while (st.Step()) rows.push_back(st.Text(0));
        }
        // The list stays empty from here until the assignment below, and stays empty if anything
        // in between throws.
        ClearIPBlocked();
        LogObj(cObj, std::to_string(rows.size()) + " IPs in Table BLOCKED_IP");
        std::vector<std::string> blocked;
        std::unordered_set<std::string> listed;
        std::string list;
        for (const auto& ip : rows) {
            auto block = ParseIPv4Block(ip);
            if (!block) {
                LogObj(cObj, "Invalid address in BLOCKED_IP skipped: " + ip);
                continue;
            }
            // IP_Blocked keeps the spelling from the table, while the firewall receives the
            // canonical form.
            blocked.push_back(ip);
            // The canonical form goes to the firewall (which must not read "010" as octal), and
            // different spellings of one address ("10.0.0.1", "010.0.0.1") are listed once.
            std::string canonical = FormatIPv4Block(*block);
            if (!listed.insert(canonical).second) continue;
            if (!list.empty()) list += ',';
            list += canonical;
        }
        {
            std::lock_guard blockedLock(FBlockedMutex);
            FIP_Blocked = std::move(blocked);
        }
        if (!list.empty()) {
            LogTitle("UpdateFirewallBlocks", "Updating Firewall");
            // One rule named FirewallEntryBlockTemp holds every current block as a comma-separated
            // list.
            FFirewall.Firewall_SetBlockRule(Config.FirewallEntryBlockTemp, list);
        } else {
            LogTitle("UpdateFirewallBlocks", "Currently no blocks, removing Firewall-Entry");
            // An empty table removes the rule instead of setting one without addresses.
            FFirewall.Firewall_RemoveRule(Config.FirewallEntryBlockTemp);
        }
    } catch (const std::exception& e) {
        LogObj(cObj, std::string("FATAL ERROR: UpdateFirewallBlocks - ") + e.what());
        try {
            // On any failure the temporary rule is removed, leaving no temporary blocks rather
            // than a partial list; a failure of the removal itself is only logged.
            FFirewall.Firewall_RemoveRule(Config.FirewallEntryBlockTemp);
        } catch (const std::exception& e2) {
            LogObj(cObj, std::string("Removing the temporary block rule failed - ") + e2.what());
        }
    }
}

}  // namespace quarvel
