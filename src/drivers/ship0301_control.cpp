#include "drivers/ship0301_control.h"

#include "devcontrol/device_model.h"
#include "devcontrol/gpio_control.h"
#include "devcontrol/gpio_init.h"
#include "drivers/esc_drive.h"
#include "drivers/ship_pins.h"
#include "platform/gpio.h"

namespace {

constexpr int PIN_LEFT = 21;
constexpr int PIN_RIGHT = 2;

// The right motor is mounted mirrored: its forward curve is the left one's back curve.
constexpr esc_curve_t LEFT_FORWARD{85, 86, 70, 86, +1};
constexpr esc_curve_t LEFT_BACK{71, 70, 70, 70, -1};
constexpr esc_curve_t RIGHT_FORWARD{71, 70, 70, 70, -1};
constexpr esc_curve_t RIGHT_BACK{80, 81, 70, 81, +1};

// type -> speed grade g
const int s_ship0301_grades[] = {40, 40, 10, 20, 30, 50};

// The three outputs of a motor's curve. While turning the inner motor runs at the low
// level g + 15 and the outer one at the grade plus the turn (g + turn + 10); the
// throttle amount is not used.
struct motor_outputs_t {
    esc_output_t throttle;
    esc_output_t inner;
    esc_output_t outer;
};

constexpr motor_outputs_t outputs_of(const esc_curve_t &curve)
{
    return {{&curve, 'F', false, 0}, {&curve, '0', true, 15}, {&curve, 'T', true, 10}};
}

constexpr motor_outputs_t LF = outputs_of(LEFT_FORWARD);
constexpr motor_outputs_t LB = outputs_of(LEFT_BACK);
constexpr motor_outputs_t RF = outputs_of(RIGHT_FORWARD);
constexpr motor_outputs_t RB = outputs_of(RIGHT_BACK);

// Columns: pin 21 (left), pin 2 (right); pin 21 is always written first.
const esc_model_t s_ship0301_model = {
    s_ship0301_grades,
    static_cast<int>(sizeof s_ship0301_grades / sizeof s_ship0301_grades[0]),
    40,
    {
        // no throttle: no turn / left / right
        {{ESC_NEUTRAL, ESC_NEUTRAL, false}, {ESC_NEUTRAL, RF.outer, false}, {LF.outer, ESC_NEUTRAL, false}},
        // forward
        {{LF.throttle, RF.throttle, false}, {LF.inner, RF.outer, false}, {LF.outer, RF.inner, false}},
        // back
        {{LB.throttle, RB.throttle, false}, {LB.inner, RB.outer, false}, {LB.outer, RB.inner, false}},
    },
};

esc_drive_state_t s_ship0301_state;

int write_curve(int pin, const esc_curve_t &curve, int value)
{
    const int out = esc_curve(curve, value);
    wpi::pwmWrite(pin, out);
    return out;
}

} // namespace

int ship0301_curve_left_forward(int x) { return esc_curve(LEFT_FORWARD, x); }
int ship0301_curve_left_back(int x) { return esc_curve(LEFT_BACK, x); }
int ship0301_curve_right_forward(int x) { return esc_curve(RIGHT_FORWARD, x); }
int ship0301_curve_right_back(int x) { return esc_curve(RIGHT_BACK, x); }

int ship0301_mode_lift_flont(int value) { return write_curve(PIN_LEFT, LEFT_FORWARD, value); }
int ship0301_mode_lift_back(int value) { return write_curve(PIN_LEFT, LEFT_BACK, value); }
int ship0301_mode_right_flont(int value) { return write_curve(PIN_RIGHT, RIGHT_FORWARD, value); }
int ship0301_mode_right_back(int value) { return write_curve(PIN_RIGHT, RIGHT_BACK, value); }

int ship0301_change_grading(int type) { return esc_model_grade(s_ship0301_model, type); }

void ship0301_stop() { esc_drive_neutral(); }

void ship0301_change(valt_t *v) { esc_drive(s_ship0301_state, s_ship0301_model, v); }

// ---- Model ------------------------------------------------------------------------------

extern const device_model_t ship0301_model = {
    .id = 301,
    .name = "ship0301",
    .code = "0301",
    .label = "使用34号船，型号",
    .output_pins = {6, 16, 20, 22, 23},
    .pwm_pins = {5, 7, 24, 26, 27},
    .pwm_limits = {{21, SERVO_PULSE_MIN, SERVO_PULSE_MAX}, {2, SERVO_PULSE_MIN, SERVO_PULSE_MAX}},
    .init_fn = physics_pwm_init,
    .neutral_fn = ship0301_stop,
    .stop_fn = ship0301_stop,
    .pin_default_fn = pin_all_default,
    .pwm_default_fn = pwm_all_default,
    .drive_fn = ship0301_change,
    .pin_value_fn = public_pin_value,
    .pwm_value_fn = ship0301_pwm_value,
};
