// quarvelsvc as an administrator meets it: started in the terminal or as a daemon on a data
// folder of its own, checked through its database, log, pid file and exit codes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform/service_manager.h"
#include "support/temp_dir.h"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ExitCode;
using testing::TChildProcess;
using testing::TTempDir;
using testing::WaitFor;

// The path of the service binary comes from the QUARVELSVC_PATH macro, so the build must define
// it. Every test starts that binary directly.
const std::string cQuarvelSvc = QUARVELSVC_PATH;

// The daemons started here activate and remove firewall rules; they run in a network namespace
// of this test program's own, so the machine's ruleset is never touched. Unprivileged runs
// cannot change any ruleset and stay where they are.
class OwnNetworkNamespace : public ::testing::Environment {
  public:
    // Runs once, before any test. unshare moves this process into a new network namespace, and the
    // daemons started afterwards inherit it. When the effective user is not root the call is
    // skipped.
    void SetUp() override {
        if (::geteuid() == 0) {
            ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET)";
        }
    }
};
// Registering from a namespace-scope initializer brings the environment in without any code in
// main. Google Test takes ownership of the object; the pointer is kept only so that the call has a
// place to go.
const auto* const gOwnNetwork = ::testing::AddGlobalTestEnvironment(new OwnNetworkNamespace);
// Generous: the start creates and seeds a database; nothing here should take long.
constexpr auto cLimit = 30s;
// This log line marks a finished start; Started and the daemon test look for it.
constexpr const char* cStartedLine = "TSvc._StartMainThread with Prio 3";

// Each test gets a fresh temporary home folder; the helpers below read the files the service
// writes inside it.
class ServiceLifecycle : public ::testing::Test {
  protected:
    TTempDir home;

    std::string Db() const { return home / "data/Quarvel.sdb"; }
    // The settings are written with CRLF line ends. extra is appended after the [System] section,
    // so a caller can add whole sections, as the database-folder failure case does with
    // [Database].
    void WriteSettings(const std::string& extra = "") const {
        home.Write("Quarvel.cfg", "[System]\r\nDebug=1\r\nStartDelay=0\r\n" + extra);
    }
    // Returns the first entry in home/log whose name begins with "Velk_" (rfind at position 0 is a
    // prefix test), or an empty string. The error_code overload turns a missing log folder into an
    // empty result instead of an exception.
    std::string LogFile() const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(home / "log", ec))
            if (e.path().filename().string().rfind("Velk_", 0) == 0) return e.path().string();
        return {};
    }
    // The whole file is reread on every call, so polling through WaitFor sees whatever the service
    // has written since the last look.
    std::string Log() const {
        std::string f = LogFile();
        return f.empty() ? std::string() : TTempDir::Read(f);
    }
    bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
    int LogCount(const std::string& text) const {
        const std::string log = Log();
        int n = 0;
        // The search restarts one character after each match, so overlapping occurrences count:
        // "aa" occurs twice in "aaa".
        for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
        return n;
    }
    // The child's terminal output goes to a file under home named by out, so several processes in
    // one test keep their output apart.
    std::unique_ptr<TChildProcess> RunForeground(const std::string& out = "out.txt") const {
        return std::make_unique<TChildProcess>(
            cQuarvelSvc, std::vector<std::string>{"--foreground", "--home", home.Path()},
            home / out);
    }
    bool Started(TChildProcess& p) const {
        // The wait also ends when the process exits, so a failed start fails the test at once
        // instead of after cLimit. The final Running check turns that exit into false.
        return WaitFor([&] { return LogHas(cStartedLine) || !p.Running(); }, cLimit) && p.Running();
    }
};

// One column of one row, through the SQLite library itself, read-only.
std::string Query(const std::string& path, const std::string& sql) {
    // Only the first column is read, and the rows are joined with commas. Three matching tables
    // give "A,B,C", no rows give "", and a NULL value adds an empty piece.
    sqlite3* db = nullptr;
    std::string out;
    // Opening read-only keeps the check from creating or changing the database. When opening
    // fails, the result is the library's message in angle brackets, so a failed EXPECT_EQ shows
    // the reason.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        // A statement that does not prepare leaves out empty, the same as a query that returns no
        // rows.
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                if (!out.empty()) out += ",";
                auto* text = sqlite3_column_text(st, 0);
                out += text ? reinterpret_cast<const char*>(text) : "";
            }
        }
        // sqlite3_finalize and sqlite3_close both accept a null handle, so they run on every path.
        sqlite3_finalize(st);
    } else {
        out = std::string("<") + sqlite3_errmsg(db) + ">";
    }
    sqlite3_close(db);
    return out;
}

TEST_F(ServiceLifecycle, ForegroundStartCreatesTheDatabaseAndSigtermStopsCleanly) {
    WriteSettings();
    auto svc = RunForeground();
    ASSERT_TRUE(Started(*svc)) << svc->Output() << Log();

    // The names come back sorted and comma-joined, so the expected text lists every user table
    // exactly once. Names starting with sqlite_ belong to the library itself and are excluded.
    EXPECT_EQ(Query(Db(),
                    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT "
                    "LIKE 'sqlite_%' ORDER BY name"),
              "BLACKLIST_IP_CUSTOM,BLACKLIST_IP_GLOBAL,BLOCKED_IP,BOTLIST_CUSTOM,BOTLIST_GLOBAL,"
              "DETECTIONS,EVENTS,FILESENSOR,FILESENSOR_FILTER,VURODIDU,WHITELIST_IP");
    EXPECT_EQ(Query(Db(),
                    "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE "
                    "'idx_%' ORDER BY name"),
              "idx_BLACKLIST_IP_CUSTOM,idx_BLACKLIST_IP_GLOBAL,idx_DETECTIONS,idx_EVENTS");
    // After a first start, the database header's user_version must be 1.
    EXPECT_EQ(Query(Db(), "PRAGMA user_version"), "1");
    // The freshly created database must already hold 352 rows in BOTLIST_GLOBAL.
    EXPECT_EQ(Query(Db(), "SELECT COUNT(*) FROM BOTLIST_GLOBAL"), "352");
    // While the service runs, the database is in write-ahead-log mode; this is why the clean stop
    // below is checked by the absence of the -wal file.
    EXPECT_EQ(Query(Db(), "PRAGMA journal_mode"), "wal");

    const std::string log = Log();
    // The log must begin with the path of the settings file in use, ended by CRLF.
    const std::string first = "using " + (home / "Quarvel.cfg") + "\r\n";
    EXPECT_EQ(log.substr(0, first.size()), first);
    // Every LF must follow a CR. The p > 0 test keeps the check from reading before the first byte
    // when the log begins with an LF.
    for (size_t p = log.find('\n'); p != std::string::npos; p = log.find('\n', p + 1))
        ASSERT_TRUE(p > 0 && log[p - 1] == '\r') << "bare LF at " << p;
    // The progress lines reach the terminal too.
    EXPECT_NE(svc->Output().find("Connecting Database"), std::string::npos) << svc->Output();
    // The pid file exists while the service runs and must be gone once it has stopped.
    EXPECT_TRUE(fs::exists(home / "quarvelsvc.pid"));

    svc->Signal(SIGTERM);
    // Wait returns an empty optional when the process is still running after cLimit.
    auto status = svc->Wait(cLimit);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_EQ(ExitCode(*status), 0) << svc->Output();
    EXPECT_TRUE(LogHas("ServiceStop")) << Log();
    EXPECT_TRUE(LogHas("TDM_Main.Close ok")) << Log();
    // A closed database leaves no write-ahead log behind.
    EXPECT_FALSE(fs::exists(Db() + "-wal"));
    EXPECT_EQ(Query(Db(), "PRAGMA integrity_check"), "ok");
    EXPECT_FALSE(fs::exists(home / "quarvelsvc.pid"));
}

TEST_F(ServiceLifecycle, SignalsPauseAndContinueTheMainThread) {
    WriteSettings();
    auto svc = RunForeground();
    ASSERT_TRUE(Started(*svc)) << svc->Output() << Log();
    // Each handler logs its name whether it succeeds or not; a refusal adds a line of its own.
    struct Step {
        int sig;
        const char* logLine;
        int count;  // occurrences of logLine once the signal has been handled
    } steps[] = {
        {SIGUSR2, "SIGUSR2 - continue refused", 1},  // running, nothing to continue
        {SIGUSR1, "TVelkSvc - ServicePause", 1},
        {SIGUSR1, "SIGUSR1 - pause refused", 1},  // already paused
        {SIGUSR2, "TVelkSvc - ServiceContinue", 2},
        {SIGUSR1, "TVelkSvc - ServicePause", 3},  // running again, so paused again
    };
    // The counts are totals over the whole run, so each step waits for the exact total reached
    // after its own signal: the last SIGUSR1 brings "TVelkSvc - ServicePause" to 3.
    for (const auto& s : steps) {
        // One signal at a time: a second one sent before the first is handled would merge.
        svc->Signal(s.sig);
        // If a count overshoots, the exact comparison never holds and the step fails after cLimit.
        ASSERT_TRUE(WaitFor([&] { return LogCount(s.logLine) == s.count; }, cLimit))
            << s.logLine << "\n"
            << Log();
    }
    EXPECT_TRUE(svc->Running());
    // A paused service stops as cleanly as a running one.
    svc->Signal(SIGINT);
    auto status = svc->Wait(cLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(ExitCode(*status), 0);
    // Stopping a paused service resumes its main thread first, and that step logs this line.
    EXPECT_TRUE(LogHas("_StopMainThread.Resume")) << Log();
    // Each refusal text occurs exactly once, so no refusal was logged besides the two expected
    // ones.
    EXPECT_EQ(LogCount("pause refused"), 1);
    EXPECT_EQ(LogCount("continue refused"), 1);
}

TEST_F(ServiceLifecycle, StartFailuresEndWithTheirExitCodeAndAClearMessage) {
    // 4096 bytes of 'x' make a file that exists but is not an SQLite database.
    const std::string notADatabase(4096, 'x');
    struct Case {
        const char* name;
        std::function<std::string()> prepare;  // returns the --home to use
        int exitCode;
        const char* message;
    } cases[] = {
        {"file that is not SQLite",
         [&] {
             // The database file exists but cannot be opened as SQLite; the expected exit code is
             // 2.
             WriteSettings();
             home.Write("data/Quarvel.sdb", notADatabase);
             return home.Path();
         },
         2, "could not be created or opened"},
        {"database folder that cannot be created",
         [&] {
             // blocker is a regular file, so the folder blocker/sub cannot be created and the
             // configured database path fails with exit code 3.
             home.Write("blocker", "a file where a folder should be");
             WriteSettings("[Database]\r\nDatabase=" + (home / "blocker/sub/Quarvel.sdb") + "\r\n");
             return home.Path();
         },
         3, "could not be created or opened"},
        {"data folder that cannot be created",
         [&] { return home.Write("plainfile", "not a folder"); }, 4,
         "directory could not be created"},
    };
    // The cases run in order and share one home folder.
    for (const auto& c : cases) {
        const std::string useHome = c.prepare();
        // The service is expected to end by itself, so nothing waits for the start line.
        TChildProcess svc(cQuarvelSvc, {"--foreground", "--home", useHome}, home / "out.txt");
        auto status = svc.Wait(cLimit);
        ASSERT_TRUE(status.has_value()) << c.name;
        EXPECT_EQ(ExitCode(*status), c.exitCode) << c.name << "\n" << svc.Output();
        EXPECT_NE(svc.Output().find(c.message), std::string::npos) << c.name << "\n"
                                                                   << svc.Output();
        // Removing data and log after each case keeps one case's files from reaching the next.
        // Quarvel.cfg and the blocker file stay behind.
        fs::remove_all(home / "data");
        fs::remove_all(home / "log");
    }
}

TEST_F(ServiceLifecycle, ADatabaseThatIsNotSQLiteIsLeftAsItWas) {
    WriteSettings();
    const std::string content = "precious data, not a database\n";
    home.Write("data/Quarvel.sdb", content);
    TChildProcess svc(cQuarvelSvc, {"--foreground", "--home", home.Path()}, home / "out.txt");
    auto status = svc.Wait(cLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(ExitCode(*status), 2);
    // The file must still hold exactly the bytes written before the start.
    EXPECT_EQ(TTempDir::Read(Db()), content);
    EXPECT_FALSE(fs::exists(Db() + "-wal"));
    // The failure is logged together with the database path, so the log folder was usable.
    EXPECT_TRUE(LogHas("Connecting to SQLite Database " + Db() + " failed")) << Log();
}

TEST_F(ServiceLifecycle, AnUnwritableLogFolderLeavesTheDaemonRunningWithoutFileOutput) {
    WriteSettings();
    const std::string log = home / "log";
    // The log, data and download folders exist before the start; only log is then made unwritable.
    fs::create_directories(log);
    fs::create_directories(home / "data");
    fs::create_directories(home / "download");
    std::unique_ptr<TChildProcess> svc;
    if (::geteuid() == 0) {
        // Root writes through any mode bits; a read-only bind mount, in a mount namespace of
        // the daemon's own, stops it.
        if (std::system("unshare -m true >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no mount namespaces here";
        // unshare gives the shell a private mount namespace, so the read-only bind mount of log is
        // not visible outside it. The shell then execs the service, which takes over the shell's
        // pid, so Signal and Wait reach the service itself. The words after the script become $0
        // ("sh"), $1 (the log folder), $2 (the binary) and $3 (the home).
        svc = std::make_unique<TChildProcess>(
            "/usr/bin/unshare",
            std::vector<std::string>{"-m", "--propagation", "private", "/bin/sh", "-c",
                                     "mount --bind \"$1\" \"$1\" && "
                                     "mount -o remount,bind,ro \"$1\" && "
                                     "exec \"$2\" --foreground --home \"$3\"",
                                     "sh", log, cQuarvelSvc, home.Path()},
            home / "out.txt");
    } else {
        // The owner keeps read and search permission but not write, so the folder can be listed
        // but nothing can be created in it.
        fs::permissions(log, fs::perms::owner_read | fs::perms::owner_exec);
        svc = RunForeground();
    }
    // "Running;" on the terminal output marks a finished start here, because the log file that
    // Started reads cannot be created.
    ASSERT_TRUE(WaitFor(
        [&] { return svc->Output().find("Running;") != std::string::npos || !svc->Running(); },
        cLimit));
    ASSERT_TRUE(svc->Running()) << svc->Output();
    // The database was still created and seeded without a log file.
    EXPECT_EQ(Query(Db(), "SELECT COUNT(*) FROM BOTLIST_GLOBAL"), "352");
    EXPECT_NE(svc->Output().find("log off (no log file can be created in " + log + ")"),
              std::string::npos)
        << svc->Output();
    svc->Signal(SIGTERM);
    auto status = svc->Wait(cLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(ExitCode(*status), 0) << svc->Output();
    // Nothing was created in the log folder at any point.
    EXPECT_TRUE(fs::is_empty(log));
}

TEST_F(ServiceLifecycle, SigtermDuringTheStartDelayEndsWithoutTouchingTheDatabase) {
    // The settings are written by hand because WriteSettings always sets StartDelay=0.
    home.Write("Quarvel.cfg", "[System]\r\nDebug=1\r\nStartDelay=1\r\nStartDelaySeconds=600\r\n");
    auto svc = RunForeground();
    ASSERT_TRUE(WaitFor(
        [&] {
            // The delay message on the terminal shows that the service has reached its wait.
            return svc->Output().find("Service-Start delayed for 600 seconds") != std::string::npos;
        },
        cLimit))
        << svc->Output();
    svc->Signal(SIGTERM);
    // Far less than the 600 s delay.
    auto status = svc->Wait(cLimit);
    ASSERT_TRUE(status.has_value()) << "the delay did not end on SIGTERM";
    EXPECT_EQ(ExitCode(*status), 0);
    // Ending during the wait means the database file is never created.
    EXPECT_FALSE(fs::exists(Db()));
}

// The daemon detaches from its caller; as the nearest "subreaper" this test process inherits it
// and can collect its exit status.
class DaemonMode : public ServiceLifecycle {
  protected:
    // With the subreaper flag set, descendants orphaned by the daemon's detaching are reparented
    // to this process, so waitpid below can reap the daemon. TearDown clears the flag for the
    // tests that follow.
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST_F(DaemonMode, DetachesAfterItsStartAndTheDirectManagerStopsIt) {
    WriteSettings();
    // The unit names the binary and the home folder that the manager starts.
    TServiceUnit unit;
    unit.ExecPath = cQuarvelSvc;
    unit.HomeDir = home.Path();
    const std::string pidFile = PidFilePath(home.Path());
    auto manager = MakeDirectServiceManager(unit, home / "units", pidFile);
    // No daemon has been started yet, so the manager must report Stopped.
    EXPECT_EQ(manager->Status(), TServiceState::Stopped);

    ASSERT_TRUE(manager->Start()) << manager->LastError();
    // Start returns only once the daemon has finished its start sequence.
    EXPECT_TRUE(LogHas(cStartedLine)) << Log();
    EXPECT_EQ(manager->Status(), TServiceState::Running);
    // The daemon's pid is read back from the pid file; it must be a real process other than this
    // test.
    const pid_t daemon = TPidFile::HolderPid(pidFile);
    ASSERT_GT(daemon, 0);
    EXPECT_NE(daemon, ::getpid());
    EXPECT_NE(::getsid(daemon), daemon) << "the daemon must not lead its session";
    EXPECT_NE(::getsid(daemon), ::getsid(0)) << "the daemon must leave our session";
    EXPECT_TRUE(manager->Start()) << "a second start finds it running";

    // A second instance on the same data folder stays away.
    TChildProcess second(cQuarvelSvc, {"--foreground", "--home", home.Path()}, home / "2nd.txt");
    auto status2 = second.Wait(cLimit);
    ASSERT_TRUE(status2.has_value());
    // The second instance must end with exit code 7 and a message naming the running daemon's pid,
    // and the pid file must still name the daemon.
    EXPECT_EQ(ExitCode(*status2), 7) << second.Output();
    EXPECT_NE(second.Output().find("already running (pid " + std::to_string(daemon)),
              std::string::npos)
        << second.Output();
    EXPECT_EQ(TPidFile::HolderPid(pidFile), daemon);
    EXPECT_TRUE(LogHas(cStartedLine)) << "the running daemon's log was replaced";

    ASSERT_TRUE(manager->Stop()) << manager->LastError();
    EXPECT_EQ(manager->Status(), TServiceState::Stopped);
    // After Stop, the pid file is gone.
    EXPECT_FALSE(fs::exists(pidFile));
    int status = 0;
    // waitpid works here only because the daemon was reparented to this process; its exit code
    // must be 0.
    ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
    EXPECT_EQ(ExitCode(status), 0);
    EXPECT_TRUE(LogHas("ServiceStop")) << Log();
}

TEST_F(DaemonMode, ReportsAFailedStartToItsCallerWithTheDaemonsExitCode) {
    WriteSettings();
    home.Write("data/Quarvel.sdb", "not a database");
    // Without --foreground the service starts as a daemon. The calling process must wait for the
    // start and exit with the daemon's code, which is 2 for a database file that is not SQLite.
    TChildProcess svc(cQuarvelSvc, {"--home", home.Path()}, home / "out.txt");
    auto status = svc.Wait(cLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(ExitCode(*status), 2) << svc.Output();
    EXPECT_NE(svc.Output().find("could not be created or opened"), std::string::npos)
        << svc.Output();
    // The failed start leaves no pid file behind.
    EXPECT_FALSE(fs::exists(PidFilePath(home.Path())));
}

TEST_F(ServiceLifecycle, InstallWritesTheUnitAndUninstallRemovesIt) {
    // Under a running systemd, install would also enable the unit, so the test runs only where
    // systemd is absent.
    if (SystemdIsRunning())
        GTEST_SKIP() << "systemd is running here: install would enable the unit for real";
    WriteSettings();
    const std::string units = home / "units";
    // QUARVEL_SYSTEMD_UNIT_DIR sends the unit file into the temporary folder; install and
    // uninstall get the same environment.
    const std::vector<std::string> env{"QUARVEL_SYSTEMD_UNIT_DIR=" + units};
    const std::string unitFile = units + "/VelkSvc.service";

    TChildProcess install(cQuarvelSvc, {"/install", "/silent", "--home", home.Path()},
                          home / "install.txt", env);
    auto status = install.Wait(cLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(ExitCode(*status), 0) << install.Output();
    EXPECT_EQ(install.Output(), "") << "/silent prints nothing";
    const std::string text = TTempDir::Read(unitFile);
    // Unit file lines end in a bare LF, unlike the log's CRLF. Each expected line is searched
    // together with its surrounding LFs, so a partial match does not count.
    EXPECT_NE(text.find("\nDescription=Quarvel Service\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nType=notify\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExecStart=" + cQuarvelSvc + " --home " + home.Path() + "\n"),
              std::string::npos)
        << text;
    // Install logs that enabling was skipped and that the service is installed.
    EXPECT_TRUE(LogHas("systemd is not running - systemctl enable skipped")) << Log();
    EXPECT_TRUE(LogHas("LiveLog - Service installed")) << Log();

    // Uninstall is given the --uninstall spelling and reports the skipped disable on its terminal
    // output.
    TChildProcess uninstall(cQuarvelSvc, {"--uninstall", "--home", home.Path()},
                            home / "uninstall.txt", env);
    status = uninstall.Wait(cLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(ExitCode(*status), 0) << uninstall.Output();
    EXPECT_FALSE(fs::exists(unitFile));
    EXPECT_NE(uninstall.Output().find("systemd is not running - systemctl disable skipped"),
              std::string::npos)
        << uninstall.Output();
}

}  // namespace
}  // namespace quarvel
