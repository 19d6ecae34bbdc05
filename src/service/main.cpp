// quarvelsvc: the daemon. Runs in the foreground (--foreground, or under systemd), else detaches
// into the background; --install/--uninstall register it with the service manager.

#include <signal.h>
#include <unistd.h>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"
#include "detect/first_run_settings.h"
#include "detect/replay.h"
#include "platform/sd_notify.h"
#include "platform/service_manager.h"
#include "platform/service_manager_process.h"
#include "service/command_line.h"
#include "service/exception_hook.h"
#include "service/velk_svc.h"

namespace quarvel {
namespace {

constexpr const char* cObj = "TVelkSvc";

// Set while the start sequence opens the database: the database module ends the process
// itself when the file cannot be created (3) or opened (2), and the notice below then tells
// the administrator at the terminal why.
std::string gDatabaseBeingOpened;

void TellWhyStartEnded() {
    if (gDatabaseBeingOpened.empty()) return;
    std::string log = LogFilePath();
    std::cerr << "quarvelsvc: start ended: the database " << gDatabaseBeingOpened
              << " could not be created or opened"
              << (log.empty() ? std::string(" (set System/Debug=1 for a log)")
                              : " (details in " + log + ")")
              << std::endl;
}

std::string ExecutablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

void PrintLiveLine(const std::string& message) {
    constexpr std::string_view prefix = "LiveLog:";
    std::string_view text = message;
    if (text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
    std::cout << FormatTime(Now()) << " " << text << std::endl;
}

void ArmSignals(asio::signal_set& signals, TVelkSvc& svc) {
    signals.async_wait([&signals, &svc](const asio::error_code& ec, int signo) {
        if (ec) return;
        // Re-armed first, so that a handler that throws loses no later signal.
        ArmSignals(signals, svc);
        switch (signo) {
            case SIGTERM:
            case SIGINT:
                LogObj(cObj, std::string(signo == SIGTERM ? "SIGTERM" : "SIGINT") + " - stopping");
                svc.RequestStop();
                break;
            case SIGUSR1:
                if (!svc.ServicePause()) LogObj(cObj, "SIGUSR1 - pause refused");
                break;
            case SIGUSR2:
                if (!svc.ServiceContinue()) LogObj(cObj, "SIGUSR2 - continue refused");
                break;
        }
    });
}

void RunEventLoop(asio::io_context& loop) {
    for (;;) {
        try {
            loop.run();
            return;
        } catch (const std::exception& e) {
            LogCapturedException(e);
        }
    }
}

int RunInstall(const TCommandLine& cmd, const std::string& exe, const std::string& home) {
    InitConfigModule(std::filesystem::path(exe).parent_path().string(), home);
    asio::io_context loop;
    TVelkSvc svc(loop);
    if (!svc.ServiceCreate()) return cExitSettings;
    TServiceUnit unit;
    unit.ExecPath = exe;
    unit.HomeDir = home;
    auto manager = CreateServiceManager(unit, DirAppData);
    const bool ok = cmd.Install ? manager->Install() : manager->Uninstall();
    if (!ok) {
        std::cerr << "quarvelsvc: " << (cmd.Install ? "install" : "uninstall")
                  << " failed: " << manager->LastError() << std::endl;
        return cExitFailed;
    }
    if (cmd.Install) svc.ServiceAfterInstall();
    if (!cmd.Silent) {
        std::cout << (cmd.Install ? "Service installed: " : "Service uninstalled: ")
                  << UnitDirectory() << "/" << UnitFileName(unit) << std::endl;
        if (!SystemdIsRunning())
            std::cout << "systemd is not running - systemctl "
                      << (cmd.Install ? "enable" : "disable") << " skipped" << std::endl;
    }
    return EXIT_SUCCESS;
}

int RunDaemon(const TCommandLine& cmd, const std::string& exe, const std::string& home) {
    // Under systemd (Type=notify) the daemon stays where it was started and reports readiness;
    // elsewhere it detaches unless the administrator asked for the terminal.
    int readyFd = -1;
    if (!cmd.Foreground && !NotifySocketPresent()) {
        std::string error;
        readyFd = Daemonise(error);
        if (readyFd < 0) {
            std::cerr << "quarvelsvc: cannot detach into the background: " << error << std::endl;
            return cExitFailed;
        }
    }
    InitConfigModule(std::filesystem::path(exe).parent_path().string(), home);
    // A fresh installation watches the default-route interface and its address.
    WriteFirstRunSettings();

    asio::io_context loop;
    TVelkSvc svc(loop);
    asio::signal_set signals(loop, SIGTERM, SIGINT, SIGUSR1);
    signals.add(SIGUSR2);
    ArmSignals(signals, svc);
    if (cmd.Foreground) SetLiveLogSink(PrintLiveLine);

    // The pid file is taken before anything else touches the data folder, so that a second
    // instance leaves the running one's log file and database alone. Static: the database
    // module ends the process with std::exit when the database cannot be opened, which skips
    // this stack but still destroys static objects, and so removes the pid file.
    static TPidFile pidFile(PidFilePath(DirAppData));
    std::string error;
    auto refuseSecondInstance = [&] {
        if (TPidFile::HolderPid(pidFile.Path()) == 0) return false;
        std::cerr << "quarvelsvc: " << error << std::endl;
        return true;
    };
    // A data folder that does not exist yet is created (or found impossible, exit code 4) by
    // the settings load; the pid file then follows.
    if (!pidFile.Acquire(error) && refuseSecondInstance()) return cExitAlreadyRunning;

    if (!svc.ServiceCreate()) return cExitSettings;
    if (!pidFile.Held() && !pidFile.Acquire(error)) {
        LogObj(cObj, error);
        if (refuseSecondInstance()) return cExitAlreadyRunning;
        std::cerr << "quarvelsvc: " << error << std::endl;
        return cExitFailed;
    }
    if (cmd.Foreground) {
        std::string log = LogFileOpen()  ? LogFilePath()
                          : Config.Debug ? "off (no log file can be created in " + DirLog + ")"
                                         : "off (System/Debug=0)";
        std::cout << AppConfig.PrgName << " Service v" << AppConfig.PrgVer << " (pid " << getpid()
                  << "), settings " << Config.Filename << ", log " << log << std::endl;
    }

    gDatabaseBeingOpened = ConfigDB.Database;
    const bool started = svc.ServiceStart();
    gDatabaseBeingOpened.clear();
    if (svc.StopRequested()) {
        svc.ServiceStop();
        return EXIT_SUCCESS;
    }
    if (!started) {
        const bool dbOpen = svc.DM_Main && svc.DM_Main->Connected();
        std::cerr << "quarvelsvc: start refused: "
                  << (dbOpen ? "the main thread could not be started"
                             : "unable to connect to the database " + ConfigDB.Database)
                  << std::endl;
        svc.QuitAllActivities();
        return dbOpen ? static_cast<int>(cExitFailed) : static_cast<int>(cExitDbOpen);
    }

    NotifyReady("Running");
    if (cmd.Foreground)
        std::cout << "Running; SIGTERM or Ctrl-C stops it, SIGUSR1/SIGUSR2 pause and continue"
                  << std::endl;
    DaemonReady(readyFd);

    RunEventLoop(loop);

    if (SystemIsShuttingDown())
        svc.ServiceShutdown();
    else
        svc.ServiceStop();
    SetLiveLogSink(nullptr);
    pidFile.Release();
    CloseLogFile();
    return EXIT_SUCCESS;
}

}  // namespace
}  // namespace quarvel

int main(int argc, char** argv) {
    using namespace quarvel;
    int exitCode = EXIT_SUCCESS;
    auto cmd = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), exitCode);
    if (!cmd) return exitCode;
    // A reader that went away (the caller of a daemonised start, later a console) must not end
    // the daemon by SIGPIPE; the write fails with EPIPE instead.
    ::signal(SIGPIPE, SIG_IGN);
    std::atexit(TellWhyStartEnded);
    const std::string exe = ExecutablePath();
    const std::string home = ResolveHome(*cmd);
    if (cmd->Install || cmd->Uninstall) return RunInstall(*cmd, exe, home);
    if (!cmd->Replay.empty()) {
        InitConfigModule(std::filesystem::path(exe).parent_path().string(), home);
        return RunReplay(cmd->Replay, cmd->HostIP, std::cout, std::cerr);
    }
    return RunDaemon(*cmd, exe, home);
}
