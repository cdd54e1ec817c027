// The models' description for the tools (see model_describe.h).
#include "devcontrol/model_describe.h"

#include "platform/json.h"

namespace {

constexpr int SOFT_PWM_RANGE = 100; // as gpio_init sets software PWM up

void add_output(cJSON *outputs, int pin, const char *out)
{
    cJSON *o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "pin", pin);
    cJSON_AddStringToObject(o, "out", out);
    cJSON_AddItemToArray(outputs, o);
}

cJSON *describe(const device_model_t &m)
{
    cJSON *d = cJSON_CreateObject();
    cJSON_AddNumberToObject(d, "id", m.id);
    cJSON_AddStringToObject(d, "code", m.code != nullptr ? m.code : "");
    cJSON_AddStringToObject(d, "name", m.name);
    cJSON *outputs = cJSON_AddArrayToObject(d, "outputs");
    for (const pwm_limit_t &l : m.pwm_limits) {
        if (l.pin < 0) continue;
        add_output(outputs, l.pin, "pwm");
        cJSON *o = cJSON_GetArrayItem(outputs, cJSON_GetArraySize(outputs) - 1);
        cJSON_AddNumberToObject(o, "min", l.min);
        cJSON_AddNumberToObject(o, "max", l.max);
    }
    for (int pin : m.output_pins) add_output(outputs, pin, "digital");
    for (int pin : m.pwm_pins) {
        add_output(outputs, pin, "soft");
        cJSON_AddNumberToObject(cJSON_GetArrayItem(outputs, cJSON_GetArraySize(outputs) - 1), "range",
                                SOFT_PWM_RANGE);
    }
    // The drive's own outputs, which pin commands never reach.
    for (int pin : m.drive_soft_pins) {
        add_output(outputs, pin, "soft");
        cJSON *o = cJSON_GetArrayItem(outputs, cJSON_GetArraySize(outputs) - 1);
        cJSON_AddNumberToObject(o, "range", m.drive_soft_range);
        cJSON_AddBoolToObject(o, "drive_only", true);
    }
    for (int pin : m.drive_output_pins) {
        add_output(outputs, pin, "digital");
        cJSON_AddBoolToObject(cJSON_GetArrayItem(outputs, cJSON_GetArraySize(outputs) - 1), "drive_only", true);
    }
    cJSON *inputs = cJSON_AddArrayToObject(d, "inputs");
    for (int pin : m.input_pins) cJSON_AddItemToArray(inputs, cJSON_CreateNumber(pin));
    cJSON_AddBoolToObject(d, "drive", m.drive_fn != nullptr);
    const drive_thresholds_t &t = m.drive_thresholds;
    if (t.throttle_min > 0 || t.turn_min > 0) {
        cJSON *th = cJSON_AddObjectToObject(d, "thresholds");
        if (t.throttle_min > 0) cJSON_AddNumberToObject(th, "throttle_min", t.throttle_min);
        if (t.turn_min > 0) cJSON_AddNumberToObject(th, "turn_min", t.turn_min);
    }
    cJSON_AddBoolToObject(d, "steering_wheel", m.steering_recv_fn != nullptr);
    cJSON_AddBoolToObject(d, "joystick", m.joystick_fn != nullptr);
    cJSON_AddBoolToObject(d, "gun", m.gun_command_fn != nullptr);
    cJSON_AddBoolToObject(d, "serial", m.serial_run_fn != nullptr);
    return d;
}

} // namespace

std::string models_describe_json(std::span<const device_model_t *const> models)
{
    json_ptr doc(cJSON_CreateObject());
    cJSON *all = cJSON_AddObjectToObject(doc.get(), "models");
    for (const device_model_t *m : models)
        if (m != nullptr && m->code != nullptr) cJSON_AddItemToObject(all, m->code, describe(*m));
    return json_print(doc.get());
}
