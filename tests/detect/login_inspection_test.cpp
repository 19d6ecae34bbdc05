/*
 * Tests the login checks of the sniffer by feeding crafted TCP packets through the real packet
 * handler and reading the stored detections, blocks, source entries and log. The free functions
 * IsFtpLoginFailure and IsMySqlLoginFailure are checked directly on reply texts. The other cases
 * start the sniffer with the fixture's settings, sometimes after changing a port group, then feed
 * requests with ToServer or replies with FromServer and move the manual clock with Advance.
 * Because the sniffer loads the port groups when it starts, SetGroup and ConfigIDS changes must
 * come before StartSniffer.
 */
#include "detect/login_inspection.h"

#include "common/text.h"

#include "sniffer_fixture.h"

namespace quarvel {
namespace {

using namespace testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Payload that the RDP tests send as a client request; the length is given explicitly because the
// bytes contain zeros that would otherwise end the string.
const std::string cRdpRequest(
    "\x03\x00\x00\x13\x0e\xe0\x00\x00\x00\x00\x00\x01\x00\x08\x00\x03\x00\x00\x00", 19);

// Builds a server error reply that IsMySqlLoginFailure accepts once lowercased; callers lowercase
// it because the check reads lowercase text.
std::string MySqlError(const std::string& message) {
    // Packet header (length, sequence), 0xFF, error code 1045, "#" and the SQL state.
    std::string body = std::string("\xff\x15\x04#28000", 9) + message;
    // Only the low byte of the length field is set, so this helper fits bodies under 256 bytes;
    // for "Access denied for user 'root'" the body is 9 + 29 = 38 bytes and p[0] is 38.
    std::string p(4, '\0');
    p[0] = static_cast<char>(body.size());
    p[3] = 2;
    return p + body;
}

// Only "530 " replies that name a login failure count; "permission denied", the "530-"
// continuation form and a 230 success do not.
TEST(LoginReplies, FtpAndMySqlFailureTexts) {
    struct {
        const char* reply;
        bool failed;
    } ftp[] = {
        {"530 login incorrect.\r\n", true},   {"530 please login with user and pass.\r\n", true},
        {"530 user not logged in\r\n", true}, {"530 authentication failed\r\n", true},
        {"530 permission denied\r\n", false}, {"530-login incorrect\r\n", false},
        {"230 login successful.\r\n", false},
    };
    // SCOPED_TRACE prints the reply with any failure, so the failing row can be found.
    for (const auto& c : ftp) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(IsFtpLoginFailure(c.reply), c.failed);
    }
    // "login" beyond the first 100 characters does not count.
    EXPECT_FALSE(IsFtpLoginFailure("530 " + std::string(100, 'x') + " login"));

    // A full error packet with "(using password" counts; the same text without the packet header
    // or without the password part does not.
    EXPECT_TRUE(IsMySqlLoginFailure(
        ToLowerAscii(MySqlError("Access denied for user 'root'@'h' (using password: YES)"))));
    EXPECT_FALSE(IsMySqlLoginFailure("access denied for user 'root'@'h' (using password: yes)"));
    // Positions 1 to 5 are the packet header; the sixth character is the first that counts.
    EXPECT_FALSE(IsMySqlLoginFailure("1234access denied for user 'root' (using password: yes)"));
    EXPECT_TRUE(IsMySqlLoginFailure("12345access denied for user 'root' (using password: yes)"));
    // Access denied without "(using password" is not treated as a login failure.
    EXPECT_FALSE(IsMySqlLoginFailure(ToLowerAscii(MySqlError("Access denied for user 'root'"))));
    // The "host is not allowed to connect" error also counts as a failed login.
    EXPECT_TRUE(IsMySqlLoginFailure(
        ToLowerAscii(MySqlError("Host '1.2.3.4' is not allowed to connect to this MySQL server"))));
}

class LoginInspectionTest : public SnifferFixture {
  protected:
    // The scanner user is written in mixed case, while the test sends it in lowercase, so the FTP
    // match ignores case.
    std::string Settings() const override {
        return "[System]\nDebug=1\n[IDS]\nFtpScannerUser=Scanner@Example.ORG\n";
    }
};

// Request times are 0 s, 1 s, 2.9 s and 3 s: the first counts, 1 s and 2.9 s (two whole seconds)
// do not, 3 s counts again, so exactly two rows result.
TEST_F(LoginInspectionTest, RdpRequestsCountOnceInTwoSeconds) {
    StartSniffer();
    const std::string c = "203.0.113.5";
    Feed(ToServer(c, 3389, cRdpRequest));
    Advance(seconds(1));
    Feed(ToServer(c, 3389, cRdpRequest));
    Advance(milliseconds(1900));  // 2.9 s after the first: only two whole seconds
    Feed(ToServer(c, 3389, cRdpRequest));
    Advance(milliseconds(100));  // 3 s after the first
    Feed(ToServer(c, 3389, cRdpRequest));
    // Other bytes to the port are no connection request.
    Feed(ToServer(c, 3389, std::string("\x03\x00\x00\x13\x0e\xd0", 6)));
    Feed(ToServer(c, 3389, std::string("\x03\x00\x00", 3)));
    auto rows = Detections();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) {
        EXPECT_EQ(r.SourceIP, c);
        EXPECT_EQ(r.DestPort, 3389);
        EXPECT_EQ(r.Category, "RDP");
        EXPECT_EQ(r.Detail, "Connection Request");
    }
}

// Port 3389 is added to the FTP group, and the payload also carries an FTP rule match; the RDP
// check handles it alone, giving one detection and no block.
TEST_F(LoginInspectionTest, RdpBranchWinsOverFtpForASharedPort) {
    SetGroup("FTP", "21,3389", 5);
    StartSniffer();
    Feed(ToServer("203.0.113.6", 3389, cRdpRequest + " RETR /etc/passwd"));
    EXPECT_EQ(Detections().size(), 1u);
    EXPECT_TRUE(Blocks().empty());
}

TEST_F(LoginInspectionTest, FtpClientRulesBlockWithTheirDetail) {
    StartSniffer();
    struct {
        const char* payload;
        const char* detail;
    } cases[] = {
        {"RETR /etc/passwd\r\n", "Password retrieval attempt"},
        {"USER ftp\r\nPASS wh00t\r\n", "Suspicious Login Attempt \"wh00t\""},
        {"PASS -cklaus\r\n", "Suspicious Login Attempt \"-cklaus\""},
        {"USER x\r\nPASS -saint\r\n", "Suspicious Login Attempt \"-saint\""},
        {"PASS -satan\r\n", "Suspicious Login Attempt \"-satan\""},
        {"USER scanner@example.org\r\n", "Grendel-Scan"},
        {"HELP ACIDBITCHEZ\r\n", "ProFTPD Backdoor Inbound Backdoor Open Request (ACIDBITCHEZ)"},
        {"SITE EXEC tar cf x --use-compress-program /bin/sh\r\n",
         "FTP tar parameters tried for program execution"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // n is increased here, so after the first case n is 1, matching the expected block count.
        const std::string client = "203.0.113." + std::to_string(10 + n++);
        Feed(ToServer(client, 21, c.payload));
        auto rows = Blocks();
        ASSERT_EQ(rows.size(), static_cast<size_t>(n));
        EXPECT_EQ(rows.back().IP, client);
        EXPECT_EQ(rows.back().Category, "FTP");
        EXPECT_EQ(rows.back().Detail, std::string("FTP - ") + c.detail);
    }
    // A harmless session is left alone; "pass" without its blank is no PASS command.
    Feed(ToServer("203.0.113.50", 21, "USER anonymous\r\nPASS guest@\r\nPASSwh00t\r\n"));
    // The harmless session adds no block, so the count stays at the number of cases.
    EXPECT_EQ(Blocks().size(), static_cast<size_t>(n));
}

// Client .60 hits the password-retrieval rule first and the check ends there, so the later rules
// log nothing. Client .61 is blocked by the scanner user, then both following rules still run and
// each logs "Already blocked", giving two lines.
TEST_F(LoginInspectionTest, FtpRulesOneToFiveEndTheCheckTheLastThreeAllRun) {
    StartSniffer();
    Feed(ToServer("203.0.113.60", 21, "RETR passwd\r\nPASS -saint\r\nHELP acidbitchez\r\n"));
    Feed(ToServer("203.0.113.61", 21,
                  "USER scanner@example.org\r\nHELP acidbitchez\r\nx --use-compress-program y"));
    auto rows = Blocks();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Detail, "FTP - Password retrieval attempt");
    EXPECT_EQ(rows[1].Detail, "FTP - Grendel-Scan");
    const std::string log = LogContent();
    EXPECT_EQ(Occurrences(log, "Already blocked : 203.0.113.60"), 0u);
    EXPECT_EQ(Occurrences(log, "Already blocked : 203.0.113.61"), 2u);
}

// Server replies are recorded with the client as source: source 40000 is the client's port and
// destination is the server.
TEST_F(LoginInspectionTest, FtpFailedLoginRepliesAreDetectionsOfTheClient) {
    StartSniffer();
    const std::string c = "203.0.113.70";
    // Of these four replies only the two 530 login-failure texts count; 530 Permission denied and
    // 331 do not.
    Feed(FromServer(c, 21, "530 Login incorrect.\r\n"));
    Feed(FromServer(c, 21, "530 Please login with USER and PASS.\r\n"));
    Feed(FromServer(c, 21, "530 Permission denied.\r\n"));
    Feed(FromServer(c, 21, "331 Please specify the password.\r\n"));
    auto rows = Detections();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].SourceIP, c);
    EXPECT_EQ(rows[0].SourcePort, 40000);
    EXPECT_EQ(rows[0].DestIP, cServerIP);
    EXPECT_EQ(rows[0].DestPort, 21);
    EXPECT_EQ(rows[0].Category, "FTP");
    EXPECT_EQ(rows[0].Detail, "Failed login");
    // Replies make no source entry, neither for the server nor for the client.
    EXPECT_TRUE(SourceOrder().empty());

    // Above the FTP group's limit of 5 within its span the client is blocked, never the server.
    for (int i = 0; i < 4; ++i) Feed(FromServer(c, 21, "530 Login incorrect.\r\n"));
    auto blocks = Blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].IP, c);
    EXPECT_EQ(blocks[0].Detail, "FTP - Failed login");
    // After the block all six stored detection rows are flagged as blocked, not just the last one.
    EXPECT_EQ(Count("SELECT count(*) FROM DETECTIONS WHERE BLOCKED = 1"), 6);
}

// Only .80 (full error packet) and .82 (host not allowed) are detected; .81 has no packet header
// and .83 is client traffic.
TEST_F(LoginInspectionTest, MySqlFailedLoginRepliesAreDetections) {
    StartSniffer();
    Feed(FromServer(
        "203.0.113.80", 3306,
        MySqlError("Access denied for user 'root'@'203.0.113.80' (using password: YES)")));
    Feed(FromServer("203.0.113.81", 3306, "Access denied for user 'root' (using password: YES)"));
    Feed(FromServer(
        "203.0.113.82", 3306,
        MySqlError("Host '203.0.113.82' is not allowed to connect to this MySQL server")));
    // The client's own packets are not examined.
    Feed(ToServer("203.0.113.83", 3306,
                  MySqlError("Access denied for user 'root'@'x' (using password: YES)")));
    auto rows = Detections();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].SourceIP, "203.0.113.80");
    EXPECT_EQ(rows[0].Category, "MySQL");
    EXPECT_EQ(rows[0].Detail, "Failed login");
    EXPECT_EQ(rows[1].SourceIP, "203.0.113.82");
}

// The Mail group is set to 110,143 with a limit of 5 before the start, because the sniffer reads
// the groups when it is created.
TEST_F(LoginInspectionTest, MailBlocksTheSynAboveTheLimit) {
    SetGroup("Mail", "110,143", 5);
    StartSniffer();
    const std::string c = "203.0.113.90";
    // Each round sends a SYN, a bare ACK and a data packet; only the SYN raises Connects_Mail, so
    // five rounds give 5.
    for (int i = 0; i < 5; ++i) {
        Feed(ToServer(c, 110, "", cSYN));
        Feed(ToServer(c, 110, "", cACK));  // only SYNs count
        Feed(ToServer(c, 110, "USER x\r\n", cACK | cPSH));
    }
    EXPECT_TRUE(Blocks().empty());
    EXPECT_EQ(Source(c)->Connects_Mail, 5);
    // The sixth SYN exceeds the limit of five and blocks the client.
    Feed(ToServer(c, 110, "", cSYN));
    auto rows = Blocks();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].IP, c);
    EXPECT_EQ(rows[0].Category, "Mail");
    EXPECT_EQ(rows[0].Detail, "Mail - Brute Force Attack on Port 110");
    // Each further SYN asks again.
    Feed(ToServer(c, 143, "", cSYN));
    EXPECT_EQ(Occurrences(LogContent(), "Already blocked : " + c), 1u);

    // The count lives on the entry: after 60 s of silence it starts again.
    const std::string d = "203.0.113.91";
    // After five SYNs and 61 s of silence the entry has expired, so the next SYN starts the count
    // at 1 and adds no block.
    for (int i = 0; i < 5; ++i) Feed(ToServer(d, 110, "", cSYN));
    Advance(seconds(61));
    Feed(ToServer(d, 110, "", cSYN));
    EXPECT_EQ(Source(d)->Connects_Mail, 1);
    EXPECT_EQ(Blocks().size(), 1u);
}

// 535 replies from port 587 count on the client's entry; a 235 success does not, so three failures
// give Connects_SMTP 3 and the fourth blocks.
TEST_F(LoginInspectionTest, SmtpFailuresCountOnTheClientAndBlockTheClientFromTheFourth) {
    StartSniffer();
    const std::string c = "203.0.113.100";
    const std::string reply = "535 5.7.3 Authentication unsuccessful\r\n";
    for (int i = 0; i < 3; ++i) Feed(FromServer(c, 587, reply));
    Feed(FromServer(c, 587, "235 2.7.0 Authentication successful\r\n"));
    EXPECT_TRUE(Blocks().empty());
    auto s = Source(c);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Connects_SMTP, 3);
    Feed(FromServer(c, 587, reply));
    auto rows = Blocks();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].IP, c);
    EXPECT_EQ(rows[0].Category, "SMTP");
    EXPECT_EQ(rows[0].Detail, "SMTP - Brute Force Attack on Port 587");
    EXPECT_TRUE(Source(c)->Blocked);
    // The client is blocked, not the server, which SetLocalIPs marks as a home address, so the
    // refusal message is never logged.
    EXPECT_EQ(Occurrences(LogContent(), "HomeIP cannot be blocked"), 0u);
}

TEST_F(LoginInspectionTest, SwitchOffRunsNoLoginCheck) {
    // Must be set before StartSniffer; with the switch off, neither FTP rules, failed-login
    // replies nor RDP requests produce rows.
    ConfigIDS.VuroDidu = false;
    StartSniffer();
    Feed(ToServer("203.0.113.110", 21, "RETR /etc/passwd\r\n"));
    Feed(FromServer("203.0.113.111", 21, "530 Login incorrect.\r\n"));
    Feed(ToServer("203.0.113.112", 3389, cRdpRequest));
    EXPECT_TRUE(Blocks().empty());
    EXPECT_TRUE(Detections().empty());
}

}  // namespace
}  // namespace quarvel
