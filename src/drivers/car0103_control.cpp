#include "drivers/car0103_control.h"

#include "devcontrol/device_model.h"
#include "devcontrol/gpio_control.h"
#include "devcontrol/gpio_init.h"
#include "platform/gpio.h"
#include "platform/module_state.h"

// 0 after a forward command or a throttle release, 1 after driving backward. Written
// by the drive function, which may run on several threads.
static module_atomic<int> s_modecount_car0103{0};

// Rising curve: 75 / 80 / 81 / 81 + k, unbounded above.
// The turn modes run through the same curves, hence the same threshold.
constexpr drive_thresholds_t CAR0103_THRESHOLDS{.throttle_min = 50, .turn_min = 50};

static int car0103_rising(int val)
{
    if (val < CAR0103_THRESHOLDS.throttle_min) return 75;
    if (val <= 60) return 80;
    if (val <= 70) return 81;
    return 81 + (val - 70) / 10;
}

// Falling curve: 75 / 70 / 69 / 69 - k, unbounded below.
static int car0103_falling(int val)
{
    if (val < CAR0103_THRESHOLDS.throttle_min) return 75;
    if (val <= 60) return 70;
    if (val <= 70) return 69;
    return 69 - (val - 70) / 10;
}

void car0103_change(valt_t *v)
{
    if (v == nullptr) return;
    const bool reversed = s_modecount_car0103.load() == 1;
    switch (v->mode) {
    case 1:
        wpi::pwmWrite(2, car0103_rising(v->val));
        s_modecount_car0103 = 0;
        break;
    case 2:
        wpi::pwmWrite(2, car0103_falling(v->val));
        s_modecount_car0103 = v->val != 0 ? 1 : 0;
        break;
    case 3:
        wpi::pwmWrite(21, reversed ? car0103_rising(v->val) : car0103_falling(v->val));
        break;
    case 4:
        wpi::pwmWrite(21, reversed ? car0103_falling(v->val) : car0103_rising(v->val));
        break;
    default:
        break;
    }
}

// Output 7 commanded on and not cut since: the fast poll watches the front switch
// (input 18) only then.
static module_atomic<bool> s_car0103_out7_on{false};

void car0103_middle()
{
    wpi::pwmWrite(21, 75);
    wpi::pwmWrite(2, 75);
    // Start-up and the stop put every output low with this (output 7 too).
    s_car0103_out7_on = false;
}

// ---- Pins ------------------------------------------------------------------------------

// Limit switches of car 0103: while a switch input reads low its guarded output may not
// be switched on; a command for it forces the output(s) low instead.
struct car0103_interlock_t {
    int input;
    int guarded;
    int also_low; // -1 = none
};

static const car0103_interlock_t s_car0103_interlocks[] = {
    {20, 24, -1}, {11, 26, 27}, {12, 9, -1}, {14, 10, -1}, {17, 5, -1}, {18, 7, -1},
};

// 1 when the command for `pin` is refused by a closed limit switch (the guarded outputs
// are then low), else 0.
static int car0103_pin_read(int pin)
{
    for (const car0103_interlock_t &row : s_car0103_interlocks) {
        if (row.guarded != pin || wpi::digitalRead(row.input) != 0) continue;
        write_if_output(row.guarded, 0);
        if (row.also_low != -1) write_if_output(row.also_low, 0);
        return 1;
    }
    return 0;
}

void car0103_pin_value(int pin, int val)
{
    // Virtual pins 253 (one direction) and 254 (the other) drive 27/26/24 together.
    const bool is_virtual = pin == 253 || pin == 254;
    if (pin == 0 || (val != 0 && val != 1) || (!is_virtual && !pin_is_output(pin))) return;
    if (car0103_pin_read(pin) != 0) return;
    if (pin == 26) {
        write_if_output(27, val);
        write_if_output(26, val);
    } else if (is_virtual && val == 1) {
        const int level = pin == 253 ? 1 : 0;
        write_if_output(27, 1 - level);
        write_if_output(26, level);
        write_if_output(24, level);
    } else if (is_virtual) {
        write_if_output(27, 0);
        write_if_output(26, 0);
        write_if_output(24, 0);
    } else {
        wpi::digitalWrite(pin, val);
        if (pin == 7) {
            s_car0103_out7_on = val == 1;
            if (val == 1) device_fast_read_wake(); // the poll watches the front switch from now on
        }
    }
}

bool car0103_fast_read()
{
    // The front limit switch also cuts output 7 continuously, not only on commands.
    if (wpi::digitalRead(18) == 0) {
        wpi::digitalWrite(7, 0);
        s_car0103_out7_on = false;
    }
    return s_car0103_out7_on.load();
}

// ---- Model ------------------------------------------------------------------------------

extern const device_model_t car0103_model = {
    .id = 103,
    .name = "car0103",
    .code = "0103",
    .label = "使用挖掘机，型号",
    .output_pins = {5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26, 27},
    .input_pins = {11, 12, 14, 17, 18, 20},
    .pwm_limits = {{21, SERVO_PULSE_MIN, SERVO_PULSE_MAX}, {2, SERVO_PULSE_MIN, SERVO_PULSE_MAX}},
    .init_fn = physics_pwm_init,
    .neutral_fn = car0103_middle,
    .stop_fn = car0103_middle,
    .pin_default_fn = pin_all_default,
    .pwm_default_fn = pwm_all_default,
    .drive_fn = car0103_change,
    .drive_thresholds = CAR0103_THRESHOLDS,
    .pin_value_fn = car0103_pin_value,
    .pwm_value_fn = public_pwm_value,
    .fast_read_fn = car0103_fast_read,
};
