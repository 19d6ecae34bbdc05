/*
 * Tests how TDM_Config loads the whitelist into ignore, secure and known-host lists, and the
 * global and custom bad-bot tables into one shared list. The store fixture supplies the database
 * that the lists read. Live-log lines are collected into a vector behind a mutex so tests can
 * check the reported counts. TearDown clears the sink before the fixture is torn down, so no line
 * is pushed into a destroyed member.
 */
#include "detect/host_lists.h"

#include <mutex>

#include "store/store_fixture.h"

namespace quarvel {
namespace {

using testing::StoreFixture;

class HostListsTest : public StoreFixture {
  protected:
    std::unique_ptr<TDM_Config> lists;
    std::mutex liveMutex;
    std::vector<std::string> live;

    void SetUp() override {
        StoreFixture::SetUp();
        lists = std::make_unique<TDM_Config>(*dm);
        SetLiveLogSink([this](const std::string& line) {
            std::lock_guard lock(liveMutex);
            live.push_back(line);
        });
    }
    void TearDown() override {
        SetLiveLogSink({});
        StoreFixture::TearDown();
    }
    // IGNORE_TRAFFIC puts the row in the ignore list and TRUSTED in the secure list, but only when
    // ENABLED is 1.
    void Whitelist(int enabled, const std::string& ip, const std::string& host, int ignore,
                   int trusted) {
        Db().Exec(
            "INSERT INTO WHITELIST_IP (ENABLED, IP, HOSTNAME, IGNORE_TRAFFIC, TRUSTED) "
            "VALUES (?, ?, ?, ?, ?)",
            enabled, ip, host, ignore, trusted);
    }
    void Bot(const char* table, int enabled, const std::string& agent) {
        // The table name is joined into the SQL text and only the test's fixed table names are
        // passed; the values are bound as parameters.
        Db().Exec(std::string("INSERT INTO ") + table + " (ENABLED, USERAGENT) VALUES (?, ?)",
                  enabled, agent);
    }
};

using Strings = std::vector<std::string>;

// A row with neither flag and a host name goes to the known-host lists, with the host name
// lower-cased. A disabled row lands in no list.
TEST_F(HostListsTest, WhitelistRowsFillTheListsByTheirFlags) {
    Whitelist(1, "10.0.0.1", "", 1, 0);
    Whitelist(1, "10.0.0.2", "", 0, 1);
    Whitelist(1, "10.0.0.3", "", 1, 1);             // in both lists
    Whitelist(0, "10.0.0.4", "Off.Example", 1, 1);  // disabled: in no list
    Whitelist(1, "10.0.0.5", "Home.Example.ORG", 0, 0);
    Whitelist(1, "192.168.1.0", "", 1, 1);
    ASSERT_TRUE(lists->GetWhitelist(true));

    EXPECT_EQ(lists->IgnoreIPList(), (Strings{"10.0.0.1", "10.0.0.3", "192.168.1.0"}));
    EXPECT_EQ(lists->SecureIPList(), (Strings{"10.0.0.2", "10.0.0.3", "192.168.1.0"}));
    EXPECT_EQ(lists->KnownHostIPList(), (Strings{"10.0.0.5"}));
    EXPECT_EQ(lists->KnownHostnameList(), (Strings{"home.example.org"}));

    struct {
        const char* ip;
        bool ignore, secure;
    } cases[] = {
        {"10.0.0.1", true, false},   {"10.0.0.2", false, true},  {"10.0.0.3", true, true},
        {"10.0.0.4", false, false},  {"10.0.0.5", false, false}, {"192.168.1.5", false, false},
        {"10.0.0.10", false, false}, {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(lists->IPIgnore(c.ip), c.ignore);
        EXPECT_EQ(lists->IPSecure(c.ip), c.secure);
    }
}

// LoadIPLists replaces the lists rather than adding to them, and lookups ignore case, so "HOST-A"
// matches the stored "host-a".
TEST_F(HostListsTest, ReloadReplacesTheListsAndComparesWithoutRegardToCase) {
    Whitelist(1, "host-a", "", 1, 1);
    lists->GetWhitelist();
    EXPECT_TRUE(lists->IPIgnore("HOST-A"));
    Db().Exec("UPDATE WHITELIST_IP SET ENABLED = 0");
    Whitelist(1, "10.1.1.1", "", 0, 1);
    lists->LoadIPLists();
    EXPECT_FALSE(lists->IPIgnore("host-a"));
    EXPECT_EQ(lists->SecureIPList(), (Strings{"10.1.1.1"}));
}

TEST_F(HostListsTest, BadBotsComeLowerCasedGlobalFirstAndAreCounted) {
    // The global table is emptied first so only the rows added here are counted.
    Db().Exec("DELETE FROM BOTLIST_GLOBAL");
    Bot("BOTLIST_GLOBAL", 1, "EvilCrawler");
    Bot("BOTLIST_GLOBAL", 0, "disabled-bot");
    Bot("BOTLIST_CUSTOM", 1, "My SCANNER");
    Bot("BOTLIST_CUSTOM", 1, "evilcrawler");  // duplicates are kept
    ASSERT_TRUE(lists->LoadBadBots());
    // Global rows come before custom ones, and each agent is lower-cased. Duplicates survive, so
    // the logged count of 3 includes both "evilcrawler" entries.
    EXPECT_EQ(*lists->BadBotList(), (Strings{"evilcrawler", "my scanner", "evilcrawler"}));
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(live.back(), "LiveLog:3 Badbot entries loaded");
}

// Even an empty load logs its count, here 0.
TEST_F(HostListsTest, NoEnabledBotsGiveAnEmptyListAndAZeroCount) {
    Db().Exec("UPDATE BOTLIST_GLOBAL SET ENABLED = 0");
    ASSERT_TRUE(lists->LoadBadBots());
    EXPECT_TRUE(lists->BadBotList()->empty());
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(live.back(), "LiveLog:0 Badbot entries loaded");
}

// BadBotList hands out a shared pointer and a reload builds a new list. A reader holding the old
// pointer keeps seeing "one" while new callers see both rows.
TEST_F(HostListsTest, BadBotReloadSwapsTheListWhileAReaderKeepsTheOldOne) {
    Db().Exec("DELETE FROM BOTLIST_GLOBAL");
    Bot("BOTLIST_GLOBAL", 1, "one");
    lists->LoadBadBots();
    auto held = lists->BadBotList();
    Bot("BOTLIST_CUSTOM", 1, "two");
    lists->LoadBadBots();
    EXPECT_EQ(*held, (Strings{"one"}));
    EXPECT_EQ(*lists->BadBotList(), (Strings{"one", "two"}));
}

// Database errors surface as TDbError. The rows read from the global table before the custom query
// failed stay published.
TEST_F(HostListsTest, FailingQueriesReachTheCaller) {
    Db().Exec("DELETE FROM BOTLIST_GLOBAL");
    Bot("BOTLIST_GLOBAL", 1, "kept");
    Db().ExecScript("DROP TABLE BOTLIST_CUSTOM");
    EXPECT_THROW(lists->LoadBadBots(), TDbError);
    EXPECT_EQ(*lists->BadBotList(), (Strings{"kept"}));  // the rows read before the failure

    Db().ExecScript("DROP TABLE WHITELIST_IP");
    // A failed whitelist load leaves the ignore list empty.
    EXPECT_THROW(lists->GetWhitelist(), TDbError);
    EXPECT_TRUE(lists->IgnoreIPList().empty());
}

}  // namespace
}  // namespace quarvel
