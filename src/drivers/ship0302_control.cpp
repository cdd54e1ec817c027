#include "drivers/ship0302_control.h"

#include "devcontrol/device_model.h"
#include "devcontrol/gpio_control.h"
#include "devcontrol/gpio_init.h"
#include "drivers/drive_axes.h"
#include "drivers/ship_pins.h"
#include "platform/gpio.h"
#include "platform/module_state.h"

namespace {

constexpr int PIN_ENABLE = 18;
constexpr int SOFT_RANGE = 29;
constexpr int STEER_TIMEOUT_TICKS = 200; // ~5 s at the steering thread's 25 ms

// A motor runs forward with FWD_A on its first pin and FWD_B on its second, backward
// with 0 and BACK_B, and is off with 0 and 0.
constexpr int FWD_A = 29;
constexpr int FWD_B = 1;
constexpr int BACK_B = 20;

// The motors' software PWM outputs and their enable output.
constexpr int s_ship0302_motor_pins[] = {11, 12, 14, 17, 20};
constexpr int s_ship0302_enable_pin[] = {PIN_ENABLE};

// Both sources' drive state. The lock is held across the motor writes it decides, so
// the outputs always show the last state.
struct ship0302_t {
    drive_axes_t axes;      // message 3
    int control_source = 0; // 1: message 3, 2: the steering wheel, 0: none
    drive_axes_t steer_axes;
    bool steer_active = false;
    int steer_timeout = 0;
};
module_state<ship0302_t> s_ship0302; // protects both sources' state and the motor outputs

void motors(int p12, int p14, int p20, int p11)
{
    wpi::softPwmWrite(12, p12);
    wpi::softPwmWrite(14, p14);
    wpi::softPwmWrite(20, p20);
    wpi::softPwmWrite(11, p11);
}

// The patterns receive the stored values but do not use them.
void ship0302_dir_row_stop(int, int)
{
    wpi::digitalWrite(PIN_ENABLE, 0);
    motors(0, 0, 0, 0);
}
void ship0302_dir_row_fwd_straight(int, int) { motors(FWD_A, FWD_B, FWD_A, FWD_B); }
void ship0302_dir_row_back_straight(int, int) { motors(0, BACK_B, 0, BACK_B); }
void ship0302_dir_row_left_only(int, int) { motors(0, 0, FWD_A, FWD_B); }
void ship0302_dir_row_right_only(int, int) { motors(FWD_A, FWD_B, 0, 0); }
void ship0302_dir_row_fwd_left(int, int) { motors(0, 0, FWD_A, FWD_B); }
void ship0302_dir_row_fwd_right(int, int) { motors(FWD_A, FWD_B, 0, 0); }
void ship0302_dir_row_back_left(int, int) { motors(0, 0, 0, BACK_B); }
void ship0302_dir_row_back_right(int, int) { motors(0, BACK_B, 0, 0); }

void (*const s_ship0302_dir_table[9])(int, int) = {
    ship0302_dir_row_stop,      ship0302_dir_row_fwd_straight, ship0302_dir_row_back_straight,
    ship0302_dir_row_left_only, ship0302_dir_row_right_only,   ship0302_dir_row_fwd_left,
    ship0302_dir_row_fwd_right, ship0302_dir_row_back_left,    ship0302_dir_row_back_right,
};

void apply_pattern(const drive_axes_t &axes)
{
    const int index = ship0302_pattern_index(axes.front_t, axes.steering_t);
    if (index < 0 || index > 8)
        ship0302_dir_row_stop(axes.front_val, axes.steering_val);
    else
        s_ship0302_dir_table[index](axes.front_val, axes.steering_val);
}

// The common state update of both sources. A non-zero amount switches the enable
// output on first (the state is not seen outside the lock before the pattern).
void update_state(const valt_t &v, drive_axes_t &axes)
{
    if (drive_axes_update(axes, v)) wpi::digitalWrite(PIN_ENABLE, 1);
}

} // namespace

int ship0302_pattern_index(int front_t, int steering_t)
{
    if (steering_t == 0) return front_t;
    return steering_t + 2 * front_t + 2;
}

void ship0302_stop()
{
    wpi::pwmWrite(21, 0);
    wpi::pwmWrite(2, 0);
    for (int pin : s_ship0302_motor_pins) wpi::softPwmWrite(pin, 0);
}

void ship0302_change(valt_t *v)
{
    if (v == nullptr) return;
    s_ship0302.with([v](ship0302_t &s) {
        s.control_source = 1;
        update_state(*v, s.axes);
        apply_pattern(s.axes);
    });
}

void ship0302_control_steering_change_process(valt_t *v)
{
    if (v == nullptr) return;
    s_ship0302.with([v](ship0302_t &s) {
        s.control_source = 2;
        s.steer_active = true;
        s.steer_timeout = STEER_TIMEOUT_TICKS;
        update_state(*v, s.steer_axes);
        apply_pattern(s.steer_axes);
    });
}

bool ship0302_steering_smooth_all()
{
    return s_ship0302.with([](ship0302_t &s) {
        if (s.control_source != 2 || !s.steer_active) return false;
        if (--s.steer_timeout <= 0) {
            s.control_source = 0;
            s.steer_active = false;
            s.steer_axes = {};
            ship0302_dir_row_stop(0, 0);
            return false;
        }
        apply_pattern(s.steer_axes);
        return true;
    });
}

int ship0302_control_source()
{
    return s_ship0302.with([](const ship0302_t &s) { return s.control_source; });
}

// Single-motor patterns: left motor = 12/14, right motor = 20/11.
void ship0302_mode_lift_flont()
{
    wpi::softPwmWrite(12, FWD_A);
    wpi::softPwmWrite(14, FWD_B);
}
void ship0302_mode_right_flont()
{
    wpi::softPwmWrite(20, FWD_A);
    wpi::softPwmWrite(11, FWD_B);
}
void ship0302_mode_lift_back()
{
    wpi::softPwmWrite(12, 0);
    wpi::softPwmWrite(14, BACK_B);
}
void ship0302_mode_right_back()
{
    wpi::softPwmWrite(20, 0);
    wpi::softPwmWrite(11, BACK_B);
}
void ship0302_mode_lift_stop()
{
    wpi::softPwmWrite(12, 0);
    wpi::softPwmWrite(14, 0);
}
void ship0302_mode_right_stop()
{
    wpi::softPwmWrite(20, 0);
    wpi::softPwmWrite(11, 0);
}
void ship0302_mode_stop()
{
    wpi::digitalWrite(PIN_ENABLE, 0);
    ship0302_mode_lift_stop();
    ship0302_mode_right_stop();
}

// ---- Model ------------------------------------------------------------------------------

extern const device_model_t ship0302_model = {
    .id = 302,
    .name = "ship0302",
    .code = "0302",
    .label = "使用ship0302船，型号",
    .output_pins = {6, 16, 20, 22, 23},
    .pwm_pins = {5, 7, 24, 26, 27},
    // Set up but not connected: never a pulse.
    .pwm_limits = {{21, 0, 0}, {2, 0, 0}},
    .drive_soft_pins = s_ship0302_motor_pins,
    .drive_soft_range = SOFT_RANGE,
    .drive_output_pins = s_ship0302_enable_pin,
    .init_fn = physics_pwm_init,
    .neutral_fn = ship0302_stop,
    .stop_fn = ship0302_stop,
    .pin_default_fn = pin_all_default,
    .pwm_default_fn = pwm_all_default,
    .drive_fn = ship0302_change,
    .pin_value_fn = public_pin_value,
    .pwm_value_fn = ship0302_pwm_value,
    .steering_recv_fn = ship0302_control_steering_change_process,
    .steering_smooth_fn = ship0302_steering_smooth_all,
};
