#include "drivers/tank0202_control.h"

#include "devcontrol/device_model.h"
#include "devcontrol/gpio_control.h"
#include "devcontrol/gpio_init.h"
#include "drivers/tank_angle.h"
#include "drivers/tank_common.h"
#include "drivers/tank_limits.h"
#include "drivers/tank_pins.h"

// type (speed grade) -> offset b of the turn on the spot
static const int s_tank0202_grades[] = {0, 40, 10, 20, 30, 50};

// Columns: pin 21, pin 2 as {curve, base, with b, offset} or ESC_NEUTRAL (75).
static const esc_model_t s_tank0202_model = {
    s_tank0202_grades,
    static_cast<int>(sizeof s_tank0202_grades / sizeof s_tank0202_grades[0]),
    40,
    {
        // no throttle: no turn / turn 3 / turn 4
        {{ESC_NEUTRAL, ESC_NEUTRAL, false},
         {{&tank_curve_a_down, 'T', true, 20}, ESC_NEUTRAL, false},
         {{&tank_curve_a_up, 'T', true, 20}, ESC_NEUTRAL, false}},
        // forward
        {{ESC_NEUTRAL, {&tank_curve_a_up, 'F', false, 10}, true},
         {{&tank_curve_a_down, 'T', false, 10}, {&tank_curve_a_up, 'T', false, 20}, false},
         {{&tank_curve_a_up, 'T', false, 10}, {&tank_curve_a_up, 'T', false, 20}, false}},
        // back
        {{ESC_NEUTRAL, {&tank_curve_a_down, 'F', false, 10}, true},
         {{&tank_curve_a_down, 'T', false, 10}, {&tank_curve_a_down, 'T', false, 20}, false},
         {{&tank_curve_a_up, 'T', false, 10}, {&tank_curve_a_down, 'T', false, 20}, false}},
    },
};

static esc_drive_state_t s_tank0202_state;

void tank0202_change(valt_t *v) { esc_drive(s_tank0202_state, s_tank0202_model, v); }

void tank0202_middle() { esc_drive_neutral(); }

// ---- Model ------------------------------------------------------------------------------

extern const device_model_t tank0202_model = {
    .id = 202,
    .name = "tank0202",
    .code = "0202",
    .label = "使用型号",
    .output_pins = {6, 16, 20, 22},
    .pwm_pins = {5, 7, 24, 26, 27},
    .input_pins = {12},
    .pwm_limits = {{21, SERVO_PULSE_MIN, SERVO_PULSE_MAX}, {2, SERVO_PULSE_MIN, SERVO_PULSE_MAX}},
    .init_fn = physics_pwm_init,
    .neutral_fn = tank0202_middle,
    .stop_fn = tank0202_middle,
    .pin_default_fn = pin_all_default,
    .pwm_default_fn = pwm_all_default,
    .close_fn = device_poilthread_close,
    .drive_fn = tank0202_change,
    .pin_value_fn = public_pin_value,
    .pwm_value_fn = tank0202_pwm_value,
    .gun_command_fn = tank_shot_back_stop,
    .command_init_fn = device_gpio_control_threadpoll_init,
    .shot_timer = {5000, 1000},
    .gun_setup_fn = tank_gun_setup,
    .tank_gun = &tank_gun_recoil,
    .report_fn = tank_turret_report,
};
