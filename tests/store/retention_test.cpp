/*
 * Tests TDM_Main::CleanupDB. Events and detections older than one day before the clock are
 * deleted, and a row exactly one day old stays. Blocks, whitelist and bot list are untouched, and
 * LastCleanup is stamped and a summary logged even when the deletions fail.
 */
#include "common/ini_file.h"
#include "store_fixture.h"

namespace quarvel {
namespace {

using testing::StoreFixture;

using RetentionTest = StoreFixture;

TEST_F(RetentionTest, KeepsTheLastDayAndTheCutoffRow) {
    clock->Set(MakeLocal(2026, 6, 10, 15, 30, 0));
    // The clock stands at 15:30:00, so the cutoff is the same time one day earlier. The row one
    // second before the cutoff goes, the row at the cutoff stays, and the month-old row goes.
    const char* dates[] = {"2026-06-09 15:29:59", "2026-06-09 15:30:00", "2026-06-10 09:00:00",
                           "2026-05-01 00:00:00"};
    for (const char* d : dates) {
        Db().Exec("INSERT INTO EVENTS (EVENTDATE) VALUES (?)", d);
        Db().Exec("INSERT INTO DETECTIONS (PACKETTIME) VALUES (?)", d);
    }
    // This block ended long ago but is kept, because cleanup leaves BLOCKED_IP alone.
    Db().Exec("INSERT INTO BLOCKED_IP (IP, BLOCKDATE_END) VALUES ('1.2.3.4', '2020-01-01 00:00:00')");
    Db().Exec("INSERT INTO WHITELIST_IP (IP) VALUES ('5.6.7.8')");
    dm->CleanupDB();
    EXPECT_EQ(Count("SELECT count(*) FROM EVENTS"), 2);
    EXPECT_EQ(Count("SELECT count(*) FROM EVENTS WHERE EVENTDATE = '2026-06-09 15:30:00'"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM DETECTIONS"), 2);
    EXPECT_EQ(Count("SELECT count(*) FROM BLOCKED_IP"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM WHITELIST_IP"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM BOTLIST_GLOBAL"), 352);
    // LastCleanup is read back from the settings file on disk, which proves the stamp was written
    // and not only held in memory.
    TIniFile f(Config.Filename);
    f.Load();
    EXPECT_EQ(f.Get("Database", "LastCleanup"), "2026-06-10 15:30:00");
    std::string log = LogContent();
    // Each count covers two deleted rows: the one-second-early row and the month-old row.
    EXPECT_NE(log.find("Cleanup Events finished (2 datasets in "), std::string::npos);
    EXPECT_NE(log.find("CleanUp finished (2 datasets in "), std::string::npos);
}

TEST_F(RetentionTest, FailingDeletionsStillStampAndReport) {
    clock->Set(MakeLocal(2026, 6, 10, 15, 30, 0));
    // Dropping both tables makes each deletion fail.
    Db().ExecScript("DROP TABLE EVENTS; DROP TABLE DETECTIONS;");
    dm->CleanupDB();
    TIniFile f(Config.Filename);
    f.Load();
    // The stamp is written even though nothing was deleted.
    EXPECT_EQ(f.Get("Database", "LastCleanup"), "2026-06-10 15:30:00");
    std::string log = LogContent();
    EXPECT_NE(log.find("CleanUp Events failed: "), std::string::npos);
    EXPECT_NE(log.find("CleanUp failed: "), std::string::npos);
    EXPECT_NE(log.find("Cleanup done"), std::string::npos);
}

TEST_F(RetentionTest, EmptyTablesReportZero) {
    dm->CleanupDB();
    // With no rows, the count is logged as 0 rather than skipped.
    EXPECT_NE(LogContent().find("Cleanup Events finished (0 datasets in "), std::string::npos);
}

}  // namespace
}  // namespace quarvel
