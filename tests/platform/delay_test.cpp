#include "platform/delay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/settings.h"
#include "platform/stop_flag.h"

namespace {

using clk = std::chrono::steady_clock;

long elapsed_ms(clk::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - since).count());
}

TEST(Delay, SleepsAtLeastTheRequestedTime)
{
    struct {
        const char *name;
        void (*sleep)();
        long min_ms;
    } cases[] = {
        {"delay_ms(30)", [] { delay_ms(30); }, 30},
        {"delay_us(20000)", [] { delay_us(20000); }, 20},
        {"delay_s(1)", [] { delay_s(1); }, 1000},
        // Above the documented limit: must still sleep, not fail with EINVAL at once.
        {"delay_ms(1020)", [] { delay_ms(1020); }, 1020},
        {"delay_us(1005000)", [] { delay_us(1005000); }, 1005},
    };
    for (const auto &c : cases) {
        auto t0 = clk::now();
        c.sleep();
        EXPECT_GE(elapsed_ms(t0), c.min_ms) << c.name;
    }
}

TEST(Delay, CurrentTimeMillisIsWallClockMilliseconds)
{
    auto ms_now = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    };
    uint64_t before = ms_now();
    uint64_t got = get_current_time_millis();
    uint64_t after = ms_now();
    EXPECT_GE(got, before);
    EXPECT_LE(got, after);
}

TEST(Delay, MonotonicMicrosecondsAdvanceWithSleep)
{
    uint64_t a = monotonic_us();
    delay_ms(15);
    uint64_t b = monotonic_us();
    EXPECT_GE(b - a, 15000u);
}

TEST(StartupWait, ZeroScaleOrZeroTimeReturnsAtOnce)
{
    ASSERT_EQ(setting_set("RCAGENT_STARTUP_WAIT_SCALE", "0"), 0);
    auto t0 = clk::now();
    startup_wait_ms(60000);
    EXPECT_LT(elapsed_ms(t0), 5000);
    ASSERT_EQ(setting_set("RCAGENT_STARTUP_WAIT_SCALE", "1"), 0);
    t0 = clk::now();
    startup_wait_ms(0);
    EXPECT_LT(elapsed_ms(t0), 5000);
}

TEST(StartupWait, ScalesTheWait)
{
    ASSERT_EQ(setting_set("RCAGENT_STARTUP_WAIT_SCALE", "0.01"), 0);
    auto t0 = clk::now();
    startup_wait_ms(5000); // 50 ms
    long ms = elapsed_ms(t0);
    EXPECT_GE(ms, 50);
    EXPECT_LT(ms, 4000);
}

TEST(StartupWait, EndsEarlyWhenTheAppStops)
{
    ASSERT_EQ(setting_set("RCAGENT_STARTUP_WAIT_SCALE", "1"), 0);
    app_stop_set(false);
    std::thread stopper([] {
        delay_ms(50);
        app_stop_set(true);
    });
    auto t0 = clk::now();
    startup_wait_ms(60000);
    long ms = elapsed_ms(t0);
    stopper.join();
    EXPECT_GE(ms, 40);
    EXPECT_LT(ms, 10000);
    // Already stopped: no wait at all.
    t0 = clk::now();
    startup_wait_ms(60000);
    EXPECT_LT(elapsed_ms(t0), 5000);
    app_stop_set(false);
}

} // namespace
