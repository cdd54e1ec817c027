#include "devcontrol/gpio_control.h"

#include "devcontrol/device_init.h"
#include "devcontrol/gpio_init.h"
#include "modules/logger/mylog.h"
#include "platform/delay.h"
#include "platform/gpio.h"
#include "platform/module_state.h"
#include "platform/stop_flag.h"

// ---- Command entry ---------------------------------------------------------------------

namespace {
// The binding whose first command ran the model's command init. Pin commands come from
// several threads at once; the lock is held across that init on purpose, so it runs once
// even when the first commands arrive on two threads together, and before either command
// is carried out.
struct command_init_t {
    unsigned done = 0;
};
module_state<command_init_t> s_command_init; // protects done, and the init it stands for
} // namespace

void device_gpio_control(int pin, int val)
{
    const device_model_t *m = device_model();
    if (m == nullptr || m->pin_value_fn == nullptr) {
        my_zlog_error("Error: Device gpio control ID %d not found!", device_type());
        return;
    }
    const unsigned binding = device_binding_generation();
    s_command_init.with([&](command_init_t &c) {
        if (c.done == binding) return;
        if (m->command_init_fn != nullptr) {
            my_zlog_info("线程函数:%d", m->id);
            m->command_init_fn();
        }
        c.done = binding;
    });
    m->pin_value_fn(pin, val);
    m->pwm_value_fn(pin, val);
}

// ---- Pin sets ----------------------------------------------------------------------------

bool pin_is_output(int pin) { return pin_in_outputs(pin); }

// Common rule of the pin functions: pin 0, a pin outside the output set and a val
// other than 0 or 1 do nothing.
bool pin_command_ok(int pin, int val) { return pin != 0 && (val == 0 || val == 1) && pin_is_output(pin); }

// The same rule for the PWM functions, against the software PWM set.
bool pwm_command_ok(int pin, int val) { return pin != 0 && (val == 0 || val == 1) && pin_in_soft_pwm(pin); }

void write_if_output(int pin, int level)
{
    if (pin_is_output(pin)) wpi::digitalWrite(pin, level);
}

// ---- Pin functions ---------------------------------------------------------------------

void public_pin_value(int pin, int val)
{
    if (pin_command_ok(pin, val)) wpi::digitalWrite(pin, val);
}

// ---- Fast poll -----------------------------------------------------------------------

bool device_has_fast_read()
{
    const device_model_t *m = device_model();
    return m != nullptr && m->fast_read_fn != nullptr;
}

namespace {
// Wakes asked for so far, and that count before the last poll when the poll watched
// nothing (-1: it watches).
module_atomic<long> s_fast_read_wakes{0};
module_atomic<long> s_fast_read_idle_since{-1};
// Longest idle wait: the command that gives the poll something to watch wakes it; this
// is a backstop.
constexpr int FAST_READ_IDLE_RECHECK_MS = 5000;
} // namespace

void device_fast_read()
{
    const device_model_t *m = device_model();
    const long seen = s_fast_read_wakes.load();
    const bool watching = m != nullptr && m->fast_read_fn != nullptr && m->fast_read_fn();
    s_fast_read_idle_since = watching ? -1 : seen;
}

bool device_fast_read_sleep(int period_ms)
{
    const long since = s_fast_read_idle_since.load();
    if (since < 0) return sleep_unless_stopped(period_ms);
    app_stop_wait_ms(FAST_READ_IDLE_RECHECK_MS, [since] { return s_fast_read_wakes.load() != since; });
    return !app_stopping();
}

void device_fast_read_wake()
{
    ++s_fast_read_wakes;
    app_stop_wake();
}

// ---- PWM functions ---------------------------------------------------------------------

const double g_shot_speed_value = 0.5;

int shot_speed_duty(double factor) { return static_cast<int>(factor * 100); }

void public_pwm_value(int pin, int val)
{
    if (pwm_command_ok(pin, val)) wpi::softPwmWrite(pin, val == 1 ? shot_speed_duty(g_shot_speed_value) : 0);
}

int device_shot_cooling_init()
{
    const device_model_t *m = device_model();
    return m != nullptr && m->gun_setup_fn != nullptr ? m->gun_setup_fn() : -1;
}
