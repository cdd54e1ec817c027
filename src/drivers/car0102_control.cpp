#include "drivers/car0102_control.h"

#include <cmath>

#include "devcontrol/device_init.h"
#include "devcontrol/device_model.h"
#include "devcontrol/gpio_control.h"
#include "devcontrol/gpio_init.h"
#include "drivers/car0102_pin27_common.h"
#include "drivers/car_steering_common.h"
#include "platform/gpio.h"

int car0102_servo_value(int angle)
{
    const float pulse_ms = static_cast<float>(std::fma(static_cast<double>(angle), 0.011111111111111112, 0.5));
    return static_cast<int>(pulse_ms / 20.0f * 1000.0f);
}

// Direction output 26 through the pin command path of the model.
static void car0102_direction(int level) { device_gpio_control(26, level); }

constexpr drive_thresholds_t CAR0102_THRESHOLDS{.throttle_min = 50, .turn_min = 45};
constexpr int REST = CAR0102_THRESHOLDS.throttle_min - 1; // the last val of the rest band

// Speed value of a forward command; -1 = no write (val above 200).
static int car0102_forward_value(int val)
{
    static const struct {
        int upto;
        int value;
    } bands[] = {{REST, 1000}, {60, 450},  {70, 400},  {90, 350}, {110, 300}, {130, 250},
                 {150, 200},   {160, 150}, {170, 100}, {190, 50}, {200, 0}};
    for (const auto &b : bands)
        if (val <= b.upto) return b.value;
    return -1;
}

static int car0102_back_value(int val)
{
    static const struct {
        int upto;
        int value;
    } bands[] = {{REST, 0},  {110, 300}, {120, 325}, {130, 350}, {140, 375},
                 {160, 400}, {170, 425}, {180, 450}, {190, 475}, {200, 600}};
    for (const auto &b : bands)
        if (val <= b.upto) return b.value;
    return -1;
}

static void car0102_stop_outputs()
{
    wpi::pwmWrite(21, 0);
    wpi::pwmWrite(2, 75);
}

static void car0102_direct(const valt_t &v)
{
    switch (v.mode) {
    case 1:
        car0102_direction(1);
        if (v.val == 0) {
            car0102_direction(0);
            wpi::pwmWrite(21, 0);
        } else if (const int value = car0102_forward_value(v.val); value >= 0) {
            wpi::pwmWrite(21, value);
        }
        break;
    case 2:
        car0102_direction(0);
        if (const int value = car0102_back_value(v.val); value >= 0) wpi::pwmWrite(21, value);
        break;
    case 3:
        wpi::pwmWrite(2, v.val < CAR0102_THRESHOLDS.turn_min ? 75
                         : v.val <= 69                       ? car0102_servo_value(v.val + 57)
                                                             : 100);
        break;
    case 4:
        wpi::pwmWrite(2, v.val < CAR0102_THRESHOLDS.turn_min ? 75
                         : v.val <= 69                       ? car0102_servo_value(123 - v.val)
                                                             : 50);
        break;
    default:
        break;
    }
}

static void car0102_drive_rest()
{
    car0102_direction(0);
    wpi::pwmWrite(21, 0);
}

static void car0102_speed_out(int mode, int speed)
{
    if (mode == 1) {
        car0102_direction(1);
        wpi::pwmWrite(21, 1000 - 5 * speed);
    } else {
        car0102_direction(0);
        wpi::pwmWrite(21, 2 * (speed + 50));
    }
}

static void car0102_coast_out(int speed)
{
    if (speed == 0) car0102_drive_rest();
}

static const car_steering_ops_t s_car0102_ops = {
    car0102_stop_outputs, car0102_direct,    car0102_drive_rest,  car0102_drive_rest,
    car0102_speed_out,    car0102_coast_out, car0102_servo_value,
};

static car_steering_state_t s_car0102;

void car0102_speed_change(valt_t *v) { car_steering_direct(s_car0102, s_car0102_ops, v); }
void car0102_control_steering_change_process(valt_t *v) { car_steering_message(s_car0102, s_car0102_ops, v); }
bool car0102_steering_smooth_all() { return car_steering_tick(s_car0102, s_car0102_ops); }
void car0102_speed_stop() { car_steering_stop(s_car0102, s_car0102_ops); }
int car0102_control_source() { return car_steering_source(s_car0102); }

// ---- Pins ------------------------------------------------------------------------------

void car0102_pin_value(int pin, int val)
{
    if (!pin_command_ok(pin, val)) return;
    if (pin == 27) {
        // Pin 27 of car 0102 triggers the light effect on its PWM pins instead.
        car0102_pin27_stop_control(27, val);
        return;
    }
    wpi::digitalWrite(pin, val);
}

// Car 0102: 5 and 7 belong to the pin-27 effect.
void car0102_pin_all_default() { outputs_default_except({5, 7, 16, 20, 22}); }

void car0102_pwm_all_default() { softpwm_default_except({5, 7}); }

// ---- Model ------------------------------------------------------------------------------

// The pin-27 light effect task starts with the model.
static void car0102_start_pin27() { car0102_pin27_startup(); }

extern const device_model_t car0102_model = {
    .id = 102,
    .name = "car0102",
    .code = "0102",
    .label = "使用小车，型号",
    .output_pins = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27},
    .pwm_pins = {5, 7},
    // Pin 21 is the motor's speed duty (0..1000), not a pulse.
    .pwm_limits = {{21, 0, 1000}, {2, SERVO_PULSE_MIN, SERVO_PULSE_MAX}},
    .init_fn = physics_pwm_init,
    .neutral_fn = car0102_speed_stop,
    .startup_fn = car0102_start_pin27,
    .stop_fn = car0102_speed_stop,
    .pin_default_fn = car0102_pin_all_default,
    .pwm_default_fn = car0102_pwm_all_default,
    .close_fn = car0102_pin27_thread_close,
    .drive_fn = car0102_speed_change,
    .drive_thresholds = CAR0102_THRESHOLDS,
    .pin_value_fn = car0102_pin_value,
    .pwm_value_fn = public_pwm_value,
    .steering_recv_fn = car0102_control_steering_change_process,
    .steering_smooth_fn = car0102_steering_smooth_all,
};
