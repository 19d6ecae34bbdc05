/*
 * Tests how the settings file fills the global Config structures, the data folders, the recipient
 * list and the update information. It also covers one-shot flags that loading rewrites, password
 * encryption and the exit code used when the data folder cannot be made. SettingsTest gives each
 * test a temporary home folder, with Load writing the given text and loading it through
 * LoadSettingsInto. Several tests then call LoadFullConfig again to show what the file now holds,
 * since loading can itself rewrite the file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "common/config.h"
#include "common/ini_file.h"
#include "common/log.h"
#include "support/temp_dir.h"

namespace quarvel {
namespace {

using testing::LoadSettingsInto;
using testing::TTempDir;

class SettingsTest : public ::testing::Test {
protected:
    TTempDir home;
    std::string Cfg() const { return home / "Quarvel.cfg"; }
    void Load(const std::string& text) { LoadSettingsInto(home.Path(), text); }
};

// Empty text leaves no settings file, and loading does not create one. The data, log and download
// folders are still created, and the database defaults to an SQLite file in the data folder.
TEST_F(SettingsTest, MissingFileGivesDefaultsAndCreatesNothing) {
    Load("");
    EXPECT_FALSE(std::filesystem::exists(Cfg()));
    EXPECT_EQ(ConfigDB.DBType, "SQLITE");
    EXPECT_EQ(ConfigDB.Database, DirData + "/Quarvel.sdb");
    EXPECT_EQ(DirData, home.Path() + "/data");
    EXPECT_TRUE(std::filesystem::is_directory(DirLog));
    EXPECT_TRUE(std::filesystem::is_directory(DirDownload));
    EXPECT_EQ(Config.LogLevel, 3);
    EXPECT_TRUE(Config.UseWinPCap);
    EXPECT_EQ(Config.IgnoreLanTrafficMask, "255.255.255.0");
    EXPECT_TRUE(ConfigIDS.Rizoveruru);
    EXPECT_FALSE(ConfigIDS.DetectPortScan);
    EXPECT_EQ(ConfigIDS.IntervalUpdate, 60);
    EXPECT_EQ(ConfigReporting.ReportTime, "00:00");
    EXPECT_EQ(Config.FirewallEntryPrefix, "_Quarvel");
    EXPECT_EQ(Config.FirewallEntryBlockTemp, "_Quarvel Blocked IPs (Temp)");
    EXPECT_EQ(Config.FirewallEntryPortTemp, "_Quarvel Blocked Ports (Temp)");
    EXPECT_EQ(Config.FirewallEntryBlacklistAuto, "_Quarvel Global IP Blacklist");
    EXPECT_EQ(Config.FirewallEntryBlacklistCustom, "_Quarvel Custom IP Blacklist");
    EXPECT_EQ(ConfigUpdateInfo.Server[1], "https://update.quarvel.com/svc/update");
    EXPECT_EQ(ConfigUpdateInfo.DownloadURL_Software[1],
              "https://download.quarvel.com/download/quarvel_setup.exe");
    EXPECT_TRUE(IsLocalIP("127.0.0.1"));
}

// Section and key names match regardless of case. A MySQL type is stored upper-cased and gets host
// and port defaults, and the prefix from the lower-case "ids" section feeds every firewall rule
// name.
TEST_F(SettingsTest, SectionsAndKeysIgnoreCaseAndMysqlIsUpperCased) {
    Load("[database]\ntype=mysql\nDATABASE=quarvel\n[ids]\nfirewallentryprefix=XY\n");
    EXPECT_EQ(ConfigDB.DBType, "MYSQL");
    EXPECT_EQ(ConfigDB.Host, "127.0.0.1");
    EXPECT_EQ(ConfigDB.Port, 3306);
    EXPECT_EQ(ConfigDB.Database, "quarvel");
    EXPECT_EQ(Config.FirewallEntryBlockTemp, "XY Blocked IPs (Temp)");
}

// Recipients are read in order and stop at the first missing number, so Recipient3 is never
// reached after a missing Recipient2. With UseMail on and no recipients, AdminMail stands in.
// UseMail=0 gives none, and without the key recipients are read anyway.
TEST_F(SettingsTest, NotificationRecipients) {
    struct Case {
        const char* text;
        std::vector<std::string> expected;
    } cases[] = {
        {"[System]\nAdminMail=a@x\n[Notification]\nUseMail=1\nRecipient1=r1@x\nRecipient3=r3@x\n",
         {"r1@x"}},
        {"[System]\nAdminMail=a@x\n[Notification]\nUseMail=1\n", {"a@x"}},
        {"[System]\nAdminMail=a@x\n[Notification]\nUseMail=0\nRecipient1=r1@x\n", {}},
        {"[Notification]\nRecipient1=r1@x\nRecipient2=r2@x\n", {"r1@x", "r2@x"}},
    };
    for (const auto& c : cases) {
        // Each Load replaces the whole file, so one case's recipients cannot carry into the next.
        Load(c.text);
        EXPECT_EQ(NotifyRecipients, c.expected) << c.text;
    }
}

// Both flags are honoured once. The load rewrites StartByUI to "0" and removes UpdateViaUI, leaves
// other keys alone, and the next load sees both as false.
TEST_F(SettingsTest, OneShotFlagsAreConsumed) {
    Load("[System]\nStartByUI=1\nUpdateViaUI=1\nAdminMail=a@x\n");
    EXPECT_TRUE(Config.StartByUI);
    EXPECT_TRUE(UpdateViaUI);
    TIniFile f(Cfg());
    ASSERT_TRUE(f.Load());
    EXPECT_EQ(f.Get("System", "StartByUI"), "0");
    // Get yields a value that tests false here, showing the key was removed rather than set empty.
    EXPECT_FALSE(f.Get("System", "UpdateViaUI"));
    EXPECT_EQ(f.Get("System", "AdminMail"), "a@x");
    LoadFullConfig();
    EXPECT_FALSE(Config.StartByUI);
    EXPECT_FALSE(UpdateViaUI);
}

// A settings file in home/bin takes precedence over the one in home, and Config.Filename reports
// which one was read.
TEST_F(SettingsTest, FileBesideExecutableWins) {
    std::filesystem::create_directories(home / "bin");
    home.Write("bin/Quarvel.cfg", "[System]\nLogLevel=7\n");
    Load("[System]\nLogLevel=5\n");
    EXPECT_EQ(Config.Filename, home.Path() + "/bin/Quarvel.cfg");
    EXPECT_EQ(Config.LogLevel, 7);
}

TEST_F(SettingsTest, NewInstIDAlphabet) {
    Load("");
    // Thirty characters from A-Z and 1-8, so 0 and 9 never occur. Five hundred draws make it near
    // certain that at least one digit shows up.
    std::regex shape("^[A-Z1-8]{30}$");
    bool digitSeen = false;
    for (int i = 0; i < 500; ++i) {
        std::string id = NewInstID();
        ASSERT_TRUE(std::regex_match(id, shape)) << id;
        digitSeen = digitSeen || id.find_first_of("12345678") != std::string::npos;
    }
    EXPECT_TRUE(digitSeen);
    // The service never stores the identifier, so each load makes a new one.
    std::string first = Config.InstID;
    // The identifier is never saved, so a reload gives a new one.
    LoadFullConfig();
    EXPECT_NE(first, Config.InstID);
}

// Unreadable values fall back to defaults: "seven" gives LogLevel 3, the overflowing delay gives
// 30, and "yes" does not count as true. Invalid UTF-8 is kept byte for byte, and a
// 200000-character value does not stop loading.
TEST_F(SettingsTest, GarbledFileLoadsDefaultsAndKeepsUnreadableLines) {
    std::string longValue(200000, 'x');
    std::string garbage =
        "\xff\xfe garbage without equals\n"
        "[System\n"
        "=novalue\n"
        "[System]\n"
        "LogLevel=seven\n"
        "StartDelaySeconds=99999999999999\n"
        "Debug=yes\n"
        "AdminMail=adm\xc3\x28in@x\n"
        "WizardRan=" + longValue + "\n"
        "[Network]\n"
        "IP=10.0.0.1\n"
        "IgnoreLanTraffic=0\n";
    Load(garbage);
    EXPECT_EQ(Config.LogLevel, 3);
    EXPECT_EQ(Config.StartDelaySeconds, 30);
    EXPECT_FALSE(Config.Debug);
    EXPECT_FALSE(Config.WizardRan);
    EXPECT_EQ(Config.AdminMail, "adm\xc3\x28in@x");
    EXPECT_EQ(Config.CaptureIP, "10.0.0.1");
    EXPECT_FALSE(Config.IgnoreLanTraffic);

    // A later write keeps every line it could not parse, including the broken section header and
    // the long value. It writes through a ".tmp" file that must be gone afterwards.
    ASSERT_TRUE(WriteConfigValue("Reporting", "LastReport", "2026-01-01 00:00:00"));
    std::string after = TTempDir::Read(Cfg());
    EXPECT_NE(after.find("\xff\xfe garbage without equals\n"), std::string::npos);
    EXPECT_NE(after.find("[System\n"), std::string::npos);
    EXPECT_NE(after.find("LogLevel=seven\n"), std::string::npos);
    EXPECT_NE(after.find("WizardRan=" + longValue), std::string::npos);
    EXPECT_NE(after.find("LastReport=2026-01-01 00:00:00"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(Cfg() + ".tmp"));
}

TEST_F(SettingsTest, WrittenValueCannotInjectKeys) {
    Load("[System]\nAdminMail=a@x\n");
    // The line breaks in the value must not start a new section or key, so after a reload
    // DetectOnly stays false.
    WriteConfigValue("System", "AdminMail", "evil@x\n[IDS]\nDetectOnly=1");
    LoadFullConfig();
    EXPECT_FALSE(Config.DetectOnly);
}

TEST_F(SettingsTest, PasswordsAreStoredEncrypted) {
    Load("[SMTP]\nPassword=plain-secret\n");
    EXPECT_EQ(ConfigMail.SMTPPassword, "plain-secret");
    SaveMailSettings();
    std::string file = TTempDir::Read(Cfg());
    EXPECT_EQ(file.find("plain-secret"), std::string::npos);
    EXPECT_NE(file.find("Password=sodium:"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat((home / "secret.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ConfigMail.SMTPPassword.clear();
    LoadFullConfig();
    EXPECT_EQ(ConfigMail.SMTPPassword, "plain-secret");

    // A protected value that cannot be opened (lost key) reads as empty, never as the cipher.
    std::filesystem::remove(home / "secret.key");
    // Without the key file the stored value cannot be opened and reads as an empty password.
    LoadFullConfig();
    EXPECT_EQ(ConfigMail.SMTPPassword, "");
}

// data/update.cfg replaces the built-in servers, the download address and both versions. The
// server and download arrays are indexed from 1, as the keys are numbered.
TEST_F(SettingsTest, UpdateInfoFileOverridesBuiltInServers) {
    home.Write("data/update.cfg",
               "[Software]\nMajorVersion=1\nDownloadURL1=https://d/x\n[Server]\n"
               "Server1=https://a/svc\nServer2=https://b/svc\n[Blacklist]\nDate=2026-01-02\n");
    Load("");
    EXPECT_EQ(ConfigUpdateInfo.MajorVersion, "1");
    EXPECT_EQ(ConfigUpdateInfo.Server[1], "https://a/svc");
    EXPECT_EQ(ConfigUpdateInfo.Server[2], "https://b/svc");
    EXPECT_EQ(ConfigUpdateInfo.DownloadURL_Software[1], "https://d/x");
    EXPECT_EQ(ConfigUpdateInfo.BlackListVersion, "2026-01-02");
}

// Using a plain file as the home makes the data folder impossible to create. Loading then ends the
// process with cExitDataFolder, so it runs as a death test in a child process.
TEST(SettingsDeathTest, DataFolderThatCannotBeCreatedEndsWithCode4) {
    TTempDir dir;
    std::string blocker = dir.Write("file", "x");
    EXPECT_EXIT(LoadSettingsInto(blocker, ""), ::testing::ExitedWithCode(cExitDataFolder), "");
}

}  // namespace
}  // namespace quarvel
