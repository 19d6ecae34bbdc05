#include "detect/sniffer.h"

#include "common/text.h"
#include "detect/multi_matcher.h"
#include "detect/source_table.h"
#include "sniffer_fixture.h"

namespace quarvel {
namespace {

using namespace testing;
using std::chrono::seconds;

TEST(SourceTable, KeepsAddedOrderAndExpiresByLatestPacket) {
    auto clock = std::make_shared<TManualClock>(MakeLocal(2026, 1, 1, 10, 0, 0));
    SetClock(clock);
    {
        TSourceTable t;
        const TDateTime t0 = clock->Now();
        for (const char* ip : {"1.1.1.1", "2.2.2.2", "3.3.3.3"}) t.FindOrAdd(ip);
        // A packet from the first address 30 s later keeps it alive longest.
        EXPECT_EQ(&t.Visit("1.1.1.1", t0 + seconds(30)), t.Find("1.1.1.1"));
        EXPECT_EQ(t.Find("1.1.1.1")->LastAccess, t0 + seconds(30));
        EXPECT_EQ(t.Find("1.1.1.1")->InvaliDate, t0 + seconds(90));
        // FindOrAdd of a known address neither adds nor renews.
        EXPECT_EQ(&t.FindOrAdd("2.2.2.2"), t.Find("2.2.2.2"));
        EXPECT_EQ(t.Find("2.2.2.2")->InvaliDate, t0 + seconds(60));

        std::vector<std::string> order;
        t.ForEach([&](const TSourceIP& s) { order.push_back(s.IP); });
        EXPECT_EQ(order, (std::vector<std::string>{"1.1.1.1", "2.2.2.2", "3.3.3.3"}));

        // Expiry is "before now": at exactly 60 s nothing goes.
        EXPECT_EQ(t.RemoveExpired(t0 + seconds(60)), 0u);
        EXPECT_EQ(t.RemoveExpired(t0 + seconds(61)), 2u);
        EXPECT_EQ(t.Count(), 1u);
        EXPECT_TRUE(t.Find("1.1.1.1"));
        EXPECT_FALSE(t.Find("2.2.2.2"));

        // An expiry set back in time (a clock that stepped back) is still honoured.
        t.FindOrAdd("4.4.4.4");
        t.SetInvaliDate(*t.Find("4.4.4.4"), t0 + seconds(10));
        t.SetInvaliDate(*t.Find("1.1.1.1"), t0 + seconds(200));
        EXPECT_EQ(t.RemoveExpired(t0 + seconds(100)), 1u);
        EXPECT_TRUE(t.Find("1.1.1.1"));
        t.Clear();
        EXPECT_EQ(t.Count(), 0u);
    }
    SetClock(nullptr);
}

TEST(SourceTable, RenewalsWithinASecondStillExpireExactly) {
    auto clock = std::make_shared<TManualClock>(MakeLocal(2026, 1, 1, 10, 0, 0));
    SetClock(clock);
    {
        TSourceTable t;
        const TDateTime t0 = clock->Now();
        t.FindOrAdd("1.1.1.1");                                   // expires t0 + 60 s
        t.Visit("1.1.1.1", t0 + std::chrono::milliseconds(500));  // now t0 + 60.5 s
        t.Visit("2.2.2.2", t0 + std::chrono::milliseconds(600));  // t0 + 60.6 s
        EXPECT_EQ(t.RemoveExpired(t0 + std::chrono::milliseconds(60200)), 0u);
        EXPECT_EQ(t.RemoveExpired(t0 + std::chrono::milliseconds(60550)), 1u);
        EXPECT_FALSE(t.Find("1.1.1.1"));
        EXPECT_EQ(t.RemoveExpired(t0 + std::chrono::milliseconds(60650)), 1u);
        EXPECT_EQ(t.Count(), 0u);
    }
    SetClock(nullptr);
}

TEST(SourceTable, ManyAddressesComeAndGo) {
    auto clock = std::make_shared<TManualClock>(MakeLocal(2026, 1, 1, 10, 0, 0));
    SetClock(clock);
    {
        TSourceTable t;
        const TDateTime t0 = clock->Now();
        auto ip = [](int i) {
            return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                   std::to_string(i % 256);
        };
        constexpr int n = 20000;
        for (int i = 0; i < n; ++i) t.Visit(ip(i), t0 + std::chrono::milliseconds(i));
        // Every third address is seen again 30 s later; the others expire.
        for (int i = 0; i < n; i += 3)
            t.Visit(ip(i), t0 + seconds(30) + std::chrono::milliseconds(i));
        EXPECT_EQ(t.RemoveExpired(t0 + seconds(61) + std::chrono::milliseconds(n)),
                  static_cast<size_t>(n - (n + 2) / 3));
        EXPECT_EQ(t.Count(), static_cast<size_t>((n + 2) / 3));
        for (int i = 0; i < n; ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(t.Find(ip(i)) != nullptr, i % 3 == 0);
        }
        std::vector<std::string> order;
        t.ForEach([&](const TSourceIP& s) { order.push_back(s.IP); });
        ASSERT_EQ(order.size(), t.Count());
        EXPECT_EQ(order[1], ip(3));
        // Addresses added again after removal are found, and the rest are still there.
        for (int i = 1; i < n; i += 3) t.FindOrAdd(ip(i));
        for (int i = 0; i < n; ++i) ASSERT_EQ(t.Find(ip(i)) != nullptr, i % 3 != 2) << i;
    }
    SetClock(nullptr);
}

TEST(SourceTable, AClockThatStepsBackKeepsExpiryExact) {
    auto clock = std::make_shared<TManualClock>(MakeLocal(2026, 1, 1, 10, 0, 0));
    SetClock(clock);
    {
        TSourceTable t;
        const TDateTime t0 = clock->Now();
        for (int i = 0; i < 100; ++i) t.Visit("1.0.0." + std::to_string(i), t0);
        // The clock steps back an hour: later packets of half of the addresses renew them to
        // times before every other entry's.
        const TDateTime back = t0 - std::chrono::hours(1);
        for (int i = 0; i < 100; i += 2)
            t.Visit("1.0.0." + std::to_string(i), back + std::chrono::milliseconds(i));
        // An hour earlier than before, the renewed ones expire and the others do not.
        EXPECT_EQ(t.RemoveExpired(back + seconds(61)), 50u);
        EXPECT_FALSE(t.Find("1.0.0.0"));
        EXPECT_TRUE(t.Find("1.0.0.1"));
        EXPECT_EQ(t.RemoveExpired(t0 + seconds(61)), 50u);
    }
    SetClock(nullptr);
}

TEST(SourceEntry, PortListAndRequestTextsAreBounded) {
    TSourceIP s("1.2.3.4");
    for (int port = 1; port <= 100; ++port) s.AddPort(port);
    EXPECT_FALSE(s.AddPort(5));
    ASSERT_EQ(s.Ports.size(), TSourceIP::cMaxPorts);
    EXPECT_EQ(s.Ports[0], 1);
    EXPECT_EQ(s.Ports[30], 31);
    EXPECT_EQ(s.PortsText().substr(0, 6), "1,2,3,");
    for (int i = 0; i < 20; ++i) s.URLs.Add("r" + std::to_string(i), TDateTime{} + seconds(i));
    ASSERT_EQ(s.URLs.size(), TSourceIP::cMaxRequestTexts);
    EXPECT_EQ(s.URLs.back(), "r19");
    EXPECT_EQ(s.URLs.front(), "r" + std::to_string(20 - TSourceIP::cMaxRequestTexts));
    EXPECT_EQ(s.URLs.Time(s.URLs.size() - 1), TDateTime{} + seconds(19));
    s.URLs.Add(std::string(1000, 'x'), TDateTime{});
    EXPECT_EQ(s.URLs.back().size(), TSourceIP::cMaxRequestTextLength);
    // The user agent is kept up to the rule's 255 characters.
    s.UserAgent = std::string(300, 'a');
    EXPECT_EQ(s.UserAgent.size(), 255u);
}

TEST(MultiMatcher, ReportsTheFirstPatternInListOrder) {
    TMultiMatcher m({"bot", "", "nikto", "ikt", "b", "mozilla/5.0 (x"});
    EXPECT_EQ(m.FirstMatch("mozilla/5.0 (nikto/2)"), 2);  // nikto before ikt
    EXPECT_EQ(m.FirstMatch("xxikt"), 3);
    EXPECT_EQ(m.FirstMatch("abotb"), 0);  // bot before b
    EXPECT_EQ(m.FirstMatch("ab"), 4);
    EXPECT_EQ(m.FirstMatch("mozilla/5.0 (x11)"), 5);
    EXPECT_EQ(m.FirstMatch("mozilla/5.0 (y11)"), -1);
    EXPECT_EQ(m.FirstMatch(""), -1);
    EXPECT_EQ(TMultiMatcher(std::vector<std::string>{}).FirstMatch("anything"), -1);
    EXPECT_EQ(TMultiMatcher({""}).FirstMatch("anything"), -1);
    // Overlaps found through failure links: "abcd" contains "bcd" after a partial "abce".
    TMultiMatcher f({"abce", "bcd"});
    EXPECT_EQ(f.FirstMatch("xabcd"), 1);
    // Any byte value, including zero and high bytes.
    TMultiMatcher bytes({std::string("\x00\xff", 2)});
    EXPECT_EQ(bytes.FirstMatch(std::string("a\x00\xff", 3)), 0);
}

class SnifferTest : public SnifferFixture {};

TEST_F(SnifferTest, SourcesAreAddedRenewedAndSweptAfterSixtySeconds) {
    StartSniffer();
    Feed(ToServer("192.0.2.1", 80));
    Feed(ToServer("192.0.2.2", 443));
    Advance(seconds(30));
    Feed(ToServer("192.0.2.1", 22));
    EXPECT_EQ(SourceOrder(), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    auto s = Source("192.0.2.1");
    EXPECT_EQ(s->Ports.Texts(), (std::vector<std::string>{"80", "22"}));
    EXPECT_EQ(s->LastAccess - s->FirstAccess, seconds(30));
    Advance(seconds(31));  // 192.0.2.2 expired, 192.0.2.1 not
    Feed(ToServer("192.0.2.3", 80));
    EXPECT_EQ(SourceOrder(), (std::vector<std::string>{"192.0.2.1", "192.0.2.3"}));
    EXPECT_EQ(sniffer->cPacketsTotal, 4);
    sniffer->CleanUpSourceIPList(true);
    EXPECT_TRUE(SourceOrder().empty());
}

TEST_F(SnifferTest, IgnoredAndTrustedSourcesAreDropped) {
    AddWhitelist("192.0.2.10", 1, 0);
    AddWhitelist("192.0.2.11", 0, 1);
    AddWhitelist("192.0.2.12", 1, 1);
    StartSniffer();
    for (const char* ip : {"192.0.2.10", "192.0.2.11", "192.0.2.12"}) {
        Feed(ToServer(ip, 21, "RETR /etc/passwd\r\n"));
        Feed(ToServer(ip, 80, HttpGet("/cgi-bin/phf")));
        // The server's replies to them are judged by the address they go to: failed logins of
        // a trusted client never add up to a block.
        for (int i = 0; i < 7; ++i) Feed(FromServer(ip, 21, "530 Login incorrect.\r\n"));
    }
    EXPECT_TRUE(SourceOrder().empty());
    EXPECT_TRUE(Blocks().empty());
    EXPECT_TRUE(Detections().empty());
    const std::string log = LogContent();
    EXPECT_EQ(Occurrences(log, "192.0.2.10 ignored"), 9u);
    EXPECT_EQ(Occurrences(log, "192.0.2.11 ignored"), 0u);
    EXPECT_EQ(Occurrences(log, "192.0.2.12 ignored"), 9u);  // the ignore test runs first
    EXPECT_EQ(Occurrences(log, std::string(cServerIP) + " ignored"), 0u);
    EXPECT_EQ(Occurrences(log, "SourceIP 192.0.2.11"), 0u);
}

TEST_F(SnifferTest, ServerRepliesMakeNoEntry) {
    ConfigIDS.DetectPortScan = true;
    StartSniffer();
    for (int port = 1000; port < 1040; ++port)
        Feed(TcpPacket(cServerIP, port, "192.0.2.20", 80, cACK, {}, true));
    EXPECT_TRUE(SourceOrder().empty());
    EXPECT_TRUE(Detections().empty());
}

TEST_F(SnifferTest, PortScanFiresOnceAtTheThirtyFirstPort) {
    ConfigIDS.DetectPortScan = true;
    StartSniffer();
    const std::string c = "192.0.2.30";
    std::string expected = "Potential Portscan - ";
    for (int port = 1; port <= 30; ++port) {
        Feed(ToServer(c, port, "", cSYN));
        Feed(ToServer(c, port, "", cSYN));  // a repeated port adds nothing
        expected += (port > 1 ? "," : "") + std::to_string(port);
    }
    EXPECT_TRUE(Detections().empty());
    Feed(ToServer(c, 31, "", cSYN));
    expected += ",31";
    auto rows = Detections();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].SourceIP, c);
    EXPECT_EQ(rows[0].Category, "TCP");
    EXPECT_EQ(rows[0].Detail, expected);
    EXPECT_TRUE(Source(c)->SmellyPortscan);
    Feed(ToServer(c, 32, "", cSYN));
    Feed(ToServer(c, 33, "", cSYN));
    EXPECT_EQ(Detections().size(), 1u);

    // After 60 s of silence the entry is gone and counting starts again.
    Advance(seconds(61));
    for (int port = 100; port < 130; ++port) Feed(ToServer(c, port, "", cSYN));
    EXPECT_EQ(Detections().size(), 1u);
    Feed(ToServer(c, 130, "", cSYN));
    EXPECT_EQ(Detections().size(), 2u);
}

TEST_F(SnifferTest, PortScanNeedsBothSwitchesAndNeverReportsAHomeAddress) {
    ConfigIDS.DetectPortScan = true;
    SetLocalIPs({cServerIP, "10.0.0.2"});
    StartSniffer();
    // A packet from one of the host's own addresses that is not marked as sent by this host
    // (another local interface) still makes an entry, but no port-scan detection.
    for (int port = 1; port <= 40; ++port) Feed(TcpPacket("10.0.0.2", 5000, cServerIP, port, cSYN));
    EXPECT_TRUE(Detections().empty());
    ConfigIDS.VuroDidu = false;
    for (int port = 1; port <= 40; ++port) Feed(ToServer("192.0.2.40", port, "", cSYN));
    EXPECT_TRUE(Detections().empty());
    ConfigIDS.VuroDidu = true;
    ConfigIDS.DetectPortScan = false;
    for (int port = 1; port <= 40; ++port) Feed(ToServer("192.0.2.41", port, "", cSYN));
    EXPECT_TRUE(Detections().empty());
}

TEST_F(SnifferTest, AnEntryThatStaysActiveKeepsBoundedState) {
    ConfigIDS.DetectPortScan = true;
    StartSniffer();
    const std::string c = "192.0.2.50";
    // One kept-alive client: far more requests and ports than the entry keeps, over more than
    // a minute in total, with no gap long enough to expire it.
    for (int i = 0; i < 2000; ++i) {
        Feed(ToServer(c, 80, HttpGet("/p" + std::to_string(i), "Mozilla/5.0 (X11) x")));
        if (i % 20 == 0) Feed(ToServer(c, 10000 + i, "", cSYN));
        Advance(std::chrono::milliseconds(50));
    }
    auto s = Source(c);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->URLs.size(), TSourceIP::cMaxRequestTexts);
    EXPECT_EQ(s->Ports.size(), TSourceIP::cMaxPorts);
    EXPECT_EQ(s->LastAccess - s->FirstAccess, std::chrono::milliseconds(50 * 1999));
    EXPECT_EQ(Detections().size(), 1u);  // the port scan, once
    EXPECT_TRUE(Blocks().empty());
}

class TrafficLogTest : public SnifferFixture {
  protected:
    std::string Settings() const override { return "[System]\nDebug=1\nDebugTraffic=1\n"; }
};

TEST_F(TrafficLogTest, OneLinePerInspectedPacketWhileStarted) {
    StartSniffer();
    Config.UseWinPCap = true;
    sniffer->Start();  // no monitor exists: capture fails, but the traffic log is open
    Feed(ToServer("192.0.2.60", 80, "GET /"));
    Feed(FromServer("192.0.2.60", 80, std::string(200, 'x')));
    sniffer->Stop();
    Feed(ToServer("192.0.2.60", 80, "late"));
    const std::string text = TTempDir::Read(DirAppData + "/log/traffic.log");
    auto lines = Split(text, "\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "in ;12:00:00:000;TCP;192.0.2.60;40000;10.0.0.1;80;47 45 54 20 2F ");
    const std::string hex = lines[1].substr(lines[1].rfind(';') + 1);
    EXPECT_TRUE(lines[1].starts_with("out;12:00:00:000;TCP;10.0.0.1;80;192.0.2.60;40000;"));
    EXPECT_EQ(hex.size(), 256u);
    EXPECT_TRUE(hex.starts_with("78 78 "));
}

}  // namespace
}  // namespace quarvel

namespace quarvel {
namespace {

class SnifferStartTest : public testing::SnifferFixture {};

TEST_F(SnifferStartTest, UnknownAdapterFailsAndListsTheAdapters) {
    Config.UseWinPCap = true;
    Config.AdapterName = "nosuch0";
    sniffer = std::make_unique<TSniffer>(*lists, *ports, *action);
    ASSERT_TRUE(sniffer->MonitorPcap);
    EXPECT_FALSE(sniffer->Start());
    EXPECT_FALSE(sniffer->IsMonitorPCapConnected());
    EXPECT_FALSE(sniffer->flMonitoring);
    const std::string log = LogContent();
    EXPECT_NE(log.find("nosuch0 Adapter not found, instead:"), std::string::npos);
    // The adapters libpcap knows are listed after it (the loopback device at least).
    EXPECT_NE(log.find("lo\r\n"), std::string::npos);
}

TEST_F(SnifferStartTest, RawSocketWithoutCaptureAddressFailsAndNamesTheHostsAddresses) {
    Config.UseWinPCap = false;
    Config.CaptureIP.clear();
    sniffer = std::make_unique<TSniffer>(*lists, *ports, *action);
    ASSERT_TRUE(sniffer->MonitorSocket);
    EXPECT_FALSE(sniffer->Start());
    EXPECT_FALSE(sniffer->IsMonitorSocketConnected());
    EXPECT_EQ(Config.CaptureIP, "0.0.0.0");
    const std::string log = LogContent();
    EXPECT_NE(log.find("TSniffer.Start : No CaptureIP defined, setting to 0.0.0.0"),
              std::string::npos);
    EXPECT_NE(log.find("0.0.0.0 IP not found"), std::string::npos);
    EXPECT_NE(log.find(std::string("instead ") + testing::cServerIP + " found"), std::string::npos);
}

}  // namespace
}  // namespace quarvel
