/*
 * Tests TEventStore on a fixture database. The cases are the columns a failure event fills, the
 * previous-day counters for blocks, file alerts and detections, the blacklist count and its
 * switch, losing one event to a locked database without losing the next, and concurrent writers.
 * Events are stamped with the fixture's manual clock, so StoreAt moves the clock before each
 * store.
 */
#include "store/event_store.h"

#include <thread>

#include "store_fixture.h"

namespace quarvel {
namespace {

using testing::StoreFixture;

class EventStoreTest : public StoreFixture {
protected:
    std::unique_ptr<TEventStore> store;
    void SetUp() override {
        StoreFixture::SetUp();
        // The store is built after the fixture's SetUp, so dm is already open.
        store = std::make_unique<TEventStore>(*dm);
    }
    void StoreAt(TDateTime t, const char* category, const char* type) {
        clock->Set(t);
        store->StoreEvent(category, type, "1.2.3.4", "text", "");
    }
    void DetectionAt(TDateTime t) {
        // Detections go straight into the table with PACKETTIME as text, bypassing the store.
        Db().Exec("INSERT INTO DETECTIONS (PACKETTIME, BLOCKED) VALUES (?, 0)", FormatDateTime(t));
    }
};

TEST_F(EventStoreTest, StoreFailureWritesTheRow) {
    // The IP is left empty, both flags are zero and the date is the fixture clock's noon.
    store->StoreFailure("System", "SendMail failed", "550 denied");
    TStatement st(Db(),
                  "SELECT EVENTCATEGORY, EVENTTYPE, EVENTTEXT, EVENTDATA, IP_OR_PORT, NOTIFIED, "
                  "REPORTED, EVENTDATE FROM EVENTS");
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(st.Text(0), "System");
    EXPECT_EQ(st.Text(1), "Failure");
    EXPECT_EQ(st.Text(2), "SendMail failed");
    EXPECT_EQ(st.Text(3), "550 denied");
    EXPECT_EQ(st.Text(4), "");
    EXPECT_EQ(st.Int(5), 0);
    EXPECT_EQ(st.Int(6), 0);
    EXPECT_EQ(st.Text(7), "2026-03-29 12:00:00");
    EXPECT_FALSE(st.Step());
}

TEST_F(EventStoreTest, PreviousDayCountersFollowLocalMidnight) {
    // 29 March 2026 is the day Berlin moves to summer time; "yesterday" is still midnight to
    // midnight in local time.
    TDateTime today = MakeLocal(2026, 3, 29);
    StoreAt(MakeLocal(2026, 3, 28, 0, 0, 0), "Velk", "BlockIP");     // counted
    StoreAt(MakeLocal(2026, 3, 28, 23, 59, 59), "Velk", "BlockIP");  // counted
    StoreAt(today, "Velk", "BlockIP");                                // today: not counted
    StoreAt(MakeLocal(2026, 3, 27, 23, 59, 59), "Velk", "BlockIP");  // two days ago
    StoreAt(MakeLocal(2026, 3, 28, 10, 0, 0), "Velk", "Detection");  // other type
    StoreAt(MakeLocal(2026, 3, 28, 10, 0, 0), "FileSensor", "Alert");
    DetectionAt(MakeLocal(2026, 3, 28, 23, 59, 59));
    DetectionAt(today);
    // The clock moves to the next morning. Each counter covers only the whole local day before it,
    // from midnight up to 23:59:59.
    clock->Set(MakeLocal(2026, 3, 29, 8, 30, 0));
    // Two BlockIP events fall in that day. The one at today's midnight and the one a second before
    // that day do not count.
    EXPECT_EQ(store->GetDailyBlockCountLast(), 2);
    // Only the FileSensor Alert counts as a file event.
    EXPECT_EQ(store->GetDailyFilesCountLast(), 1);
    EXPECT_EQ(store->GetDailyDetectionsLast(), 1);
}

TEST_F(EventStoreTest, BlacklistCountHonoursTheSwitch) {
    Db().Exec("INSERT INTO BLACKLIST_IP_GLOBAL (IP, ENABLED) VALUES ('1.1.1.1', 1), "
              "('1.1.1.2', 0)");
    Db().Exec("INSERT INTO BLACKLIST_IP_CUSTOM (IP, ENABLED) VALUES ('2.2.2.2', 1)");
    ConfigIDS.BlackListIP = true;
    // With the switch on, the enabled global row and the custom row add up to 2. The disabled row
    // does not count.
    EXPECT_EQ(store->GetCountBlacklisted(), 2);
    ConfigIDS.BlackListIP = false;
    EXPECT_EQ(store->GetCountBlacklisted(), 0);
    // ConfigIDS is global, so the switch is restored for later tests.
    ConfigIDS.BlackListIP = true;
}

TEST_F(EventStoreTest, LockedDatabaseLosesTheEventCleanly) {
    TSqliteConnection other;
    other.Open(ConfigDB.Database, false);
    // The second connection holds an exclusive transaction, so the store's insert cannot get the
    // lock.
    other.ExecScript("BEGIN EXCLUSIVE");
    store->StoreEvent("System", "Info", "", "blocked out", "");
    other.ExecScript("ROLLBACK");
    EXPECT_EQ(Count("SELECT count(*) FROM EVENTS"), 0);
    // The failure is only logged, and no exception reaches the caller.
    EXPECT_NE(LogContent().find("StoreEvent.Post failed"), std::string::npos);
    // Once the lock is released the next event is written, so the failure left no broken state.
    store->StoreEvent("System", "Info", "", "after", "");
    EXPECT_EQ(Count("SELECT count(*) FROM EVENTS"), 1);
}

TEST_F(EventStoreTest, ConcurrentWritersLoseNothing) {
    std::vector<std::thread> threads;
    // Four threads store 50 events each through the shared store, and all 200 rows must arrive.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) store->StoreEvent("Velk", "Detection", "", "x", "");
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(Count("SELECT count(*) FROM EVENTS"), 200);
}

}  // namespace
}  // namespace quarvel
