#pragma once
// Registration and control of quarvelsvc with the host's service manager: systemd where it is
// the init system, otherwise a direct manager that runs the daemon in the background with a pid
// file and stops it by signal. The console and "quarvelsvc --install" use the same interface.

#include <sys/types.h>
#include <memory>
#include <string>
#include <string_view>

namespace quarvel {

enum class TServiceState { NotInstalled, Stopped, StartPending, StopPending, Running };

// What the unit file describes.
struct TServiceUnit {
    std::string Name = "VelkSvc";  // unit "VelkSvc.service"
    std::string Description = "Quarvel Service";
    std::string ExecPath;  // absolute path of quarvelsvc
    std::string HomeDir;   // given to the daemon as --home when not empty
};

class TServiceManager {
  public:
    virtual ~TServiceManager() = default;
    // Writes the unit file and registers it for start at boot.
    virtual bool Install() = 0;
    // Unregisters the unit and removes its file; a running daemon is left running.
    virtual bool Uninstall() = 0;
    // Returns once the daemon reports that its start sequence has finished (or failed).
    virtual bool Start() = 0;
    // Asks the daemon to stop (SIGTERM) and waits a bounded time for it to end.
    virtual bool Stop() = 0;
    virtual TServiceState Status() = 0;
    // Reason of the last failure, for the caller's message.
    const std::string& LastError() const { return FLastError; }

  protected:
    std::string FLastError;
};

// True when systemd is the init system (it creates /run/systemd/system at boot).
bool SystemdIsRunning();
// True while systemd takes the machine down (its SystemState is "stopping").
bool SystemIsShuttingDown();

// Folder of the unit file: QUARVEL_SYSTEMD_UNIT_DIR when set (packaging, tests), else
// /etc/systemd/system.
std::string UnitDirectory();
std::string UnitFileName(const TServiceUnit& unit);
std::string BuildUnitFileText(const TServiceUnit& unit);
// One word of an ExecStart line, quoted and escaped the way systemd reads it back.
std::string QuoteUnitWord(std::string_view word);
// Writes the unit file atomically (temporary file, rename), mode 0644.
bool WriteUnitFile(const TServiceUnit& unit, const std::string& dir, std::string& error);
// Removes the unit file; a missing file is no error.
bool RemoveUnitFile(const TServiceUnit& unit, const std::string& dir, std::string& error);

// Pid file of the daemon that keeps its data in appDataDir: /run/quarvel/quarvelsvc.pid for root
// with the default data folder, else inside the data folder (so trial and test instances with
// their own --home never meet the real one).
std::string PidFilePath(const std::string& appDataDir);

// The daemon's pid file, held under a write lock for the whole life of the process: a second
// instance on the same data folder finds it locked and stays away, and the direct manager reads
// the holder's pid from the lock rather than trusting the file's text. The lock is a POSIX
// record lock, which the holder loses when it closes any descriptor of the file: the holding
// process must never open its own pid file elsewhere.
class TPidFile {
  public:
    explicit TPidFile(std::string path) : FPath(std::move(path)) {}
    ~TPidFile();
    TPidFile(const TPidFile&) = delete;
    TPidFile& operator=(const TPidFile&) = delete;

    // Creates the folder if needed, locks the file and writes our pid. False when another
    // process holds it (HolderPid names it) or the file cannot be written (error says why).
    bool Acquire(std::string& error);
    // Removes the file and drops the lock.
    void Release();
    bool Held() const { return FFd >= 0; }
    const std::string& Path() const { return FPath; }
    // Pid of the process holding the lock on path, 0 when nobody does.
    static pid_t HolderPid(const std::string& path);

  private:
    std::string FPath;
    int FFd = -1;
};

std::unique_ptr<TServiceManager> MakeSystemdServiceManager(TServiceUnit unit, std::string unitDir);
std::unique_ptr<TServiceManager> MakeDirectServiceManager(TServiceUnit unit, std::string unitDir,
                                                          std::string pidFile);
// The one place that chooses the backend: systemd when it is the init system, else direct.
std::unique_ptr<TServiceManager> CreateServiceManager(const TServiceUnit& unit,
                                                      const std::string& appDataDir);

}  // namespace quarvel
