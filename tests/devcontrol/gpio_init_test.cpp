// Pin set-up, the hardware PWM init functions and the default (rest) functions, read
// back from the simulated board.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "devcontrol/gpio_init.h"
#include "drivers/car0102_control.h"
#include "drivers/tank_pins.h"
#include "platform/gpio.h"
#include "platform/gpio_sim.h"

namespace {

using ops = std::vector<std::string>;

// Each test starts from a reset board, so the operations and pin states it reads back come from
// its own calls alone.
class GpioInitTest : public ::testing::Test {
protected:
    void SetUp() override { sim_board_reset(); }
};

TEST_F(GpioInitTest, ListsAreCopiedAndConfiguredInOrder)
{
    const int outputs[] = {6, 16, 20, 22};
    const int pwm[] = {5, 27};
    const int inputs[] = {11, 12};
    init_gpiowpi(outputs);
    init_gpiopwm(pwm);
    init_gpio_input(inputs);

    // The order is part of the check: each output gets its mode and then a low level before the
    // next pin is touched, soft PWM starts at duty 0 of 100, and each input gets its pull-up right
    // after its mode.
    EXPECT_EQ(sim_take_ops(), (ops{"pinMode 6 1", "digitalWrite 6 0", "pinMode 16 1", "digitalWrite 16 0",
                                   "pinMode 20 1", "digitalWrite 20 0", "pinMode 22 1", "digitalWrite 22 0",
                                   "softPwmCreate 5 0 100", "softPwmCreate 27 0 100", "pinMode 11 0",
                                   "pullUpDnControl 11 2", "pinMode 12 0", "pullUpDnControl 12 2"}));
    const pin_sets_t p = gpio_pin_sets();
    // std::span has no equality operator, so the views are copied into vectors to compare them.
    const auto list = [](std::span<const int> s) { return std::vector<int>(s.begin(), s.end()); };
    EXPECT_EQ(list(p.output_pins()), (std::vector<int>{6, 16, 20, 22}));
    EXPECT_EQ(list(p.soft_pwm_pins()), (std::vector<int>{5, 27}));
    EXPECT_EQ(list(p.input_pins()), (std::vector<int>{11, 12}));
}

TEST_F(GpioInitTest, EmptyAndOverlongListsConfigureNothing)
{
    init_gpiowpi({});
    EXPECT_EQ(gpio_pin_sets().output_count, 0);

    int too_many[21];
    for (int i = 0; i < 21; ++i) too_many[i] = i;
    // One pin over the capacity refuses the whole list; it is not cut to its first 20 pins, as the
    // count of 0 shows.
    init_gpiopwm(too_many); // capacity 20
    EXPECT_EQ(gpio_pin_sets().soft_pwm_count, 0);
    // Nothing was taken since the start of the test, so this covers the empty list as well as the
    // long one.
    EXPECT_TRUE(sim_take_ops().empty());
}

TEST_F(GpioInitTest, HardwarePwmInitFunctions)
{
    physics_pwm_init();
    EXPECT_EQ(sim_take_ops(), (ops{"pinMode 21 2", "pinMode 2 2", "pwmSetClock 21 480", "pwmSetRange 21 1000",
                                   "pwmSetClock 2 480", "pwmSetRange 2 1000"}));

    sim_board_reset();
    car0106_pwm_init_empty();
    EXPECT_EQ(sim_take_ops(), (ops{"pinMode 2 2", "pwmSetClock 2 480", "pwmSetRange 2 1000", "pwmWrite 2 75"}));
    // Pin 21 was in mode 2 before the reset, so -1 shows both that the reset cleared it and that
    // this init leaves it alone.
    EXPECT_EQ(sim_pin(21).mode, -1);
}

struct default_case {
    const char *name;
    void (*fn)();
    // Selects how the pins are set up, raised and read back: soft duty 50 if true, level 1 if
    // false.
    bool software_pwm;
    // Order matters here, because the resets are expected in this sequence.
    std::vector<int> set;
    // Only looked up by value, so its order is free.
    std::vector<int> kept;
};

// Test names and failure messages show the case by its name.
void PrintTo(const default_case &c, std::ostream *os) { *os << c.name; }

class DefaultFunctionTest : public ::testing::TestWithParam<default_case> {};

// Every pin of the set is raised first; afterwards only the kept pins may still be up,
// and the hardware PWM outputs are never touched.
TEST_P(DefaultFunctionTest, ResetsEveryPinButTheKeptOnes)
{
    const default_case &c = GetParam();
    // This fixture has no SetUp of its own, so the reset is done here.
    sim_board_reset();
    const std::vector<int> &list = c.set;
    physics_pwm_init();
    // Two different non-zero values, so a cleared or swapped hardware output would show.
    wpi::pwmWrite(21, 80);
    wpi::pwmWrite(2, 60);
    if (c.software_pwm) {
        init_gpiopwm(list);
        // Raising has to follow the init, which itself puts every pin at 0.
        for (int pin : c.set) wpi::softPwmWrite(pin, 50);
    } else {
        init_gpiowpi(list);
        for (int pin : c.set) wpi::digitalWrite(pin, 1);
    }
    // Drops the set-up operations, leaving only what the function under test writes.
    sim_take_ops();

    c.fn();

    for (int pin : c.set) {
        bool kept = std::find(c.kept.begin(), c.kept.end(), pin) != c.kept.end();
        int value = c.software_pwm ? sim_pin(pin).soft_duty : sim_pin(pin).level;
        EXPECT_EQ(value, kept ? (c.software_pwm ? 50 : 1) : 0) << "pin " << pin;
    }
    EXPECT_EQ(sim_pin(21).pwm_value, 80);
    EXPECT_EQ(sim_pin(2).pwm_value, 60);
    // Reset in set order, one write per reset pin.
    ops expected;
    for (int pin : c.set)
        if (std::find(c.kept.begin(), c.kept.end(), pin) == c.kept.end())
            expected.push_back((c.software_pwm ? "softPwmWrite " : "digitalWrite ") + std::to_string(pin) + " 0");
    // Exact equality also rules out writes that change no value, such as rewriting a kept pin. For
    // tank0204_pin_all_default, with 6 and 16 kept, only "digitalWrite 20 0" and "digitalWrite 22
    // 0" may appear.
    EXPECT_EQ(sim_take_ops(), expected);
}

const std::vector<int> s_car_outputs = {5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26, 27};
const std::vector<int> s_tank_outputs = {6, 16, 20, 22};
const std::vector<int> s_pwm = {5, 7, 24, 26, 27};

INSTANTIATE_TEST_SUITE_P(
    Functions, DefaultFunctionTest,
    ::testing::Values(
        default_case{"pin_all_default", pin_all_default, false, s_car_outputs, {16, 20, 22}},
        default_case{"tank0204_pin_all_default", tank0204_pin_all_default, false, s_tank_outputs, {16, 6}},
        default_case{"car0102_pin_all_default", car0102_pin_all_default, false, s_car_outputs, {5, 7, 16, 20, 22}},
        default_case{"pwm_all_default", pwm_all_default, true, s_pwm, {}},
        default_case{"car0102_pwm_all_default", car0102_pwm_all_default, true, s_pwm, {5, 7}},
        default_case{"tankpwm_default", tankpwm_default, true, s_pwm, {}}),
    [](const ::testing::TestParamInfo<default_case> &info) { return info.param.name; });

} // namespace
