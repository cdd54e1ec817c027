#include "devcontrol/steering_control.h"

#include "devcontrol/device_init.h"
#include "modules/logger/mylog.h"

// The bound record when it has steering-wheel control.
static const device_model_t *steering_model()
{
    const device_model_t *m = device_model();
    return m != nullptr && m->steering_recv_fn != nullptr ? m : nullptr;
}

bool steering_control_process()
{
    const device_model_t *m = steering_model();
    if (m == nullptr) {
        my_zlog_info("当前设备无方向盘控制，线程退出");
        return false;
    }
    if (m->steering_smooth_fn != nullptr) m->steering_smooth_fn();
    return true;
}

static bool json_int(const cJSON *object, const char *key, int *out)
{
    const cJSON *item = cJSON_GetObjectItem(object, key);
    if (!cJSON_IsNumber(item)) return false;
    *out = item->valueint;
    return true;
}

void steering_mqtt_recv(cJSON *body)
{
    const device_model_t *row = steering_model();
    if (row == nullptr) return;
    const cJSON *pwm_ctrl = cJSON_GetObjectItem(body, "pwm_ctrl");
    const cJSON *pin_setctrl = cJSON_GetObjectItem(body, "pin_setctrl");
    if (pwm_ctrl == nullptr || pin_setctrl == nullptr) return;
    valt_t v{};
    if (!json_int(pwm_ctrl, "mode", &v.mode) || !json_int(pwm_ctrl, "type", &v.type) ||
        !json_int(pwm_ctrl, "val", &v.val))
        return;
    row->steering_recv_fn(&v);
}
