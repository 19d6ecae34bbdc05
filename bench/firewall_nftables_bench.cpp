// Figures of the nftables firewall with blacklist-sized rules: a 100,000-address global
// blacklist set as one rule and in the ~13,000-character pieces the blacklist activation makes,
// and the temporary-block rule with 10,000 addresses replaced while the blacklist is in force.
// Everything runs on one thread inside a network namespace of its own, which disappears with
// the thread; the machine's own ruleset is never touched.

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_addresses.h"
#include "platform/firewall_nftables.h"

namespace {

using quarvel::TFirewallRule;
using quarvel::TNftablesFirewall;
using Clock = std::chrono::steady_clock;

constexpr size_t cBlacklistSize = 100000;
constexpr size_t cTempSize = 10000;
// The blacklist activation closes a piece once its text passes this many characters.
constexpr size_t cPieceChars = 13000;
constexpr int cTempRounds = 10;
const std::string cAuto = "_Quarvel Global IP Blacklist";
const std::string cTemp = "_Quarvel Blocked IPs (Temp)";

double Ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// CPU time of this thread (user and kernel, the kernel's work on our netlink batches included);
// unlike wall time it does not grow when other programs load the machine.
double CpuMs() {
    rusage r{};
    ::getrusage(RUSAGE_THREAD, &r);
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000.0 +
           (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000.0;
}

using quarvel::bench::Addresses;

// The pieces as the blacklist activation cuts them: each address followed by a comma, closed
// as soon as the text passes cPieceChars.
std::vector<std::vector<std::string>> Pieces(const std::vector<std::string>& addresses) {
    std::vector<std::vector<std::string>> pieces(1);
    size_t chars = 0;
    for (const std::string& a : addresses) {
        pieces.back().push_back(a);
        chars += a.size() + 1;
        if (chars > cPieceChars) {
            pieces.emplace_back();
            chars = 0;
        }
    }
    if (pieces.back().empty()) pieces.pop_back();
    return pieces;
}

TFirewallRule Rule(const std::string& name, std::vector<std::string> addresses) {
    return {name, name, quarvel::cProfilesAll, true, std::move(addresses)};
}

std::string PieceName(size_t i) {
    return cAuto + " (" + std::to_string(i + 1) + ")";
}

// The activation as the logic runs it: walk the rules, remove the pieces, set each piece.
double Activate(TNftablesFirewall& fw, const std::vector<std::vector<std::string>>& pieces,
                double* removalMs) {
    auto start = Clock::now();
    std::vector<std::string> old;
    for (const auto& r : fw.ListRules())
        if ((r.Profiles & fw.CurrentProfiles()) != 0 &&
            r.Name.find(cAuto + " (") != std::string::npos)
            old.push_back(r.Name);
    fw.RemoveRules(old);
    *removalMs = Ms(start);
    for (size_t i = 0; i < pieces.size(); ++i) fw.ReplaceRule(Rule(PieceName(i), pieces[i]));
    return Ms(start);
}

void Run() {
    TNftablesFirewall fw(quarvel::cProfilesAll);
    const auto blacklist = Addresses(cBlacklistSize, 20180210);
    const auto pieces = Pieces(blacklist);
    std::printf("blacklist: %zu addresses (1%% of them /24 blocks) in %zu pieces of ~%zu\n",
                blacklist.size(), pieces.size(), blacklist.size() / pieces.size());

    // First, as at service start: the first large change of a process also pays for growing
    // its heap.
    double removal = 0;
    double cpu = CpuMs();
    double first = Activate(fw, pieces, &removal);
    std::printf(
        "activation in pieces, empty firewall:       %8.1f ms, cpu %.1f ms (target <= 3000 ms)\n",
        first, CpuMs() - cpu);
    cpu = CpuMs();
    double again = Activate(fw, pieces, &removal);
    std::printf(
        "activation in pieces, replacing the pieces: %8.1f ms, cpu %.1f ms (target <= 3000 ms;"
        " removal of %zu pieces %.1f ms)\n",
        again, CpuMs() - cpu, pieces.size(), removal);

    std::vector<double> temp, tempCpu;
    for (int round = 0; round < cTempRounds; ++round) {
        auto addresses = Addresses(cTempSize, 1000 + static_cast<uint32_t>(round));
        auto t = Clock::now();
        cpu = CpuMs();
        fw.ReplaceRule(Rule(cTemp, std::move(addresses)));
        temp.push_back(Ms(t));
        tempCpu.push_back(CpuMs() - cpu);
    }
    std::sort(temp.begin(), temp.end());
    std::sort(tempCpu.begin(), tempCpu.end());
    std::printf(
        "temporary rule, %zu addresses, replaced with the blacklist in force: "
        "median %.1f ms (cpu %.1f ms), max %.1f ms over %d rounds (target <= 200 ms)\n",
        cTempSize, temp[temp.size() / 2], tempCpu[tempCpu.size() / 2], temp.back(), cTempRounds);

    auto t = Clock::now();
    size_t listed = fw.ListRules().size();
    std::printf("listing %zu rules:                          %8.1f ms\n", listed, Ms(t));
    t = Clock::now();
    for (size_t i = 0; i < pieces.size(); ++i) fw.RemoveRule(PieceName(i));
    std::printf("removing the %zu pieces one call each:      %8.1f ms\n", pieces.size(), Ms(t));

    for (const char* what : {"new:     ", "replaced:"}) {
        t = Clock::now();
        cpu = CpuMs();
        fw.ReplaceRule(Rule(cAuto + " (all)", blacklist));
        std::printf("one rule, %zu addresses, %s          %8.1f ms, cpu %.1f ms\n",
                    blacklist.size(), what, Ms(t), CpuMs() - cpu);
    }
    fw.RemoveRule(cAuto + " (all)");
}

ino_t NetNsInode(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 ? st.st_ino : 0;
}

}  // namespace

int main() {
    int rc = 0;
    std::thread worker([&] {
        // Only this thread moves into the new namespace; the namespace ends with it.
        if (::unshare(CLONE_NEWNET) != 0 ||
            NetNsInode("/proc/thread-self/ns/net") == NetNsInode("/proc/1/ns/net")) {
            std::printf("skipped: a private network namespace needs root (CAP_SYS_ADMIN)\n");
            return;
        }
        try {
            Run();
        } catch (const std::exception& e) {
            std::printf("failed: %s\n", e.what());
            rc = 1;
        }
    });
    worker.join();
    return rc;
}
