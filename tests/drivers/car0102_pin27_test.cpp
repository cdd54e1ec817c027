// Car 0102 pin-27 light effect: start-up sweep, one sequence per accepted trigger, the
// 1000 ms guard and close.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "devcontrol/device_init.h"
#include "devcontrol/gpio_control.h"
#include "drivers/car0102_pin27_common.h"
#include "drivers/driver_test_support.h"
#include "support/test_support.h"

namespace {

bool ready()
{
    bool r = false;
    car0102_pin27_state(&r);
    return r;
}

void wait_idle()
{
    ASSERT_TRUE(eventually([] { return ready() && car0102_pin27_state(nullptr) == 1; }, 3000));
}

} // namespace

TEST(Car0102Pin27, SweepThenOneSequencePerTrigger)
{
    scoped_test_log log_guard;
    sim_board_reset();
    device_init(102); // starts the effect
    EXPECT_FALSE(ready());
    // Triggers before the sweep has ended do nothing.
    device_gpio_control(27, 1);
    wait_idle();
    EXPECT_EQ(take_ops_named("softPwmWrite", {5, 7}),
              (ops_t{"softPwmWrite 5 80", "softPwmWrite 7 0", "softPwmWrite 5 0", "softPwmWrite 7 0"}));

    // Pin 27 of this model is the effect's trigger, not an output write.
    device_gpio_control(27, 1);
    device_gpio_control(27, 1); // within 1000 ms: ignored
    EXPECT_TRUE(eventually([] { return car0102_pin27_state(nullptr) == 3; }, 500));
    wait_idle();
    EXPECT_EQ(take_ops_on({5, 7, 27}),
              (ops_t{"softPwmWrite 5 0", "softPwmWrite 7 80", "softPwmWrite 5 80", "softPwmWrite 7 0",
                     "softPwmWrite 5 80", "softPwmWrite 7 80", "softPwmWrite 5 0", "softPwmWrite 7 0"}));

    // More than 1000 ms after the last accepted trigger a new one plays again; val 0 or
    // another pin never trigger.
    car0102_pin27_stop_control(27, 0);
    car0102_pin27_stop_control(26, 1);
    EXPECT_EQ(car0102_pin27_state(nullptr), 1);
    car0102_pin27_stop_control(27, 1);
    // Taken: requested, or already playing when the task woke before this check.
    const int taken = car0102_pin27_state(nullptr);
    EXPECT_TRUE(taken == 2 || taken == 3) << taken;

    // Close stops a playing sequence promptly and leaves 5 and 7 off.
    EXPECT_TRUE(eventually([] { return car0102_pin27_state(nullptr) == 3; }, 500));
    auto closed = std::async(std::launch::async, [] { car0102_pin27_thread_close(); });
    ASSERT_EQ(closed.wait_for(std::chrono::milliseconds(500)), std::future_status::ready);
    EXPECT_EQ(sim_pin(5).soft_duty, 0);
    EXPECT_EQ(sim_pin(7).soft_duty, 0);
    EXPECT_NE(log_text().find("car0102 pin27 thread pool closed"), std::string::npos);

    // Closed for good: triggers start nothing.
    sim_take_ops();
    car0102_pin27_stop_control(27, 1);
    EXPECT_EQ(car0102_pin27_state(nullptr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(take_ops_on({5, 7}).empty());
}

TEST(Car0102Pin27, TriggerStartsTheTaskWhenNotRunning)
{
    scoped_test_log log_guard;
    sim_board_reset();
    car0102_pin27_stop_control(27, 1);
    wait_idle();
    EXPECT_NE(log_text().find("car0102 pin27 thread pool opened"), std::string::npos);
    car0102_pin27_thread_close();
}
