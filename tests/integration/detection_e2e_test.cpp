// The daemon doing its main job, end to end: quarvelsvc in a server namespace with a real FTP
// server (vsftpd) and a web listener, attacked from a client namespace. The attackers end up in
// the nftables rule of the server namespace and their next TCP connection fails; a trusted
// client doing the same is never blocked. Runs with both capture methods.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "common/config.h"
#include "common/log.h"
#include "platform/firewall_nftables.h"
#include "store/dm_main.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TChildProcess;
using testing::TNetNsPair;
using testing::TTempDir;
using testing::WaitFor;

// The daemon binary run by every test here.
const std::string cQuarvelSvc = QUARVELSVC_PATH;

// A TCP connection from source to server:port inside the namespace; -1 when it cannot be made
// within the time limit.
int Connect(const std::string& ns, const std::string& source, const std::string& server, int port,
            std::chrono::milliseconds limit) {
    // fd stays -1 unless the connection completes inside the namespace. The socket keeps that
    // namespace after RunInNetns returns.
    int fd = -1;
    testing::RunInNetns(ns, [&] {
        // With a non-blocking socket, connect returns at once and poll enforces limit. A blocked
        // source whose SYNs are dropped would otherwise wait for the kernel's own time-out.
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // Binding to source picks which of the client namespace's addresses the server sees. This
        // lets one namespace play both the attackers and the trusted client.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, server.c_str(), &remote.sin_addr);
        ::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
        // POLLOUT marks the end of the connect, whether it succeeded or failed, and SO_ERROR tells
        // which. err starts at 1, so a failed getsockopt also counts as a failure.
        pollfd p{s, POLLOUT, 0};
        int err = 1;
        socklen_t len = sizeof err;
        if (::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
            ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
            int flags = 0;  // blocking from here on, with a receive time-out
            ::ioctl(s, FIONBIO, &flags);
            // The 5 s receive time-out bounds each Receive if a reply never comes.
            timeval tv{5, 0};
            ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            fd = s;
        } else {
            ::close(s);
        }
    });
    return fd;
}

// Receive makes one recv of at most 512 bytes. It gives an empty string on time-out, close or
// error, and only the first part of a reply that arrives in pieces.
std::string Receive(int fd) {
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The parameter becomes UseWinPCap: true captures with libpcap, false with a raw socket.
class DetectionEndToEnd : public ::testing::TestWithParam<bool> {
  protected:
    TTempDir home;
    std::unique_ptr<TNetNsPair> pair;
    std::unique_ptr<TChildProcess> web, ftp, daemon;
    std::string webAttacker, ftpAttacker, trusted;

    void SetUp() override {
        if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip netns";
        if (!fs::exists("/usr/sbin/vsftpd")) GTEST_SKIP() << "needs vsftpd";
        pair = std::make_unique<TNetNsPair>("e2e");
        // net is the server address up to and including its last dot. The two extra client
        // addresses end in .4 and .3 in that same /24.
        const std::string net = pair->ServerIP.substr(0, pair->ServerIP.rfind('.') + 1);
        webAttacker = pair->ClientIP;
        ftpAttacker = net + "4";
        trusted = net + "3";
        pair->AddClientAddress(ftpAttacker + "/24");
        pair->AddClientAddress(trusted + "/24");

        // Real services in the server namespace.
        home.Write("www/index.html", "hello\n");
        fs::create_directories(home / "ftp-empty");
        // background=NO keeps vsftpd under TChildProcess, so it can be tracked and killed. With
        // local logins only and delay_failed_login=0, each bad USER/PASS gets a 530 at once.
        const std::string ftpConf = home.Write(
            "vsftpd.conf", "listen=YES\nlisten_ipv6=NO\nlisten_address=" + pair->ServerIP +
                               "\nbackground=NO\nanonymous_enable=NO\nlocal_enable=YES\n"
                               "pam_service_name=vsftpd\nsecure_chroot_dir=" +
                               home / "ftp-empty" +
                               "\nseccomp_sandbox=NO\ndelay_failed_login=0\nxferlog_enable=NO\n");
        web = std::make_unique<TChildProcess>(
            "/usr/sbin/ip",
            std::vector<std::string>{"netns", "exec", pair->ServerNs, "python3", "-m",
                                     "http.server", "80", "--bind", pair->ServerIP, "--directory",
                                     home / "www"},
            home / "web.txt");
        ftp = std::make_unique<TChildProcess>(
            "/usr/sbin/ip",
            std::vector<std::string>{"netns", "exec", pair->ServerNs, "/usr/sbin/vsftpd", ftpConf},
            home / "ftp.txt");
        // The services count as up once both ports accept a connection from the trusted address.
        // Each try is limited to 200 ms, and all tries together to 15 s.
        ASSERT_TRUE(WaitFor(
            [&] {
                for (int port : {80, 21}) {
                    int fd = Connect(pair->ClientNs, trusted, pair->ServerIP, port, 200ms);
                    if (fd < 0) return false;
                    ::close(fd);
                }
                return true;
            },
            15s))
            << "services did not come up";

        // Settings and database of the daemon's data folder, with the trusted client.
        const bool pcap = GetParam();
        // Adapter and IP point the capture at the server namespace's interface and address.
        const std::string settings = "StartDelay=0\nDebugNoUpdate=1\n[Network]\nUseWinPCap=" +
                                     std::string(pcap ? "1" : "0") + "\nAdapter=" + pair->ServerIf +
                                     "\nIP=" + pair->ServerIP +
                                     "\nIgnoreLanTraffic=0\n[IDS]\nFilesensor=0\n";
        // The test makes the database without a log of its own, so the daemon's is the only one.
        testing::LoadSettingsInto(home.Path(), "[System]\nDebug=0\n" + settings);
        {
            // The database is made and the trusted row is added before the daemon starts. The row
            // is trusted but not ignored, so its traffic is still inspected.
            TDM_Main dm;
            ASSERT_TRUE(dm.Init());
            dm.Connection().Exec(
                "INSERT INTO WHITELIST_IP (ENABLED, IP, HOSTNAME, IGNORE_TRAFFIC, TRUSTED) "
                "VALUES (1, ?, '', 0, 1)",
                trusted);
        }
        // The settings are written again with Debug=1, so the daemon writes the log that Log and
        // LogHas read.
        home.Write("Quarvel.cfg", "[System]\nDebug=1\n" + settings);

        daemon = std::make_unique<TChildProcess>(
            "/usr/sbin/ip",
            std::vector<std::string>{"netns", "exec", pair->ServerNs, cQuarvelSvc, "--foreground",
                                     "--home", home.Path()},
            home / "daemon.txt");
        // The wait also ends if the daemon exits, so the next assertion can report its output
        // instead of waiting the full 30 s.
        ASSERT_TRUE(WaitFor([&] { return LogHas("Listening ") || !daemon->Running(); }, 30s));
        ASSERT_TRUE(daemon->Running()) << daemon->Output();
    }

    void TearDown() override {
        // SIGTERM gives the daemon an orderly stop before its destructor's SIGKILL. The namespaces
        // go last because every process runs inside them.
        if (daemon && daemon->Running()) {
            daemon->Signal(SIGTERM);
            daemon->Wait(20s);
        }
        daemon.reset();
        ftp.reset();
        web.reset();
        pair.reset();
    }

    std::string Log() const {
        std::error_code ec;
        // The error_code overload returns an empty text instead of throwing while the log folder
        // does not exist yet. rfind with position 0 tests for the "Velk_" prefix.
        for (const auto& e : fs::directory_iterator(home / "log", ec))
            if (e.path().filename().string().rfind("Velk_", 0) == 0)
                return TTempDir::Read(e.path().string());
        return {};
    }
    bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

    std::vector<std::string> Blocked() {
        std::vector<std::string> addresses;
        testing::RunInNetns(pair->ServerNs, [&] {
            // Runs inside the server namespace, so it reads the rules the daemon set there. The
            // addresses of every listed rule are collected together.
            TNftablesFirewall fw(7);
            for (const auto& info : fw.ListRules()) {
                if (auto rule = fw.GetRule(info.Name))
                    addresses.insert(addresses.end(), rule->RemoteAddresses.begin(),
                                     rule->RemoteAddresses.end());
            }
        });
        return addresses;
    }
    bool IsBlocked(const std::string& ip) {
        auto b = Blocked();
        return std::find(b.begin(), b.end(), ip) != b.end();
    }

    void WebAttack(const std::string& source) {
        int fd = Connect(pair->ClientNs, source, pair->ServerIP, 80, 2s);
        ASSERT_GE(fd, 0) << source;
        const std::string request = "GET /cgi-bin/phf?Qalias=x HTTP/1.0\r\n\r\n";
        ::send(fd, request.data(), request.size(), 0);
        // Waiting for the reply before closing makes sure the request reached the server.
        Receive(fd);
        ::close(fd);
    }
    // One failed login per connection: vsftpd answers "530 Login incorrect.".
    void FailedFtpLogins(const std::string& source, int count) {
        for (int i = 0; i < count; ++i) {
            int fd = Connect(pair->ClientNs, source, pair->ServerIP, 21, 2s);
            // A failed connect ends the loop early, so the remaining logins are not tried.
            if (fd < 0) return;  // blocked meanwhile
            Receive(fd);
            const std::string user = "USER nosuchuser\r\n", pass = "PASS wrong\r\n";
            ::send(fd, user.data(), user.size(), 0);
            Receive(fd);
            ::send(fd, pass.data(), pass.size(), 0);
            EXPECT_TRUE(Receive(fd).starts_with("530")) << source;
            ::close(fd);
        }
    }
};

TEST_P(DetectionEndToEnd, AttackersAreBlockedInNftablesAndTheTrustedClientNever) {
    // The trusted client does everything the attackers do.
    WebAttack(trusted);
    // The trusted client goes first, doing the same web request and seven failed logins as an
    // attacker.
    FailedFtpLogins(trusted, 7);

    WebAttack(webAttacker);
    // Blocking happens after the attack, so the rule is polled for up to 10 s. Then a 1.5 s
    // connect must fail.
    EXPECT_TRUE(WaitFor([&] { return IsBlocked(webAttacker); }, 10s));
    int fd = Connect(pair->ClientNs, webAttacker, pair->ServerIP, 80, 1500ms);
    EXPECT_LT(fd, 0) << "the web attacker's next connection went through";
    if (fd >= 0) ::close(fd);

    // The FTP group allows 5 failed logins within its span; the sixth blocks.
    FailedFtpLogins(ftpAttacker, 5);
    EXPECT_FALSE(IsBlocked(ftpAttacker));
    FailedFtpLogins(ftpAttacker, 1);
    EXPECT_TRUE(WaitFor([&] { return IsBlocked(ftpAttacker); }, 10s));
    fd = Connect(pair->ClientNs, ftpAttacker, pair->ServerIP, 21, 1500ms);
    EXPECT_LT(fd, 0) << "the FTP attacker's next connection went through";
    if (fd >= 0) ::close(fd);

    // The trusted client's earlier attacks still leave it unblocked, and it can still connect.
    EXPECT_FALSE(IsBlocked(trusted));
    fd = Connect(pair->ClientNs, trusted, pair->ServerIP, 80, 1500ms);
    EXPECT_GE(fd, 0) << "the trusted client was shut out";
    if (fd >= 0) ::close(fd);
}

// The suffix names each instance after its capture method.
INSTANTIATE_TEST_SUITE_P(CaptureMethods, DetectionEndToEnd, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Libpcap" : "RawSocket"; });

}  // namespace
}  // namespace quarvel

namespace quarvel {
namespace {

// quarvelsvc --replay as an administrator runs it: inside a namespace of its own, so the test
// can see that the firewall stays untouched.
TEST(ReplayCommand, PrintsTheSummaryRecordsTheDatabaseAndLeavesTheFirewallAlone) {
    if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip netns";
    TTempDir home;
    home.Write("Quarvel.cfg", "[System]\nDebug=0\n[IDS]\nDetectPortscan=1\n");
    // The process id in the name keeps concurrent runs from sharing a namespace.
    const std::string ns = "qreplay" + std::to_string(::getpid() % 100000);
    ASSERT_EQ(testing::Shell("ip netns add " + ns), 0);
    const std::string fixture = std::string(QUARVEL_SOURCE_FIXTURES) + "/detect_attacks.pcap";
    auto run = [&](const std::vector<std::string>& extra, const std::string& out) {
        std::vector<std::string> args{"netns", "exec", ns, cQuarvelSvc, "--home", home.Path()};
        args.insert(args.end(), extra.begin(), extra.end());
        TChildProcess p("/usr/sbin/ip", args, home / out);
        auto status = p.Wait(60s);
        // The code is -1 when the run does not end within 60 s or ends by a signal.
        return std::make_pair(status ? testing::ExitCode(*status) : -1, p.Output());
    };

    auto [code, output] = run({"--replay", fixture, "--host-ip", "192.0.2.1"}, "replay.txt");
    EXPECT_EQ(code, 0) << output;
    // The whole summary block must appear exactly, counts and order included.
    EXPECT_NE(output.find("Packets: 107\nDetections: 9\n  FTP: 6\n  RDP: 2\n  TCP: 1\n"
                          "Blocks: 2\n  FTP: 1\n  HTTP: 1\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(testing::ShellOutput("sqlite3 " + home / "data/Quarvel.sdb" +
                                   " \"SELECT COUNT(*) FROM DETECTIONS WHERE PACKETTIME LIKE "
                                   "'2026-01-05%'\""),
              "9\n");
    // An empty ruleset in the fresh namespace shows the replay set no firewall rules.
    EXPECT_EQ(testing::ShellOutput("ip netns exec " + ns + " nft list ruleset"), "");

    // A missing capture file must give a nonzero exit and name the file.
    auto [badCode, badOutput] = run({"--replay", home / "none.pcap"}, "bad.txt");
    EXPECT_NE(badCode, 0);
    EXPECT_NE(badOutput.find("cannot replay " + home / "none.pcap"), std::string::npos)
        << badOutput;
    testing::Shell("ip netns del " + ns);
}

}  // namespace
}  // namespace quarvel
