// The command watchdog's lock guards only its counters: the model's stop runs outside
// it, so a slow stop (a serial sequence, a port that takes nothing) never holds up the
// messages that feed the watchdog, and a message that comes after the stop was decided
// calls it off.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app/command_watchdog.h"
#include "devcontrol/device_init.h"
#include "devcontrol/model_registry.h"
#include "support/test_support.h"

namespace {

std::atomic<int> s_stops{0};
std::atomic<int> s_stop_ms{0};
std::atomic<bool> s_stopping{false};
std::atomic<bool> s_lock_free{false};

// The model's stop: looks from another thread whether the watchdog's lock is free, then
// takes s_stop_ms as a slow stop would.
void probe_stop()
{
    s_stopping = true;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> got = done->get_future();
    std::thread([done] {
        (void)watchdog_count_for_tests(); // takes the lock
        done->set_value();
    }).detach();
    s_lock_free = got.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    std::this_thread::sleep_for(std::chrono::milliseconds(s_stop_ms.load()));
    ++s_stops;
    s_stopping = false;
}
void no_defaults() {}
// A message between the stop's decision and the stop (the tick's model hook runs there).
void message_meanwhile(int, int &) { watchdog_feed(); }

const device_model_t s_probe = {.id = 990,
                                .name = "probe0990",
                                .code = "0990",
                                .label = "x",
                                .stop_fn = probe_stop,
                                .pin_default_fn = no_defaults,
                                .pwm_default_fn = no_defaults};
const device_model_t s_fed = {.id = 991,
                              .name = "probe0991",
                              .code = "0991",
                              .label = "x",
                              .stop_fn = probe_stop,
                              .pin_default_fn = no_defaults,
                              .pwm_default_fn = no_defaults,
                              .watchdog_tick_fn = message_meanwhile};
const device_model_t *const s_models[] = {&s_probe, &s_fed};

class WatchdogLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        model_registry_use_for_tests(s_models);
        s_stops = 0;
        s_stop_ms = 0;
        s_lock_free = false;
    }
    void TearDown() override { model_registry_use_for_tests({}); }
    TempRoot root_;
};

TEST_F(WatchdogLock, TheModelsStopRunsOutsideTheLock)
{
    device_init(990);
    watchdog_set_count_for_tests(4);
    watchdog_tick();
    EXPECT_EQ(s_stops.load(), 1);
    EXPECT_TRUE(s_lock_free.load()) << "the watchdog held its lock through the model's stop";
    EXPECT_EQ(watchdog_count_for_tests(), 6);
    device_final_stop(); // the shutdown's stop too
    EXPECT_EQ(s_stops.load(), 2);
    EXPECT_TRUE(s_lock_free.load());
}

// A stop that takes a second: a message meanwhile is taken at once and restarts the
// silence (the next tick counts from it).
TEST_F(WatchdogLock, ASlowStopHoldsNoMessageUp)
{
    device_init(990);
    s_stop_ms = 1000;
    watchdog_set_count_for_tests(4);
    std::thread tick([] { watchdog_tick(); });
    while (!s_stopping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto t0 = std::chrono::steady_clock::now();
    watchdog_feed();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(s_stopping.load()) << "the stop ended first: the case proves nothing";
    tick.join();
    EXPECT_LT(took, std::chrono::milliseconds(500));
    EXPECT_EQ(watchdog_count_for_tests(), 0);
}

// The stop was decided, then a message came before it was made: the silence is over,
// so the stop is not made.
TEST_F(WatchdogLock, AMessageAfterTheDecisionCallsTheStopOff)
{
    device_init(991);
    watchdog_set_count_for_tests(4);
    watchdog_tick();
    EXPECT_EQ(s_stops.load(), 0);
    EXPECT_EQ(watchdog_count_for_tests(), 0);
}

} // namespace
