#pragma once
// Process-level pieces of running as a service: detaching into the background with a readiness
// report to the caller, and the scheduling priority (nice value) of the process and threads.

#include <string>

namespace quarvel {

// Detaches from the terminal: double fork, new session, working folder "/", stdin and stdout on
// /dev/null (stderr stays until DaemonReady, so start-up failures still reach the caller).
// Returns only in the daemon, with the descriptor for DaemonReady. The calling process waits
// and ends with 0 once the daemon is ready, or with the daemon's own exit code when it ends
// first. Returns -1 (error says why) when the process cannot be forked at all.
int Daemonise(std::string& error);
// Tells the waiting caller that the start sequence has finished; detaches stderr as well.
void DaemonReady(int fd);

// Sets the nice value of the calling thread only. False (errno set) when refused.
bool SetCurrentThreadNice(int nice);
// Sets the nice value of every thread of the process (Linux keeps one per thread).
bool SetProcessNice(int nice);

}  // namespace quarvel
