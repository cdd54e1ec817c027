// The binding of the model's record and the dispatch operations over it. A model whose
// record lacks a part (no stop, no drive) takes that operation's not-found path, as an
// agent without a bound record does.
#include "devcontrol/device_init.h"

#include "devcontrol/gpio_init.h"
#include "devcontrol/model_registry.h"
#include "modules/logger/mylog.h"
#include "platform/gpio.h"
#include "platform/module_state.h"
#include "platform/tick_clock.h"

namespace {

// The binding: bound at start-up before the threads start, read from every thread.
struct binding_t {
    int type = 0;                          // the configured device id; 0 until bound
    const device_model_t *model = nullptr; // the bound record
    unsigned generation = 0;               // bindings so far
};
module_state<binding_t> s_binding; // protects the binding: type, record and count change together

// The models' 5 ms clock; it locks itself.
tick_counter s_back_count{0, 5000, 5000};

// The bound record when it has a stop part.
const device_model_t *stop_part()
{
    const device_model_t *m = device_model();
    return m != nullptr && m->stop_fn != nullptr ? m : nullptr;
}

void bind(int type, const device_model_t *m)
{
    s_binding.with([&](binding_t &b) {
        b.type = type;
        b.model = m;
        ++b.generation;
    });
}

} // namespace

int device_type()
{
    return s_binding.with([](const binding_t &b) { return b.type; });
}

const device_model_t *device_model()
{
    return s_binding.with([](const binding_t &b) { return b.model; });
}

unsigned device_binding_generation()
{
    return s_binding.with([](const binding_t &b) { return b.generation; });
}

int device_back_count() { return s_back_count.load(); }

void device_back_count_set(int v) { s_back_count = v; }

void device_back_clock_start() { s_back_count.start(); }

void device_back_clock_stop() { s_back_count.stop(); }

void device_init(int id)
{
    const device_model_t *found = model_find(id);
    if (!found) {
        my_zlog_error("Error: Device ID %d not found!", id);
        return;
    }
    const device_model_t &m = *found;
    if (!m.output_pins.empty()) init_gpiowpi(m.output_pins);
    if (!m.pwm_pins.empty()) init_gpiopwm(m.pwm_pins);
    if (!m.input_pins.empty()) init_gpio_input(m.input_pins);
    bind(m.id, &m);
    for (const pwm_limit_t &l : m.pwm_limits)
        if (l.pin >= 0) wpi::pwmSetLimit(l.pin, l.min, l.max);
    if (m.init_fn) m.init_fn();
    for (int pin : m.drive_soft_pins) wpi::softPwmCreate(pin, 0, m.drive_soft_range);
    for (int pin : m.drive_output_pins) {
        wpi::pinMode(pin, wpi::OUTPUT);
        wpi::digitalWrite(pin, 0);
    }
    if (m.neutral_fn) m.neutral_fn();
    if (m.startup_fn) m.startup_fn();
}

void device_stop()
{
    const device_model_t *m = stop_part();
    if (!m) {
        my_zlog_error("Error: Device gpio stop is low ID %d not found!", device_type());
        return;
    }
    m->stop_fn();
    if (m->pin_default_fn) m->pin_default_fn();
    if (m->pwm_default_fn) m->pwm_default_fn();
}

void device_end_close()
{
    const device_model_t *m = stop_part();
    if (!m) {
        my_zlog_error("Error: Device pthread close  ID %d not found!", device_type());
        return;
    }
    if (m->close_fn) {
        my_zlog_info("Calling device_close for ID %d", m->id);
        m->close_fn();
    }
}

void device_walk_control(valt_t *v)
{
    const device_model_t *m = device_model();
    if (!m || !m->drive_fn) {
        my_zlog_error("Error: Device walk control ID %d not found!", device_type());
        return;
    }
    m->drive_fn(v);
}

void device_serial_exit_run()
{
    const device_model_t *m = device_model();
    if (m && m->serial_run_fn) m->serial_run_fn();
}

void device_init_reset_for_tests() { s_binding.renew(); }

void device_bind_for_tests(int id) { bind(id, model_find(id)); }
