#pragma once
// The service's main worker thread: a one-second loop. Pausing the service suspends exactly
// this thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace quarvel {

class TMainThread {
  public:
    explicit TMainThread(std::chrono::milliseconds tick = std::chrono::seconds(1));
    // Asks the loop to end and waits for it.
    ~TMainThread();
    TMainThread(const TMainThread&) = delete;
    TMainThread& operator=(const TMainThread&) = delete;

    // Starts the loop; a nice value, when given, applies to this thread only.
    void Start(std::optional<int> nice);
    // The loop parks before its next iteration until Resume or Terminate.
    void Suspend();
    void Resume();
    bool Suspended() const;
    // Asks the loop to end; wakes it from its sleep and from a suspension.
    void Terminate();
    void WaitFor();
    // Started and not yet ended.
    bool Running() const;

    // Loop iterations since start; wraps to 0 after 86400.
    std::atomic<int32_t> cSecsRunning{0};

  private:
    void Execute();

    const std::chrono::milliseconds FTick;
    // Guards the two flags for the condition variable that wakes the loop.
    mutable std::mutex FMutex;
    std::condition_variable FWake;
    bool FSuspended = false;
    bool FTerminated = false;
    std::atomic<bool> FStarted{false};
    std::atomic<bool> FFinished{false};
    std::thread FThread;
};

}  // namespace quarvel
