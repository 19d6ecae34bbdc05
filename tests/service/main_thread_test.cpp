#include "service/main_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// Short ticks keep the test quick; the loop is the same as with one second.
constexpr auto cTick = 5ms;

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(MainThread, CountsWhileRunningAndHoldsStillWhileSuspended) {
    TMainThread t(cTick);
    EXPECT_FALSE(t.Running());
    t.Start(std::nullopt);
    EXPECT_TRUE(t.Running());
    ASSERT_TRUE(WaitUntil([&] { return t.cSecsRunning >= 3; }));

    t.Suspend();
    EXPECT_TRUE(t.Suspended());
    // At most the iteration under way when the suspension came still counts.
    std::this_thread::sleep_for(20 * cTick);
    const int32_t held = t.cSecsRunning;
    std::this_thread::sleep_for(20 * cTick);
    EXPECT_EQ(t.cSecsRunning, held);

    t.Resume();
    EXPECT_FALSE(t.Suspended());
    ASSERT_TRUE(WaitUntil([&] { return t.cSecsRunning >= held + 3; }));
    EXPECT_TRUE(t.Running());
}

TEST(MainThread, TerminateEndsASuspendedLoopAndASleepingOne) {
    for (bool suspend : {true, false}) {
        // A one-hour tick: ending must not wait for the sleep to run out.
        TMainThread t(std::chrono::hours(1));
        t.Start(std::nullopt);
        ASSERT_TRUE(WaitUntil([&] { return t.cSecsRunning >= 1; }));
        if (suspend) t.Suspend();
        t.Terminate();
        auto done = std::async(std::launch::async, [&] { t.WaitFor(); });
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "suspended=" << suspend;
        EXPECT_FALSE(t.Running());
    }
}

TEST(MainThread, DestroyingARunningThreadEndsIt) {
    auto done = std::async(std::launch::async, [] {
        TMainThread t(std::chrono::hours(1));
        t.Start(std::nullopt);
        WaitUntil([&] { return t.cSecsRunning >= 1; });
    });
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace quarvel
