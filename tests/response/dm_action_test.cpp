/*
 * Checks how the response action turns packets and detections into rows in BLOCKED_IP, DETECTIONS
 * and EVENTS, and into the firewall's Temp rule. ResponseFixture supplies the database, a clock
 * the tests advance by hand, and the firewall object fw, which records operations and can be made
 * unreachable; it also supplies the live feed and the log, which the helpers below read back. A
 * detection blocks once an address passes its category group's count limit within the span, and
 * the detections that led there are then marked. UpdateFirewallBlocks deletes expired rows and
 * rebuilds the Temp rule from what remains in the table.
 */
#include "response/dm_action.h"

#include <future>
#include <thread>

#include "response_fixture.h"

namespace quarvel {
namespace {

using Strings = std::vector<std::string>;
using testing::cHomeIP;
using testing::ResponseFixture;

class ActionTest : public ResponseFixture {
  protected:
    // Returns -1 when the query gives no value, so a failed query is not mistaken for zero rows.
    int64_t BlockRows(const std::string& ip) {
        return Db().QueryInt("SELECT count(*) FROM BLOCKED_IP WHERE IP = ?", ip).value_or(-1);
    }
    // Counts events of the 'Velk' category only, by type.
    int64_t Events(const char* type) {
        return Db()
            .QueryInt("SELECT count(*) FROM EVENTS WHERE EVENTCATEGORY = 'Velk' AND EVENTTYPE = ?",
                      type)
            .value_or(-1);
    }
    // Detections of the address that are flagged as having led to a block.
    int64_t Marked(const std::string& ip) {
        return Db()
            .QueryInt("SELECT count(*) FROM DETECTIONS WHERE SOURCEIP = ? AND BLOCKED = 1", ip)
            .value_or(-1);
    }
    // Each call stores one detection with the same detail. When source is given, the action
    // updates it, so tests can read its Blocked flag.
    void Detect(const std::string& ip, const std::string& category, int times,
                TSourceIP* source = nullptr) {
        for (int i = 0; i < times; ++i)
            action->StoreDetected(source, Packet(ip), category, "Connection Request");
    }
    // Seconds between start and end of the newest block of an address.
    int64_t BlockSeconds(const std::string& ip) {
        // Newest row by ID, since an address can be blocked again after an earlier block expires;
        // -1 when there is none.
        TStatement st(Db(),
                      "SELECT BLOCKDATE_START, BLOCKDATE_END FROM BLOCKED_IP WHERE IP = ? "
                      "ORDER BY ID_BLOCKED_IP DESC");
        st.Bind(1, ip);
        if (!st.Step()) return -1;
        return std::chrono::duration_cast<seconds>(*ParseDateTime(st.Text(1)) -
                                                   *ParseDateTime(st.Text(0)))
            .count();
    }
    void SetGroup(const std::string& identifier, int countLimit, int span, int duration) {
        // SPAN is written as text; LoadVuroDidu runs after the update so the action reads the
        // changed row.
        Db().Exec(
            "UPDATE VURODIDU SET COUNT_LIMIT = ?, SPAN = ?, BLOCK_DURATION = ? "
            "WHERE IDENTIFIER = ?",
            countLimit, std::to_string(span), duration, identifier);
        ports->LoadVuroDidu();
    }
};

TEST_F(ActionTest, BlockIPStoresTheBlockAndPutsItIntoTheFirewall) {
    TSourceIP source("203.0.113.5");
    // 180 seconds from the fixture's 12:00:00 gives the 12:03:00 end checked below.
    action->BlockIP(&source, Packet("203.0.113.5"), "HTTP", "DFind Scan", 180);

    TStatement st(Db(),
                  "SELECT IP, THREATCATEGORY, DETAIL, BLOCKDATE_START, BLOCKDATE_END, ID_EVENT, "
                  "PACKETDATA FROM BLOCKED_IP");
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(st.Text(0), "203.0.113.5");
    EXPECT_EQ(st.Text(1), "HTTP");
    // DETAIL joins the category and the detail with " - ".
    EXPECT_EQ(st.Text(2), "HTTP - DFind Scan");
    EXPECT_EQ(st.Text(3), "2026-03-29 12:00:00");
    EXPECT_EQ(st.Text(4), "2026-03-29 12:03:00");
    // A direct block stores no event id and no packet data.
    EXPECT_TRUE(st.IsNull(5));
    EXPECT_TRUE(st.IsNull(6));
    EXPECT_FALSE(st.Step());

    EXPECT_TRUE(source.Blocked);
    // The passed source learns of the block and its end time.
    EXPECT_EQ(source.UnblockDate, clock->Now() + seconds(180));
    EXPECT_EQ(Count("SELECT count(*) FROM EVENTS WHERE EVENTTYPE = 'BlockIP' AND "
                    "IP_OR_PORT = '203.0.113.5' AND EVENTTEXT = 'HTTP - DFind Scan' AND "
                    "EVENTDATA = ''"),
              1);
    EXPECT_EQ(action->IP_Blocked(), Strings{"203.0.113.5"});

    auto rule = fw->GetRule(Config.FirewallEntryBlockTemp);
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->Name, "_Quarvel Blocked IPs (Temp)");
    EXPECT_EQ(rule->Description, rule->Name);
    EXPECT_EQ(rule->Profiles, cProfilesAll);
    EXPECT_TRUE(rule->Enabled);
    // The Temp rule covers every profile and holds only this address.
    EXPECT_EQ(rule->RemoteAddresses, Strings{"203.0.113.5"});

    EXPECT_TRUE(LiveHas("Blocking IP 203.0.113.5 (HTTP)"));
    EXPECT_TRUE(LiveHas("<update_ui>Blocked IP 203.0.113.5 (HTTP)"));
}

TEST_F(ActionTest, SecondBlockOfTheSameAddressDoesNothing) {
    action->BlockIP(Packet("203.0.113.5"), "HTTP", "DFind Scan", 180);
    size_t liveBefore = Live().size();
    // Cleared so the check below sees only operations caused by the second call.
    fw->ClearOperations();
    // A different category and a longer duration do not change the existing block.
    action->BlockIP(Packet("203.0.113.5"), "FTP", "Grendel-Scan", 600);
    EXPECT_EQ(BlockRows("203.0.113.5"), 1);
    EXPECT_EQ(Events("BlockIP"), 1);
    EXPECT_EQ(Live().size(), liveBefore);
    EXPECT_TRUE(fw->Operations().empty());
    EXPECT_NE(LogContent().find("Already blocked : 203.0.113.5"), std::string::npos);
}

TEST_F(ActionTest, HomeAddressIsNeverBlocked) {
    // Even a one-day block from the UI is refused for the home address.
    action->BlockIP(Packet(cHomeIP), "UI", "Block for one day via UI", 86400);
    EXPECT_EQ(Count("SELECT count(*) FROM BLOCKED_IP"), 0);
    EXPECT_EQ(Events("BlockIP"), 0);
    EXPECT_FALSE(TempRule());

    // Out of the detection query: stored, counted, never blocked nor marked.
    Detect(cHomeIP, "RDP", 7);
    // Seven detections pass the limit that blocks other addresses, yet none becomes a block, so
    // each is counted as a plain detection event.
    EXPECT_EQ(Count("SELECT count(*) FROM DETECTIONS"), 7);
    EXPECT_EQ(Count("SELECT count(*) FROM BLOCKED_IP"), 0);
    EXPECT_EQ(Marked(cHomeIP), 0);
    EXPECT_EQ(Events("Detection"), 7);
    EXPECT_NE(LogContent().find(std::string(cHomeIP) + " is HomeIP, not blocked!"),
              std::string::npos);
}

TEST_F(ActionTest, DetectOnlyDecidesButNeitherStoresBlocksNorTouchesTheFirewall) {
    // A block from before the switch, already in the firewall.
    action->BlockIP(Packet("198.51.100.1"), "HTTP", "DFind Scan", 60);
    Config.DetectOnly = true;
    fw->ClearOperations();

    action->BlockIP(Packet("203.0.113.5"), "HTTP", "DFind Scan", 180);
    EXPECT_EQ(BlockRows("203.0.113.5"), 0);
    // The would-be block still writes its event, but stores no row.
    EXPECT_EQ(Events("BlockIP"), 1);
    EXPECT_NE(LogContent().find("Would be blocked : 203.0.113.5: HTTP - DFind Scan"),
              std::string::npos);

    Detect("203.0.113.7", "RDP", 6);
    EXPECT_EQ(Count("SELECT count(*) FROM DETECTIONS"), 6);
    EXPECT_EQ(BlockRows("203.0.113.7"), 0);
    EXPECT_EQ(Marked("203.0.113.7"), 6);  // the decision is still recorded
    // Detections one to five log events; the sixth becomes a would-be block instead.
    EXPECT_EQ(Events("Detection"), 5);    // none for the packet that crossed the limit

    // Expired rows still go, but the firewall is left as it is.
    clock->Advance(seconds(61));
    action->UpdateFirewallBlocks();
    EXPECT_EQ(Count("SELECT count(*) FROM BLOCKED_IP"), 0);
    EXPECT_TRUE(fw->Operations().empty());
    // The firewall keeps the address whose row was deleted.
    EXPECT_EQ(TempRule(), Strings{"198.51.100.1"});
}

TEST_F(ActionTest, FiveDetectionsPassTheSixthBlocksAndMarks) {
    TSourceIP source("203.0.113.9");
    Detect("203.0.113.8", "RDP", 3);  // another address, same category
    Detect("203.0.113.9", "FTP", 2);  // same address, other category
    Detect("203.0.113.9", "RDP", 5, &source);
    EXPECT_EQ(BlockRows("203.0.113.9"), 0);
    EXPECT_FALSE(source.Blocked);
    // 3 + 2 + 5 detections, none of them over the limit.
    EXPECT_EQ(Events("Detection"), 10);

    Detect("203.0.113.9", "RDP", 1, &source);
    EXPECT_EQ(BlockRows("203.0.113.9"), 1);
    // The default duration of 180 seconds.
    EXPECT_EQ(BlockSeconds("203.0.113.9"), 180);
    EXPECT_EQ(Count("SELECT count(*) FROM BLOCKED_IP WHERE THREATCATEGORY = 'RDP' AND "
                    "DETAIL = 'RDP - Connection Request'"),
              1);
    EXPECT_TRUE(source.Blocked);
    EXPECT_EQ(Events("Detection"), 10);  // the sixth led to a block instead
    EXPECT_EQ(Events("BlockIP"), 1);
    // All six RDP rows are marked, including the five stored before the limit was passed; the
    // address's FTP rows are not.
    EXPECT_EQ(Count("SELECT count(*) FROM DETECTIONS WHERE SOURCEIP = '203.0.113.9' AND "
                    "THREATCATEGORY = 'RDP' AND BLOCKED = 1"),
              6);
    EXPECT_EQ(Marked("203.0.113.8"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM DETECTIONS WHERE SOURCEIP = '203.0.113.9' AND "
                    "THREATCATEGORY = 'FTP' AND BLOCKED = 1"),
              0);
    EXPECT_EQ(TempRule(), Strings{"203.0.113.9"});
    EXPECT_TRUE(LiveHas("Detected IP 203.0.113.9 (RDP)"));
    EXPECT_TRUE(LiveHas("<update_ui>Detected IP 203.0.113.9: RDP"));
}

TEST_F(ActionTest, DetectionsOutsideTheSpanDoNotCount) {
    Detect("203.0.113.9", "RDP", 5);
    // 181 seconds moves the first five out of the 180-second span, so after five more only five
    // count.
    clock->Advance(seconds(181));
    Detect("203.0.113.9", "RDP", 5);
    EXPECT_EQ(BlockRows("203.0.113.9"), 0);
    // The eleventh detection makes six in the span, and the address is blocked.
    Detect("203.0.113.9", "RDP", 1);
    EXPECT_EQ(BlockRows("203.0.113.9"), 1);
}

TEST_F(ActionTest, ReplyPacketIsStoredRemoteFirst) {
    TCapturedPacket reply = Packet(cHomeIP, 21, "203.0.113.20", 50123);
    // The packet runs from the home address to the remote one; storing swaps the ends so SOURCEIP
    // and SOURCEPORT hold the remote side.
    reply.FromServer = true;
    action->StoreDetected(nullptr, reply, "FTP", "Failed login");
    TStatement st(Db(),
                  "SELECT SOURCEIP, SOURCEPORT, DESTIP, DESTPORT, BLOCKED, DETAIL, "
                  "PACKETTIME FROM DETECTIONS");
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(st.Text(0), "203.0.113.20");
    EXPECT_EQ(st.Int(1), 50123);
    EXPECT_EQ(st.Text(2), cHomeIP);
    EXPECT_EQ(st.Int(3), 21);
    // A lone detection stays unmarked.
    EXPECT_EQ(st.Int(4), 0);
    EXPECT_EQ(st.Text(5), "Failed login");
    EXPECT_EQ(st.Text(6), "2026-03-29 12:00:00");
    EXPECT_EQ(Count("SELECT count(*) FROM EVENTS WHERE EVENTTYPE = 'Detection' AND "
                    "IP_OR_PORT = '203.0.113.20' AND EVENTTEXT = 'FTP - Failed login' AND "
                    "EVENTDATA = 'data of 192.0.2.10'"),
              1);
}

TEST_F(ActionTest, CategoriesWithoutLimitsFallBackToTheDefaultGroup) {
    SetGroup("Default", 2, 60, 600);
    SetGroup("FTP", 1, 30, 0);  // no block duration of its own: all three limits from DEFAULT
    struct {
        const char* category;
        const char* ip;
    } cases[] = {{"TCP", "203.0.113.31"}, {"UI", "203.0.113.32"}, {"FTP", "203.0.113.33"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.category);
        Detect(c.ip, c.category, 2);
        EXPECT_EQ(BlockRows(c.ip), 0);  // FTP's own limit of 1 would have blocked here
        Detect(c.ip, c.category, 1);
        EXPECT_EQ(BlockRows(c.ip), 1);
        EXPECT_EQ(BlockSeconds(c.ip), 600);
    }
}

TEST_F(ActionTest, DefaultGroupWithoutDurationFallsBackToBuiltInLimits) {
    // Only a DEFAULT row with duration 0, so every role sits on a placeholder with duration 0.
    Db().Exec("DELETE FROM VURODIDU WHERE IDENTIFIER <> 'Default'");
    SetGroup("Default", 2, 60, 0);
    // With the built-in limits, five detections pass and the sixth blocks for 180 seconds.
    Detect("203.0.113.40", "RDP", 5);
    EXPECT_EQ(BlockRows("203.0.113.40"), 0);
    Detect("203.0.113.40", "RDP", 1);
    EXPECT_EQ(BlockRows("203.0.113.40"), 1);
    EXPECT_EQ(BlockSeconds("203.0.113.40"), 180);
    EXPECT_EQ(TempRule(), Strings{"203.0.113.40"});
}

TEST_F(ActionTest, BareAddressIsBlockedForTheDefaultDuration) {
    SetGroup("Default", 5, 180, 900);
    // With no packet and no duration, the block lasts for Default's BLOCK_DURATION of 900 seconds.
    action->BlockIP("203.0.113.50", "System", "Block for one day");
    EXPECT_EQ(BlockSeconds("203.0.113.50"), 900);
    EXPECT_EQ(TempRule(), Strings{"203.0.113.50"});
}

TEST_F(ActionTest, ExpiredBlocksLeaveTableListAndRule) {
    // The two blocks end at 12:01:00 and 12:02:00.
    action->BlockIP(Packet("203.0.113.60"), "HTTP", "DFind Scan", 60);
    action->BlockIP(Packet("203.0.113.61"), "HTTP", "DFind Scan", 120);
    EXPECT_EQ(TempRule(), (Strings{"203.0.113.60", "203.0.113.61"}));

    clock->Advance(seconds(60));  // the end time is reached, not passed
    action->UpdateFirewallBlocks();
    EXPECT_EQ(BlockRows("203.0.113.60"), 1);

    // One second past the end: the row, the IP_Blocked entry and the rule entry all go together.
    clock->Advance(seconds(1));
    action->UpdateFirewallBlocks();
    EXPECT_EQ(BlockRows("203.0.113.60"), 0);
    EXPECT_EQ(action->IP_Blocked(), Strings{"203.0.113.61"});
    EXPECT_EQ(TempRule(), Strings{"203.0.113.61"});

    // The last block going removes the rule rather than leaving it empty.
    clock->Advance(seconds(60));
    action->UpdateFirewallBlocks();
    EXPECT_EQ(Count("SELECT count(*) FROM BLOCKED_IP"), 0);
    EXPECT_TRUE(action->IP_Blocked().empty());
    EXPECT_FALSE(TempRule());
    // This holds whether or not the firewall reports itself enabled.
    EXPECT_FALSE(fw->IsEnabled() && TempRule().has_value());

    // Once expired, the address can be blocked again.
    action->BlockIP(Packet("203.0.113.60"), "HTTP", "DFind Scan", 60);
    EXPECT_EQ(BlockRows("203.0.113.60"), 1);
}

TEST_F(ActionTest, RuleListsEachValidAddressOnceAndSkipsInvalidRows) {
    // Every row ends an hour from now, so none expires during this update.
    const std::string end = FormatDateTime(clock->Now() + seconds(3600));
    for (const char* ip :
         {"10.0.0.1", "10.0.0.1", "010.000.000.001", "10.0.0.0/24", "10.9.9.9/33", "10.0.0",
          "1.2.3.4.5", "256.1.1.1", "1.2.3.4/x", "1.2.3.4/", "", "1.2.3.4,5.6.7.8", "10.1.2.3/16"})
        Db().Exec("INSERT INTO BLOCKED_IP (IP, BLOCKDATE_START, BLOCKDATE_END) VALUES (?, ?, ?)",
                  ip, FormatDateTime(clock->Now()), end);
    action->UpdateFirewallBlocks();
    EXPECT_EQ(TempRule(), (Strings{"10.0.0.1", "10.0.0.0/24", "10.1.0.0/16"}));
    EXPECT_EQ(action->IP_Blocked(),
              (Strings{"10.0.0.1", "010.000.000.001", "10.0.0.0/24", "10.1.2.3/16"}));
    EXPECT_NE(LogContent().find("256.1.1.1"), std::string::npos);  // named as skipped
}

TEST_F(ActionTest, LocalTimeZoneDecidesTheWindowsNotUniversalTime) {
    // Europe/Berlin is two hours ahead of universal time on this date: detections from half an
    // hour ago are long outside a 180-second span and a 5-minute marking window.
    ASSERT_EQ(FormatDateTime(MakeLocal(2026, 3, 29, 12, 0, 0)), "2026-03-29 12:00:00");
    const std::string old = FormatDateTime(clock->Now() - std::chrono::minutes(30));
    for (int i = 0; i < 5; ++i)
        Db().Exec(
            "INSERT INTO DETECTIONS (PACKETTIME, SOURCEIP, THREATCATEGORY, DETAIL, "
            "BLOCKED) VALUES (?, '203.0.113.70', 'RDP', 'Connection Request', 0)",
            old);
    // Only this new detection falls in the span, so no block follows.
    Detect("203.0.113.70", "RDP", 1);
    EXPECT_EQ(BlockRows("203.0.113.70"), 0);

    Detect("203.0.113.70", "RDP", 5);
    // One plus five makes six in the span.
    EXPECT_EQ(BlockRows("203.0.113.70"), 1);
    EXPECT_EQ(Marked("203.0.113.70"), 6);  // the old five stay unmarked
}

TEST_F(ActionTest, UnreachableFirewallIsLoggedAndTheTableStaysRight) {
    // Every firewall call fails while the firewall is unreachable.
    fw->SetReachable(false);
    // Errors stay inside the action, and the rows are still written.
    EXPECT_NO_THROW(action->BlockIP(Packet("203.0.113.80"), "HTTP", "DFind Scan", 180));
    EXPECT_NO_THROW(Detect("203.0.113.81", "RDP", 6));
    EXPECT_EQ(BlockRows("203.0.113.80"), 1);
    EXPECT_EQ(BlockRows("203.0.113.81"), 1);
    EXPECT_NE(LogContent().find("FATAL ERROR: UpdateFirewallBlocks"), std::string::npos);

    fw->SetReachable(true);
    // The update rebuilds the rule from the table, so both blocks stored during the outage reach
    // the firewall.
    action->UpdateFirewallBlocks();
    EXPECT_EQ(TempRule(), (Strings{"203.0.113.80", "203.0.113.81"}));
}

TEST_F(ActionTest, OutsideTextReachesSqlOnlyAsData) {
    const std::string hostile = "1.2.3.4' OR '1'='1";
    // A whitelisted address that serves as the control for the hostile text.
    Db().Exec(
        "INSERT INTO WHITELIST_IP (ENABLED, IP, IGNORE_TRAFFIC, TRUSTED) VALUES "
        "(1, '9.9.9.9', 1, 1)");
    // The quoted text is compared as plain data and matches no whitelist row.
    EXPECT_FALSE(action->IsSecureClient(hostile));
    EXPECT_FALSE(action->IsIgnoredClient(hostile));
    EXPECT_TRUE(action->IsSecureClient("9.9.9.9"));
    EXPECT_TRUE(action->IsIgnoredClient("9.9.9.9"));
    // Clearing TRUSTED is enough to make the address not secure; IsIgnoredClient is not checked
    // again here.
    Db().Exec("UPDATE WHITELIST_IP SET TRUSTED = 0");
    EXPECT_FALSE(action->IsSecureClient("9.9.9.9"));

    // Category and detail carry SQL text as well; the Events count below still works, so EVENTS
    // survived.
    action->BlockIP(Packet(hostile), "HTTP'); DROP TABLE EVENTS; --", "x'y", 60);
    EXPECT_EQ(BlockRows(hostile), 1);  // stored as it came, but never sent to the firewall
    EXPECT_EQ(Events("BlockIP"), 1);
    // The text is not a valid address, so no rule is created.
    EXPECT_FALSE(TempRule());
}

TEST_F(ActionTest, DirectBlocksAndDetectionBlocksOnTwoThreadsDoNotDeadlock) {
    SetGroup("Default", 0, 180, 60);  // every detection of "TCP" blocks at once
    // Two threads use disjoint addresses, 150 direct blocks on 198.51.100.x and 150 detection
    // blocks on 203.0.113.x.
    auto blocker = std::async(std::launch::async, [&] {
        for (int i = 0; i < 150; ++i)
            action->BlockIP(Packet("198.51.100." + std::to_string(i)), "HTTP", "x", 60);
    });
    auto detector = std::async(std::launch::async, [&] {
        for (int i = 0; i < 150; ++i)
            action->StoreDetected(nullptr, Packet("203.0.113." + std::to_string(i)), "TCP",
                                  "Potential Portscan - 1,2,3");
    });
    // A lock-order inversion would hang both threads for ever; give up loudly instead.
    for (auto* f : {&blocker, &detector}) {
        if (f->wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            ADD_FAILURE() << "block threads deadlocked";
            // _Exit instead of returning, because a future from std::async waits for its thread in
            // its destructor, so a hung thread would hang the whole run.
            std::_Exit(1);
        }
    }
    // 300 distinct addresses, each blocked exactly once, with none lost between the two threads.
    EXPECT_EQ(Count("SELECT count(*) FROM BLOCKED_IP"), 300);
    EXPECT_EQ(action->IP_Blocked().size(), 300u);
    EXPECT_EQ(TempRule()->size(), 300u);
}

}  // namespace
}  // namespace quarvel
