// Pin and PWM command mapping: interlocks, crossed and virtual pins, gun outputs, the
// burst timer on a controlled clock, the cooling set-up and the turret limit.
#include <gtest/gtest.h>

#include "devcontrol/device_init.h"
#include "devcontrol/gpio_control.h"
#include "drivers/car0102_pin27_common.h"
#include "drivers/car0103_control.h"
#include "drivers/driver_test_support.h"
#include "drivers/tank_common.h"
#include "drivers/tank_limits.h"
#include "support/i2c_test_bus.h"
#include "support/test_support.h"

namespace {

// Sets the model up as start-up does and forgets the set-up writes.
void setup_model(int id)
{
    sim_board_reset();
    device_init(id);
    if (id == 102) car0102_pin27_thread_close(); // its light effect would write 5 and 7 meanwhile
    sim_take_ops();
}

// Tank tests that set the limit status themselves keep the limit task from starting
// (it would overwrite the status from the converter).
void without_limit_task() { tank_limit_task_close(); }

// Tank 0204 tests of the command mapping keep the recoil task (started by a gun-motor
// command for its run-time limit) from starting: its 500 µs loop would change the
// shot state under the test at the machine's pace.
void without_recoil_task() { tank_recoil_fail_starts_for_tests(true); }

uint64_t s_now_ms = 0;
uint64_t fake_clock() { return s_now_ms; }

} // namespace

TEST(GpioControl, PinInBothSetsActsOnBoth)
{
    setup_model(102);
    device_gpio_control(5, 1);
    EXPECT_EQ(take_ops_on(), (ops_t{"digitalWrite 5 1", "softPwmWrite 5 50"}));
    device_gpio_control(5, 0);
    EXPECT_EQ(take_ops_on(), (ops_t{"digitalWrite 5 0", "softPwmWrite 5 0"}));
}

TEST(GpioControl, IgnoredCommandsAndNotFound)
{
    scoped_test_log log_guard;
    setup_model(101);
    // Pin 0, a pin outside the sets and values other than 0/1 do nothing.
    for (auto [pin, val] : {std::pair{0, 1}, {8, 1}, {21, 1}, {5, 2}, {5, -1}, {253, 1}})
        device_gpio_control(pin, val);
    EXPECT_TRUE(take_ops_on().empty());
    device_gpio_control(26, 1);
    EXPECT_EQ(take_ops_on(), ops_t{"digitalWrite 26 1"});

    // A bound record without pin functions, and nothing bound: the error line each time.
    setup_model(403);
    device_gpio_control(5, 1);
    device_gpio_control(5, 1);
    device_init_reset_for_tests();
    device_gpio_control(5, 1);
    EXPECT_TRUE(take_ops_on().empty());
    const std::string log = log_text();
    size_t first = log.find("Error: Device gpio control ID 403 not found!");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("Error: Device gpio control ID 403 not found!", first + 1), std::string::npos);
    EXPECT_NE(log.find("Error: Device gpio control ID 0 not found!"), std::string::npos);
}

TEST(GpioControl, SharedShotSpeedDuty)
{
    EXPECT_EQ(shot_speed_duty(0.5), 50);
    EXPECT_EQ(shot_speed_duty(0.999), 99);
    EXPECT_EQ(shot_speed_duty(0.0), 0);
}

TEST(GpioControl, Car0103LimitSwitchesRefuseTheirGuardedPin)
{
    struct interlock_case {
        int input;
        int pin;
        ops_t forced;
    };
    const interlock_case cases[] = {
        {20, 24, {"digitalWrite 24 0"}}, {11, 26, {"digitalWrite 26 0", "digitalWrite 27 0"}},
        {12, 9, {"digitalWrite 9 0"}},   {14, 10, {"digitalWrite 10 0"}},
        {17, 5, {"digitalWrite 5 0"}},   {18, 7, {"digitalWrite 7 0"}},
    };
    setup_model(103);
    for (const interlock_case &c : cases) {
        sim_set_input(c.input, 0);
        for (int val : {1, 0}) {
            device_gpio_control(c.pin, val);
            EXPECT_EQ(take_ops_on(), c.forced) << "input " << c.input << " val " << val;
        }
        // Another output is not guarded by this switch.
        device_gpio_control(23, 1);
        EXPECT_EQ(take_ops_on(), ops_t{"digitalWrite 23 1"});
        sim_set_input(c.input, 1);
        device_gpio_control(c.pin, 1);
        EXPECT_EQ(take_ops_on().back(), "digitalWrite " + std::to_string(c.pin) + " 1");
    }
}

TEST(GpioControl, Car0103PairedAndVirtualPins)
{
    setup_model(103);
    struct pin_case {
        int pin;
        int val;
        ops_t expected;
    };
    const pin_case cases[] = {
        {26, 1, {"digitalWrite 27 1", "digitalWrite 26 1"}},
        {26, 0, {"digitalWrite 27 0", "digitalWrite 26 0"}},
        {253, 1, {"digitalWrite 27 0", "digitalWrite 26 1", "digitalWrite 24 1"}},
        {254, 1, {"digitalWrite 27 1", "digitalWrite 26 0", "digitalWrite 24 0"}},
        {253, 0, {"digitalWrite 27 0", "digitalWrite 26 0", "digitalWrite 24 0"}},
        {254, 0, {"digitalWrite 27 0", "digitalWrite 26 0", "digitalWrite 24 0"}},
        {254, 3, {}},
        {9, 1, {"digitalWrite 9 1"}},
    };
    for (const pin_case &c : cases) {
        device_gpio_control(c.pin, c.val);
        EXPECT_EQ(take_ops_on(), c.expected) << "pin " << c.pin << " val " << c.val;
    }
}

TEST(GpioControl, FastReadCutsOutput7OnlyOnCar0103)
{
    setup_model(103);
    EXPECT_FALSE(car0103_fast_read()) << "output 7 off: nothing to watch";
    EXPECT_TRUE(take_ops_on().empty());
    sim_set_input(18, 0);
    device_fast_read();
    EXPECT_EQ(take_ops_on(), ops_t{"digitalWrite 7 0"});

    // Output 7 on with the switch open: watched, and left on; the switch closing cuts it.
    sim_set_input(18, 1);
    device_gpio_control(7, 1);
    EXPECT_EQ(take_ops_on(), ops_t{"digitalWrite 7 1"});
    EXPECT_TRUE(car0103_fast_read());
    EXPECT_TRUE(take_ops_on().empty());
    sim_set_input(18, 0);
    EXPECT_FALSE(car0103_fast_read()) << "cut: nothing left to watch";
    EXPECT_EQ(take_ops_on(), ops_t{"digitalWrite 7 0"});
    sim_set_input(18, 1);
    device_gpio_control(7, 1);
    device_gpio_control(7, 0);
    take_ops_on();
    EXPECT_FALSE(car0103_fast_read()) << "turned off by its command";

    setup_model(101);
    sim_set_input(18, 0);
    device_fast_read();
    EXPECT_TRUE(take_ops_on().empty());
}

TEST(GpioControl, Car0104CrossedOutputs)
{
    setup_model(104);
    device_gpio_control(24, 1);
    EXPECT_EQ(take_ops_on(), ops_t{"digitalWrite 26 1"});
    device_gpio_control(26, 1);
    EXPECT_EQ(take_ops_on(), ops_t{"digitalWrite 24 1"});
    device_gpio_control(10, 1);
    EXPECT_EQ(take_ops_on(), ops_t{"digitalWrite 10 1"});
}

TEST(GpioControl, Dog0501PinAndPwmOutputs)
{
    setup_model(501);
    struct pin_case {
        int pin;
        int val;
        ops_t expected;
    };
    const pin_case cases[] = {
        {27, 1, {"softPwmWrite 27 40", "softPwmWrite 7 100"}},
        {27, 0, {"softPwmWrite 27 0", "softPwmWrite 7 0"}},
        {24, 1, {"softPwmWrite 24 35"}},
        {24, 0, {"softPwmWrite 24 0"}},
        {6, 1, {"digitalWrite 6 1"}},
        {27, 2, {}},
    };
    for (const pin_case &c : cases) {
        device_gpio_control(c.pin, c.val);
        EXPECT_EQ(take_ops_on(), c.expected) << "pin " << c.pin << " val " << c.val;
    }
}

TEST(GpioControl, Tank0204CrossedTurretGunAndLimit)
{
    without_limit_task();
    without_recoil_task();
    setup_model(204);
    tank_shot_index_set_for_tests(1); // the gun's run-time limit counts as running
    struct pin_case {
        int pin;
        int val;
        ops_t expected;
    };
    const pin_case cases[] = {
        {5, 1, {"softPwmWrite 7 35"}},
        {7, 1, {"softPwmWrite 5 35"}},
        {5, 0, {"softPwmWrite 7 0"}},
        {7, 0, {"softPwmWrite 5 0"}},
        {24, 1, {"softPwmWrite 24 60"}},
        {26, 1, {"softPwmWrite 27 60", "softPwmWrite 26 60"}}, // gun not running: feed
        {26, 0, {"softPwmWrite 26 0", "softPwmWrite 27 0"}},
        {27, 1, {}}, // not cooled down yet
        {27, 0, {}},
        {6, 1, {"digitalWrite 6 1"}},
    };
    for (const pin_case &c : cases) {
        device_gpio_control(c.pin, c.val);
        EXPECT_EQ(take_ops_on(), c.expected) << "pin " << c.pin << " val " << c.val;
    }

    // Turret in a limit zone: the limit step stops the turn, and a turn command toward
    // the zone ends with the output at 0 again.
    tank_angle_limit_step(1);
    EXPECT_EQ(take_ops_on(), ops_t{"softPwmWrite 7 0"});
    device_gpio_control(5, 1);
    EXPECT_EQ(take_ops_on(), (ops_t{"softPwmWrite 7 35", "softPwmWrite 7 0"}));
    tank_angle_limit_step(2);
    EXPECT_EQ(take_ops_on(), ops_t{"softPwmWrite 5 0"});
    device_gpio_control(7, 1);
    EXPECT_EQ(take_ops_on(), (ops_t{"softPwmWrite 5 35", "softPwmWrite 5 0"}));
    tank_angle_limit_step(0);
    EXPECT_TRUE(take_ops_on().empty());
    device_gpio_control(5, 1);
    EXPECT_EQ(take_ops_on(), ops_t{"softPwmWrite 7 35"});
}

TEST(GpioControl, Tank0202GunFeedAndLimit)
{
    without_limit_task();
    setup_model(202);
    device_gpio_control(26, 1);
    EXPECT_EQ(take_ops_on(), (ops_t{"softPwmWrite 26 30", "softPwmWrite 27 30"}));
    device_gpio_control(26, 0);
    EXPECT_EQ(take_ops_on(), (ops_t{"softPwmWrite 26 0", "softPwmWrite 27 0"}));
    tank_angle_limit_step(1);
    EXPECT_EQ(take_ops_on(), ops_t{"softPwmWrite 5 0"});
    device_gpio_control(5, 1);
    EXPECT_EQ(take_ops_on(), (ops_t{"softPwmWrite 5 30", "softPwmWrite 5 0"}));
    tank_angle_limit_step(2);
    sim_take_ops();
    device_gpio_control(24, 1);
    EXPECT_EQ(take_ops_on(), (ops_t{"softPwmWrite 24 30", "softPwmWrite 7 0"}));
}

TEST(GpioControl, Tank0202BurstTimerFiresPausesAndFiresAgain)
{
    without_limit_task();
    setup_model(202);
    ASSERT_EQ(device_shot_cooling_init(), 0);
    device_shot_set_clock(fake_clock);

    // A held fire button: one command every 100 ms for 7 s.
    std::vector<int> duties;
    const uint64_t t0 = 1735732800000;
    for (int i = 0; i <= 70; ++i) {
        s_now_ms = t0 + 100 * i;
        device_gpio_control(27, 1);
        const std::vector<std::string> ops = take_ops_on({27});
        ASSERT_EQ(ops.size(), 1u);
        duties.push_back(std::stoi(ops[0].substr(ops[0].rfind(' ') + 1)));
    }
    // Fires for a little over 1000 ms (t = 0..1000), pauses 5000 ms (1100..6000),
    // fires again from 6100.
    for (int i = 0; i <= 70; ++i) {
        const int expected = (i <= 10 || i >= 61) ? 30 : 0;
        EXPECT_EQ(duties[i], expected) << "t = " << 100 * i << " ms";
    }

    // Still inside the second burst: the feed (26) is locked out and its release leaves
    // the gun motor running.
    device_gpio_control(26, 1);
    device_gpio_control(26, 0);
    EXPECT_EQ(take_ops_on(), ops_t{"softPwmWrite 26 0"});
    device_shot_set_clock(nullptr);
}

TEST(GpioControl, Tank0206And0207FireThroughTheTimerOn26)
{
    for (auto [id, duty] : {std::pair{206, 35}, {207, 100}}) {
        setup_model(id);
        ASSERT_EQ(device_shot_cooling_init(), 0);
        const device_shot_t timer = device_shot_state();
        EXPECT_EQ(timer.cool_ms, 1000u);
        EXPECT_EQ(timer.fire_ms, 1000u);
        device_shot_set_clock(fake_clock);
        s_now_ms = 1735732800000;
        device_gpio_control(27, 1);
        EXPECT_EQ(take_ops_on(), ops_t{"softPwmWrite 26 " + std::to_string(duty)});
        s_now_ms += 1001; // burst over
        device_gpio_control(27, 1);
        EXPECT_EQ(take_ops_on(), ops_t{"softPwmWrite 26 0"});
        s_now_ms += 999; // still cooling
        device_gpio_control(27, 1);
        EXPECT_EQ(take_ops_on(), ops_t{"softPwmWrite 26 0"});
        s_now_ms += 1;
        device_gpio_control(27, 1);
        EXPECT_EQ(take_ops_on(), ops_t{"softPwmWrite 26 " + std::to_string(duty)});
        device_gpio_control(27, 0);
        EXPECT_EQ(take_ops_on(), (ops_t{"softPwmWrite 26 0", "softPwmWrite 27 0"}));
        device_gpio_control(24, 1);
        EXPECT_EQ(take_ops_on(), ops_t{"softPwmWrite 24 35"});
        device_shot_set_clock(nullptr);
    }
}

TEST(GpioControl, ShotCoolingInitPerModel)
{
    scoped_test_log log_guard;
    setup_model(101);
    EXPECT_EQ(device_shot_cooling_init(), -1);
    device_shot_t timer = device_shot_state();
    EXPECT_EQ(timer.cool_ms, 0u);
    EXPECT_EQ(timer.fire_ms, 0u);
    EXPECT_EQ(timer.state, 0);

    setup_model(204);
    EXPECT_EQ(device_shot_cooling_init(), 0);
    timer = device_shot_state();
    EXPECT_EQ(timer.cool_ms, 5000u);
    EXPECT_EQ(timer.fire_ms, 1500u);
    EXPECT_NE(log_text().find("[INFO] using 204 shot init"), std::string::npos);
}

TEST(GpioControl, LimitTaskFollowsTheTurretAngle)
{
    scoped_test_log log_guard;
    open_sim_i2c_bus(log_guard.root());
    setup_model(202);
    // Turret free: a turn keeps running.
    device_gpio_control(5, 1); // the first command starts the limit task
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(device_limit_status(), 0);
    EXPECT_EQ(sim_pin(5).soft_duty, 30);

    // 2.25 V is 160.4 degrees: the task stops the turn toward the end zone by itself.
    sim_set_adc(2, 2.25);
    EXPECT_TRUE(eventually([] { return device_limit_status() == 1 && sim_pin(5).soft_duty == 0; }));

    // 190 degrees: the other zone stops output 7.
    device_gpio_control(7, 1);
    sim_set_adc(2, 190.0 * 5.05 / 360.0);
    EXPECT_TRUE(eventually([] { return device_limit_status() == 2 && sim_pin(7).soft_duty == 0; }));

    // Turned back by hand while nothing ran: the next turn reads the angle itself.
    sim_set_adc(2, 1.0);
    device_gpio_control(7, 1);
    EXPECT_EQ(device_limit_status(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sim_pin(7).soft_duty, 30);

    device_poilthread_close();
    hardware_iic_close();
}

// Converter transfers within `ms`.
static size_t converter_transfers_within(int ms)
{
    sim_i2c_take_ops();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return sim_i2c_take_ops().size();
}

// With both turret outputs off the limit task reads nothing and waits for the command
// that turns one on; that command is checked against the zones before it returns, and
// a turn outside them runs, watched by the task again until the turret stops.
TEST(GpioControl, TurretGuardWaitsWhileTheTurretIsOff)
{
    scoped_test_log log_guard;
    open_sim_i2c_bus(log_guard.root());
    without_recoil_task();
    setup_model(204);
    sim_set_adc(2, 1.0);
    device_gpio_control(24, 1); // the first command starts the limit task
    EXPECT_EQ(take_ops_on(), ops_t{"softPwmWrite 24 60"});
    ASSERT_TRUE(eventually([] { return converter_transfers_within(100) == 0; }));
    EXPECT_EQ(converter_transfers_within(200), 0u) << "the idle guard reads the converter";

    const double zone1 = 2.25, zone2 = 190.0 * 5.05 / 360.0, free = 1.0; // 160.4, 190, 71.3 degrees
    struct turn_case {
        const char *what;
        double volts;
        int pin;        // command pin (crossed: 5 turns output 7)
        int output;     // the output it turns
        ops_t expected; // written before the command returns
    };
    const turn_case cases[] = {
        {"toward zone 1, inside it", zone1, 5, 7, {"softPwmWrite 7 35", "softPwmWrite 7 0"}},
        {"toward zone 2, inside it", zone2, 7, 5, {"softPwmWrite 5 35", "softPwmWrite 5 0"}},
        {"away from zone 1, inside it", zone1, 7, 5, {"softPwmWrite 5 35", "softPwmWrite 7 0"}},
        {"away from zone 2, inside it", zone2, 5, 7, {"softPwmWrite 7 35", "softPwmWrite 5 0"}},
        {"outside the zones", free, 5, 7, {"softPwmWrite 7 35"}},
        {"outside the zones, the other way", free, 7, 5, {"softPwmWrite 5 35"}},
    };
    for (const turn_case &c : cases) {
        SCOPED_TRACE(c.what);
        sim_set_adc(2, c.volts);
        sim_take_ops();
        device_gpio_control(c.pin, 1);
        EXPECT_EQ(take_ops_on(), c.expected);
        const bool runs =
            c.expected.size() == 1 || c.expected[1] != "softPwmWrite " + std::to_string(c.output) + " 0";
        if (runs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(sim_pin(c.output).soft_duty, 35);
            EXPECT_TRUE(eventually([] { return converter_transfers_within(50) > 0; }))
                << "the task does not watch the turn";
        }
        device_gpio_control(c.pin, 0);
        EXPECT_EQ(sim_pin(c.output).soft_duty, 0);
        EXPECT_TRUE(eventually([] { return converter_transfers_within(100) == 0; })) << "the guard keeps reading";
    }

    // While the turret turns the task stops it as before, entering a zone.
    sim_set_adc(2, free);
    device_gpio_control(5, 1);
    sim_set_adc(2, zone1);
    EXPECT_TRUE(eventually([] { return device_limit_status() == 1 && sim_pin(7).soft_duty == 0; }));

    device_poilthread_close();
    hardware_iic_close();
}
