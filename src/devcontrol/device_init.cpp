// The four dispatch operations: each looks the model's record up and calls through it.
// A model whose record lacks a part (no stop, no drive) takes that operation's
// not-found path, as an id without a record does.
#include "devcontrol/device_init.h"

#include "devcontrol/gpio_init.h"
#include "devcontrol/model_registry.h"
#include "modules/logger/mylog.h"
#include "platform/gpio.h"

int g_device_type = 0;
tick_counter g_device_delay_back_count{0, 5000, 5000};

namespace {

// The record of `id` when it has a stop part.
const device_model_t *stop_part(int id)
{
    const device_model_t *m = model_find(id);
    return m != nullptr && m->stop_fn != nullptr ? m : nullptr;
}

} // namespace

void device_init(int id)
{
    const device_model_t *m = model_find(id);
    if (!m) {
        my_zlog_error("Error: Device ID %d not found!", id);
        return;
    }
    if (m->output_pins[0] != -1) init_gpiowpi(m->output_pins);
    if (m->pwm_pins[0] != -1) init_gpiopwm(m->pwm_pins);
    if (m->input_pins[0] != -1) init_gpio_input(m->input_pins);
    g_device_type = m->id;
    for (const pwm_limit_t &l : m->pwm_limits)
        if (l.pin >= 0) wpi::pwmSetLimit(l.pin, l.min, l.max);
    if (m->init_fn) m->init_fn();
    if (m->neutral_fn) m->neutral_fn();
    if (m->startup_fn) m->startup_fn();
}

void device_stop(int id)
{
    const device_model_t *m = stop_part(id);
    if (!m) {
        my_zlog_error("Error: Device gpio stop is low ID %d not found!", id);
        return;
    }
    m->stop_fn();
    if (m->pin_default_fn) m->pin_default_fn();
    if (m->pwm_default_fn) m->pwm_default_fn();
}

void device_end_close(int id)
{
    const device_model_t *m = stop_part(id);
    if (!m) {
        my_zlog_error("Error: Device pthread close  ID %d not found!", id);
        return;
    }
    if (m->close_fn) {
        my_zlog_info("Calling device_close for ID %d", id);
        m->close_fn();
    }
}

void device_walk_control(int id, valt_t *v)
{
    const device_model_t *m = model_find(id);
    if (!m || !m->drive_fn) {
        my_zlog_error("Error: Device walk control ID %d not found!", id);
        return;
    }
    m->drive_fn(v);
}

void device_serial_exit_run()
{
    const device_model_t *m = model_current();
    if (m && m->serial_run_fn) m->serial_run_fn();
}

void device_init_reset_for_tests() { g_device_type = 0; }
