// The stop flag: a stop wakes every sleeper at once, its descriptor follows the flag,
// and the stoppable sleep reports whether the time ran out or the stop came.
#include "platform/stop_flag.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(StopFlag, ASetWakesEverySleeperAtOnce)
{
    stop_flag f;
    std::atomic<int> woken{0};
    std::thread a([&] { woken += f.wait_ms(600000) ? 1 : 0; });
    std::thread b([&] { woken += f.wait_ms(600000, [] { return false; }) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t0 = clock_type::now();
    f = true;
    a.join();
    b.join();
    EXPECT_EQ(2, woken.load());
    EXPECT_LT(clock_type::now() - t0, std::chrono::seconds(30)) << "the sleepers waited out their time";
    EXPECT_TRUE(f.wait_ms(600000)) << "a set flag does not sleep at all";
}

TEST(StopFlag, TheDescriptorFollowsTheFlagAndTheWaitsTheirTime)
{
    stop_flag f;
    ASSERT_GE(f.fd(), 0);
    EXPECT_FALSE(readable(f.fd()));
    EXPECT_FALSE(f.wait_ms(0));
    EXPECT_FALSE(f.wait_ms(-5)) << "a negative time is no time";
    f = true;
    f = true; // a second set leaves one event to drain
    EXPECT_TRUE(readable(f.fd()));
    f = false;
    EXPECT_FALSE(readable(f.fd())) << "re-armed for the next stop";
    EXPECT_FALSE(f.load());
    std::atomic<bool> ready{false};
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ready = true;
        f.wake();
    });
    EXPECT_TRUE(f.wait_ms(600000, [&] { return ready.load(); }));
    t.join();
}

TEST(StopFlag, SleepUnlessStoppedFollowsTheAgentsFlag)
{
    app_stop_set(false);
    const auto t0 = clock_type::now();
    EXPECT_TRUE(sleep_unless_stopped(20));
    EXPECT_GE(clock_type::now() - t0, std::chrono::milliseconds(20));
    app_stop_set(true);
    EXPECT_FALSE(sleep_unless_stopped(600000));
    app_stop_set(false);
}

} // namespace
