/*
 * Drives TVelkSvc through start, pause, continue, stop and restart against a temporary settings
 * home, and checks the database, main thread, firewall rules and LiveLog lines that each step
 * leaves behind. Create writes the settings file, points the config module at it and builds the
 * service with a firewall held in memory, so ServiceCreate runs before any start. A start opens
 * the database, which it creates and seeds on first use, turns the blacklists into firewall rules
 * and runs the main thread. QuitAllActivities undoes all of this, and StartActivities can repeat
 * it on the same object. The manual clock makes stamped dates and the cleanup age exact.
 */
#include "service/velk_svc.h"
#include "platform/firewall_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/config.h"
#include "common/log.h"
#include "support/temp_dir.h"

namespace quarvel {
namespace {

using testing::TTempDir;
using namespace std::chrono_literals;

// Runs the service object on a settings home of its own, with a fixed clock in a time zone
// that is not UTC, and records every LiveLog line the consoles would see.
class VelkSvcTest : public ::testing::Test {
  protected:
    TTempDir home;
    // Passed to each TVelkSvc that Create builds.
    asio::io_context loop;
    std::shared_ptr<TManualClock> clock;
    std::unique_ptr<TVelkSvc> svc;
    // Non-owning pointer to the firewall moved into svc. It is valid only while svc lives, and
    // each Create replaces it.
    TMemoryFirewall* firewall = nullptr;
    // Guards live, because in one test a stopper thread reads it while the service appends lines.
    std::mutex liveMutex;
    std::vector<std::string> live;

    // TZ is set and tzset is called before MakeLocal, so the fixed time is read as local time in a
    // zone with daylight saving.
    void SetUp() override {
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
        clock = std::make_shared<TManualClock>(MakeLocal(2026, 4, 10, 12, 0, 0));
        SetClock(clock);
        SetLiveLogSink([this](const std::string& line) {
            std::lock_guard lock(liveMutex);
            live.push_back(line);
        });
    }
    // svc is destroyed first, while the sink, log and clock it may still use are in place. The
    // global state is then reset so the next test starts clean.
    void TearDown() override {
        svc.reset();
        SetLiveLogSink(nullptr);
        CloseLogFile();
        SetLogEnabled(false);
        SetClock(nullptr);
    }

    // Creates the service object on dir (default: the fixture's home) with these settings.
    void Create(const std::string& settings, const std::string& dir = {}) {
        // An empty dir means the fixture's home, so a test can give each case a folder of its own.
        const std::string root = dir.empty() ? home.Path() : dir;
        std::filesystem::create_directories(root);
        // The settings are written before InitConfigModule so that it finds them.
        std::ofstream(root + "/Quarvel.cfg", std::ios::binary) << settings;
        InitConfigModule(root + "/bin", root);
        svc = std::make_unique<TVelkSvc>(loop);
        // Never the host's own ruleset: the service's rules go to a firewall in memory.
        auto fw = std::make_unique<TMemoryFirewall>();
        firewall = fw.get();
        svc->Firewall = std::move(fw);
        ASSERT_TRUE(svc->ServiceCreate());
    }
    // Lines reach the sink with a "LiveLog:" prefix, and only an exact whole-line match counts.
    bool LiveSaid(const std::string& text) {
        std::lock_guard lock(liveMutex);
        for (const auto& l : live)
            if (l == "LiveLog:" + text) return true;
        return false;
    }
    // Returns -1 when the query yields no value, so a missing row never looks like a count of
    // zero.
    int64_t Count(const std::string& sql) {
        return svc->DM_Main->Connection().QueryInt(sql).value_or(-1);
    }
};

// StartDelay=0 keeps starts immediate in tests that are not about the delay.
constexpr const char* cNoDelay = "[System]\nStartDelay=0\n";

TEST_F(VelkSvcTest, StartOpensTheDatabaseAndRunsTheMainThreadAndQuitUndoesBoth) {
    Create(cNoDelay);
    ASSERT_TRUE(svc->ServiceStart());
    EXPECT_TRUE(svc->DM_Main->Connected());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM BOTLIST_GLOBAL"), 352);
    ASSERT_TRUE(svc->MainThread);
    EXPECT_TRUE(svc->MainThread->Running());
    // The start date is taken from the manual clock, so it compares exactly.
    EXPECT_EQ(svc->ServiceStartDate, clock->Now());
    EXPECT_EQ(svc->fServicePri, 128);
    EXPECT_EQ(svc->fThreadPri, 3);
    EXPECT_TRUE(LiveSaid("Connecting Database"));
    EXPECT_TRUE(LiveSaid("Initializing Subsystems"));

    svc->QuitAllActivities();
    EXPECT_FALSE(svc->MainThread);
    EXPECT_FALSE(svc->DM_Main->Connected());
    // Quitting resets the start date to the empty TDateTime.
    EXPECT_EQ(svc->ServiceStartDate, TDateTime{});
    EXPECT_TRUE(LiveSaid("Closing Database-Connection"));

    // The activities can be started again on the same service object.
    ASSERT_TRUE(svc->StartActivities());
    EXPECT_TRUE(svc->DM_Main->Connected());
    svc->ServiceStop();
    EXPECT_FALSE(svc->DM_Main->Connected());
}

TEST_F(VelkSvcTest, PauseAndContinueOnlyWhereTheMainThreadAllowsIt) {
    Create(cNoDelay);
    // Without a main thread, both calls fail instead of acting on nothing.
    EXPECT_FALSE(svc->ServicePause()) << "no main thread yet";
    EXPECT_FALSE(svc->ServiceContinue()) << "no main thread yet";

    ASSERT_TRUE(svc->ServiceStart());
    EXPECT_FALSE(svc->ServiceContinue()) << "running, not paused";

    ASSERT_TRUE(svc->ServicePause());
    EXPECT_TRUE(svc->MainThread->Suspended());
    // Pausing clears the start date.
    EXPECT_EQ(svc->ServiceStartDate, TDateTime{});
    EXPECT_FALSE(svc->ServicePause()) << "already paused";

    // The clock moves an hour, so the date set by continue is the resume time and not the first
    // start.
    clock->Advance(1h);
    ASSERT_TRUE(svc->ServiceContinue());
    EXPECT_FALSE(svc->MainThread->Suspended());
    EXPECT_EQ(svc->ServiceStartDate, clock->Now());

    // Stopping a paused service ends its suspended main thread.
    ASSERT_TRUE(svc->ServicePause());
    svc->QuitAllActivities();
    EXPECT_FALSE(svc->MainThread);
    // After the quit, pause and continue fail again, just as they did before any start.
    EXPECT_FALSE(svc->ServicePause());
    EXPECT_FALSE(svc->ServiceContinue());
}

TEST_F(VelkSvcTest, AnInstalledUpdateIsRecordedOnceAsAnEvent) {
    // The start turns UpdateVersionDownloaded in the settings into a single event.
    Create("[System]\nStartDelay=0\nUpdateVersionDownloaded=2.0.1\n");
    ASSERT_TRUE(svc->ServiceStart());
    TStatement st(svc->DM_Main->Connection(),
                  "SELECT EVENTCATEGORY, EVENTTYPE, IP_OR_PORT, EVENTTEXT, EVENTDATE FROM EVENTS");
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(st.Text(0), "System");
    EXPECT_EQ(st.Text(1), "Info");
    EXPECT_EQ(st.Text(2), "");
    EXPECT_EQ(st.Text(3),
              "Software-Update v2.0.1 installed. Please take notice of "
              "<a href=\"https://www.quarvel.com/en/doc/version\">"
              "https://www.quarvel.com/en/doc/version</a>");
    // The event date is the clock's local time written as text.
    EXPECT_EQ(st.Text(4), "2026-04-10 12:00:00");
    EXPECT_FALSE(st.Step());
    // The setting is deleted once the event is recorded, which is why the restart below adds no
    // second event.
    EXPECT_EQ(ReadConfigValue("System", "UpdateVersionDownloaded", "<gone>"), "<gone>");

    svc->QuitAllActivities();
    ASSERT_TRUE(svc->StartActivities());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM EVENTS"), 1);
    svc->QuitAllActivities();
}

TEST_F(VelkSvcTest, CleanupRunsAtStartOnlyAfterMoreThanSevenWholeDays) {
    // The clock stands at noon. Seven days exactly, or one second short of eight, do not trigger
    // cleanup, but eight whole days do. A date without a time is also read, while text that is not
    // a date never triggers cleanup.
    struct Case {
        std::string lastCleanup;
        bool runs;
    } cases[] = {
        {"2026-04-03 12:00:00", false},  // exactly 7 days
        {"2026-04-02 12:00:01", false},  // 7 days and 23:59:59
        {"2026-04-02 12:00:00", true},   // 8 days
        {"2026-01-01", true},           {"not a date", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own folder, so the database and settings of one case cannot leak into
        // the next.
        const std::string dir = home / ("case" + std::to_string(++n));
        // A first start creates the database; then an event three days old goes in.
        Create(cNoDelay, dir);
        ASSERT_TRUE(svc->StartActivities());
        // Cleanup keeps only the last day of events, so this row, three days before the clock,
        // disappears exactly when cleanup runs.
        svc->DM_Main->Connection().Exec(
            "INSERT INTO EVENTS (EVENTDATE, EVENTCATEGORY, EVENTTYPE) VALUES (?, 'System', 'Info')",
            "2026-04-07 12:00:00");
        svc->QuitAllActivities();
        svc.reset();

        // The second Create on the same folder reopens the existing database with this case's
        // LastCleanup.
        Create("[System]\nStartDelay=0\n[Database]\nLastCleanup=" + c.lastCleanup + "\n", dir);
        ASSERT_TRUE(svc->StartActivities());
        EXPECT_EQ(Count("SELECT COUNT(*) FROM EVENTS"), c.runs ? 0 : 1) << c.lastCleanup;
        // A run stamps LastCleanup with the clock's time. Otherwise the value, even an unreadable
        // one, is left as it was.
        EXPECT_EQ(ReadConfigValue("Database", "LastCleanup"),
                  c.runs ? "2026-04-10 12:00:00" : c.lastCleanup)
            << c.lastCleanup;
        svc->QuitAllActivities();
        svc.reset();
    }
}

TEST(WholeDaysBetween, CountsCalendarDaysAcrossADaylightSavingChange) {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    // Clocks went forward on 2026-03-29: eight calendar days hold only 191 real hours.
    const TDateTime to = MakeLocal(2026, 3, 30, 12, 0, 0);
    EXPECT_EQ(WholeDaysBetween(MakeLocal(2026, 3, 22, 12, 0, 0), to), 8);
    // One second later the eighth day is not complete, so the count drops to 7.
    EXPECT_EQ(WholeDaysBetween(MakeLocal(2026, 3, 22, 12, 0, 1), to), 7);
    // Swapped arguments give the same positive count.
    EXPECT_EQ(WholeDaysBetween(to, MakeLocal(2026, 3, 22, 12, 0, 0)), 8);
    EXPECT_EQ(WholeDaysBetween(to, to), 0);
}

TEST_F(VelkSvcTest, StartDelayAppliesOnlyWhenTheConsoleDidNotAskForTheStart) {
    // The delay applies only when StartByUI is not set, StartDelay is on and the seconds are above
    // zero. Only the last case meets all three, and it really waits one second.
    struct Case {
        const char* settings;
        const char* delayLine;  // nullptr: no delay
    } cases[] = {
        {"[System]\nStartByUI=1\nStartDelay=1\nStartDelaySeconds=30\n", nullptr},
        {"[System]\nStartDelay=1\nStartDelaySeconds=0\n", nullptr},
        {"[System]\nStartDelay=0\nStartDelaySeconds=30\n", nullptr},
        {"[System]\nStartDelay=1\nStartDelaySeconds=1\n", "Service-Start delayed for 1 seconds"},
    };
    int n = 0;
    for (const auto& c : cases) {
        {
            // live is cleared for each case, so a delay line from an earlier case cannot count.
            std::lock_guard lock(liveMutex);
            live.clear();
        }
        Create(c.settings, home / ("case" + std::to_string(++n)));
        ASSERT_TRUE(svc->StartActivities()) << c.settings;
        EXPECT_TRUE(svc->DM_Main->Connected()) << c.settings;
        bool delayed = false;
        {
            std::lock_guard lock(liveMutex);
            // Any line that mentions a delay counts, so the no-delay cases fail on any such
            // message, not just on the exact text.
            for (const auto& l : live) delayed = delayed || l.find("delayed") != std::string::npos;
        }
        EXPECT_EQ(delayed, c.delayLine != nullptr) << c.settings;
        if (c.delayLine) {
            EXPECT_TRUE(LiveSaid(c.delayLine));
        }
        svc->QuitAllActivities();
        svc.reset();
    }
}

TEST_F(VelkSvcTest, AStopRequestEndsTheStartDelayBeforeTheDatabaseIsTouched) {
    Create("[System]\nStartDelay=1\nStartDelaySeconds=3600\n");
    // The stopper waits until the hour-long delay is announced, so RequestStop lands during the
    // wait and not before it begins.
    std::thread stopper([this] {
        while (!LiveSaid("Service-Start delayed for 3600 seconds"))
            std::this_thread::sleep_for(1ms);
        svc->RequestStop();
    });
    // A stop during the delay makes ServiceStart return false. Nothing after the delay has run:
    // there is no connection, no main thread and no database file.
    EXPECT_FALSE(svc->ServiceStart());
    stopper.join();
    EXPECT_TRUE(svc->StopRequested());
    EXPECT_FALSE(svc->DM_Main->Connected());
    EXPECT_FALSE(svc->MainThread);
    EXPECT_FALSE(std::filesystem::exists(ConfigDB.Database));
    EXPECT_FALSE(LiveSaid("Connecting Database"));
}

// Names are kept in the firewall's own order, so comparisons also check the order in which rules
// were added.
std::vector<std::string> RuleNames(const TMemoryFirewall& fw) {
    std::vector<std::string> names;
    for (const auto& r : fw.Rules()) names.push_back(r.Name);
    return names;
}

TEST_F(VelkSvcTest, BlacklistsComeWithTheActivitiesAndGoWithThem) {
    Create(cNoDelay);
    // Rows in place before the start: the database is created by the first start.
    ASSERT_TRUE(svc->ServiceStart());
    // These rows go in through the running connection and take effect only at the next start.
    svc->DM_Main->Connection().Exec(
        "INSERT INTO BLACKLIST_IP_GLOBAL (IP, ENABLED) VALUES ('198.51.100.7', 1)");
    svc->DM_Main->Connection().Exec(
        "INSERT INTO BLACKLIST_IP_CUSTOM (IP, ENABLED) VALUES ('203.0.113.0/24', 1)");
    // This block ended an hour before the clock's time.
    svc->DM_Main->Connection().Exec(
        "INSERT INTO BLOCKED_IP (IP, BLOCKDATE_START, BLOCKDATE_END) VALUES "
        "('192.0.2.1', '2026-04-10 10:00:00', '2026-04-10 11:00:00')");
    svc->QuitAllActivities();
    EXPECT_TRUE(RuleNames(*firewall).empty());

    ASSERT_TRUE(svc->StartActivities());
    // There is one rule per list, named with its row count in parentheses, and the global list
    // comes before the custom one.
    EXPECT_EQ(RuleNames(*firewall),
              (std::vector<std::string>{"_Quarvel Global IP Blacklist (1)",
                                        "_Quarvel Custom IP Blacklist (1)"}));
    EXPECT_TRUE(LiveSaid("Updating Firewall"));
    // The block that ended before the start is gone.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM BLOCKED_IP"), 0);

    svc->QuitAllActivities();
    EXPECT_TRUE(LiveSaid("Deactivating IP Blacklists"));
    EXPECT_TRUE(RuleNames(*firewall).empty());
}

TEST_F(VelkSvcTest, GlobalBlacklistStaysOffWithItsSwitchAndAnUnreachableFirewallStopsNothing) {
    // BlackListIP=0 under [IDS] switches the global list off.
    Create("[System]\nStartDelay=0\n[IDS]\nBlackListIP=0\n");
    ASSERT_TRUE(svc->ServiceStart());
    svc->DM_Main->Connection().Exec(
        "INSERT INTO BLACKLIST_IP_GLOBAL (IP, ENABLED) VALUES ('198.51.100.7', 1)");
    svc->QuitAllActivities();
    ASSERT_TRUE(svc->StartActivities());
    // With the switch off and no custom rows, no rule is created at all.
    EXPECT_TRUE(RuleNames(*firewall).empty());
    svc->QuitAllActivities();

    // With the firewall unreachable, StartActivities still returns true, so firewall failures do
    // not stop the service.
    firewall->SetReachable(false);
    EXPECT_TRUE(svc->StartActivities());
    svc->QuitAllActivities();
}

// Nice values of the process's threads, from /proc.
std::vector<int> ThreadNiceValues() {
    std::vector<int> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string stat = TTempDir::Read(task.path().string() + "/stat");
        // The command name may contain spaces or parentheses, so parsing starts two characters
        // past the last ')', where field 3 begins.
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        // After the command name: state is field 3 and nice field 19.
        for (int i = 3; i <= 19 && rest >> field; ++i) {
        }
        // After the loop, field holds the last token read, which is field 19, the nice value.
        out.push_back(std::stoi(field));
    }
    return out;
}

TEST_F(VelkSvcTest, MainThreadPriorityBecomesTheWorkerThreadsNiceValue) {
    Create(cNoDelay);
    // Counts the threads that run at nice 19.
    auto count19 = [] {
        auto v = ThreadNiceValues();
        return std::count(v.begin(), v.end(), 19);
    };
    const auto before = count19();
    // Priority 0 runs the worker at nice 19, which adds one such thread.
    ASSERT_TRUE(svc->_StartMainThread(0));  // idle
    EXPECT_EQ(count19(), before + 1);
    ASSERT_TRUE(svc->_StopMainThread());
    EXPECT_FALSE(svc->MainThread);
    EXPECT_EQ(count19(), before);

    // With priority 3, no thread is added at nice 19.
    ASSERT_TRUE(svc->_StartMainThread(3));  // normal: left as it is
    EXPECT_EQ(count19(), before);
    // A second start replaces the thread instead of leaving two loops behind.
    const size_t threads = ThreadNiceValues().size();
    ASSERT_TRUE(svc->_StartMainThread(3));
    // The thread count is the same after the repeated start, so the earlier worker is gone.
    EXPECT_EQ(ThreadNiceValues().size(), threads);
    ASSERT_TRUE(svc->_StopMainThread());
}

}  // namespace
}  // namespace quarvel
