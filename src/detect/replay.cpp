/*
 * Replays a capture file through a detection stack built on the configured database and an
 * in-memory firewall, then reports what the replay added. ReplayCapture installs a manual clock
 * and the replay's host address for its whole run through a scope object. It records the highest
 * detection and event ids, and feeds the file through a sniffer whose time callback moves the
 * clock. It then counts only rows with higher ids. PrintReplaySummary formats those counts and
 * RunReplay, which loads the settings first, turns them into an exit code.
 */
#include "detect/replay.h"

#include <memory>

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

namespace quarvel {

namespace {

constexpr const char* cObj = "Replay";

// Restores the process clock and the home addresses however the replay ends.
class TReplayScope {
  public:
    // The current home addresses are read in the initializer, before SetLocalIPs replaces them, so
    // the destructor can put them back. The manual clock starts at the present time.
    explicit TReplayScope(const std::string& hostIp)
        : FLocalIPs(GetLocalIPs()), FClock(std::make_shared<TManualClock>(Now())) {
        SetLocalIPs({hostIp});
        SetClock(FClock);
    }
    // Runs on every return path of ReplayCapture, including the early return when the database
    // cannot be opened, and undoes the constructor's steps in reverse order.
    ~TReplayScope() {
        SetClock(nullptr);
        SetLocalIPs(FLocalIPs);
    }
    TManualClock& Clock() { return *FClock; }

  private:
    std::vector<std::string> FLocalIPs;
    std::shared_ptr<TManualClock> FClock;
};

// MAX over an empty table yields no value, so 0 is used and every row written later counts as new.
int64_t MaxId(TSqliteConnection& db, const char* table, const char* column) {
    return db.QueryInt(std::string("SELECT MAX(") + column + ") FROM " + table).value_or(0);
}

}  // namespace

TReplaySummary ReplayCapture(const std::string& file, const std::string& hostIpArg) {
    TReplaySummary summary;
    const std::string hostIp = !hostIpArg.empty()          ? hostIpArg
                               : !Config.CaptureIP.empty() ? Config.CaptureIP
                                                           : std::string("0.0.0.0");
    // Declared before the database and the sniffer, so all of them see the replay's clock and home
    // address and are destroyed before it restores the old ones.
    TReplayScope scope(hostIp);

    TDM_Main dm;
    if (!dm.Init()) {
        // A negative packet count is what RunReplay reads as a replay that could not run at all.
        summary.Packets = -1;
        summary.Error = "unable to connect to the database " + ConfigDB.Database;
        return summary;
    }
    TDM_Ports ports(dm);
    TDM_Config lists(dm);
    // A replay never touches the host's firewall.
    TMemoryFirewall firewall(Config.FirewallCurrentProfiles);
    TFirewallRules rules(dm, firewall);
    TDM_Action action(dm, ports, rules);

    auto& db = dm.Connection();
    // Rows with ids above these two were written by this replay, so they are taken before the
    // sniffer runs.
    const int64_t lastDetection = MaxId(db, "DETECTIONS", "ID_DETECTION");
    const int64_t lastEvent = MaxId(db, "EVENTS", "ID_EVENT");
    {
        // The inner block destroys the sniffer before the counting, which empties its source table
        // and closes the traffic log.
        TSniffer sniffer(lists, ports, action, TCaptureMethod::Pcap);
        TManualClock& clock = scope.Clock();
        // Each packet's time stamp sets the manual clock before that packet is handled, so source
        // lifetimes and block expiries run on capture time.
        summary.Packets = sniffer.ReplayFile(
            file, hostIp, [&clock](TDateTime t) { clock.Set(t); }, summary.Error);
    }

    TStatement detections(db,
                          "SELECT THREATCATEGORY, COUNT(*) FROM DETECTIONS WHERE ID_DETECTION > ? "
                          "GROUP BY THREATCATEGORY");
    detections.Bind(1, lastDetection);
    while (detections.Step()) summary.Detections[detections.Text(0)] = detections.Int(1);
    // Blocks are counted by their events: expired BLOCKED_IP rows are deleted during the replay
    // as the clock moves on, the event of each block stays.
    TStatement blocks(db,
                      "SELECT EVENTTEXT FROM EVENTS WHERE ID_EVENT > ? AND EVENTCATEGORY = 'Velk' "
                      "AND EVENTTYPE = 'BlockIP'");
    blocks.Bind(1, lastEvent);
    while (blocks.Step()) {
        const std::string text = blocks.Text(0);
        summary.Blocks[text.substr(0, text.find(" - "))] += 1;
    }
    LogObj(cObj, "Replay of " + file + " done: " + std::to_string(summary.Packets) + " packets");
    return summary;
}

void PrintReplaySummary(const TReplaySummary& s, const std::string& file, std::ostream& out) {
    // Sums the counts of one map for the totals printed before each per-category list.
    auto total = [](const std::map<std::string, int64_t>& m) {
        int64_t n = 0;
        for (const auto& [k, v] : m) n += v;
        return n;
    };
    out << "Replayed " << file << "\n";
    out << "Packets: " << s.Packets << "\n";
    out << "Detections: " << total(s.Detections) << "\n";
    for (const auto& [category, n] : s.Detections) out << "  " << category << ": " << n << "\n";
    out << "Blocks: " << total(s.Blocks) << "\n";
    for (const auto& [category, n] : s.Blocks) out << "  " << category << ": " << n << "\n";
    out.flush();
}

int RunReplay(const std::string& file, const std::string& hostIp, std::ostream& out,
              std::ostream& err) {
    LoadFullConfig();
    const TReplaySummary summary = ReplayCapture(file, hostIp);
    // A negative count means nothing was replayed; only the error is printed.
    if (summary.Packets < 0) {
        err << "quarvelsvc: cannot replay " << file << ": " << summary.Error << std::endl;
        return cExitReplayFailed;
    }
    PrintReplaySummary(summary, file, out);
    // An error with a count of zero or more means the file ended early. The partial summary is
    // already printed, and the exit code still reports failure.
    if (!summary.Error.empty()) {
        err << "quarvelsvc: " << file << " could not be read to its end: " << summary.Error
            << std::endl;
        return cExitReplayFailed;
    }
    return 0;
}

}  // namespace quarvel
