#include "platform/service_manager_process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace quarvel {
namespace {

int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The shell's convention for "ended by a signal".
    return 128 + WTERMSIG(status);
}

int WaitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return EXIT_FAILURE;
    }
    return ExitCodeOf(status);
}

void RedirectToDevNull(int target) {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    ::dup2(fd, target);
    ::close(fd);
}

}  // namespace

int Daemonise(std::string& error) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    if (child > 0) {
        // The caller: ends with whatever the intermediate process reports.
        ::close(fds[0]);
        ::close(fds[1]);
        ::_exit(WaitFor(child));
    }
    // The intermediate process leads a new session without a terminal; its child (the daemon)
    // is no session leader and so can never acquire a controlling terminal again.
    ::setsid();
    pid_t daemon = ::fork();
    if (daemon < 0) ::_exit(EXIT_FAILURE);
    if (daemon > 0) {
        ::close(fds[1]);
        char ready = 0;
        ssize_t n;
        do {
            n = ::read(fds[0], &ready, 1);
        } while (n < 0 && errno == EINTR);
        if (n == 1) ::_exit(EXIT_SUCCESS);
        // The pipe closed without a word: the daemon ended during its start.
        ::_exit(WaitFor(daemon));
    }
    ::close(fds[0]);
    // Keeps no mount point busy.
    if (::chdir("/") != 0) std::perror("chdir /");
    RedirectToDevNull(STDIN_FILENO);
    RedirectToDevNull(STDOUT_FILENO);
    return fds[1];
}

void DaemonReady(int fd) {
    if (fd < 0) return;
    std::fflush(stderr);
    // stderr goes first: the caller may close its end as soon as it hears we are ready.
    RedirectToDevNull(STDERR_FILENO);
    const char ready = 1;
    ssize_t n;
    do {
        n = ::write(fd, &ready, 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
}

bool SetCurrentThreadNice(int nice) {
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice) == 0;
}

bool SetProcessNice(int nice) {
    bool ok = true;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        id_t tid = static_cast<id_t>(std::strtol(task.path().filename().c_str(), nullptr, 10));
        if (tid > 0 && ::setpriority(PRIO_PROCESS, tid, nice) != 0) ok = false;
    }
    return ok && !ec;
}

}  // namespace quarvel
