// The command watchdog: the stop for silence counted in ticks and measured in time, the
// overdue stop of a stalled agent, and tank 0204's pin command 6 that follows the commands.
#include "app/command_watchdog.h"

#include "devcontrol/device_init.h"
#include "devcontrol/gpio_control.h"
#include "mqtt/mqtt_infor_handle.h"
#include "platform/gpio.h"
#include "platform/gpio_sim.h"
#include "platform/json.h"
#include "platform/settings.h"
#include "platform/stop_flag.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace {

void set_counter(int v) { watchdog_set_count_for_tests(v); }
int counter() { return watchdog_count_for_tests(); }
// A control command accepted by the dispatcher.
void feed() { watchdog_feed(); }
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// The watchdog's clock in these tests: it moves only when a test moves it, so the tick
// counts decide unless a case lets time pass.
std::atomic<int64_t> s_fake_ms{1000000};
int64_t fake_ms() { return s_fake_ms.load(); }

class CommandWatchdog : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_test_log();
        app_stop_set(false);
        watchdog_set_clock(fake_ms);
    }
    void TearDown() override { watchdog_set_clock(nullptr); }
    TempRoot root_;
};

TEST_F(CommandWatchdog, WatchdogStopsOnTheFifthSilentTickAndEveryTickAfter)
{
    set_counter(0);
    const int expected[] = {1, 2, 3, 4, 6, 6, 6};
    for (int want : expected) {
        watchdog_tick();
        EXPECT_EQ(want, counter());
    }
}

// Time, not ticks: ticks that come late (a stalled agent) stop as soon as more than
// 400 ms passed, and a message after more than 500 ms that no tick acted on stops the
// vehicle before it holds the stop off.
TEST_F(CommandWatchdog, SilenceIsMeasuredInTime)
{
    struct step {
        const char *what;
        int64_t advance_ms; // clock moved before the action
        bool tick;          // the action: a tick, else a message
        int counter_after;
    };
    struct timeline {
        const char *name;
        std::vector<step> steps;
    };
    const timeline cases[] = {
        {"ticks in time: the fifth stops",
         {{"msg", 0, false, 0},
          {"t1", 100, true, 1},
          {"t2", 100, true, 2},
          {"t3", 100, true, 3},
          {"t4", 100, true, 4},
          {"t5", 100, true, 6}}},
        {"one tick 2 s late stops at once", {{"msg", 0, false, 0}, {"t1", 100, true, 1}, {"late", 2000, true, 6}}},
        {"just over 400 ms on the fourth tick stops",
         {{"msg", 0, false, 0},
          {"t1", 150, true, 1},
          {"t2", 100, true, 2},
          {"t3", 100, true, 3},
          {"t4", 60, true, 6}}},
        {"400 ms exactly does not",
         {{"msg", 0, false, 0},
          {"t1", 100, true, 1},
          {"t2", 100, true, 2},
          {"t3", 100, true, 3},
          {"t4", 100, true, 4}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_counter(0);
        for (const auto &st : c.steps) {
            s_fake_ms += st.advance_ms;
            if (st.tick)
                watchdog_tick();
            else
                feed();
            EXPECT_EQ(st.counter_after, counter()) << st.what;
        }
    }
}

// A message that comes after a stall in which no tick ran: the overdue stop is made
// first (on the board the model's stop writes), then the message counts.
TEST_F(CommandWatchdog, MessageAfterAStallStopsFirst)
{
    int stops = 0;
    device_bind_for_tests(0); // the stop of an unknown model only logs its not-found line
    watchdog_arm();
    feed();
    s_fake_ms += 450; // inside the normal window: no stop of the message's own
    feed();
    const std::string before = log_text();
    s_fake_ms += 600; // a stall: no tick for 600 ms
    feed();
    const std::string after = log_text();
    stops =
        int(count_of(after, "Device gpio stop is low ID 0") - count_of(before, "Device gpio stop is low ID 0"));
    EXPECT_EQ(1, stops) << "one overdue stop before the message";
    EXPECT_EQ(0, int(count_of(before, "Device gpio stop is low ID 0"))) << "450 ms is still in time";
    EXPECT_EQ(0, counter());
}

// Between ticks: the stop falls due 450 ms after the last message whatever the ticks'
// phase, so a tick that comes late cannot hold it past the window; a message before
// then holds it off, and a stop already made leaves none owed.
TEST_F(CommandWatchdog, StopFallsDueBetweenTicks)
{
    struct step {
        int64_t advance_ms; // clock moved before the step
        bool message;       // a message, else a due check
        int64_t due_after;  // watchdog_due_in_ms() after the step
        int stops;          // stops made by the step
    };
    struct timeline {
        const char *name;
        std::vector<step> steps;
    };
    const timeline cases[] = {
        {"due at 450 ms, not at 449", {{0, true, 450, 0}, {449, false, 1, 0}, {1, false, -1, 1}}},
        {"a check late stops at once", {{0, true, 450, 0}, {700, false, -1, 1}, {100, false, -1, 0}}},
        {"a message at 440 ms holds it off",
         {{0, true, 450, 0}, {440, true, 450, 0}, {10, false, 440, 0}, {440, false, -1, 1}}},
    };
    device_bind_for_tests(0); // the stop of an unknown model only logs its not-found line
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        watchdog_arm();
        EXPECT_EQ(-1, watchdog_due_in_ms()) << "nothing driven yet";
        for (const auto &st : c.steps) {
            s_fake_ms += st.advance_ms;
            const size_t before = count_of(log_text(), "Device gpio stop is low ID 0");
            if (st.message)
                feed();
            else
                watchdog_due_check();
            EXPECT_EQ(st.stops, int(count_of(log_text(), "Device gpio stop is low ID 0") - before));
            EXPECT_EQ(st.due_after, watchdog_due_in_ms());
        }
    }
    // A tick that stopped first leaves nothing owed.
    watchdog_arm();
    feed();
    s_fake_ms += 401;
    watchdog_tick();
    EXPECT_EQ(6, counter());
    EXPECT_EQ(-1, watchdog_due_in_ms());
}

TEST_F(CommandWatchdog, CommandsEveryOtherTickNeverStop)
{
    set_counter(0);
    for (int i = 0; i < 50; i++) {
        watchdog_tick();
        if (i % 2) feed();
        EXPECT_LE(counter(), 2) << i;
    }
}

TEST_F(CommandWatchdog, Tank0204TimerRestartsOnACommandAndHoldsAt201)
{
    const int saved = device_type();
    device_bind_for_tests(204);
    set_counter(0);
    watchdog_tick(); // first tick after a message: timer restarts
    EXPECT_EQ(1, watchdog_0204_timer());
    for (int i = 0; i < 199; i++) watchdog_tick();
    EXPECT_EQ(200, watchdog_0204_timer());
    watchdog_tick();
    EXPECT_EQ(201, watchdog_0204_timer());
    for (int i = 0; i < 10; i++) watchdog_tick();
    EXPECT_EQ(201, watchdog_0204_timer());
    feed();
    watchdog_tick();
    EXPECT_EQ(1, watchdog_0204_timer());
    device_end_close(); // ends the turret task its pin commands started
    device_bind_for_tests(saved);
}

TEST_F(CommandWatchdog, OtherModelsLeaveThe0204TimerAlone)
{
    device_bind_for_tests(101);
    set_counter(0);
    for (int i = 0; i < 3; i++) watchdog_tick();
    EXPECT_EQ(0, watchdog_0204_timer());
    device_bind_for_tests(0);
}

// On the simulated board: the watchdog's stop is the model's own stop, and tank 0204's
// pin command 6 follows the commands.
class WatchdogOnBoard : public CommandWatchdog {
protected:
    void SetUp() override
    {
        CommandWatchdog::SetUp();
        setting_set("RCAGENT_HARDWARE", "sim");
        wpi::wiringPiSetup();
    }
    void TearDown() override
    {
        device_end_close();
        device_bind_for_tests(0);
        CommandWatchdog::TearDown();
    }
    // Operations of `fn` on a board freshly set up for model `id`.
    static std::vector<std::string> ops_of(int id, const std::function<void()> &fn)
    {
        sim_board_reset();
        device_init(id);
        sim_take_ops();
        fn();
        return sim_take_ops();
    }
};

TEST_F(WatchdogOnBoard, FifthSilentTickRunsTheModelsStop)
{
    const auto stop = ops_of(101, [] { device_stop(); });
    ASSERT_FALSE(stop.empty());
    const auto ticks = ops_of(101, [] {
        set_counter(0);
        for (int i = 0; i < 4; i++) watchdog_tick();
    });
    EXPECT_TRUE(ticks.empty()) << "stopped before the fifth tick";
    EXPECT_EQ(stop, ops_of(101, [] {
                  set_counter(4);
                  watchdog_tick();
              }));
}

TEST_F(WatchdogOnBoard, Tank0204PinCommand6OnAfterAMessageOffAfter200Ticks)
{
    const auto on = ops_of(204, [] { device_gpio_control(6, 1); });
    const auto off = ops_of(204, [] { device_gpio_control(6, 0); });
    ASSERT_FALSE(on.empty());
    ASSERT_NE(on, off);
    EXPECT_EQ(on, ops_of(204, [] {
                  set_counter(0); // a message arrived
                  watchdog_tick();
              }));
    // 199 ticks later the timer is at 200: still on, only the stops of the silence.
    const auto stop = ops_of(204, [] { device_stop(); });
    std::vector<std::string> silence;
    ops_of(204, [&] {
        for (int i = 0; i < 199; i++) watchdog_tick();
        silence = sim_take_ops();
        watchdog_tick(); // the 201st: off, then the stop
    });
    EXPECT_EQ(watchdog_0204_timer(), 201);
    std::vector<std::string> stops_only;
    for (int i = 0; i < 196; i++) stops_only.insert(stops_only.end(), stop.begin(), stop.end());
    EXPECT_EQ(stops_only, silence) << "pin command 6 must stay on for 200 ticks";
}

} // namespace
