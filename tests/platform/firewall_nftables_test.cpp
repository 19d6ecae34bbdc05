// The nftables backend against the real kernel, always inside namespaces the test creates:
// libnftables acts on the network namespace of the calling thread, and every call here runs
// on a thread that has entered the test's server namespace.

#include "platform/firewall_nftables.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>

#include "support/netns.h"

namespace quarvel {
namespace {

using testing::CanUseNetns;
using testing::RunInNetns;
using testing::ShellOutput;
using testing::TNetNsPair;

// Rule names in the form the tests use: spaces, parentheses and a leading underscore. The backend
// is expected to accept these names and list them unchanged.
const std::string cTemp = "_Quarvel Blocked IPs (Temp)";
const std::string cPiece = "_Quarvel Global IP Blacklist";

// Builds an enabled rule whose description equals its name, so GetRule's Description can be
// checked against the name. Profiles default to every profile.
TFirewallRule Rule(const std::string& name, std::vector<std::string> addresses,
                   int32_t profiles = cProfilesAll) {
    return {name, name, profiles, true, std::move(addresses)};
}

// Inode of a namespace file; two threads share a network namespace when these numbers match. A
// failed stat yields 0 for that path, so if both fail InServer sees them as equal and refuses to
// run rather than running unchecked.
ino_t NetNsInode(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 ? st.st_ino : 0;
}

class NftFirewallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipped rather than failed where namespaces cannot be created, since every test needs
        // its own pair.
        if (!CanUseNetns()) GTEST_SKIP() << "needs root and ip netns";
        // A fresh pair for each test, so no table or rule left by one test is seen by the next.
        Pair = std::make_unique<TNetNsPair>("fw");
    }

    // Runs fn on a thread inside the server namespace, refusing to run it in the host's.
    void InServer(const std::function<void()>& fn) {
        RunInNetns(Pair->ServerNs, [&] {
            // Comparing the thread's namespace with PID 1's stops a thread that is still in the
            // host namespace from rewriting the host's firewall.
            if (NetNsInode("/proc/thread-self/ns/net") == NetNsInode("/proc/1/ns/net"))
                throw std::runtime_error("not inside the test namespace");
            fn();
        });
    }

    // The server namespace's ruleset as the nft tool sees it, independent of our parser.
    nlohmann::json NftJson(const std::string& command) {
        // Runs the nft command-line tool in the server namespace from outside, so these checks do
        // not go through the backend under test.
        std::string out = ShellOutput("ip netns exec " + Pair->ServerNs + " nft -j " + command);
        // With exceptions off, empty or broken output parses to a discarded value, which callers
        // test with is_discarded instead of catching.
        return nlohmann::json::parse(out, nullptr, false);
    }
    std::vector<std::string> NftSets() {
        std::vector<std::string> sets;
        // An unreadable listing counts as no sets at all.
        nlohmann::json doc = NftJson("list ruleset");
        if (doc.is_discarded()) return sets;
        for (const auto& item : doc["nftables"])
            if (item.contains("set")) sets.push_back(item["set"]["name"]);
        return sets;
    }

    std::vector<TFirewallRuleInfo> List() {
        std::vector<TFirewallRuleInfo> out;
        // ListRules must run inside the namespace, since libnftables acts on the calling thread's
        // namespace.
        InServer([&] { out = Fw.ListRules(); });
        return out;
    }
    std::vector<std::string> Addresses(const std::string& name) {
        std::optional<TFirewallRule> rule;
        InServer([&] { rule = Fw.GetRule(name); });
        // A rule GetRule does not find yields an empty list, so tests compare against an expected
        // vector without a separate presence check.
        return rule ? rule->RemoteAddresses : std::vector<std::string>{};
    }

    std::unique_ptr<TNetNsPair> Pair;
    // Built with every profile current, so any enabled rule blocks; the traffic test builds a
    // second instance with another profile set to show the difference.
    TNftablesFirewall Fw{cProfilesAll};
};

TEST_F(NftFirewallTest, AddListGetRemoveWithRealRuleNames) {
    // Starts true, so a lambda that never ran would fail the check below.
    bool onBefore = true;
    InServer([&] {
        onBefore = Fw.IsEnabled();
        Fw.AddRule(Rule(cPiece + " (1)", {"1.1.1.1", "2.2.2.0/24"}, cProfilePrivate));
        Fw.AddRule(Rule(cPiece + " (2)", {"3.3.3.3"}, cProfileDomain | cProfilePublic));
        Fw.AddRule(Rule(cTemp, {"4.4.4.4"}));
    });
    // A fresh namespace has no quarvel table, so the firewall reports off until the first add
    // creates one.
    EXPECT_FALSE(onBefore);

    auto rules = List();
    // The expected order is the order of adding, not of names: sorted by name, the Temp rule would
    // come before both blacklist pieces.
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].Name, cPiece + " (1)");
    EXPECT_EQ(rules[0].Profiles, cProfilePrivate);
    EXPECT_EQ(rules[1].Name, cPiece + " (2)");
    EXPECT_EQ(rules[1].Profiles, cProfileDomain | cProfilePublic);
    EXPECT_EQ(rules[2].Name, cTemp);
    EXPECT_TRUE(rules[2].Enabled);

    std::optional<TFirewallRule> piece;
    bool on = false;
    InServer([&] {
        piece = Fw.GetRule(cPiece + " (1)");
        on = Fw.IsEnabled();
    });
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->Description, cPiece + " (1)");
    EXPECT_EQ(piece->RemoteAddresses, (std::vector<std::string>{"1.1.1.1", "2.2.2.0/24"}));
    // Adding rules alone turned the firewall on; no Enable call came first.
    EXPECT_TRUE(on);

    // The nft tool sees the rule under its real name with its mask, in a set of its own.
    nlohmann::json chain = NftJson("list chain inet quarvel input");
    std::string text = chain.dump();
    // The rule's comment joins its mask, its on state and its full name, all visible to the nft
    // tool.
    EXPECT_NE(text.find("quarvel:2:on:" + cPiece + " (1)"), std::string::npos) << text;
    // The Temp rule matches against a named set whose name nft::SetNameFor derives from the rule
    // name.
    EXPECT_NE(text.find("@" + nft::SetNameFor(cTemp)), std::string::npos) << text;

    InServer([&] {
        Fw.RemoveRule(cPiece + " (2)");
        // Removing a name that was never added must not throw, or this lambda's exception would
        // end the test here.
        Fw.RemoveRule("never added");
    });
    rules = List();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].Name, cPiece + " (1)");
    EXPECT_EQ(rules[1].Name, cTemp);
    auto sets = NftSets();
    // One set remains for each remaining rule: removal deletes the rule's set as well as its chain
    // entry.
    EXPECT_EQ(sets.size(), 2u);
    EXPECT_EQ(std::count(sets.begin(), sets.end(), nft::SetNameFor(cPiece + " (2)")), 0);
}

TEST_F(NftFirewallTest, DuplicateAndNestedAddressesDoNotFailTheTransaction) {
    InServer([&] {
        Fw.ReplaceRule(Rule(cTemp, {"10.1.1.1", "10.1.1.1", "10.1.1.0/24", "192.168.7.9/16",
                                    "8.8.8.8", "10.1.2.0/24", "10.1.1.77"}));
    });
    EXPECT_EQ(Addresses(cTemp), (std::vector<std::string>{"8.8.8.8", "10.1.1.0/24", "10.1.2.0/24",
                                                          "192.168.0.0/16"}));
}

TEST_F(NftFirewallTest, ReplaceSwapsContentsAndAnEmptyListRemoves) {
    InServer([&] {
        Fw.ReplaceRule(Rule(cTemp, {"1.1.1.1", "1.1.1.2"}));
        // Replacing a rule changes its profiles as well as its addresses.
        Fw.ReplaceRule(Rule(cTemp, {"5.5.5.5"}, cProfilePublic));
    });
    auto rules = List();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].Profiles, cProfilePublic);
    EXPECT_EQ(Addresses(cTemp), std::vector<std::string>{"5.5.5.5"});

    // An empty address list deletes the rule and its set instead of leaving an empty set behind.
    InServer([&] { Fw.ReplaceRule(Rule(cTemp, {})); });
    EXPECT_TRUE(List().empty());
    EXPECT_TRUE(NftSets().empty());
    bool on = false;
    InServer([&] { on = Fw.IsEnabled(); });
    EXPECT_TRUE(on);  // removing rules leaves the firewall on
}

TEST_F(NftFirewallTest, AddingAnExistingNameFailsAndKeepsTheRule) {
    InServer([&] { Fw.AddRule(Rule(cTemp, {"1.1.1.1"})); });
    try {
        // The second add must fail as a whole with EFirewallError, not merge into or overwrite the
        // existing rule.
        InServer([&] { Fw.AddRule(Rule(cTemp, {"2.2.2.2"})); });
        FAIL() << "second add accepted";
    } catch (const EFirewallError& e) {
        // The error message names the rule that already exists.
        EXPECT_NE(std::string(e.what()).find(cTemp), std::string::npos) << e.what();
    }
    EXPECT_EQ(List().size(), 1u);
    // The first rule's address survives the failed add.
    EXPECT_EQ(Addresses(cTemp), std::vector<std::string>{"1.1.1.1"});
}

TEST_F(NftFirewallTest, HostileNamesAndAddressesNeverReachNft) {
    InServer([&] { Fw.ReplaceRule(Rule(cTemp, {"1.1.1.1"})); });
    // Snapshot taken through the nft tool; the final comparison proves that no rejected call
    // changed anything.
    std::string before = NftJson("list ruleset").dump();
    // Quotes, line breaks, backslashes, braces and semicolons in names, addresses or the
    // description, and a prefix longer than 32 bits, must each be rejected.
    const TFirewallRule hostile[] = {
        Rule("x\"; flush ruleset; \"", {"2.2.2.2"}),
        Rule("new\nline", {"2.2.2.2"}),
        Rule("back\\slash", {"2.2.2.2"}),
        Rule(cTemp, {"2.2.2.2", "3.3.3.3 } ; flush ruleset"}),
        Rule(cTemp, {"2.2.2.2", "\"3.3.3.3\""}),
        Rule(cTemp, {"10.0.0.0/33"}),
        {cTemp, "desc\" ; flush ruleset", cProfilesAll, true, {"2.2.2.2"}},
    };
    for (const TFirewallRule& rule : hostile) {
        SCOPED_TRACE(rule.Name);
        // Validation must happen before any nft command. The expected type is
        // std::invalid_argument, not the EFirewallError used for failures that nftables reports.
        EXPECT_THROW(InServer([&] { Fw.ReplaceRule(rule); }), std::invalid_argument);
        EXPECT_THROW(InServer([&] { Fw.AddRule(rule); }), std::invalid_argument);
    }
    // Names are checked on removal too.
    EXPECT_THROW(InServer([&] { Fw.RemoveRule("a;b"); }), std::invalid_argument);
    EXPECT_EQ(NftJson("list ruleset").dump(), before);
}

TEST_F(NftFirewallTest, RemoveRulesTakesOnlyTheNamedOnesAndLeavesForeignRules) {
    // The table and the hooked chain already exist, holding a rule the backend did not write. The
    // backend must add to them rather than fail or recreate them.
    ASSERT_EQ(Pair->InServer("nft add table inet quarvel && nft add chain inet quarvel input "
                             "\"{ type filter hook input priority -10; }\" && nft add rule inet "
                             "quarvel input tcp dport 9 counter"),
              0);
    InServer([&] {
        for (int i = 1; i <= 3; ++i)
            Fw.AddRule(
                Rule(cPiece + " (" + std::to_string(i) + ")", {"9.9.9." + std::to_string(i)}));
        Fw.AddRule(Rule(cPiece, {"9.9.9.100"}));
        // The list mixes existing names with one never added. Only (1) and (3) go, and the missing
        // (4) is not an error.
        Fw.RemoveRules({cPiece + " (1)", cPiece + " (3)", cPiece + " (4)"});
    });
    auto rules = List();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].Name, cPiece + " (2)");
    // The bare name survives although it is a prefix of every removed name, so matching is on the
    // whole name.
    EXPECT_EQ(rules[1].Name, cPiece);
    // The foreign dport rule is still in the chain after all the adds and removes.
    EXPECT_NE(NftJson("list chain inet quarvel input").dump().find("\"dport\""), std::string::npos);
}

TEST_F(NftFirewallTest, EnableCreatesTheHookedChainAndIsHarmlessTwice) {
    bool before = true, after = false;
    InServer([&] {
        before = Fw.IsEnabled();
        Fw.Enable();
        // A second Enable on an existing table and chain must not fail.
        Fw.Enable();
        after = Fw.IsEnabled();
    });
    EXPECT_FALSE(before);
    EXPECT_TRUE(after);
    nlohmann::json chain = NftJson("list chain inet quarvel input");
    ASSERT_FALSE(chain.is_discarded());
    // Index 0 of nft's JSON output is its metainfo entry, so the chain sits at index 1. The accept
    // policy means only the backend's own rules drop traffic.
    EXPECT_EQ(chain["nftables"][1]["chain"]["hook"], "input");
    EXPECT_EQ(chain["nftables"][1]["chain"]["policy"], "accept");

    // A table without the hooked chain is not "on".
    ASSERT_EQ(Pair->InServer("nft delete chain inet quarvel input"), 0);
    // IsEnabled looks for the hooked chain, not just the table, which the delete above left in
    // place.
    InServer([&] { after = Fw.IsEnabled(); });
    EXPECT_FALSE(after);
}

// Drops CAP_NET_ADMIN from the calling thread only (capabilities are per thread).
void DropNetAdmin() {
    // Version 3 takes two data words. Capabilities 0 to 31, CAP_NET_ADMIN among them, live in the
    // first word.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) throw std::runtime_error("capget");
    data[0].effective &= ~(1u << CAP_NET_ADMIN);
    // Clearing permitted as well as effective means this thread cannot raise the capability again.
    data[0].permitted &= ~(1u << CAP_NET_ADMIN);
    if (::syscall(SYS_capset, &header, data) != 0) throw std::runtime_error("capset");
}

TEST_F(NftFirewallTest, WithoutPrivilegesEveryCallThrowsAClearError) {
    // Each call appends exactly one entry: its error text, or "no error", which fails the prefix
    // check below.
    std::vector<std::string> errors;
    InServer([&] {
        // Dropped only on the thread that RunInNetns runs this lambda on, so NftSets below can
        // still read the ruleset.
        DropNetAdmin();
        const std::function<void()> calls[] = {
            [&] { Fw.ListRules(); },
            [&] { Fw.IsEnabled(); },
            [&] { Fw.Enable(); },
            [&] { Fw.AddRule(Rule(cTemp, {"1.1.1.1"})); },
            [&] { Fw.ReplaceRule(Rule(cTemp, {"1.1.1.1"})); },
            [&] { Fw.RemoveRule(cTemp); },
        };
        for (const auto& call : calls) {
            try {
                call();
                errors.emplace_back("no error");
            } catch (const EFirewallError& e) {
                errors.emplace_back(e.what());
            }
        }
    });
    for (const std::string& e : errors) {
        // Each error keeps a fixed prefix, carries the kernel's permission text and fits on a
        // single line.
        EXPECT_TRUE(e.starts_with("nftables: ")) << e;
        EXPECT_NE(e.find("Operation not permitted"), std::string::npos) << e;
        EXPECT_EQ(e.find('\n'), std::string::npos) << e;
    }
    // None of the failed calls left a set behind.
    EXPECT_TRUE(NftSets().empty());
}

#if defined(__x86_64__)
// The filter checks the architecture first, because syscall numbers only have meaning for a known
// architecture.
constexpr uint32_t cAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t cAuditArch = AUDIT_ARCH_AARCH64;
#else
// 0 marks a machine with no value here; the test that uses the filter skips on it.
constexpr uint32_t cAuditArch = 0;
#endif

// Makes socket(AF_NETLINK, ...) fail on the calling thread only (seccomp filters and the
// no-new-privileges flag belong to the thread), as on a kernel without nf_tables netlink.
void ForbidNetlinkSockets() {
    // A foreign architecture is let through, socket with AF_NETLINK as its first argument returns
    // EPROTONOSUPPORT, and every other call is allowed. Jump offsets count instructions to skip: a
    // failed socket check skips three and lands on the final allow.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, cAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPROTONOSUPPORT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // The no-new-privileges flag must be set first; a thread without CAP_SYS_ADMIN cannot install
    // a filter otherwise.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        throw std::runtime_error("cannot install the seccomp filter");
}

// libnftables itself would end the process here; the backend must turn it into an error.
TEST_F(NftFirewallTest, WithoutNetfilterNetlinkCallsThrowInsteadOfEndingTheProcess) {
    // Skipped where no architecture value was defined, since the filter could not match this
    // machine.
    if (cAuditArch == 0) GTEST_SKIP() << "no seccomp architecture value for this machine";
    std::vector<std::string> errors;
    InServer([&] {
        ForbidNetlinkSockets();
        const std::function<void()> calls[] = {
            [&] { Fw.ListRules(); },
            [&] { Fw.Enable(); },
            [&] { Fw.AddRule(Rule(cTemp, {"1.1.1.1"})); },
            [&] { Fw.ReplaceRule(Rule(cTemp, {"1.1.1.1"})); },
        };
        for (const auto& call : calls) {
            try {
                call();
                errors.emplace_back("no error");
            } catch (const EFirewallError& e) {
                errors.emplace_back(e.what());
            }
        }
    });
    // Every call must report the missing socket, the read-only ListRules included.
    for (const std::string& e : errors)
        EXPECT_NE(e.find("no netfilter netlink socket"), std::string::npos) << e;
}

// --- the effect on real traffic over the veth pair ---

constexpr uint16_t cPort = 8080;

// Owns one descriptor and closes it on destruction; -1 means there is nothing to close. Copying is
// deleted, so two objects cannot close the same descriptor.
class TFd {
  public:
    explicit TFd(int fd = -1) : FFd(fd) {}
    ~TFd() {
        if (FFd >= 0) ::close(FFd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int get() const { return FFd; }

  private:
    int FFd;
};

// IPv4 socket address with the port stored in network byte order; ip is expected in dotted IPv4
// form.
sockaddr_in Address(const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// A listener in the server namespace; the kernel completes handshakes into its backlog, so
// nobody has to accept for a client's connect to succeed.
int Listen(const std::string& ip) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Address(ip, cPort);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0)
        throw std::runtime_error("cannot listen on " + ip);
    return fd;
}

// True when a TCP connection from source to server is established within timeoutMs.
bool Connects(const std::string& source, const std::string& server, int timeoutMs) {
    TFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Port 0 lets the kernel pick a source port while the source address stays fixed, and that
    // address is what the firewall rules match.
    sockaddr_in src = Address(source, 0), dst = Address(server, cPort);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)
        throw std::runtime_error("cannot bind " + source);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) return true;
    // A non-blocking connect normally reports EINPROGRESS; any other error is an immediate
    // failure.
    if (errno != EINPROGRESS) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    // A timeout returns 0 and counts as not connected; this is how a silently dropped SYN shows
    // up.
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    // Writability also follows a refused connection, so SO_ERROR decides between success and
    // failure.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    return err == 0;
}

TEST_F(NftFirewallTest, BlockedAddressesCannotConnectAndOthersCan) {
    // Client sources: its own address (never blocked), a second one in its /24 that is blocked
    // by itself, and one inside a foreign /24 that is blocked as a whole.
    std::string prefix = Pair->ClientIP.substr(0, Pair->ClientIP.rfind('.') + 1);
    const std::string single = prefix + "77";
    const int third = std::stoi(Pair->ClientIP.substr(Pair->ClientIP.find('.', 3) + 1));
    const std::string foreignNet = "172.31." + std::to_string(third % 250) + ".";
    const std::string inBlock = foreignNet + "9";
    Pair->AddClientAddress(single + "/24");
    Pair->AddClientAddress(inBlock + "/24");
    // The server needs a route back to the foreign /24 through its veth. Without it, SYN-ACKs
    // would not return and the address would look blocked with no rule at all.
    ASSERT_EQ(Pair->InServer("ip route add " + foreignNet + "0/24 dev " + Pair->ServerIf), 0);

    int listenFd = -1;
    RunInNetns(Pair->ServerNs, [&] { listenFd = Listen(Pair->ServerIP); });
    // The listener is created inside the server namespace but owned here, so it closes when the
    // test ends.
    TFd listener(listenFd);

    auto connects = [&](const std::string& source, int timeoutMs) {
        bool ok = false;
        RunInNetns(Pair->ClientNs, [&] { ok = Connects(source, Pair->ServerIP, timeoutMs); });
        return ok;
    };
    // A blocked SYN is dropped silently, so "blocked" is a connect that does not finish;
    // 700 ms is many times the round trip over a veth pair.
    constexpr int cBlockedWait = 700, cOpenWait = 5000;
    // Both sources must connect before any rule exists, so later failures come from the firewall
    // alone.
    ASSERT_TRUE(connects(single, cOpenWait));
    ASSERT_TRUE(connects(inBlock, cOpenWait));

    InServer([&] {
        Fw.ReplaceRule(Rule(cTemp, {single}));
        Fw.ReplaceRule(Rule(cPiece + " (1)", {"203.0.113.5", foreignNet + "0/24"}));
    });
    EXPECT_FALSE(connects(single, cBlockedWait));
    EXPECT_FALSE(connects(inBlock, cBlockedWait));
    EXPECT_TRUE(connects(Pair->ClientIP, cOpenWait));

    // Lifting the temporary rule opens the single address again; the blacklist stays.
    InServer([&] { Fw.ReplaceRule(Rule(cTemp, {})); });
    EXPECT_TRUE(connects(single, cOpenWait));
    EXPECT_FALSE(connects(inBlock, cBlockedWait));

    // A rule whose profiles are not current, or that is disabled, is listed but blocks nothing.
    TNftablesFirewall privateOnly(cProfilePrivate);
    TFirewallRule disabled = Rule(cPiece + " (2)", {Pair->ClientIP});
    disabled.Enabled = false;
    InServer([&] {
        // This rewrites the same Temp rule that Fw made, because both instances act on the
        // kernel's table rather than on state of their own.
        privateOnly.ReplaceRule(Rule(cTemp, {single}, cProfileDomain | cProfilePublic));
        privateOnly.ReplaceRule(disabled);
    });
    EXPECT_TRUE(connects(single, cOpenWait));
    // The disabled rule lists the client's own address, yet the client still connects.
    EXPECT_TRUE(connects(Pair->ClientIP, cOpenWait));
    // Temp as rewritten by privateOnly, plus (1) and (2), all visible through Fw.
    EXPECT_EQ(List().size(), 3u);
}

}  // namespace
}  // namespace quarvel
