/*
 * Turns drive commands into PWM values around a rest value of 75 and passes switch commands on to
 * the outputs. Modes 1 and 2 run through two stepped curves to pin 21, while modes 3 and 4 put pin
 * 2 at a fixed deflection. No state is kept between commands, so each one depends only on its own
 * mode and value.
 */
#include "drivers/car0104_control.h"

#include <algorithm>

#include "devcontrol/device_model.h"
#include "devcontrol/gpio_control.h"
#include "devcontrol/gpio_init.h"
#include "platform/gpio.h"

// Any turn command above 0 steers fully: no turn threshold.
constexpr drive_thresholds_t CAR0104_THRESHOLDS{.throttle_min = 40};

static int car0104_forward_value(int val)
{
    if (val < CAR0104_THRESHOLDS.throttle_min) return 75;
    if (val <= 50) return 65;
    if (val <= 60) return 63;
    // One step per full ten above 60: 69 still gives 63, 70 gives 62, and from 140 on the floor of
    // 55 holds.
    return std::max(63 - (val - 60) / 10, 55);
}

static int car0104_back_value(int val)
{
    if (val < CAR0104_THRESHOLDS.throttle_min) return 75;
    if (val <= 50) return 85;
    if (val <= 60) return 87;
    // Mirror of the forward curve around 75: 140 gives 87 + 8 = 95, the ceiling.
    return std::min(87 + (val - 60) / 10, 95);
}

void car0104_change(valt_t *v)
{
    if (v == nullptr) return;
    switch (v->mode) {
    case 1:
        wpi::pwmWrite(21, car0104_forward_value(v->val));
        break;
    case 2:
        wpi::pwmWrite(21, car0104_back_value(v->val));
        break;
    case 3:
        // Full deflection is 15 below the centre here and 15 above it in mode 4.
        wpi::pwmWrite(2, v->val != 0 ? 60 : 75);
        break;
    case 4:
        wpi::pwmWrite(2, v->val != 0 ? 90 : 75);
        break;
    default:
        break;
    }
}

void car0104_stop()
{
    wpi::pwmWrite(21, 75);
    wpi::pwmWrite(2, 75);
}

// ---- Pins ------------------------------------------------------------------------------

void car0104_pin_value(int pin, int val)
{
    // The last branch writes the pin directly, so it relies on this check.
    if (!pin_command_ok(pin, val)) return;
    // Outputs 24 and 26 are wired crossed on this model.
    if (pin == 24)
        write_if_output(26, val);
    else if (pin == 26)
        write_if_output(24, val);
    else
        wpi::digitalWrite(pin, val);
}

// ---- Model ------------------------------------------------------------------------------

extern const device_model_t car0104_model = {
    .id = 104,
    .name = "car0104",
    .code = "0104",
    .label = "使用推土机，使用型号",
    .output_pins = {5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26, 27},
    .input_pins = {11, 12, 14, 20},
    .pwm_limits = {{21, SERVO_PULSE_MIN, SERVO_PULSE_MAX}, {2, SERVO_PULSE_MIN, SERVO_PULSE_MAX}},
    .init_fn = physics_pwm_init,
    .neutral_fn = car0104_stop,
    .stop_fn = car0104_stop,
    .pin_default_fn = pin_all_default,
    .pwm_default_fn = pwm_all_default,
    .drive_fn = car0104_change,
    .drive_thresholds = CAR0104_THRESHOLDS,
    .pin_value_fn = car0104_pin_value,
    .pwm_value_fn = public_pwm_value,
};
