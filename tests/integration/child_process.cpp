/*
 * Starts a test's child program with posix_spawn, with stdout and stderr sent to one file and an
 * environment filtered from the test's own, then tracks its end by polling waitpid without
 * blocking. Running stores the first status it reaps in FStatus, so later calls, Wait and the
 * destructor use that status and never reap the same pid twice. Wait is WaitFor over Running, and
 * the destructor kills and reaps a child that is still running.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace quarvel::testing {

TChildProcess::TChildProcess(const std::string& program, const std::vector<std::string>& args,
                             const std::string& outputFile, const std::vector<std::string>& env)
    : FOutput(outputFile) {
    // argv[0] is the program itself. argStore owns the strings, and argv is built only after
    // argStore stops growing, so the pointers stay valid until posix_spawn returns.
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    // Each entry is "NAME=value". Matching the name together with its '=' keeps variables whose
    // names merely start with one of these.
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        bool steering = false;
        for (std::string_view name :
             {"NOTIFY_SOCKET=", "QUARVEL_HOME=", "QUARVEL_SYSTEMD_UNIT_DIR="})
            steering = steering || v.substr(0, name.size()) == name;
        if (!steering) envStore.emplace_back(v);
    }
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The open comes before the dup2, so stderr shares stdout's open file and offset. The two
    // streams then interleave in the file rather than overwrite each other.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // posix_spawn does not search PATH, so program must be a path. It returns an error number
    // instead of setting errno, hence strerror(rc).
    int rc = posix_spawn(&FPid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot run " + program + ": " + std::strerror(rc));
}

TChildProcess::~TChildProcess() {
    // After SIGKILL, the bounded Wait reaps the child so it does not stay a zombie.
    if (Running()) {
        ::kill(FPid, SIGKILL);
        Wait(std::chrono::seconds(10));
    }
}

void TChildProcess::Signal(int sig) const {
    ::kill(FPid, sig);
}

std::optional<int> TChildProcess::Wait(std::chrono::milliseconds limit) {
    WaitFor([this] { return !Running(); }, limit);
    return FStatus;
}

bool TChildProcess::Running() {
    // Once the child is reaped its pid may be reused, so waitpid is not called again.
    if (FStatus) return false;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, and FStatus stays empty.
    if (::waitpid(FPid, &status, WNOHANG) == FPid) FStatus = status;
    return !FStatus;
}

std::string TChildProcess::Output() const {
    return TTempDir::Read(FOutput);
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // cond is checked at least once, even with a zero limit. Between checks the loop sleeps 20 ms,
    // so the wait can overrun limit by up to that.
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int ExitCode(int status) {
    // A child ended by a signal yields -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quarvel::testing
