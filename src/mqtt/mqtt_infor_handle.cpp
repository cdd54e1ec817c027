// Message dispatcher and the drive and pin messages.
#include "mqtt/mqtt_infor_handle.h"

#include "app/command_watchdog.h"
#include "audio/audioplay.h"
#include "audio/audiotts_play.h"
#include "devcontrol/device_init.h"
#include "devcontrol/gpio_control.h"
#include "devcontrol/model_registry.h"
#include "devcontrol/steering_control.h"
#include "identity/device_id_change.h"
#include "identity/device_reboot.h"
#include "modules/logger/mylog.h"
#include "mqtt/command_freshness.h"
#include "mqtt/mqtt_init.h"
#include "mqtt/mqtt_verify.h"
#include "network/device_wifi_change.h"
#include "network/tailscale_deploy.h"
#include "platform/json.h"
#include "platform/process.h"
#include "selfcontrol/self_devicecontrol.h"
#include "video/browser_open.h"

#include <mosquitto.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace {

std::atomic<int> s_message_type{0};

const cJSON *number_member(const cJSON *obj, const char *name)
{
    const cJSON *item = cJSON_GetObjectItem(obj, name);
    return cJSON_IsNumber(item) ? item : nullptr;
}

// The reboot waits on a task of its own until the vehicle has stopped.
void handle_reboot(cJSON *) { device_reboot_request("2011"); }

void handle_changename(cJSON *body)
{
    const cJSON *id = cJSON_GetObjectItem(body, "id");
    const cJSON *date = cJSON_GetObjectItem(body, "date");
    if (!cJSON_IsString(id) || !cJSON_IsString(date)) return;
    static_cast<void>(device_changename_back(date->valuestring, id->valuestring)); // logs its failures
    my_zlog_info("设备ID: %s", id->valuestring);
    my_zlog_info("日期: %s", date->valuestring);
}

// Message 7 needs an object "joystick_ctrl"; checked before the access check.
bool joystick_body_ok(cJSON *body)
{
    if (cJSON_IsObject(cJSON_GetObjectItem(body, "joystick_ctrl"))) return true;
    my_zlog_warn("joystick_ctrl invalid");
    return false;
}
void handle_joystick(cJSON *body)
{
    const device_model_t *m = model_current();
    if (m && m->joystick_fn) m->joystick_fn(cJSON_GetObjectItem(body, "joystick_ctrl"));
}

// Message 5: the USB sound device again (for example after it was plugged in anew).
void handle_sound_devices(cJSON *)
{
    // Each logs its own failure; the other device is set up either way.
    (void)audio_wheat_init();
    (void)audio_speaker_init();
}

void handle_tts(cJSON *body) { mqtt_audio_tts(body); }

void handle_wifi_scan(cJSON *) { scan_wifi_json(); }
void handle_wifi_saved(cJSON *) { device_send_saved_wifi(); }
void handle_vpn(cJSON *body) { tailscale_control(body); }

// A manual drive or pin command ends a running automatic program (also when refused).
void self_control_off() { set_self_control_index(0); }

// Messages 2 and 2012: the body carries nothing for the reload (2's token fields are
// read by the access check).
void handle_refresh_cam(cJSON *) { refresh_cam(); }

void handle_verify_answer(cJSON *body) { message2006_verify(body); }
void handle_verify_clear(cJSON *body) { mqtt_verify_data_clear(body); }

// Adding a message type is one row. Types whose handlers live in other modules get
// their rows from those modules' developers.
const message_route_t s_routes[] = {
    {2, true, handle_refresh_cam},
    {3, true, message_3, nullptr, self_control_off},
    {4, true, message_4, nullptr, self_control_off},
    {5, false, handle_sound_devices},
    {6, true, steering_mqtt_recv},
    {7, true, handle_joystick, joystick_body_ok},
    {2001, false, audioplay_mqtt_receive},
    {2002, false, handle_changename},
    {2003, false, handle_wifi_scan},
    {2006, false, handle_verify_answer},
    {2007, false, handle_wifi_saved},
    {2008, false, device_wifi_rec_sava},
    {2009, false, device_wifi_rec_delete},
    {2011, false, handle_reboot},
    {2012, false, handle_refresh_cam},
    {2016, false, handle_verify_clear},
    {2017, false, audioplay_local_mqtt_receive},
    {2025, false, receive_self_contorl_mqtt},
    {2026, false, receive_self_contorl_date_mqtt},
    {2027, false, handle_tts},
    {2028, false, handle_vpn},
    {0, false, nullptr},
};

// Manual control: these commands move the vehicle, so a stale one is dropped and none
// runs once a stop was requested.
bool is_control_type(int type) { return type == 3 || type == 4 || type == 6 || type == 7; }

// Closed by a stop request. Control handlers run under the shared side, so closing
// (the exclusive side) also waits for the ones already running.
std::atomic<bool> s_dispatch_closed{false};
std::shared_mutex s_dispatch_gate;

// The first control command of each source after a silence, parked while the next one
// decides whether both are a backlog (mqtt/command_freshness.h). One source's commands
// arrive on one thread, in order; the lock is for the reset.
struct parked_command {
    std::mutex lock;
    std::vector<json_ptr> docs;
    json_ptr lone; // the last first command that ran alone
};
parked_command s_parked[freshness::SOURCE_COUNT];

const message_route_t *find_route(int type)
{
    for (const message_route_t *r = s_routes; r->handler; r++)
        if (r->message_type == type) return r;
    return nullptr;
}

void run_handler(const message_route_t &r, cJSON *body)
{
    // A command that may move the vehicle: a waiting reboot waits on.
    if (is_control_type(r.message_type) || r.message_type == 2025) device_reboot_note_control();
    r.handler(body);
}

void run_route(const message_route_t &r, cJSON *body)
{
    if (r.body_check && !r.body_check(body)) return;
    if (!r.gated) {
        run_handler(r, body);
    } else if (VERIFIED_MODE.load()) {
        int verdict = 1;
        receive_jwt(body, &verdict);
        if (verdict != 0)
            my_zlog_warn("验证不通过");
        else
            run_handler(r, body);
    } else {
        run_handler(r, body);
        my_zlog_warn("不使用验证");
    }
    if (r.after) r.after();
}

} // namespace

const message_route_t *message_routes() { return s_routes; }

int last_message_type() { return s_message_type.load(); }

void dispatch_close()
{
    s_dispatch_closed = true;
    std::unique_lock<std::shared_mutex> wait_for_running(s_dispatch_gate);
}

bool dispatch_closed() { return s_dispatch_closed.load(); }

void dispatch_reset_for_tests()
{
    s_dispatch_closed = false;
    for (auto &p : s_parked) {
        std::lock_guard<std::mutex> g(p.lock);
        p.docs.clear();
        p.lone.reset();
    }
    command_freshness_set_clock(nullptr);
    command_freshness_reset();
}

namespace {
int type_of(const cJSON *document);
int dispatch_now(cJSON *document, int type);

void dispatch_all(const std::vector<json_ptr> &docs)
{
    for (const json_ptr &d : docs) dispatch_now(d.get(), type_of(d.get()));
}

// Judges a control command from `p`'s source for freshness and runs the parked ones it
// releases; true when `document` itself is to run now.
bool judge_control(cJSON *document, const command_source_t &from, parked_command &p)
{
    std::vector<json_ptr> parked;
    freshness_verdict v;
    {
        std::lock_guard<std::mutex> g(p.lock);
        bool repeats = false;
        for (const json_ptr &d : p.docs) repeats = repeats || cJSON_Compare(d.get(), document, true);
        const bool repeats_lone = p.lone && cJSON_Compare(p.lone.get(), document, true);
        v = command_judge(from, repeats, repeats_lone);
        if (v.lone) p.lone.reset(cJSON_Duplicate(document, true));
        if (v.parked != freshness_action::park) parked.swap(p.docs);
        if (v.self == freshness_action::park) p.docs.emplace_back(cJSON_Duplicate(document, true));
    }
    if (v.retract) watchdog_stop_now(); // the lone first command was a backlog's head
    if (v.parked == freshness_action::run) dispatch_all(parked);
    return v.self == freshness_action::run;
}

// Another kind of message behind parked commands: their burst has ended.
void release_parked(const command_source_t &from, parked_command &p)
{
    std::vector<json_ptr> parked;
    {
        std::lock_guard<std::mutex> g(p.lock);
        parked.swap(p.docs);
    }
    if (!parked.empty()) {
        command_parked_released(from);
        dispatch_all(parked);
    }
}
} // namespace

int device_message_receive(cJSON *document) { return device_message_receive_from(document, command_source_t{}); }

int device_message_receive_from(cJSON *document, const command_source_t &from)
{
    const cJSON *head = cJSON_GetObjectItem(document, "head");
    if (!cJSON_IsObject(head)) return 3;
    const cJSON *type_item = number_member(head, "message_type");
    if (!type_item) return 3;
    const int type = json_number_to_int(type_item);

    // After a stop request nothing is handled; a stale control command neither drives
    // nor counts as the driver being there.
    if (s_dispatch_closed) return 0;
    if (from.source >= 0 && from.source < freshness::SOURCE_COUNT) {
        parked_command &p = s_parked[from.source];
        if (!is_control_type(type))
            release_parked(from, p);
        else if (!judge_control(document, from, p))
            return 0;
    }
    return dispatch_now(document, type);
}

namespace {

int type_of(const cJSON *document)
{
    return json_number_to_int(cJSON_GetObjectItem(cJSON_GetObjectItem(document, "head"), "message_type"));
}

// Feeds the watchdog and runs the handler of an envelope that passed the checks.
int dispatch_now(cJSON *document, int type)
{
    const bool control = is_control_type(type);
    watchdog_feed();
    s_message_type = type;

    cJSON *body = cJSON_GetObjectItem(document, "body");
    if (type == 2013) return message2013_recverigy_open(body) != 0 ? 1 : 0;
    if (!cJSON_IsObject(body)) return 1;
    const message_route_t *r = find_route(type);
    if (!r) return 0;
    if (control) {
        std::shared_lock<std::shared_mutex> g(s_dispatch_gate);
        if (s_dispatch_closed) return 0; // the stop came while this one waited
        run_route(*r, body);
    } else {
        run_route(*r, body);
    }
    return 0;
}

} // namespace

void device_message_receive_text(const char *payload, int len)
{
    if (!payload || len <= 0) return;
    json_ptr doc = json_parse(payload, size_t(len));
    if (doc) device_message_receive(doc.get());
}

void on_message(struct mosquitto *client, void *slot, const struct mosquitto_message *message)
{
    if (!slot || !message || !message->topic) {
        my_zlog_error("on_message: 无效参数 (client_t, message 或 topic 为 NULL)");
        return;
    }
    if (!message->payload || message->payloadlen <= 0) return;
    // No command comes near this size: one that does is dropped before any copy or
    // parse (the broker is asked not to send such packets at all, see mqtt_init).
    if (message->payloadlen > MQTT_MAX_MESSAGE_BYTES) {
        my_zlog_warn("消息过大，已丢弃: %d 字节 (上限 %d)", message->payloadlen, MQTT_MAX_MESSAGE_BYTES);
        return;
    }
    const size_t len = size_t(message->payloadlen);
    std::unique_ptr<char[]> copy(new (std::nothrow) char[len + 1]);
    if (!copy) return;
    memcpy(copy.get(), message->payload, len);
    copy[len] = '\0';
    json_ptr doc(cJSON_ParseWithLength(copy.get(), len));
    if (!doc) return;
    command_source_t from;
    const long index = static_cast<client_t *>(slot) - g_clients_t;
    if (index >= 0 && index < MQTT_MAX_CLIENTS) from.source = int(index);
    from.fd = client ? mosquitto_socket(client) : -1;
    device_message_receive_from(doc.get(), from);
}

// Drive: {"pwm_ctrl":{"type","mode","val"},"pin_setctrl":{}}. Each message fills its
// own record, so concurrent messages from several brokers never mix their fields.
void message_3(cJSON *body)
{
    const cJSON *pwm = cJSON_GetObjectItem(body, "pwm_ctrl");
    const cJSON *pin = cJSON_GetObjectItem(body, "pin_setctrl");
    if (!pwm || !pin) return;
    const cJSON *type = number_member(pwm, "type");
    const cJSON *mode = number_member(pwm, "mode");
    const cJSON *val = number_member(pwm, "val");
    if (!type || !mode || !val) return;
    valt_t v{json_number_to_int(type), json_number_to_int(mode), json_number_to_int(val)};
    device_walk_control(g_device_type, &v);
}

// Pin: {"pwm_ctrl":{},"pin_setctrl":{"pin","val"}}; a value above 0 becomes 1.
void message_4(cJSON *body)
{
    const cJSON *pwm = cJSON_GetObjectItem(body, "pwm_ctrl");
    const cJSON *pin_ctrl = cJSON_GetObjectItem(body, "pin_setctrl");
    if (!pwm || !pin_ctrl) return;
    const cJSON *pin_item = number_member(pin_ctrl, "pin");
    const cJSON *val_item = number_member(pin_ctrl, "val");
    if (!pin_item || !val_item) return;
    const int pin = json_number_to_int(pin_item);
    int val = json_number_to_int(val_item);
    if (val > 0) val = 1;
    const int id = g_device_type;
    device_gpio_control(id, pin, val);
    const device_model_t *m = model_find(id);
    if (m && m->gun_command_fn) m->gun_command_fn(pin, val);
}

void mqtt_infor_handle_reset_for_tests() { s_message_type = 0; }
