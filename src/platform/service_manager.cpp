/*
 * Writes systemd unit files, locates the daemon's pid file, and implements its lock.
 * CreateServiceManager picks a backend: systemd when /run/systemd/system exists, otherwise the
 * direct manager. Both backends receive UnitDirectory, and the direct one also receives the pid
 * file path. TPidFile holds a POSIX write lock on the pid file. HolderPid asks any process for the
 * lock's owner without taking the lock.
 */
#include "platform/service_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// The data folder the daemon uses when neither --home nor QUARVEL_HOME moves it.
constexpr std::string_view cDefaultAppData = "/var/lib/quarvel";
constexpr std::string_view cDefaultUnitDir = "/etc/systemd/system";

// Any character outside letters, digits and "/._+-:@=," forces quotes: "/usr/sbin/quarvelsvc"
// stays bare, while "/srv/my data" is quoted.
bool NeedsQuotes(std::string_view word) {
    if (word.empty()) return true;
    for (char c : word) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::strchr("/._+-:@=,", c) != nullptr;
        if (!plain) return true;
    }
    return false;
}

std::string ErrnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

bool SystemdIsRunning() {
    std::error_code ec;
    return fs::is_directory("/run/systemd/system", ec);
}

std::string UnitDirectory() {
    const char* dir = std::getenv("QUARVEL_SYSTEMD_UNIT_DIR");
    if (!dir || !*dir) return std::string(cDefaultUnitDir);
    // A relative value is resolved against the working folder, and trailing slashes are cut but a
    // lone "/" is kept: "units/" run from /tmp gives "/tmp/units".
    std::string abs = fs::absolute(dir).lexically_normal().string();
    while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
    return abs;
}

std::string UnitFileName(const TServiceUnit& unit) {
    return unit.Name + ".service";
}

std::string QuoteUnitWord(std::string_view word) {
    // "%" starts a specifier and "$" a variable anywhere on the line, quoted or not.
    if (!NeedsQuotes(word)) return std::string(word);
    // Example: the word a b%x becomes "a b%%x", quotes included.
    std::string out = "\"";
    for (char c : word) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '%':
                out += "%%";
                break;
            case '$':
                out += "$$";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

std::string BuildUnitFileText(const TServiceUnit& unit) {
    std::string exec = QuoteUnitWord(unit.ExecPath);
    // Example: ExecStart=/usr/sbin/quarvelsvc --home "/srv/q data".
    if (!unit.HomeDir.empty()) exec += " --home " + QuoteUnitWord(unit.HomeDir);
    std::string text = "[Unit]\n";
    text += "Description=" + unit.Description + "\n";
    text += "Wants=network-online.target\nAfter=network-online.target\n\n";
    text += "[Service]\n";
    // The daemon stays in the foreground under systemd and reports readiness itself.
    text += "Type=notify\n";
    text += "ExecStart=" + exec + "\n";
    // Holds the pid file and the control socket.
    text += "RuntimeDirectory=quarvel\n\n";
    text += "[Install]\nWantedBy=multi-user.target\n";
    return text;
}

bool WriteUnitFile(const TServiceUnit& unit, const std::string& dir, std::string& error) {
    std::error_code ec;
    // A failure here is not reported itself; the open below then fails and names the temporary
    // file.
    fs::create_directories(dir, ec);
    const std::string path = dir + "/" + UnitFileName(unit);
    const std::string tmp = path + ".tmp";
    const std::string text = BuildUnitFileText(unit);
    // The temporary file sits in the target folder, so the rename replaces the unit in one step
    // and readers see either the old file or the new one.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = ErrnoText("cannot create " + tmp);
        return false;
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // fchmod sets 0644 regardless of the umask or of the mode of a stale temporary file.
    ok = ok && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    if (!ok) error = ErrnoText("cannot write " + tmp);
    ::close(fd);
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        error = ErrnoText("cannot rename " + tmp);
        ok = false;
    }
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

bool RemoveUnitFile(const TServiceUnit& unit, const std::string& dir, std::string& error) {
    const std::string path = dir + "/" + UnitFileName(unit);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = ErrnoText("cannot remove " + path);
        return false;
    }
    return true;
}

std::string PidFilePath(const std::string& appDataDir) {
    if (::geteuid() == 0 && appDataDir == cDefaultAppData) return "/run/quarvel/quarvelsvc.pid";
    return appDataDir + "/quarvelsvc.pid";
}

TPidFile::~TPidFile() {
    Release();
}

bool TPidFile::Acquire(std::string& error) {
    std::error_code ec;
    fs::create_directories(fs::path(FPath).parent_path(), ec);
    // There is no O_TRUNC: emptying the file before the lock is won would erase a running holder's
    // pid.
    int fd = ::open(FPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = ErrnoText("cannot open the pid file " + FPath);
        return false;
    }
    // A POSIX record lock, so that others can ask who holds it (F_GETLK) without taking it.
    struct flock lk {};
    // With l_start and l_len zero, the lock covers the whole file, however long it grows.
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    // F_SETLK fails at once instead of waiting. The holder may quit in between, so the reported
    // pid can be 0.
    if (::fcntl(fd, F_SETLK, &lk) != 0) {
        pid_t holder = HolderPid(FPath);
        error = "quarvelsvc is already running (pid " + std::to_string(holder) + ", pid file " +
                FPath + ")";
        ::close(fd);
        return false;
    }
    std::string text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        error = ErrnoText("cannot write the pid file " + FPath);
        ::close(fd);
        return false;
    }
    // The descriptor stays open as long as the lock must last.
    FFd = fd;
    return true;
}

void TPidFile::Release() {
    // Repeated calls do nothing, so an explicit Release followed by the destructor is harmless.
    if (FFd < 0) return;
    // Unlinked while still locked, so no other process can lock this file as it goes away.
    ::unlink(FPath.c_str());
    ::close(FFd);
    FFd = -1;
}

pid_t TPidFile::HolderPid(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct flock lk {};
    lk.l_type = F_RDLCK;  // conflicts with the holder's write lock
    lk.l_whence = SEEK_SET;
    pid_t pid = 0;
    // F_GETLK leaves l_type at F_UNLCK when no other process's lock conflicts, so the holder
    // asking about itself gets 0.
    if (::fcntl(fd, F_GETLK, &lk) == 0 && lk.l_type != F_UNLCK) pid = lk.l_pid;
    ::close(fd);
    return pid;
}

std::unique_ptr<TServiceManager> CreateServiceManager(const TServiceUnit& unit,
                                                      const std::string& appDataDir) {
    // UnitDirectory is evaluated on each call, so QUARVEL_SYSTEMD_UNIT_DIR is read when the
    // manager is created.
    if (SystemdIsRunning()) return MakeSystemdServiceManager(unit, UnitDirectory());
    return MakeDirectServiceManager(unit, UnitDirectory(), PidFilePath(appDataDir));
}

}  // namespace quarvel
