// The periodic work table: every worker loop is a row with its period and budget, and
// an overrun is logged by name once per burst, not once per tick.
#include "app/periodic_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "devcontrol/device_init.h"
#include "devcontrol/gpio_control.h"
#include "devcontrol/steering_control.h"
#include "drivers/car0107_control.h"
#include "drivers/driver_test_support.h"
#include "platform/gpio.h"
#include "platform/json.h"
#include "platform/settings.h"
#include "platform/stop_flag.h"
#include "support/test_support.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

namespace {

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// Ticks 1-3 and 6-7 take 80 ms (over a 25 ms budget), the others none; the tenth ends it.
std::atomic<int> s_ticks{0};
bool uneven_tick()
{
    const int n = ++s_ticks;
    if ((n >= 1 && n <= 3) || (n >= 6 && n <= 7)) std::this_thread::sleep_for(std::chrono::milliseconds(80));
    return n < 10;
}

TEST(PeriodicWork, AnOverrunIsLoggedOncePerBurstByName)
{
    TempRoot root;
    start_test_log();
    const periodic_work_t row = {"probe", 1, 25, false, uneven_tick};
    periodic_run(row);
    EXPECT_EQ(s_ticks.load(), 10) << "the tick's false ends the loop";
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, "periodic work probe over budget:"), 2u) << log;
    EXPECT_EQ(count_of(log, "(budget 25 ms)"), 2u);
}

TEST(PeriodicWork, EveryWorkerLoopIsARow)
{
    for (const char *name : {"watchdog", "heartbeat", "camera", "clock", "steering"}) {
        const periodic_work_t *w = periodic_work_row(name);
        ASSERT_NE(w, nullptr) << name;
        EXPECT_NE(w->tick, nullptr) << name;
        EXPECT_GT(w->budget_ms, 0) << name;
    }
    EXPECT_EQ(periodic_work_row("nothing"), nullptr);
    // The stop ends a loop at once, before its tick.
    app_stop_set(true);
    s_ticks = 0;
    periodic_run({"probe", 1, 10, true, uneven_tick});
    EXPECT_EQ(s_ticks.load(), 0);
    app_stop_set(false);
}

// Voluntary context switches of thread `tid` of this process.
long switches_of(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
    return -1;
}

// The steering thread sleeps while the wheel is not in control and a message 6 wakes
// it at once; in control it ticks every 25 ms until the wheel's timeouts end control.
TEST(PeriodicWork, TheSteeringLoopSleepsUntilTheWheelTakesControl)
{
    scoped_test_log log;
    setting_set("RCAGENT_HARDWARE", "sim");
    wpi::wiringPiSetup();
    sim_board_reset();
    device_init(107);
    sim_take_ops();
    std::atomic<pid_t> tid{0};
    std::thread loop([&tid] {
        tid = pid_t(syscall(SYS_gettid));
        periodic_run(*periodic_work_row("steering"));
    });
    ASSERT_TRUE(eventually([&] { return tid.load() != 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // its first step is done
    const long idle0 = switches_of(tid);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_LE(switches_of(tid) - idle0, 2) << "the loop ticks while nothing steers";
    EXPECT_TRUE(take_ops_on({2, 21}).empty());

    // A wheel message: its first tick comes long before the idle backstop (5 s), and the
    // ticks go on (the speed ramps 5 per tick up to its goal of 60).
    json_ptr doc = json_parse(R"({"pwm_ctrl":{"type":0,"mode":1,"val":100},"pin_setctrl":{}})");
    ASSERT_TRUE(doc);
    steering_mqtt_recv(doc.get());
    EXPECT_TRUE(eventually([] { return sim_pin(21).pwm_value == 80; }, 3000))
        << "the ramp did not run: pin 21 at " << sim_pin(21).pwm_value << ", source " << car0107_control_source();
    EXPECT_EQ(car0107_control_source(), 2);

    // The stop ends the loop, also while it waits for a message.
    car0107_middle_pwm();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    app_stop_set(true);
    loop.join();
    app_stop_set(false);
    device_end_close();
}

// Car 0103's clock loop sleeps while output 7 is off; the command that turns it on wakes
// the loop, which then cuts output 7 as soon as the front switch closes.
TEST(PeriodicWork, TheClockLoopSleepsUntilOutput7IsOn)
{
    scoped_test_log log;
    setting_set("RCAGENT_HARDWARE", "sim");
    wpi::wiringPiSetup();
    sim_board_reset();
    device_init(103);
    sim_take_ops();
    std::atomic<pid_t> tid{0};
    std::thread loop([&tid] {
        tid = pid_t(syscall(SYS_gettid));
        periodic_run(*periodic_work_row("clock"));
    });
    ASSERT_TRUE(eventually([&] { return tid.load() != 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long idle0 = switches_of(tid);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_LE(switches_of(tid) - idle0, 2) << "the loop polls while output 7 is off";

    device_gpio_control(7, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sim_pin(7).level, 1) << "cut with the switch open";
    sim_set_input(18, 0);
    EXPECT_TRUE(eventually([] { return sim_pin(7).level == 0; }, 3000)) << "the closed switch did not cut";

    app_stop_set(true);
    loop.join();
    app_stop_set(false);
    device_end_close();
}

} // namespace
