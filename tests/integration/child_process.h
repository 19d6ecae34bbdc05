#pragma once
// A program run by an integration test: its own output file, a controlled environment, and a
// bounded wait for its end. A process still running when the object goes is killed.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::testing {

class TChildProcess {
  public:
    // Runs program with args; stdout and stderr both go to outputFile. The environment is the
    // test's own without the variables that steer quarvelsvc (NOTIFY_SOCKET, QUARVEL_HOME,
    // QUARVEL_SYSTEMD_UNIT_DIR), plus env ("NAME=value" entries).
    TChildProcess(const std::string& program, const std::vector<std::string>& args,
                  const std::string& outputFile, const std::vector<std::string>& env = {});
    ~TChildProcess();
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    pid_t Pid() const { return FPid; }
    void Signal(int sig) const;
    // The exit status (as waitpid gives it) once the process has ended within limit.
    std::optional<int> Wait(std::chrono::milliseconds limit);
    bool Running();
    std::string Output() const;

  private:
    pid_t FPid = -1;
    std::string FOutput;
    std::optional<int> FStatus;
};

// Polls cond until it holds or limit has passed.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit);
// Exit code of a wait status; -1 when the process did not exit normally.
int ExitCode(int status);

}  // namespace quarvel::testing
