/*
 * Drives two pairs of software PWM channels and a steering servo from the mode and value of a
 * command. Pins 7 and 5 carry the two throttle directions, pins 24 and 26 the two turn directions,
 * and pin 2 the servo. Throttle and steering commands leave each other's outputs alone, so both
 * can be active until a low value or the stop clears them.
 */
#include "drivers/car0106_control.h"

#include <algorithm>
#include <cmath>

#include "devcontrol/device_model.h"
#include "devcontrol/gpio_control.h"
#include "devcontrol/gpio_init.h"
#include "platform/gpio.h"

int car0106_servo_value(int angle)
{
    // Angle 90 gives 0.5 + 1.0 = 1.5, and 1.5 / 20 * 1000 = 75, the same centre value that the
    // stop writes.
    const float pulse_ms = std::fmaf(static_cast<float>(angle), 0.011111111f, 0.5f);
    return static_cast<int>(pulse_ms / 20.0f * 1000.0f);
}

// The duty and angle formulas repeat 51 and 42 as literals, so a changed threshold must be changed
// there too.
constexpr drive_thresholds_t CAR0106_THRESHOLDS{.throttle_min = 51, .turn_min = 42};

static void car0106_channel_off(int pin)
{
    // Clears duty and level alike, because switching a channel on sets both.
    wpi::softPwmWrite(pin, 0);
    wpi::digitalWrite(pin, 0);
}

static void car0106_throttle(int mode, int val)
{
    if (val < CAR0106_THRESHOLDS.throttle_min) {
        car0106_channel_off(7);
        car0106_channel_off(5);
        return;
    }
    // 51..199 map onto duty 20..59; 200 and above run at 60.
    const int duty = val >= 200 ? 60 : 20 + (val - 51) * 40 / 149;
    if (mode == 1) {
        wpi::digitalWrite(7, 1);
        wpi::softPwmWrite(7, duty);
        wpi::softPwmWrite(5, 0);
        wpi::digitalWrite(5, 0);
    } else {
        car0106_channel_off(7);
        wpi::digitalWrite(5, 1);
        wpi::softPwmWrite(5, duty);
    }
}

static void car0106_steering(int mode, int val)
{
    if (val < CAR0106_THRESHOLDS.turn_min) {
        car0106_channel_off(24);
        car0106_channel_off(26);
        wpi::pwmWrite(2, 75);
        return;
    }
    // Values above 62 steer no further, which keeps the angle within 50..130.
    const int c = std::min(val, 62);
    if (mode == 3) {
        wpi::digitalWrite(24, 1);
        wpi::softPwmWrite(24, 60);
        car0106_channel_off(26);
        // 42 gives angle 90 and servo value 75; 62 gives angle 130 and 97.
        wpi::pwmWrite(2, car0106_servo_value(2 * c + 6));
    } else {
        car0106_channel_off(24);
        wpi::digitalWrite(26, 1);
        wpi::softPwmWrite(26, 60);
        // Runs the other way from the same centre: 62 gives angle 50 and servo value 52.
        wpi::pwmWrite(2, car0106_servo_value(90 - 2 * (c - 42)));
    }
}

void car0106_control_change(valt_t *v)
{
    if (v == nullptr) return;
    switch (v->mode) {
    case 1:
    case 2:
        car0106_throttle(v->mode, v->val);
        break;
    case 3:
    case 4:
        car0106_steering(v->mode, v->val);
        break;
    default:
        break;
    }
}

void car0106_stop()
{
    car0106_channel_off(7);
    car0106_channel_off(5);
    car0106_channel_off(24);
    car0106_channel_off(26);
    wpi::pwmWrite(2, 75);
}

// ---- Model ------------------------------------------------------------------------------

extern const device_model_t car0106_model = {
    .id = 106,
    .name = "car0106",
    .code = "0106",
    .label = "使用F1赛车（双电机大板），型号",
    .pwm_pins = {5, 7, 24, 26},
    .pwm_limits = {{2, SERVO_PULSE_MIN, SERVO_PULSE_MAX}},
    .init_fn = car0106_pwm_init_empty,
    .neutral_fn = car0106_stop,
    .stop_fn = car0106_stop,
    .pin_default_fn = pin_all_default,
    .pwm_default_fn = pwm_all_default,
    .drive_fn = car0106_control_change,
    .drive_thresholds = CAR0106_THRESHOLDS,
    .pin_value_fn = public_pin_value,
    .pwm_value_fn = public_pwm_value,
};
