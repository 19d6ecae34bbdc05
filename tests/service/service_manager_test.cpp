// The parts of the service manager that need no running systemd: the unit file, its quoting,
// and the pid file the direct manager relies on.

#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace quarvel {
namespace {

using testing::TTempDir;

TEST(UnitFile, DescribesANotifyServiceStartedAtBoot) {
    TServiceUnit unit;
    unit.ExecPath = "/usr/sbin/quarvelsvc";
    // Only ExecPath is set, so every other line comes from the defaults of BuildUnitFileText.
    std::string text = BuildUnitFileText(unit);
    EXPECT_EQ(UnitFileName(unit), "VelkSvc.service");
    // Every pattern except [Unit] begins with a newline, so it must start a line of its own and
    // cannot be the tail of another line.
    for (const char* line : {"[Unit]\n", "\nDescription=Quarvel Service\n", "\n[Service]\n",
                             "\nType=notify\n", "\nExecStart=/usr/sbin/quarvelsvc\n",
                             "\n[Install]\n", "\nWantedBy=multi-user.target\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    }
    // A HomeDir that contains a space has to reach ExecStart as a quoted --home argument after the
    // binary.
    unit.HomeDir = "/srv/quarvel data";
    EXPECT_NE(BuildUnitFileText(unit).find(
                  "\nExecStart=/usr/sbin/quarvelsvc --home \"/srv/quarvel data\"\n"),
              std::string::npos);
}

TEST(UnitFile, WordsAreQuotedSoSystemdReadsThemBackUnchanged) {
    // Plain paths stay bare. A space, %, $, quote, backslash, semicolon or empty word forces
    // double quotes. Inside the quotes, % becomes %% and $ becomes $$ so systemd expands neither,
    // and a quote or backslash gets a backslash in front.
    struct Case {
        const char* word;
        const char* expected;
    } cases[] = {
        {"/opt/quarvel/bin/quarvelsvc", "/opt/quarvel/bin/quarvelsvc"},
        {"/opt/my dir/quarvelsvc", "\"/opt/my dir/quarvelsvc\""},
        {"/data/100%", "\"/data/100%%\""},
        {"/data/$HOME", "\"/data/$$HOME\""},
        {"/a\"b\\c", "\"/a\\\"b\\\\c\""},
        {"/a;b", "\"/a;b\""},
        {"", "\"\""},
    };
    // The word is streamed so that a failure names its case.
    for (const auto& c : cases) EXPECT_EQ(QuoteUnitWord(c.word), c.expected) << c.word;
}

TEST(UnitFile, WriteReplacesTheFileAndRemoveToleratesAMissingOne) {
    TTempDir dir;
    const std::string units = dir / "units";
    TServiceUnit unit;
    unit.ExecPath = "/usr/sbin/quarvelsvc";
    std::string error;
    ASSERT_TRUE(WriteUnitFile(unit, units, error)) << error;
    unit.ExecPath = "/opt/quarvelsvc";
    // The second write, with a changed ExecPath, must replace the first text and not append to it.
    ASSERT_TRUE(WriteUnitFile(unit, units, error)) << error;

    const std::string path = units + "/VelkSvc.service";
    EXPECT_EQ(TTempDir::Read(path), BuildUnitFileText(unit));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Mode 0644 lets the owner write and everyone read.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Exactly one entry is in the folder, so no temporary or backup file is left beside the unit.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(units),
                            std::filesystem::directory_iterator()),
              1);

    EXPECT_TRUE(RemoveUnitFile(unit, units, error)) << error;
    EXPECT_FALSE(std::filesystem::exists(path));
    // Removing a file that is already gone still returns true.
    EXPECT_TRUE(RemoveUnitFile(unit, units, error)) << error;
}

TEST(UnitFile, AnUnwritableFolderIsReportedNotIgnored) {
    TTempDir dir;
    // Write returns the path of a regular file. Using it as the unit folder must fail, and the
    // error has to name that path.
    const std::string notAFolder = dir.Write("file", "x");
    TServiceUnit unit;
    unit.ExecPath = "/usr/sbin/quarvelsvc";
    std::string error;
    EXPECT_FALSE(WriteUnitFile(unit, notAFolder, error));
    EXPECT_NE(error.find(notAFolder), std::string::npos) << error;
}

TEST(UnitFile, DirectoryCanBeMovedByTheEnvironment) {
    ::setenv("QUARVEL_SYSTEMD_UNIT_DIR", "/tmp/units/../units2/", 1);
    // The value is normalised: the .. step and the trailing slash are dropped.
    EXPECT_EQ(UnitDirectory(), "/tmp/units2");
    ::unsetenv("QUARVEL_SYSTEMD_UNIT_DIR");
    // Unsetting the variable brings back the default, so later tests see the usual folder.
    EXPECT_EQ(UnitDirectory(), "/etc/systemd/system");
}

TEST(PidFile, SitsInRunOnlyForRootWithTheDefaultDataFolder) {
    // Any data folder other than the default keeps the pid file inside itself.
    EXPECT_EQ(PidFilePath("/srv/q"), "/srv/q/quarvelsvc.pid");
    // The expectation follows the euid of the test run, so the test passes both as root and as a
    // normal user.
    EXPECT_EQ(PidFilePath("/var/lib/quarvel"),
              ::geteuid() == 0 ? "/run/quarvel/quarvelsvc.pid" : "/var/lib/quarvel/quarvelsvc.pid");
}

// Runs fn in a child process and returns its exit code: the pid file lock belongs to a
// process, so only another process sees it.
int InChild(const std::function<int()>& fn) {
    pid_t pid = ::fork();
    // _exit skips the atexit handlers and the test framework's teardown in the child, and fn's
    // return value becomes the exit status.
    if (pid == 0) ::_exit(fn());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal reports -1, which no check accepts.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PidFile, KeepsASecondInstanceAwayAndNamesTheHolder) {
    TTempDir dir;
    const std::string path = dir / "run/quarvelsvc.pid";
    // While no process holds the file, HolderPid returns 0.
    EXPECT_EQ(TPidFile::HolderPid(path), 0);
    {
        TPidFile pid(path);
        std::string error;
        // Acquire writes this pid and a newline, and the lock lasts until pid leaves scope.
        ASSERT_TRUE(pid.Acquire(error)) << error;
        // Read by another process: closing a descriptor of the file here would drop our lock.
        const pid_t self = ::getpid();
        EXPECT_EQ(
            InChild([&] { return TTempDir::Read(path) == std::to_string(self) + "\n" ? 0 : 1; }),
            0);
        EXPECT_EQ(InChild([&] { return TPidFile::HolderPid(path) == self ? 0 : 1; }), 0);
        EXPECT_EQ(InChild([&] {
                      TPidFile second(path);
                      std::string err;
                      // The child's own attempt must fail, and its error must contain the parent's
                      // pid, so a refused instance can tell who holds the file.
                      bool refused = !second.Acquire(err) &&
                                     err.find(std::to_string(self)) != std::string::npos;
                      return refused ? 0 : 1;
                  }),
                  0);
    }
    // Destroying pid deletes the file, and a fresh child then sees no holder.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(InChild([&] { return TPidFile::HolderPid(path) == 0 ? 0 : 1; }), 0);
}

}  // namespace
}  // namespace quarvel
