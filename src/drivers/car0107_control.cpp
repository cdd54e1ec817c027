#include "drivers/car0107_control.h"

#include <algorithm>

#include "devcontrol/device_model.h"
#include "devcontrol/gpio_control.h"
#include "devcontrol/gpio_init.h"
#include "drivers/car0101_control.h"
#include "drivers/car_steering_common.h"
#include "platform/gpio.h"

// Its turns follow 0101's curve.
constexpr drive_thresholds_t CAR0107_THRESHOLDS{.throttle_min = 50, .turn_min = CAR0101_THRESHOLDS.turn_min};

static void car0107_stop_outputs()
{
    wpi::pwmWrite(21, 75);
    wpi::pwmWrite(2, 75);
}

static void car0107_direct(const valt_t &v)
{
    // One step per 10 above 70, computed only where it is used: far negative amounts
    // must not overflow.
    const int k = v.val > 70 ? (v.val - 70) / 10 : 0;
    switch (v.mode) {
    case 1:
        wpi::pwmWrite(21, v.val < CAR0107_THRESHOLDS.throttle_min ? 75
                          : v.val <= 60                           ? 78
                          : v.val <= 70                           ? 79
                                                                  : 79 + k);
        break;
    case 2:
        wpi::pwmWrite(21, v.val < CAR0107_THRESHOLDS.throttle_min ? 75
                          : v.val <= 60                           ? 70
                          : v.val <= 70                           ? 69
                                                                  : 69 - k);
        break;
    case 3:
        wpi::pwmWrite(2, car0101_left_value(v.val));
        break;
    case 4:
        wpi::pwmWrite(2, car0101_right_value(v.val));
        break;
    default:
        break;
    }
}

static void car0107_speed_zero() { wpi::pwmWrite(21, 75); }

static void car0107_speed_out(int mode, int speed)
{
    // The ramped speed 0..160 is mapped back onto the direct curve's val 50..150.
    const int v = std::min(speed * 100 / 160 + 50, 150);
    const int step = (v - 70) / 10;
    int value;
    if (speed * 100 <= 1759)
        value = mode == 1 ? 78 : 70;
    else if (speed * 100 <= 3359)
        value = mode == 1 ? 79 : 69;
    else
        value = mode == 1 ? 79 + step : 69 - step;
    wpi::pwmWrite(21, value);
}

static void car0107_coast_out(int) { wpi::pwmWrite(21, 75); }

static const car_steering_ops_t s_car0107_ops = {
    car0107_stop_outputs, car0107_direct,    car0107_stop_outputs, car0107_speed_zero,
    car0107_speed_out,    car0107_coast_out, car_servo_value,
};

static car_steering_state_t s_car0107;

void car0107_control_change(valt_t *v) { car_steering_direct(s_car0107, s_car0107_ops, v); }
void car0107_control_steering_change_process(valt_t *v) { car_steering_message(s_car0107, s_car0107_ops, v); }
bool car0107_steering_smooth_all() { return car_steering_tick(s_car0107, s_car0107_ops); }
void car0107_middle_pwm() { car_steering_stop(s_car0107, s_car0107_ops); }
int car0107_control_source() { return car_steering_source(s_car0107); }

// ---- Model ------------------------------------------------------------------------------

extern const device_model_t car0107_model = {
    .id = 107,
    .name = "car0107",
    .code = "0107",
    .label = "使用大众POLO R，型号",
    .output_pins = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27},
    // Steering right at full lock is 44 (0.88 ms).
    .pwm_limits = {{21, SERVO_PULSE_MIN, SERVO_PULSE_MAX}, {2, 44, SERVO_PULSE_MAX}},
    .init_fn = physics_pwm_init,
    .neutral_fn = car0107_middle_pwm,
    .stop_fn = car0107_middle_pwm,
    .pin_default_fn = pin_all_default,
    .pwm_default_fn = pwm_all_default,
    .drive_fn = car0107_control_change,
    .drive_thresholds = CAR0107_THRESHOLDS,
    .pin_value_fn = public_pin_value,
    .pwm_value_fn = public_pwm_value,
    .steering_recv_fn = car0107_control_steering_change_process,
    .steering_smooth_fn = car0107_steering_smooth_all,
};
