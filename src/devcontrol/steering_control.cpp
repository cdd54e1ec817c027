#include "devcontrol/steering_control.h"

#include "devcontrol/device_init.h"
#include "modules/logger/mylog.h"
#include "platform/module_state.h"
#include "platform/stop_flag.h"

// The bound record when it has steering-wheel control.
static const device_model_t *steering_model()
{
    const device_model_t *m = device_model();
    return m != nullptr && m->steering_recv_fn != nullptr ? m : nullptr;
}

// Message 6 handled so far, and that count before the thread's last step when the step
// left the wheel out of control (-1: it is in control). Only the steering thread
// touches the second.
static module_atomic<long> s_steering_messages{0};
static module_atomic<long> s_steering_idle_since{-1};
// Longest idle wait: every message 6 wakes the thread; this is a backstop.
constexpr int STEERING_IDLE_RECHECK_MS = 5000;

bool steering_control_process()
{
    const device_model_t *m = steering_model();
    if (m == nullptr) {
        my_zlog_info("当前设备无方向盘控制，线程退出");
        return false;
    }
    const long seen = s_steering_messages.load();
    const bool in_control = m->steering_smooth_fn != nullptr && m->steering_smooth_fn();
    s_steering_idle_since = in_control ? -1 : seen;
    return true;
}

bool steering_control_sleep(int period_ms)
{
    const long since = s_steering_idle_since.load();
    if (since < 0) return sleep_unless_stopped(period_ms);
    app_stop_wait_ms(STEERING_IDLE_RECHECK_MS, [since] { return s_steering_messages.load() != since; });
    return !app_stopping();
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
    ++s_steering_messages;
    app_stop_wake(); // the steering thread may wait for this message
}
