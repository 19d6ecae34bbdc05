// The firewall rules and the block refresh against real nftables, inside namespaces the test
// creates: libnftables acts on the calling thread's network namespace, so every call that
// reaches the firewall runs on a thread that has entered the test's server namespace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "platform/firewall_nftables.h"
#include "response/dm_action.h"
#include "response/firewall_rules.h"
#include "store/store_fixture.h"
#include "support/netns.h"

namespace quarvel {
namespace {

using Strings = std::vector<std::string>;
using testing::CanUseNetns;
using testing::RunInNetns;
using testing::ShellOutput;
using testing::TNetNsPair;

constexpr uint16_t cPort = 8081;

ino_t NetNsInode(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 ? st.st_ino : 0;
}

sockaddr_in Address(const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// True when a TCP connection from source to server:cPort is established within timeoutMs.
bool Connects(const std::string& source, const std::string& server, int timeoutMs) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in src = Address(source, 0), dst = Address(server, cPort);
    bool ok = false;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int err = 1;
            socklen_t len = sizeof err;
            if (::poll(&p, 1, timeoutMs) == 1) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            ok = err == 0;
        }
    }
    ::close(fd);
    return ok;
}

class NftRulesTest : public testing::StoreFixture {
  protected:
    std::unique_ptr<TNetNsPair> pair;
    // The host counts private and public as active; domain-only rules are out of force.
    TNftablesFirewall fw{cProfilePrivate | cProfilePublic};
    std::unique_ptr<TFirewallRules> rules;

    void SetUp() override {
        if (!CanUseNetns()) GTEST_SKIP() << "needs root and ip netns";
        StoreFixture::SetUp();
        pair = std::make_unique<TNetNsPair>("rules");
        SetLocalIPs({pair->ServerIP});
        rules = std::make_unique<TFirewallRules>(*dm, fw);
    }
    void TearDown() override {
        rules.reset();
        pair.reset();
        if (dm) StoreFixture::TearDown();
    }
    // Runs fn on a thread inside the server namespace, refusing to run it in the host's.
    void InServer(const std::function<void()>& fn) {
        RunInNetns(pair->ServerNs, [&] {
            if (NetNsInode("/proc/thread-self/ns/net") == NetNsInode("/proc/1/ns/net"))
                throw std::runtime_error("not inside the test namespace");
            fn();
        });
    }
    Strings Names() {
        Strings names;
        InServer([&] {
            for (const auto& r : fw.ListRules()) names.push_back(r.Name);
        });
        std::sort(names.begin(), names.end());
        return names;
    }
    std::optional<TFirewallRule> Rule(const std::string& name) {
        std::optional<TFirewallRule> r;
        InServer([&] { r = fw.GetRule(name); });
        return r;
    }
    void Add(const std::string& name, int32_t profiles, Strings addresses) {
        InServer([&] { fw.ReplaceRule({name, name, profiles, true, std::move(addresses)}); });
    }
    // Rule comments as the nft tool lists them, independent of the backend's own parser.
    size_t NftRulesNaming(const std::string& text) {
        std::string out =
            ShellOutput("ip netns exec " + pair->ServerNs + " nft list chain inet quarvel input");
        size_t n = 0;
        for (size_t pos = out.find(text); pos != std::string::npos; pos = out.find(text, pos + 1))
            ++n;
        return n;
    }
};

TEST_F(NftRulesTest, BlacklistPiecesAndDeactivationByProfile) {
    const std::string& autoBase = Config.FirewallEntryBlacklistAuto;
    const std::string& customBase = Config.FirewallEntryBlacklistCustom;
    const std::string& temp = Config.FirewallEntryBlockTemp;
    Strings all;
    {
        TTransaction tx(Db());
        for (int i = 0; i < 2500; ++i) {
            std::string ip = "100." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
                             "." + std::to_string(1 + i % 7);
            all.push_back(ip);
            Db().Exec("INSERT INTO BLACKLIST_IP_GLOBAL (IP, ENABLED) VALUES (?, 1)", ip);
        }
        Db().Exec(
            "INSERT INTO BLACKLIST_IP_GLOBAL (IP, ENABLED) VALUES ('1.2.3.4; flush ruleset', 1)");
        tx.Commit();
    }
    // Rules no deactivation may touch: a piece of a profile that is not active, the base name
    // without a number, the temporary-block rule and the custom pieces.
    Add(autoBase + " (9)", cProfileDomain, {"198.51.100.9"});
    Add(autoBase, cProfilesAll, {"198.51.100.10"});
    Add(temp, cProfilesAll, {"198.51.100.11"});
    Add(customBase + " (1)", cProfilesAll, {"198.51.100.12"});

    InServer([&] { rules->Firewall_ActiveAutoBlacklist(); });
    // 2500 addresses of 9 to 11 characters: three pieces of at most 13000 characters.
    const Strings pieces = {autoBase + " (1)", autoBase + " (2)", autoBase + " (3)"};
    Strings placed;
    for (const auto& name : pieces) {
        auto r = Rule(name);
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(NftRulesNaming(name), 1u);
        placed.insert(placed.end(), r->RemoteAddresses.begin(), r->RemoteAddresses.end());
    }
    EXPECT_FALSE(Rule(autoBase + " (4)"));
    std::sort(placed.begin(), placed.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(placed, all);
    int count = -1;
    InServer([&] { count = rules->Firewall_GetCountAutoBlacklist(); });
    EXPECT_EQ(count, 3);

    // Activating again replaces the pieces by name.
    InServer([&] { rules->Firewall_ActiveAutoBlacklist(); });
    EXPECT_EQ(Names().size(), 7u);

    InServer([&] { rules->Firewall_DeActivateAutoBlacklist(); });
    Strings expected = {autoBase, autoBase + " (9)", customBase + " (1)", temp};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(), expected);
    InServer([&] { rules->Firewall_DeactivateCustomBlacklist(); });
    expected = {autoBase, autoBase + " (9)", temp};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(), expected);
    EXPECT_EQ(NftRulesNaming(customBase), 0u);
}

TEST_F(NftRulesTest, BlocksReachNftablesAndExpiryLiftsThem) {
    TDM_Ports ports(*dm);
    ASSERT_TRUE(ports.EnsureTable());
    ports.LoadVuroDidu();
    TDM_Action action(*dm, ports, *rules);
    const std::string other = pair->ClientIP.substr(0, pair->ClientIP.rfind('.') + 1) + "77";
    pair->AddClientAddress(other + "/24");
    int listenFd = -1;
    RunInNetns(pair->ServerNs, [&] {
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Address(pair->ServerIP, cPort);
        if (::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listenFd, 64) != 0)
            throw std::runtime_error("cannot listen");
    });
    auto connects = [&](const std::string& source, int timeoutMs) {
        bool ok = false;
        RunInNetns(pair->ClientNs, [&] { ok = Connects(source, pair->ServerIP, timeoutMs); });
        return ok;
    };
    // A dropped SYN leaves the connect unfinished; 700 ms is many round trips over veth.
    constexpr int cBlockedWait = 700, cOpenWait = 5000;
    ASSERT_TRUE(connects(pair->ClientIP, cOpenWait));

    TCapturedPacket p;
    p.SourceIP = pair->ClientIP;
    TCapturedPacket home;
    home.SourceIP = pair->ServerIP;
    InServer([&] {
        action.BlockIP(p, "HTTP", "DFind Scan", 60);
        action.BlockIP(home, "UI", "Block for one day via UI", 86400);
    });
    auto temp = Rule(Config.FirewallEntryBlockTemp);
    ASSERT_TRUE(temp);
    EXPECT_EQ(temp->RemoteAddresses, Strings{pair->ClientIP});
    EXPECT_FALSE(connects(pair->ClientIP, cBlockedWait));
    EXPECT_TRUE(connects(other, cOpenWait));

    // Past the end time, the next refresh removes the rule rather than leaving it empty.
    clock->Advance(seconds(61));
    InServer([&] { action.UpdateFirewallBlocks(); });
    EXPECT_FALSE(Rule(Config.FirewallEntryBlockTemp));
    EXPECT_EQ(NftRulesNaming(Config.FirewallEntryBlockTemp), 0u);
    EXPECT_TRUE(connects(pair->ClientIP, cOpenWait));
    ::close(listenFd);
}

}  // namespace
}  // namespace quarvel
