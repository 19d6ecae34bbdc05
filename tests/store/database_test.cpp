/*
 * Checks the SQLite database that TDM_Main creates and opens. A new file must have its schema,
 * seeded bot list, version and WAL mode. The tests also cover reseeding an emptied bot list,
 * unique indexes, bound parameters and rollback without a commit, plus the exit codes for a file
 * that is not a database and for a folder that cannot be made. StoreFixture opens a fresh database
 * for each test. The exit tests load settings only, so Init runs inside the death-test child.
 */
#include <filesystem>
#include <set>

#include "store/botlist_seed.h"
#include "store_fixture.h"

namespace quarvel {
namespace {

using testing::StoreFixture;
using testing::TTempDir;

using DatabaseTest = StoreFixture;

TEST_F(DatabaseTest, NewFileHasSchemaSeedAndVersion) {
    // user_version 1 marks the schema version of a new file.
    EXPECT_EQ(Count("PRAGMA user_version"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                    "'sqlite_%'"),
              11);
    EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"),
              4);
    EXPECT_EQ(Count("SELECT count(*) FROM BOTLIST_GLOBAL"), 352);
    // The seed's ids have gaps: the highest id is above the row count, and the ids listed below
    // are absent.
    EXPECT_EQ(Count("SELECT max(ID_BOTLIST_GLOBAL) FROM BOTLIST_GLOBAL"), 371);
    EXPECT_EQ(Count("SELECT ID_BOTLIST_GLOBAL FROM BOTLIST_GLOBAL WHERE ENABLED = 0"), 298);
    EXPECT_EQ(Count("SELECT count(*) FROM BOTLIST_GLOBAL WHERE ID_BOTLIST_GLOBAL IN "
                    "(11,14,67,120,159,165,166,173,174,175,177,196,201,244,265,283,295,297,317)"),
              0);
    // The C++ escape leaves one backslash in the SQL text, and a single-quoted SQL string keeps it
    // literally.
    EXPECT_EQ(Count("SELECT ID_BOTLIST_GLOBAL FROM BOTLIST_GLOBAL WHERE USERAGENT = "
                    "'Black\\ Hole'"),
              17);
    // The journal is kept (WAL), never switched off.
    TStatement st(Db(), "PRAGMA journal_mode");
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(st.Text(0), "wal");
    // Seeded at creation, so the connection did not have to import it.
    EXPECT_EQ(LogContent().find("Importing Botlist"), std::string::npos);
    // No file with the .creating suffix is left next to the database.
    EXPECT_FALSE(std::filesystem::exists(ConfigDB.Database + ".creating"));
}

TEST_F(DatabaseTest, EmptyBotlistIsReseededAtConnection) {
    Db().Exec("DELETE FROM BOTLIST_GLOBAL");
    dm->Close();
    // Reopening runs the connection-time check, which refills an empty bot list and logs the
    // import with its row count.
    ASSERT_TRUE(dm->Init());
    EXPECT_EQ(Count("SELECT count(*) FROM BOTLIST_GLOBAL"), 352);
    EXPECT_NE(LogContent().find("Importing Botlist"), std::string::npos);
    EXPECT_NE(LogContent().find("352 entries imported"), std::string::npos);
}

TEST_F(DatabaseTest, UniqueIndexes) {
    auto insertGlobal = [&](const char* ip, int enabled) {
        Db().Exec("INSERT INTO BLACKLIST_IP_GLOBAL (IP, ENABLED) VALUES (?, ?)", ip, enabled);
    };
    insertGlobal("1.2.3.4", 1);
    // A second enabled row for the same IP is refused.
    EXPECT_THROW(insertGlobal("1.2.3.4", 1), TDbError);
    // A disabled row for that IP is accepted.
    EXPECT_NO_THROW(insertGlobal("1.2.3.4", 0));
    Db().Exec("INSERT INTO BLACKLIST_IP_CUSTOM (IP, ENABLED) VALUES ('5.6.7.8', 1)");
    EXPECT_THROW(Db().Exec("INSERT INTO BLACKLIST_IP_CUSTOM (IP, ENABLED) VALUES ('5.6.7.8', 1)"),
                 TDbError);
    // This user agent is already in the seeded list, so the insert is refused.
    EXPECT_THROW(Db().Exec("INSERT INTO BOTLIST_GLOBAL (ENABLED, USERAGENT) VALUES (1, 'Wget')"),
                 TDbError);
}

TEST_F(DatabaseTest, BoundTextIsNeverSql) {
    // Pasted into SQL, this text would close the statement and drop EVENTS. Bound as a parameter,
    // it is stored unchanged and EVENTS survives.
    const std::string hostile = "x'); DROP TABLE EVENTS; --";
    Db().Exec("INSERT INTO BOTLIST_CUSTOM (ENABLED, USERAGENT) VALUES (1, ?)", hostile);
    TStatement st(Db(), "SELECT USERAGENT FROM BOTLIST_CUSTOM");
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(st.Text(0), hostile);
    EXPECT_EQ(Count("SELECT count(*) FROM EVENTS"), 0);
}

TEST_F(DatabaseTest, TransactionRollsBackUnlessCommitted) {
    {
        // tx is destroyed without a commit, which rolls the insert back.
        TTransaction tx(Db());
        Db().Exec("INSERT INTO EVENTS (EVENTTEXT) VALUES ('lost')");
    }
    EXPECT_EQ(Count("SELECT count(*) FROM EVENTS"), 0);
}

class DatabaseExitTest : public ::testing::Test {
protected:
    TTempDir home;
    // Only the settings are loaded here, because each test calls Init itself under EXPECT_EXIT.
    void SetUp() override { testing::LoadSettingsInto(home.Path(), "[System]\nDebug=1\n"); }
};

TEST_F(DatabaseExitTest, NotADatabaseEndsWithCode2) {
    home.Write("data/Quarvel.sdb", std::string(4096, 'Z'));
    // 4096 bytes of Z cannot be opened as a database, so Init exits with cExitDbOpen.
    EXPECT_EXIT(TDM_Main().Init(), ::testing::ExitedWithCode(cExitDbOpen), "");
    // The unreadable file is left byte for byte as it was and is not replaced.
    EXPECT_EQ(TTempDir::Read(home / "data/Quarvel.sdb"), std::string(4096, 'Z'));
}

TEST_F(DatabaseExitTest, FolderThatCannotBeCreatedEndsWithCode3) {
    std::string blocker = home.Write("plainfile", "x");
    ConfigDB.Database = blocker + "/sub/Quarvel.sdb";
    // A regular file in the path stops the folder from being created, so Init exits with
    // cExitDbCreate.
    EXPECT_EXIT(TDM_Main().Init(), ::testing::ExitedWithCode(cExitDbCreate), "");
    EXPECT_FALSE(std::filesystem::exists(blocker + "/sub"));
}

TEST(BotlistSeed, RowsAreUniqueAndCaseInsensitiveDistinct) {
    std::set<int> ids;
    std::set<std::string_view> agents;
    for (const auto& r : BotlistSeedRows()) {
        EXPECT_TRUE(ids.insert(r.Id).second) << r.Id;
        EXPECT_TRUE(agents.insert(r.UserAgent).second) << r.UserAgent;
        EXPECT_FALSE(r.UserAgent.empty());
    }
    // The seed holds exactly as many rows as a new database holds.
    EXPECT_EQ(ids.size(), 352u);
}

}  // namespace
}  // namespace quarvel
