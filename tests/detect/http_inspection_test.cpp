#include "detect/http_inspection.h"

#include "sniffer_fixture.h"

namespace quarvel {
namespace {

using namespace testing;

TEST(HttpParsing, UserAgentRuleDropsTheLastWordWhenAnotherHeaderFollows) {
    struct {
        const char* payload;
        std::optional<std::string_view> expected;
    } cases[] = {
        {"get /index.html http/1.1\r\nuser-agent: mozilla/5.0 (x11; linux) firefox/60.0\r\n"
         "accept: text/html\r\n\r\n",
         "mozilla/5.0 (x11; linux)"},
        // Last header: everything up to 255 characters, line breaks included.
        {"get / http/1.1\r\nuser-agent: curl/8.0\r\n\r\n", "curl/8.0\r\n\r\n"},
        // A one-word agent has no blank to cut at: the next header's name stays.
        {"get / http/1.1\r\nuser-agent: wget\r\nhost: x\r\n", "wget\r\nhost"},
        {"get / http/1.1\r\nhost: x\r\n", std::nullopt},
        // Header at the very end: nothing after the colon.
        {"get / http/1.1\r\nuser-agent:", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(ExtractUserAgent(c.payload), c.expected);
    }
    // The text is read for 255 characters only, so a ": " further on is not seen.
    std::string longAgent(300, 'a');
    auto ua = ExtractUserAgent("get / http/1.1\r\nuser-agent: " + longAgent + "\r\nhost: x\r\n");
    ASSERT_TRUE(ua);
    EXPECT_EQ(*ua, std::string(255, 'a'));
}

TEST(HttpParsing, RequestMethodAndText) {
    EXPECT_EQ(HttpRequestMethod("get /a http/1.1"), THttpMethod::Get);
    EXPECT_EQ(HttpRequestMethod("head /a http/1.1"), THttpMethod::Head);
    EXPECT_EQ(HttpRequestMethod("post /a http/1.1"), THttpMethod::None);
    EXPECT_EQ(HttpRequestMethod("get http://x/ http/1.1"), THttpMethod::None);
    EXPECT_EQ(HttpRequestText("get /a http/1.1\r\n", THttpMethod::Get), " /a http/1.1\r\n");
    EXPECT_EQ(HttpRequestText("head /a http/1.1", THttpMethod::Head), " /a http/1.1");
}

class HttpInspectionTest : public SnifferFixture {
  protected:
    std::string Settings() const override {
        return "[System]\nDebug=1\n[IDS]\nProxyScanHost1=Proxy-One.example\n"
               "ProxyScanHost2=\n";
    }
};

TEST_F(HttpInspectionTest, GetStoresUserAgentAndRequestTextsAccumulate) {
    StartSniffer();
    const std::string c = "198.51.100.7";
    Feed(ToServer(c, 80,
                  "GET /index.html HTTP/1.1\r\nUser-Agent: Mozilla/5.0 (X11; Linux) "
                  "Firefox/60.0\r\nAccept: text/html\r\n\r\n"));
    auto s = Source(c);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->UserAgent, "mozilla/5.0 (x11; linux)");
    EXPECT_EQ(s->UserAgentLower(), "mozilla/5.0 (x11; linux)");
    ASSERT_EQ(s->URLs.size(), 1u);
    EXPECT_EQ(s->URLs[0],
              " /index.html http/1.1\r\nuser-agent: mozilla/5.0 (x11; linux) firefox/60.0\r\n"
              "accept: text/html\r\n\r\n");

    // HEAD adds a text but leaves the user agent; a GET without one keeps the earlier one.
    Feed(ToServer(c, 80, "HEAD /x HTTP/1.1\r\nUser-Agent: other agent\r\nHost: h\r\n\r\n"));
    Feed(ToServer(c, 80, "GET /y HTTP/1.1\r\nHost: h\r\n\r\n"));
    // POST and other traffic add nothing.
    Feed(ToServer(c, 80, "POST /cgi-bin/phf HTTP/1.1\r\nUser-Agent: zmeu\r\nHost: h\r\n\r\n"));
    s = Source(c);
    EXPECT_EQ(s->UserAgent, "mozilla/5.0 (x11; linux)");
    // The latest two texts are kept.
    ASSERT_EQ(s->URLs.size(), 2u);
    EXPECT_TRUE(s->URLs[0].starts_with(" /x http/1.1"));
    EXPECT_TRUE(s->URLs[1].starts_with(" /y http/1.1"));
    EXPECT_EQ(s->URLs.Time(1), clock->Now());
    EXPECT_TRUE(Blocks().empty());
}

TEST_F(HttpInspectionTest, EachSignatureBlocksWithItsDetail) {
    StartSniffer();
    struct {
        std::string request;
        const char* detail;
    } cases[] = {
        {HttpGet("/w00tw00t.at.ISC.SANS.DFind:)"), "DFind Scan"},
        {HttpGet("/", "network-services-auditor x"), "Vulnerability Scan - IBM NSA User-Agent"},
        {HttpGet("/", "ZmEu x"), "Vulnerability Scan - ZmEu Scanner"},
        {HttpGet("/", "crimscanner/1.1 x"), "Vulnerability Scan - Crimscanner"},
        {HttpGet("/", "DirBuster-1.0 x"), "Vulnerability Scan - DirBuster"},
        {HttpGet("/appscan_fingerprint/mac_address"), "Vulnerability Scan - Watchfire AppScan"},
        {HttpGet("/cgi-bin/phf?Qalias=x"), "PHF \"Phonebook\" listing exploit"},
        {"GET /http://proxy-one.example/testproxy.php HTTP/1.1\r\n\r\n",
         "Open Proxy Scan (testproxy.php)"},
        {HttpGet("/10.0.0.1:80/1phpmyadmin/"), "Scan for PHPmyadmin"},
        {HttpGet("/x/10.0.0.1:80/sql/phpmy-admin/"), "Scan for PHPmyadmin"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        const std::string client = "198.51.100." + std::to_string(++n);
        Feed(ToServer(client, 80, c.request));
        auto rows = Blocks();
        ASSERT_EQ(rows.size(), static_cast<size_t>(n));
        EXPECT_EQ(rows.back().IP, client);
        EXPECT_EQ(rows.back().Category, "HTTP");
        EXPECT_EQ(rows.back().Detail, std::string("HTTP - ") + c.detail);
    }
    // The second proxy host is not set, so its row is off.
    Feed(
        ToServer("198.51.100.99", 80, "GET /http://testp3.example/testproxy.php HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(Blocks().size(), static_cast<size_t>(n));
}

TEST_F(HttpInspectionTest, FirstRowInTableOrderWins) {
    StartSniffer();
    // Row 1 (payload) before row 3 (user agent) before row 7 (request texts).
    Feed(ToServer("198.51.100.1", 80, HttpGet("/cgi-bin/phf/w00tw00t.at.isc.sans", "zmeu x")));
    Feed(ToServer("198.51.100.2", 80, HttpGet("/cgi-bin/phf", "zmeu x")));
    auto rows = Blocks();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Detail, "HTTP - DFind Scan");
    EXPECT_EQ(rows[1].Detail, "HTTP - Vulnerability Scan - ZmEu Scanner");
}

TEST_F(HttpInspectionTest, EarlierUserAgentAndEarlierRequestTextStillMatch) {
    Config.DetectOnly = true;  // every block request is logged as "Would be blocked"
    StartSniffer();
    const std::string a = "198.51.100.10", b = "198.51.100.11";
    // The user agent of an earlier GET blocks a later HEAD.
    Feed(ToServer(a, 80, HttpGet("/", "ZmEu x")));
    Feed(ToServer(a, 80, HttpGet("/", "", "HEAD")));
    // One request of /cgi-bin/phf: every later GET or HEAD in the lifetime matches again, even
    // after many more requests than the kept tail of request texts.
    Feed(ToServer(b, 80, HttpGet("/cgi-bin/phf")));
    for (int i = 0; i < 50; ++i) Feed(ToServer(b, 80, HttpGet("/page" + std::to_string(i))));
    const std::string log = LogContent();
    EXPECT_EQ(Occurrences(log, "Would be blocked : " + a + ": HTTP - Vulnerability Scan - ZmEu"),
              2u);
    EXPECT_EQ(Occurrences(log, "Would be blocked : " + b + ": HTTP - PHF"), 51u);
    auto s = Source(b);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->URLs.size(), TSourceIP::cMaxRequestTexts);
    EXPECT_TRUE(s->URLs.back().starts_with(" /page49 "));

    // After 60 s of silence the entry is gone, and with it the memory of the match.
    Advance(std::chrono::seconds(61));
    Feed(ToServer(b, 80, HttpGet("/clean")));
    EXPECT_EQ(Occurrences(LogContent(), "Would be blocked : " + b + ": HTTP - PHF"), 51u);
}

TEST_F(HttpInspectionTest, BadBotEntryMatchesUnlessItIsTheDroppedLastWord) {
    AddBot("Nikto");
    StartSniffer();
    Feed(ToServer("198.51.100.20", 80,
                  HttpGet("/", "Mozilla/5.00 (Nikto/2.1.6) (Evasions:None) (Test:map_codes)")));
    Feed(ToServer("198.51.100.21", 80, HttpGet("/", "Mozilla/5.00 Nikto/2.1.6")));
    auto rows = Blocks();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].IP, "198.51.100.20");
    EXPECT_EQ(rows[0].Category, "HTTP");
    EXPECT_EQ(rows[0].Detail, "HTTP - \"nikto\" (mozilla/5.00 (nikto/2.1.6) (evasions:none))");
    EXPECT_NE(LogContent().find("BadBot User-Agent detected : nikto in mozilla/5.00"),
              std::string::npos);
}

TEST_F(HttpInspectionTest, SwitchesSelectTheChecks) {
    AddBot("badagent");
    ConfigIDS.Rizoveruru = false;
    StartSniffer();
    Feed(ToServer("198.51.100.30", 80, HttpGet("/cgi-bin/phf", "zmeu x")));
    Feed(ToServer("198.51.100.31", 80, HttpGet("/", "BadAgent/1 x")));
    auto rows = Blocks();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].IP, "198.51.100.31");

    ConfigIDS.Rizoveruru = true;
    ConfigIDS.ZurEze = false;
    Feed(ToServer("198.51.100.32", 80, HttpGet("/", "BadAgent/1 x")));
    Feed(ToServer("198.51.100.33", 80, HttpGet("/cgi-bin/phf")));
    rows = Blocks();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].IP, "198.51.100.33");
}

TEST_F(HttpInspectionTest, OnlyRequestsToEnabledWebGroupsAreInspected) {
    SetGroup("HTTP", "80", 5, 0);  // HTTP off, HTTPS (443) on
    StartSniffer();
    Feed(ToServer("198.51.100.40", 80, HttpGet("/cgi-bin/phf")));
    Feed(ToServer("198.51.100.41", 8080, HttpGet("/cgi-bin/phf")));
    EXPECT_TRUE(Blocks().empty());
    EXPECT_TRUE(Source("198.51.100.40")->URLs.empty());
    // A plain-text request to the HTTPS port is still read, with the HTTP group's duration.
    Feed(ToServer("198.51.100.42", 443, HttpGet("/cgi-bin/phf")));
    ASSERT_EQ(Blocks().size(), 1u);
    // A server reply that looks like a request is never inspected.
    Feed(FromServer("198.51.100.43", 80, HttpGet("/cgi-bin/phf")));
    EXPECT_EQ(Blocks().size(), 1u);
}

TEST_F(HttpInspectionTest, BlockLastsTheHttpGroupsDuration) {
    SetGroup("HTTP", "80", 5);
    Db().Exec("UPDATE VURODIDU SET BLOCK_DURATION = 600 WHERE IDENTIFIER = 'HTTP'");
    StartSniffer();
    Feed(ToServer("198.51.100.50", 80, HttpGet("/cgi-bin/phf")));
    EXPECT_EQ(Count("SELECT CAST(round((julianday(BLOCKDATE_END) - julianday(BLOCKDATE_START)) "
                    "* 86400) AS INTEGER) FROM BLOCKED_IP"),
              600);
    auto rule = firewall->GetRule(Config.FirewallEntryBlockTemp);
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->RemoteAddresses, std::vector<std::string>{"198.51.100.50"});
}

}  // namespace
}  // namespace quarvel

namespace quarvel {
namespace {

class DefaultProxyHostsTest : public testing::SnifferFixture {};

TEST_F(DefaultProxyHostsTest, BothOpenProxyRowsAreOnWithoutSettings) {
    StartSniffer();
    Feed(testing::ToServer("198.51.100.70", 80,
                           "GET /http://testp1.piwo.pila.pl/testproxy.php HTTP/1.1\r\n\r\n"));
    Feed(testing::ToServer(
        "198.51.100.71", 80,
        "GET / HTTP/1.1\r\nReferer: http://testp3.pospr.waw.pl/testproxy.php\r\n\r\n"));
    auto rows = Blocks();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Detail, "HTTP - Open Proxy Scan (testproxy.php)");
    EXPECT_EQ(rows[1].IP, "198.51.100.71");
}

}  // namespace
}  // namespace quarvel
