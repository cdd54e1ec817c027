// Heartbeat and the models' own reports (see mqtt_heartbeat.h).
#include "mqtt/mqtt_heartbeat.h"

#include "app/command_watchdog.h"
#include "devcontrol/device_init.h"
#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "mqtt/ip_reader.h"
#include "mqtt/mqtt_init.h"
#include "mqtt/mqtt_verify.h"
#include "platform/json.h"
#include "platform/module_state.h"
#include "platform/service_publish.h"
#include "platform/stop_flag.h"
#include "selfcontrol/self_devicecontrol.h"
#include "sensors/ads1115.h"
#include "sensors/temperature.h"
#include "sensors/warn.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr int HEARTBEAT_TICKS = 30; // 100 ms ticks: one heartbeat every 3 s
constexpr int REPORT_TICKS = 3;     // 100 ms ticks: the model's own report every 300 ms

// The tick counts, which a tick moves together.
struct beat_t {
    int heartbeat_ticks = 0; // since the last heartbeat
    int report_ticks = 0;    // since the model's last report
    int planned_ticks = 1;   // the last plan slept through them, the next tick counts them
};
module_state<beat_t> s_beat;

std::string format_2f(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

float volts_or_zero(const ads1115_reading &r) { return r.error == ADS1115_OK ? r.volts : 0.0f; }

} // namespace

int heartbeat_send()
{
    // Battery voltage from channel 0, current from channel 1's difference to it, with the
    // board's fixed scale factors; channel 0 is read first. A failed reading counts as
    // 0 V (the converter has logged it).
    float volts = volts_or_zero(ads1115_read_channel(0)) * 5.0f * 0.5f;
    double voltage = static_cast<double>(volts);
    double current = (static_cast<double>(volts_or_zero(ads1115_read_channel(1)) * 5.0f * 0.5f) - voltage) * 10.0;

    if (watchdog_stopped_for_silence()) alarm_control(volts);

    const std::string version = program_version();
    // Both keep their last text when a read fails (the address logs why): the
    // heartbeat goes out with what is known.
    (void)heat_tem();
    (void)ipaddr_obtain();

    cJSON *body = cJSON_CreateObject();
    if (!body) return -1;
    cJSON_AddStringToObject(body, "ip", ip_address_text().c_str());
    cJSON_AddStringToObject(body, "ID", mqtt_topic_app2dev_number());
    cJSON_AddStringToObject(body, "V", format_2f(voltage).c_str());
    cJSON_AddStringToObject(body, "I", format_2f(current).c_str());
    cJSON_AddStringToObject(body, "Tem", temperature_text().c_str());
    cJSON_AddStringToObject(body, "version", version.c_str());
    json_ptr doc = json_envelope(1, body);
    if (!doc) return -1;
    std::string text = json_print(doc.get());
    if (text.empty()) return -1;
    service_publish_to_topics(mqtt_topic_dev2app_number(), mqtt_topic_pure_number(), text.c_str(), 0);
    return 0;
}

void heartbeat_publish_sample(const model_sample_t &sample)
{
    char topic[128];
    std::string text;
    if (sample.kind == model_sample_kind::turret_angle) {
        if (std::fabs(sample.angle) < 1e-8) return;
        json_ptr doc(cJSON_CreateObject());
        if (!doc) return;
        cJSON_AddStringToObject(doc.get(), "type", "tank_angle");
        cJSON_AddNumberToObject(doc.get(), "angle", sample.angle);
        text = json_print(doc.get());
        std::snprintf(topic, sizeof topic, "dev_rtinfo/%s", mqtt_topic_pure_number());
    } else {
        cJSON *body = cJSON_CreateObject();
        if (!body) return;
        cJSON_AddNumberToObject(body, "id", sample.tag);
        cJSON_AddNumberToObject(body, "resX", sample.x);
        cJSON_AddNumberToObject(body, "resY", sample.y);
        json_ptr doc = json_envelope(1, body);
        text = json_print(doc.get());
        std::snprintf(topic, sizeof topic, "positioning/%s", mqtt_topic_pure_number());
    }
    if (text.empty()) return;
    (void)service_publish(topic, text.c_str(), 0); // the next report replaces a lost one
}

void heartbeat_reports_start() { model_report_set_sink(heartbeat_publish_sample); }

void mqtt_beat_wirte()
{
    // Due work is taken under the lock and done after it.
    bool beat = false;
    bool report = false;
    s_beat.with([&](beat_t &b) {
        if ((beat = b.heartbeat_ticks >= HEARTBEAT_TICKS)) b.heartbeat_ticks = 0;
        if ((report = b.report_ticks >= REPORT_TICKS)) b.report_ticks = 0;
    });
    if (beat) (void)heartbeat_send(); // fails only without memory; the next beat tries again
    if (report)
        if (const device_model_t *m = device_model(); m && m->report_fn) m->report_fn();
}

int heartbeat_count()
{
    return s_beat.with([](const beat_t &b) { return b.heartbeat_ticks; });
}

void heartbeat_count_set(int ticks)
{
    s_beat.with([&](beat_t &b) { b.heartbeat_ticks = ticks; });
}

void heartbeat_count_add(int ticks)
{
    s_beat.with([&](beat_t &b) { b.heartbeat_ticks += ticks; });
}

void mqtt_heartbeat_reset_for_tests()
{
    s_beat.with([](beat_t &b) { b = beat_t{}; });
}

// ---- The heartbeat thread's start and ticks ------------------------------------------

namespace {
constexpr int BROKER_WAIT_MS = 15000;
// How the start-up's switch query went: 0 not decided yet, 1 sent, 2 skipped (no broker).
module_atomic<int> s_verify_start_state{0};
} // namespace

int heartbeat_verify_start_state() { return s_verify_start_state.load(); }

bool heartbeat_start_verify()
{
    bool up = false;
    for (int waited = 0; waited < BROKER_WAIT_MS && !app_stopping(); waited += 100) {
        if ((up = mqtt_has_connected())) break;
        sleep_unless_stopped(100);
    }
    if (!up) up = mqtt_has_connected();
    if (up) {
        if (verify_open_index_init() != 0) my_zlog_warn("mqtt send verify is NULL");
    } else {
        my_zlog_warn("MQTT未就绪，跳过首次验证开关查询(3013)");
    }
    s_verify_start_state = up ? 1 : 2;
    return up;
}

void heartbeat_report_tick()
{
    s_beat.with([](beat_t &b) { ++b.report_ticks; });
}

int heartbeat_plan_sleep()
{
    s_beat.with([](beat_t &b) { b.planned_ticks = 1; });
    if (!mqtt_has_connected() || !self_control_configuration_requested()) return 1;
    const beat_t now = s_beat.copy();
    int ticks = HEARTBEAT_TICKS - now.heartbeat_ticks;
    if (const int quiet_s = verify_open_query_quiet_s(); quiet_s < ticks) ticks = std::min(ticks, quiet_s * 10);
    if (const device_model_t *m = device_model(); m && m->report_fn)
        ticks = std::min(ticks, REPORT_TICKS - now.report_ticks);
    ticks = std::max(ticks, 1);
    s_beat.with([&](beat_t &b) { b.planned_ticks = ticks; });
    return ticks;
}

void heartbeat_tick()
{
    // The ticks slept through did nothing but count.
    s_beat.with([](beat_t &b) {
        b.heartbeat_ticks += b.planned_ticks - 1;
        b.report_ticks += b.planned_ticks - 1;
        b.planned_ticks = 1;
    });
    const bool up = mqtt_has_connected();
    mqtt_grc_set(up ? 0 : 1);
    verify_open_query_poll();
    heartbeat_count_add(1);
    heartbeat_report_tick();
    if (!up) return;
    mqtt_beat_wirte();
    if (get_device_self_control_configuration_initialization() == 0) my_zlog_info("自控配置初始化成功");
}
