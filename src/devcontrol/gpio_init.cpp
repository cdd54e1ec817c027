// Pin sets, pin set-up and the default (rest) functions.
#include "devcontrol/gpio_init.h"

#include "modules/logger/mylog.h"
#include "platform/gpio.h"
#include "platform/module_state.h"

#include <algorithm>

namespace {

module_state<pin_sets_t> s_pins; // protects the three pin sets

// Duty range of every software PWM pin of the model tables.
constexpr int SOFT_PWM_RANGE = 100;

// The two hardware PWM outputs: 21 drives, 2 steers. Clock 480 with range 1000 gives
// the 20 ms servo period, so a duty value is pulse-ms / 20 * 1000 (75 = 1.5 ms centre).
constexpr int HW_PWM_DRIVE = 21;
constexpr int HW_PWM_STEER = 2;
constexpr int HW_PWM_CLOCK = 480;
constexpr unsigned HW_PWM_RANGE = 1000;
constexpr int SERVO_CENTRE = 75;

// Stores `list` as one of the pin sets; false, logged, when it does not fit.
template <size_t N>
bool store_pin_list(std::span<const int> list, std::array<int, N> pin_sets_t::*set, int pin_sets_t::*count,
                    const char *what)
{
    if (list.size() > N) {
        my_zlog_error("%s pin list longer than %d pins, refused", what, static_cast<int>(N));
        return false;
    }
    s_pins.with([&](pin_sets_t &p) {
        std::copy(list.begin(), list.end(), (p.*set).begin());
        p.*count = static_cast<int>(list.size());
    });
    return true;
}

bool is_kept(int pin, const int *kept, int kept_count)
{
    for (int i = 0; i < kept_count; ++i)
        if (kept[i] == pin) return true;
    return false;
}

bool contains(std::span<const int> set, int pin)
{
    for (int p : set)
        if (p == pin) return true;
    return false;
}

} // namespace

pin_sets_t gpio_pin_sets() { return s_pins.copy(); }

bool pin_in_outputs(int pin)
{
    return s_pins.with([pin](const pin_sets_t &p) { return contains(p.output_pins(), pin); });
}

bool pin_in_soft_pwm(int pin)
{
    return s_pins.with([pin](const pin_sets_t &p) { return contains(p.soft_pwm_pins(), pin); });
}

void outputs_default_except(std::initializer_list<int> kept)
{
    const pin_sets_t p = gpio_pin_sets();
    for (int pin : p.output_pins())
        if (!is_kept(pin, kept.begin(), static_cast<int>(kept.size()))) wpi::digitalWrite(pin, 0);
}

void softpwm_default_except(std::initializer_list<int> kept)
{
    const pin_sets_t p = gpio_pin_sets();
    for (int pin : p.soft_pwm_pins())
        if (!is_kept(pin, kept.begin(), static_cast<int>(kept.size()))) wpi::softPwmWrite(pin, 0);
}

void init_gpiowpi(std::span<const int> list)
{
    if (!store_pin_list(list, &pin_sets_t::outputs, &pin_sets_t::output_count, "output")) return;
    for (int pin : list) {
        wpi::pinMode(pin, wpi::OUTPUT);
        wpi::digitalWrite(pin, 0);
    }
}

void init_gpiopwm(std::span<const int> list)
{
    if (!store_pin_list(list, &pin_sets_t::soft_pwm, &pin_sets_t::soft_pwm_count, "software PWM")) return;
    for (int pin : list) wpi::softPwmCreate(pin, 0, SOFT_PWM_RANGE);
}

void init_gpio_input(std::span<const int> list)
{
    if (!store_pin_list(list, &pin_sets_t::inputs, &pin_sets_t::input_count, "input")) return;
    for (int pin : list) {
        wpi::pinMode(pin, wpi::INPUT);
        wpi::pullUpDnControl(pin, wpi::PUD_UP);
    }
}

void physics_pwm_init()
{
    wpi::pinMode(HW_PWM_DRIVE, wpi::PWM_OUTPUT);
    wpi::pinMode(HW_PWM_STEER, wpi::PWM_OUTPUT);
    wpi::pwmSetClock(HW_PWM_DRIVE, HW_PWM_CLOCK);
    wpi::pwmSetRange(HW_PWM_DRIVE, HW_PWM_RANGE);
    wpi::pwmSetClock(HW_PWM_STEER, HW_PWM_CLOCK);
    wpi::pwmSetRange(HW_PWM_STEER, HW_PWM_RANGE);
}

// Only the steering servo on hardware PWM; pin 21 stays unconfigured.
void car0106_pwm_init_empty()
{
    wpi::pinMode(HW_PWM_STEER, wpi::PWM_OUTPUT);
    wpi::pwmSetClock(HW_PWM_STEER, HW_PWM_CLOCK);
    wpi::pwmSetRange(HW_PWM_STEER, HW_PWM_RANGE);
    wpi::pwmWrite(HW_PWM_STEER, SERVO_CENTRE);
}

// 16, 20 and 22 keep their level when the vehicle is stopped.
void pin_all_default() { outputs_default_except({16, 20, 22}); }

void pwm_all_default()
{
    const pin_sets_t p = gpio_pin_sets();
    for (int pin : p.soft_pwm_pins()) wpi::softPwmWrite(pin, 0);
}
