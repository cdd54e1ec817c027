#include "drivers/tank0207_control.h"

#include "devcontrol/device_model.h"
#include "devcontrol/gpio_control.h"
#include "devcontrol/gpio_init.h"
#include "drivers/tank_common.h"
#include "drivers/tank_limits.h"
#include "drivers/tank_pins.h"

// type (speed grade) -> offset b of the turn on the spot
static const int s_tank0207_grades[] = {0, 40, 10, 20, 30, 50, 60, 70};

// Columns: pin 21, pin 2 as {curve, base, with b, offset} or ESC_NEUTRAL (75).
static const esc_model_t s_tank0207_model = {
    s_tank0207_grades,
    static_cast<int>(sizeof s_tank0207_grades / sizeof s_tank0207_grades[0]),
    40,
    {
        // no throttle: no turn / turn 3 / turn 4
        {{ESC_NEUTRAL, ESC_NEUTRAL, false},
         {{&tank_curve_d_down, 'T', true, 0}, {&tank_curve_b_up, 'T', true, 0}, true},
         {{&tank_curve_d_up, 'T', true, 0}, {&tank_curve_b_down, 'T', true, 0}, false}},
        // forward: with a turn the throttle value sets the speed of the one running track
        {{{&tank_curve_d_up, 'F', false, 0}, {&tank_curve_b_up, 'F', false, 0}, false},
         {ESC_NEUTRAL, {&tank_curve_b_up, 'F', false, 0}, false},
         {{&tank_curve_d_up, 'F', false, 0}, ESC_NEUTRAL, false}},
        // back
        {{{&tank_curve_d_down, 'F', false, 0}, {&tank_curve_b_down, 'F', false, 0}, false},
         {ESC_NEUTRAL, {&tank_curve_b_down, 'F', false, 0}, false},
         {{&tank_curve_d_down, 'F', false, 0}, ESC_NEUTRAL, false}},
    },
};

static esc_drive_state_t s_tank0207_state;

void tank0207_change(valt_t *v) { esc_drive(s_tank0207_state, s_tank0207_model, v); }

void tank0207_middle() { esc_drive_neutral(); }

// ---- Model ------------------------------------------------------------------------------

extern const device_model_t tank0207_model = {
    .id = 207,
    .name = "tank0207",
    .code = "0207",
    .label = "使用射水弹坦克，型号",
    .output_pins = {6, 16, 20, 22, 23},
    .pwm_pins = {5, 7, 24, 26, 27},
    .pwm_limits = {{21, SERVO_PULSE_MIN, SERVO_PULSE_MAX}, {2, SERVO_PULSE_MIN, SERVO_PULSE_MAX}},
    .init_fn = physics_pwm_init,
    .neutral_fn = tank0207_middle,
    .stop_fn = tank0207_middle,
    .pin_default_fn = pin_all_default,
    .pwm_default_fn = pwm_all_default,
    .drive_fn = tank0207_change,
    .pin_value_fn = public_pin_value,
    .pwm_value_fn = tank0207_pwm_value,
    .shot_timer = {1000, 1000},
    .gun_setup_fn = tank_gun_setup,
};
