// Figures of the response logic over real nftables: activating a 100,000-address global
// blacklist from the database (Firewall_ActiveAutoBlacklist: read, cut into pieces, replace
// the pieces) and UpdateFirewallBlocks with 10,000 current blocks (expiry, read, rebuild of the
// temporary-block rule). Runs on one thread inside a network namespace of its own, which ends
// with the thread; the machine's own ruleset is never touched. The database is a fresh SQLite
// file in a temporary home.

#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_addresses.h"
#include "common/clock.h"
#include "common/config.h"
#include "detect/port_groups.h"
#include "platform/firewall_nftables.h"
#include "response/dm_action.h"
#include "response/firewall_rules.h"
#include "store/dm_main.h"

namespace {

using namespace quarvel;
using Clock = std::chrono::steady_clock;

constexpr size_t cBlacklistSize = 100000;
constexpr size_t cBlockCount = 10000;
constexpr int cRounds = 5;

double Ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

using quarvel::bench::Addresses;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Run(const std::string& home) {
    InitConfigModule(home + "/bin", home);
    LoadFullConfig();
    TDM_Main dm;
    if (!dm.Init()) throw std::runtime_error("database not opened");
    auto& db = dm.Connection();
    {
        TTransaction tx(db);
        TStatement st(db, "INSERT INTO BLACKLIST_IP_GLOBAL (IP, ENABLED) VALUES (?, 1)");
        for (const auto& ip : Addresses(cBlacklistSize, 20180210)) {
            st.Reset();
            st.Bind(1, ip);
            st.Exec();
        }
        const std::string start = FormatDateTime(Now());
        const std::string end = FormatDateTime(Now() + std::chrono::hours(1));
        TStatement blk(db,
                       "INSERT INTO BLOCKED_IP (IP, THREATCATEGORY, DETAIL, BLOCKDATE_START, "
                       "BLOCKDATE_END) VALUES (?, 'HTTP', 'HTTP - bench', ?, ?)");
        for (const auto& ip : Addresses(cBlockCount, 4711)) {
            blk.Reset();
            blk.BindAll(ip, start, end);
            blk.Exec();
        }
        tx.Commit();
    }

    TNftablesFirewall fw(Config.FirewallCurrentProfiles);
    TFirewallRules rules(dm, fw);
    TDM_Ports ports(dm);
    TDM_Action action(dm, ports, rules);

    std::vector<double> activation;
    for (int i = 0; i < cRounds; ++i) {
        auto t = Clock::now();
        rules.Firewall_ActiveAutoBlacklist();
        activation.push_back(Ms(t));
    }
    std::printf(
        "Firewall_ActiveAutoBlacklist, %zu addresses in %d pieces: first %.1f ms, "
        "median %.1f ms over %d rounds (target <= 3000 ms)\n",
        cBlacklistSize, rules.Firewall_GetCountAutoBlacklist(), activation.front(),
        Median(activation), cRounds);

    std::vector<double> update;
    for (int i = 0; i < cRounds; ++i) {
        auto t = Clock::now();
        action.UpdateFirewallBlocks();
        update.push_back(Ms(t));
    }
    std::printf(
        "UpdateFirewallBlocks, %zu current blocks, blacklist in force: first %.1f ms, "
        "median %.1f ms over %d rounds (target <= 200 ms)\n",
        action.IP_Blocked().size(), update.front(), Median(update), cRounds);
}

ino_t NetNsInode(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 ? st.st_ino : 0;
}

}  // namespace

int main() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarvel-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return 1;
    int rc = 0;
    std::thread worker([&] {
        // Only this thread moves into the new namespace; the namespace ends with it.
        if (::unshare(CLONE_NEWNET) != 0 ||
            NetNsInode("/proc/thread-self/ns/net") == NetNsInode("/proc/1/ns/net")) {
            std::printf("skipped: a private network namespace needs root (CAP_SYS_ADMIN)\n");
            return;
        }
        try {
            Run(tmpl);
        } catch (const std::exception& e) {
            std::printf("failed: %s\n", e.what());
            rc = 1;
        }
    });
    worker.join();
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return rc;
}
