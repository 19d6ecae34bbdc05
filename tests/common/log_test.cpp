/*
 * Tests how log lines are composed, when the debug log file is opened and what reaches it, and the
 * live-log sink. Log state is process-wide, so LogFileTest gives each test its own temporary home
 * folder and puts that state back in TearDown. Settings are loaded through LoadSettingsInto. These
 * tests show that loading opens a log file under home/log when Debug is on, and that the injected
 * clock supplies both the file name and each line's time stamp.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"
#include "support/temp_dir.h"

namespace quarvel {
namespace {

using testing::LoadSettingsInto;
using testing::TTempDir;

// An empty object or title drops that part together with its " - " separator, while an empty text
// makes the whole line empty whatever the other parts hold.
TEST(LogCompose, PartsAndSeparators) {
    struct Case {
        const char *object, *title, *text, *expected;
    } cases[] = {
        {"TVelkSvc", "", "Starting Sniffer", "TVelkSvc - Starting Sniffer"},
        {"TVelkSvc", "DebugNoSchedule", "No EventSchedule set!",
         "TVelkSvc - DebugNoSchedule - No EventSchedule set!"},
        {"", "LiveLog", "Connecting Database", "LiveLog - Connecting Database"},
        {"", "Title", "", ""},
        {"Obj", "", "", ""},
        {"", "", "plain", "plain"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ComposeLogLine(c.object, c.title, c.text), c.expected) << c.object << c.title;
}

class LogFileTest : public ::testing::Test {
protected:
    TTempDir home;
    // The enabled flag, file output switch and clock are global, so skipping this reset would let
    // one test's log file or manual clock leak into the next.
    void TearDown() override {
        CloseLogFile();
        SetLogEnabled(false);
        SetLogFileOutput(true);
        SetClock(nullptr);
    }
    // Relies on the settings load having created home/log, since
    // std::filesystem::directory_iterator throws on a missing folder.
    std::vector<std::string> LogFiles() const {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(home / "log"))
            out.push_back(e.path().filename());
        return out;
    }
};

// DebugToFile alone opens no file while Debug is 0, and loading again through LoadFullConfig still
// opens none.
TEST_F(LogFileTest, NoFileWhenDebugIsOff) {
    LoadSettingsInto(home.Path(), "[System]\nDebug=0\nDebugToFile=1\n");
    LoadFullConfig();
    EXPECT_TRUE(LogFiles().empty());
}

TEST_F(LogFileTest, FileNameFirstLineFormatAndFilters) {
    // The clock must be set before loading, because the file is named when it opens: 14:05:09
    // appears as 14_05_09 in the name and as the prefix of each line.
    SetClock(std::make_shared<TManualClock>(MakeLocal(2026, 3, 3, 14, 5, 9)));
    LoadSettingsInto(home.Path(), "[System]\nDebug=1\n");
    auto files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], "Velk_2026-03-03_14_05_09.log");

    // LogText is expected not to reach the file with these settings, while LogTitle with an empty
    // text still writes a stamped line with an empty body.
    LogObj("TVelkSvc", "DebugNoSchedule - No EventSchedule set!");
    LogText("INSERT INTO EVENTS VALUES (1)");
    LogTitle("EmptyText", "");
    LiveLog("Connecting Database");
    std::string content = TTempDir::Read(home / ("log/" + files[0]));
    // The first line names the settings file that was read.
    EXPECT_TRUE(content.starts_with("using " + Config.Filename + "\r\n")) << content;
    EXPECT_NE(content.find("14:05:09: TVelkSvc - DebugNoSchedule - No EventSchedule set!\r\n"),
              std::string::npos);
    EXPECT_NE(content.find("14:05:09: \r\n"), std::string::npos);
    EXPECT_NE(content.find("14:05:09: LiveLog - Connecting Database\r\n"), std::string::npos);
    EXPECT_EQ(content.find("INSERT INTO"), std::string::npos);
    // Every line ends in CR LF.
    EXPECT_EQ(std::regex_search(content, std::regex("[^\r]\n")), false);
}

// The sink receives the "LiveLog:" prefix, not the " - " form used in the file. The sink is
// cleared before the check so no later call writes into the destroyed vector.
TEST_F(LogFileTest, LiveLogReachesTheSink) {
    std::vector<std::string> seen;
    SetLiveLogSink([&](const std::string& s) { seen.push_back(s); });
    LiveLog("Service installed");
    SetLiveLogSink({});
    EXPECT_EQ(seen, std::vector<std::string>{"LiveLog:Service installed"});
}

// The folder is missing two levels deep, so opening fails and file output is switched off. Later
// LogText calls are then dropped instead of writing to a closed file.
TEST_F(LogFileTest, UnwritableFolderSwitchesFileOutputOff) {
    SetLogEnabled(true);
    SetLogFileOutput(true);
    EXPECT_FALSE(OpenLogFile(home / "missing/deeper", "x.cfg"));
    EXPECT_FALSE(LogFileOutput());
    LogText("goes nowhere");  // must not crash
}

}  // namespace
}  // namespace quarvel
