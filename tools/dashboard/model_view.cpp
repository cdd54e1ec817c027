// The dashboard's model views (see model_view.h).
#include "dashboard/model_view.h"

#include <cjson/cJSON.h>

#include <memory>

namespace {

struct json_deleter {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

cJSON *item(const cJSON *o, const char *key) { return cJSON_GetObjectItemCaseSensitive(o, key); }

// Sets `key` unless the view has it already (a hint wins).
void set_default(cJSON *o, const char *key, cJSON *value)
{
    if (item(o, key) == nullptr)
        cJSON_AddItemToObject(o, key, value);
    else
        cJSON_Delete(value);
}

void set(cJSON *o, const char *key, cJSON *value)
{
    if (item(o, key) != nullptr)
        cJSON_ReplaceItemInObjectCaseSensitive(o, key, value);
    else
        cJSON_AddItemToObject(o, key, value);
}

// One output: the agent's facts, the hint's drawing over them, plain defaults.
cJSON *output_view(const cJSON *described, const cJSON *hints)
{
    const char *out = cJSON_GetStringValue(item(described, "out"));
    const cJSON *pin = item(described, "pin");
    if (out == nullptr || !cJSON_IsNumber(pin)) return nullptr;
    cJSON *v = cJSON_Duplicate(described, true);
    const std::string key = std::string(out) + ":" + std::to_string(pin->valueint);
    const cJSON *h = nullptr;
    cJSON_ArrayForEach(h, item(item(hints, "outputs"), key.c_str())) set(v, h->string, cJSON_Duplicate(h, true));
    const std::string kind = out;
    if (kind == "digital") {
        set_default(v, "role", cJSON_CreateString("switch"));
        set_default(v, "show", cJSON_CreateString("lamp"));
    } else if (kind == "soft") {
        set_default(v, "role", cJSON_CreateString("software PWM"));
        set_default(v, "show", cJSON_CreateString("duty"));
    } else {
        set_default(v, "role", cJSON_CreateString("hardware PWM"));
        set_default(v, "show", cJSON_CreateString("value"));
        // A plain value bar spans the output's valid values.
        const cJSON *max = item(described, "max");
        if (std::string(cJSON_GetStringValue(item(v, "show"))) == "value" && cJSON_IsNumber(max) &&
            max->valueint > 0)
            set_default(v, "range", cJSON_CreateNumber(max->valueint));
    }
    return v;
}

cJSON *model_view(const cJSON *described, const cJSON *hints)
{
    cJSON *v = cJSON_IsObject(hints) ? cJSON_Duplicate(hints, true) : cJSON_CreateObject();
    const char *code = described->string;
    set(v, "code", cJSON_CreateString(code));
    set(v, "id", cJSON_CreateNumber(cJSON_GetNumberValue(item(described, "id"))));
    if (const char *name = cJSON_GetStringValue(item(described, "name")))
        set_default(v, "name", cJSON_CreateString(name));

    cJSON *outputs = cJSON_CreateArray();
    const cJSON *o = nullptr;
    cJSON_ArrayForEach(o, item(described, "outputs"))
    {
        if (cJSON *ov = output_view(o, hints)) cJSON_AddItemToArray(outputs, ov);
    }
    set(v, "outputs", outputs);
    if (const cJSON *inputs = item(described, "inputs")) set(v, "inputs", cJSON_Duplicate(inputs, true));

    // The drive stick: what the app sends (hints may change it), the driver's thresholds.
    cJSON *drive = item(v, "drive");
    if (!cJSON_IsObject(drive)) {
        drive = cJSON_CreateObject();
        set(v, "drive", drive);
    }
    set_default(drive, "message", cJSON_CreateNumber(3));
    set_default(drive, "type", cJSON_CreateNumber(0));
    set_default(drive, "throttle_max", cJSON_CreateNumber(100));
    set_default(drive, "turn_max", cJSON_CreateNumber(100));
    if (!cJSON_IsTrue(item(described, "drive"))) set(drive, "none", cJSON_CreateTrue());
    const cJSON *t = nullptr;
    cJSON_ArrayForEach(t, item(described, "thresholds")) set(drive, t->string, cJSON_Duplicate(t, true));

    if (cJSON_IsTrue(item(described, "steering_wheel"))) set(v, "steering_wheel", cJSON_CreateTrue());
    // The serial peer's decoder is named by the model's code.
    if (cJSON_IsTrue(item(described, "serial"))) set(v, "serial", cJSON_CreateString(code));
    return v;
}

} // namespace

std::string model_views_json(const std::string &described, const std::string &hints, std::string &error)
{
    json_ptr d(cJSON_Parse(described.c_str()));
    const cJSON *models = item(d.get(), "models");
    if (!cJSON_IsObject(models)) {
        error = "the agent's model description is not valid";
        return "";
    }
    json_ptr h(cJSON_Parse(hints.c_str()));
    const cJSON *hinted = item(h.get(), "models");
    json_ptr views(cJSON_CreateObject());
    cJSON *all = cJSON_AddObjectToObject(views.get(), "models");
    const cJSON *m = nullptr;
    cJSON_ArrayForEach(m, models)
    {
        if (m->string == nullptr || !cJSON_IsObject(m)) continue;
        cJSON_AddItemToObject(all, m->string, model_view(m, item(hinted, m->string)));
    }
    if (const cJSON *f = item(h.get(), "families"))
        cJSON_AddItemToObject(views.get(), "families", cJSON_Duplicate(f, true));
    char *text = cJSON_PrintUnformatted(views.get());
    std::string out = text != nullptr ? text : "";
    cJSON_free(text);
    return out;
}
