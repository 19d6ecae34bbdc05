/*
 * Runs a loop on its own thread that counts ticks, parks while suspended and ends on Terminate.
 * Suspend, Resume and Terminate set flags under FMutex and notify FWake. Execute waits on that
 * variable both before each tick and during its sleep.
 */
#include "service/main_thread.h"

#include <cerrno>
#include <cstring>
#include <future>
#include <string>

#include "common/log.h"
#include "platform/service_manager_process.h"

namespace quarvel {
namespace {
constexpr const char* cObj = "TMainThread";
// cSecsRunning counts the seconds of one day.
constexpr int32_t cSecsPerDay = 86400;
}  // namespace

TMainThread::TMainThread(std::chrono::milliseconds tick) : FTick(tick) {}

// When Start was never called, WaitFor finds no joinable thread and returns at once.
TMainThread::~TMainThread() {
    Terminate();
    WaitFor();
}

void TMainThread::Start(std::optional<int> nice) {
    FStarted = true;
    std::promise<void> prioritySet;
    auto ready = prioritySet.get_future();
    // prioritySet is captured by reference; this holds only because Start waits on its future
    // before returning.
    FThread = std::thread([this, nice, &prioritySet] {
        if (nice && !SetCurrentThreadNice(*nice))
            LogObj(cObj, "Setting the thread priority to nice " + std::to_string(*nice) +
                             " failed: " + std::strerror(errno));
        prioritySet.set_value();
        Execute();
        FFinished = true;
    });
    // The loop runs at its priority from its first iteration on, as if created suspended.
    ready.wait();
}

void TMainThread::Suspend() {
    std::lock_guard lock(FMutex);
    FSuspended = true;
}

void TMainThread::Resume() {
    {
        std::lock_guard lock(FMutex);
        FSuspended = false;
    }
    FWake.notify_all();
}

bool TMainThread::Suspended() const {
    std::lock_guard lock(FMutex);
    return FSuspended;
}

void TMainThread::Terminate() {
    {
        std::lock_guard lock(FMutex);
        FTerminated = true;
    }
    FWake.notify_all();
}

void TMainThread::WaitFor() {
    if (FThread.joinable()) FThread.join();
}

bool TMainThread::Running() const {
    return FStarted && !FFinished;
}

void TMainThread::Execute() {
    try {
        for (;;) {
            {
                std::unique_lock lock(FMutex);
                // A suspended loop parks here; Terminate ends the wait even while suspended.
                FWake.wait(lock, [this] { return FTerminated || !FSuspended; });
                if (FTerminated) break;
            }
            int32_t secs = cSecsRunning + 1;
            // Example: at 86400 the next value would be 86401, so the counter goes back to 0; it
            // stays in 0..86400.
            cSecsRunning = secs > cSecsPerDay ? 0 : secs;
            // The daily report is triggered here once alerts and reports exist.
            std::unique_lock lock(FMutex);
            // True only when Terminate arrives during the tick, so a stop does not wait out the
            // second. A Suspend during the sleep takes effect at the next iteration.
            if (FWake.wait_for(lock, FTick, [this] { return FTerminated; })) break;
        }
    } catch (const std::exception& e) {
        LogText(std::string("FATAL MAINTHREAD ERROR 1: ") + e.what());
    }
}

}  // namespace quarvel
