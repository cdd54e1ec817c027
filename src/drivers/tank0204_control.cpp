#include "drivers/tank0204_control.h"

#include "devcontrol/device_model.h"
#include "devcontrol/gpio_control.h"
#include "devcontrol/gpio_init.h"
#include "drivers/tank_angle.h"
#include "drivers/tank_common.h"
#include "drivers/tank_limits.h"
#include "drivers/tank_pins.h"

// type (speed grade) -> offset b of the turn on the spot
static const int s_tank0204_grades[] = {0, 40, 10, 20, 30, 50};

// Columns: pin 21, pin 2 as {curve, base, with b, offset} or ESC_NEUTRAL (75).
static const esc_model_t s_tank0204_model = {
    s_tank0204_grades,
    static_cast<int>(sizeof s_tank0204_grades / sizeof s_tank0204_grades[0]),
    40,
    {
        // no throttle: no turn / turn 3 / turn 4
        {{ESC_NEUTRAL, ESC_NEUTRAL, false},
         {{&tank_curve_a_up, 'T', true, 0}, ESC_NEUTRAL, false},
         {{&tank_curve_a_down, 'T', true, 0}, ESC_NEUTRAL, false}},
        // forward
        {{ESC_NEUTRAL, {&tank_curve_a_up, 'F', false, 10}, true},
         {{&tank_curve_a_up, 'T', true, 100}, {&tank_curve_a_up, 'T', false, 20}, false},
         {{&tank_curve_a_down, 'T', true, 100}, {&tank_curve_a_up, 'T', false, 20}, false}},
        // back
        {{ESC_NEUTRAL, {&tank_curve_a_down, 'F', false, 10}, true},
         {{&tank_curve_a_up, 'T', true, 100}, {&tank_curve_a_down, 'T', false, 20}, false},
         {{&tank_curve_a_down, 'T', true, 100}, {&tank_curve_a_down, 'T', false, 20}, false}},
    },
};

static esc_drive_state_t s_tank0204_state;

void tank0204_change(valt_t *v) { esc_drive(s_tank0204_state, s_tank0204_model, v); }

void tank0204_stop() { esc_drive_neutral(); }

// ---- Model ------------------------------------------------------------------------------

// Pin command 6 follows the commands and goes off 200 watchdog ticks (20 s) after the
// last one.
constexpr int PIN6_OFF_AFTER = 200;

static void tank0204_watchdog_tick(int count, int &timer)
{
    if (count <= 1) {
        timer = 0;
        device_gpio_control(6, 1);
    }
    if (++timer > PIN6_OFF_AFTER) {
        timer = PIN6_OFF_AFTER + 1;
        device_gpio_control(6, 0);
    }
}

// At the end of the process no further command will switch pin 6 off.
static void tank0204_final_stop() { device_gpio_control(6, 0); }

extern const device_model_t tank0204_model = {
    .id = 204,
    .name = "tank0204",
    .code = "0204",
    .label = "使用美卡隆坦克，型号",
    .output_pins = {6, 16, 20, 22},
    .pwm_pins = {5, 7, 24, 26, 27},
    .input_pins = {12},
    .pwm_limits = {{21, SERVO_PULSE_MIN, SERVO_PULSE_MAX}, {2, SERVO_PULSE_MIN, SERVO_PULSE_MAX}},
    .init_fn = physics_pwm_init,
    .neutral_fn = tank0204_stop,
    .stop_fn = tank0204_stop,
    .pin_default_fn = tank0204_pin_all_default,
    .pwm_default_fn = tankpwm_default,
    .close_fn = device_poilthread_close,
    .drive_fn = tank0204_change,
    .pin_value_fn = tank0204_pin_value,
    .pwm_value_fn = tank0204_pwm_value,
    .gun_command_fn = tank_shot_back_stop,
    .command_init_fn = device_gpio_control_threadpoll_init,
    .shot_timer = {5000, 1500, true},
    .gun_setup_fn = tank_gun_setup,
    .tank_gun = &tank_gun_shot_switch,
    .report_fn = tank_turret_report,
    .watchdog_tick_fn = tank0204_watchdog_tick,
    .final_stop_fn = tank0204_final_stop,
};
