#include "capture/packet_clock.h"

#include <atomic>
#include <chrono>

namespace quarvel {
namespace {

// Process-wide anchor. Only the raw-socket receive thread takes it; a reset comes from the
// thread that starts the monitor before the receive thread runs.
std::atomic<bool> gAnchored{false};
std::atomic<int64_t> gAnchorWall{0};    // TDateTime ticks
std::atomic<int64_t> gAnchorSteady{0};  // steady_clock ticks

}  // namespace

TDateTime PerfDateTime() {
    auto steadyNow = std::chrono::steady_clock::now();
    if (!gAnchored.load(std::memory_order_acquire)) {
        gAnchorWall.store(Now().time_since_epoch().count(), std::memory_order_relaxed);
        gAnchorSteady.store(steadyNow.time_since_epoch().count(), std::memory_order_relaxed);
        gAnchored.store(true, std::memory_order_release);
    }
    auto elapsed =
        steadyNow - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(
                        gAnchorSteady.load(std::memory_order_relaxed)));
    return TDateTime(TDateTime::duration(gAnchorWall.load(std::memory_order_relaxed))) +
           std::chrono::duration_cast<TDateTime::duration>(elapsed);
}

void ResetPerfDateTime() {
    gAnchored.store(false, std::memory_order_release);
}

}  // namespace quarvel
