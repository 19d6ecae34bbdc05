// The direct backend, for hosts where systemd is not the init system (containers, CI): the
// daemon runs in the background with a pid file and is stopped by SIGTERM. The unit file is
// still written, so the machine is ready should it boot with systemd later.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/log.h"
#include "platform/service_manager.h"

extern char** environ;

namespace quarvel {
namespace {

constexpr const char* cObj = "TServiceManager";
// The stop sequence ends the sniffer, file sensor and database; a minute is ample.
constexpr auto cStopWait = std::chrono::seconds(60);
constexpr auto cStopPoll = std::chrono::milliseconds(100);

class TDirectServiceManager final : public TServiceManager {
  public:
    TDirectServiceManager(TServiceUnit unit, std::string unitDir, std::string pidFile)
        : FUnit(std::move(unit)), FUnitDir(std::move(unitDir)), FPidFile(std::move(pidFile)) {}

    bool Install() override {
        if (!WriteUnitFile(FUnit, FUnitDir, FLastError)) return Fail(FLastError);
        LogObj(cObj, "Unit file written: " + FUnitDir + "/" + UnitFileName(FUnit));
        LogObj(cObj, "systemd is not running - systemctl enable skipped");
        return true;
    }

    bool Uninstall() override {
        if (!RemoveUnitFile(FUnit, FUnitDir, FLastError)) return Fail(FLastError);
        LogObj(cObj, "Unit file removed: " + FUnitDir + "/" + UnitFileName(FUnit));
        LogObj(cObj, "systemd is not running - systemctl disable skipped");
        return true;
    }

    bool Start() override {
        if (TPidFile::HolderPid(FPidFile) != 0) return true;
        std::vector<std::string> args{FUnit.ExecPath};
        if (!FUnit.HomeDir.empty()) args.insert(args.end(), {"--home", FUnit.HomeDir});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Our own supervisor's socket must not reach the daemon: it would take the daemon
        // for a supervised one and stay in the foreground.
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) envp.push_back(*e);
        envp.push_back(nullptr);
        pid_t pid = 0;
        int rc = posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data());
        if (rc != 0) return Fail("cannot run " + args[0] + ": " + std::strerror(rc));
        // quarvelsvc returns once its daemon has finished the start sequence or failed it.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
        if (WIFEXITED(status))
            return Fail("quarvelsvc ended with exit code " + std::to_string(WEXITSTATUS(status)));
        return Fail("quarvelsvc ended by signal " + std::to_string(WTERMSIG(status)));
    }

    bool Stop() override {
        pid_t pid = TPidFile::HolderPid(FPidFile);
        if (pid == 0) return true;
        if (::kill(pid, SIGTERM) != 0 && errno != ESRCH)
            return Fail("cannot signal pid " + std::to_string(pid) + ": " + std::strerror(errno));
        auto deadline = std::chrono::steady_clock::now() + cStopWait;
        while (TPidFile::HolderPid(FPidFile) != 0) {
            if (std::chrono::steady_clock::now() >= deadline)
                return Fail("quarvelsvc (pid " + std::to_string(pid) + ") did not stop in time");
            std::this_thread::sleep_for(cStopPoll);
        }
        return true;
    }

    TServiceState Status() override {
        return TPidFile::HolderPid(FPidFile) != 0 ? TServiceState::Running : TServiceState::Stopped;
    }

  private:
    TServiceUnit FUnit;
    std::string FUnitDir;
    std::string FPidFile;

    bool Fail(std::string text) {
        FLastError = std::move(text);
        LogObj(cObj, FLastError);
        return false;
    }
};

}  // namespace

std::unique_ptr<TServiceManager> MakeDirectServiceManager(TServiceUnit unit, std::string unitDir,
                                                          std::string pidFile) {
    return std::make_unique<TDirectServiceManager>(std::move(unit), std::move(unitDir),
                                                   std::move(pidFile));
}

}  // namespace quarvel
