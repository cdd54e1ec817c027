#include "drivers/car0101_control.h"

#include "devcontrol/device_model.h"
#include "devcontrol/gpio_control.h"
#include "devcontrol/gpio_init.h"
#include "platform/gpio.h"

int car_servo_value(int angle)
{
    // Each rounding step matters: the value lists the app expects were produced with
    // exactly this mix of double and single precision.
    const float pulse_ms = static_cast<float>(angle / 180.0 * 2 + 0.5);
    const float value = pulse_ms / 20.0f * 1000.0f;
    return static_cast<int>(value);
}

int car0101_left_value(int val)
{
    if (val < CAR0101_THRESHOLDS.turn_min) return 75;
    if (val <= 69) return car_servo_value(val + 65);
    return 100;
}

int car0101_right_value(int val)
{
    if (val < CAR0101_THRESHOLDS.turn_min) return 75;
    if (val <= 69) return car_servo_value(120 - val);
    return 44;
}

// Forward on 0101: lower values run faster, unbounded below for large val.
static int car0101_forward_value(int val)
{
    if (val < CAR0101_THRESHOLDS.throttle_min) return 75;
    if (val <= 60) return 70;
    if (val <= 70) return 69;
    return 69 - (val - 70) / 10;
}

static int car0101_back_value(int val)
{
    if (val < CAR0101_THRESHOLDS.throttle_min) return 75;
    if (val <= 60) return 78;
    if (val <= 70) return 79;
    return 79 + (val - 70) / 10;
}

void car0101_control_change(valt_t *v)
{
    if (v == nullptr) return;
    switch (v->mode) {
    case 1:
        wpi::pwmWrite(21, car0101_forward_value(v->val));
        break;
    case 2:
        wpi::pwmWrite(21, car0101_back_value(v->val));
        break;
    case 3:
        wpi::pwmWrite(2, car0101_left_value(v->val));
        break;
    case 4:
        wpi::pwmWrite(2, car0101_right_value(v->val));
        break;
    default:
        break;
    }
}

void car0101_middle_pwm()
{
    wpi::pwmWrite(21, 75);
    wpi::pwmWrite(2, 75);
}

// ---- Model ------------------------------------------------------------------------------

extern const device_model_t car0101_model = {
    .id = 101,
    .name = "car0101",
    .code = "0101",
    .label = "使用大车，型号",
    .output_pins = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27},
    // Steering right at full lock is 44 (0.88 ms).
    .pwm_limits = {{21, SERVO_PULSE_MIN, SERVO_PULSE_MAX}, {2, 44, SERVO_PULSE_MAX}},
    .init_fn = physics_pwm_init,
    .neutral_fn = car0101_middle_pwm,
    .stop_fn = car0101_middle_pwm,
    .pin_default_fn = pin_all_default,
    .pwm_default_fn = pwm_all_default,
    .drive_fn = car0101_control_change,
    .drive_thresholds = CAR0101_THRESHOLDS,
    .pin_value_fn = public_pin_value,
    .pwm_value_fn = public_pwm_value,
};
