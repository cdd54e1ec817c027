// Message dispatcher and the drive and pin messages.
#include "mqtt/mqtt_infor_handle.h"

#include "app/command_watchdog.h"
#include "audio/audioplay.h"
#include "audio/audiotts_play.h"
#include "devcontrol/device_init.h"
#include "devcontrol/gpio_control.h"
#include "devcontrol/steering_control.h"
#include "identity/device_id_change.h"
#include "identity/device_identity.h"
#include "identity/device_reboot.h"
#include "modules/logger/mylog.h"
#include "mqtt/command_freshness.h"
#include "mqtt/mqtt_init.h"
#include "mqtt/mqtt_verify.h"
#include "network/device_wifi_change.h"
#include "network/tailscale_deploy.h"
#include "platform/flight_ring.h"
#include "platform/json.h"
#include "platform/module_state.h"
#include "platform/process.h"
#include "selfcontrol/self_devicecontrol.h"
#include "video/browser_open.h"

#include <mosquitto.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace {

module_atomic<int> s_message_type{0};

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
    flight_emit(flight_ev::rename_requested, 0, 0, 0, 0, id->valuestring);
    flight_emit(flight_ev::rename_done,
                device_changename_back(date->valuestring, id->valuestring)); // logs failures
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
    const device_model_t *m = device_model();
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

// Closed by a stop request. Control handlers run under the shared side, so closing
// (the exclusive side) also waits for the ones already running.
module_atomic<bool> s_dispatch_closed{false};
std::shared_mutex s_dispatch_gate;

// Manual control: these commands move the vehicle, so a stale one is dropped and none
// runs once a stop was requested.
bool is_control_type(int type) { return type == 3 || type == 4 || type == 6 || type == 7; }

const message_route_t *find_route(int type)
{
    for (const message_route_t *r = s_routes; r->handler; r++)
        if (r->message_type == type) return r;
    return nullptr;
}

// A control command's own fields, checked before it may hold the stop off: the drive
// and steering values, the pin and its value. Message 7's object is its body check.
bool control_fields_ok(int type, const cJSON *body)
{
    const cJSON *pwm = cJSON_GetObjectItem(body, "pwm_ctrl");
    const cJSON *pin = cJSON_GetObjectItem(body, "pin_setctrl");
    switch (type) {
    case 3:
    case 6:
        return pwm && pin && number_member(pwm, "type") && number_member(pwm, "mode") && number_member(pwm, "val");
    case 4:
        return pwm && pin && number_member(pin, "pin") && number_member(pin, "val");
    default:
        return true;
    }
}

// Only a control command that passed its checks (its body, the access check, its own
// fields) feeds the watchdog, and before it drives: a stop the watchdog owes comes first.
void run_handler(const message_route_t &r, cJSON *body)
{
    const bool control = is_control_type(r.message_type);
    if (control && control_fields_ok(r.message_type, body)) watchdog_feed();
    // A command that may move the vehicle: a waiting reboot waits on.
    if (control || r.message_type == 2025) device_reboot_note_control();
    r.handler(body);
}

void run_route(const message_route_t &r, cJSON *body, int source)
{
    if (r.body_check && !r.body_check(body)) return;
    if (!r.gated) {
        run_handler(r, body);
        flight_emit(flight_ev::verdict, source, r.message_type, FLIGHT_ACCEPTED);
    } else if (verified_mode()) {
        int verdict = 1;
        receive_jwt(body, &verdict);
        flight_emit(flight_ev::access_verdict, source, r.message_type, verdict != 0 ? 1 : 0);
        if (verdict != 0) {
            my_zlog_warn("验证不通过");
            flight_emit(flight_ev::verdict, source, r.message_type, FLIGHT_REFUSED);
        } else {
            run_handler(r, body);
            flight_emit(flight_ev::verdict, source, r.message_type, FLIGHT_ACCEPTED);
        }
    } else {
        run_handler(r, body);
        flight_emit(flight_ev::verdict, source, r.message_type, FLIGHT_ACCEPTED);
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

namespace {

// Runs the handler of an envelope that passed the checks.
int dispatch_now(cJSON *document, int type, int source)
{
    const bool control = is_control_type(type);
    s_message_type = type;

    cJSON *body = cJSON_GetObjectItem(document, "body");
    if (type == 2013) return message2013_recverigy_open(body) != 0 ? 1 : 0;
    if (!cJSON_IsObject(body)) return 1;
    const message_route_t *r = find_route(type);
    if (!r) return 0;
    if (control) {
        std::shared_lock<std::shared_mutex> g(s_dispatch_gate);
        if (s_dispatch_closed) { // the stop came while this one waited
            flight_emit(flight_ev::verdict, source, type, FLIGHT_CLOSED);
            return 0;
        }
        run_route(*r, body, source);
    } else {
        run_route(*r, body, source);
    }
    return 0;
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

    flight_emit(flight_ev::command, from.source, type, from.bytes);
    // After a stop request nothing is handled; a stale control command neither drives
    // nor counts as the driver being there.
    if (s_dispatch_closed) {
        flight_emit(flight_ev::verdict, from.source, type, FLIGHT_CLOSED);
        return 0;
    }
    if (is_control_type(type)) {
        if (command_judge(from) == freshness_action::drop) {
            flight_stale_drop(from.source, type); // counted: one event per burst
            return 0;
        }
        flight_stale_burst_end(from.source);
    }
    return dispatch_now(document, type, from.source);
}

void device_message_receive_text(const char *payload, int len)
{
    if (!payload || len <= 0) return;
    json_ptr doc = json_parse(payload, size_t(len));
    if (doc) device_message_receive(doc.get());
}

namespace {

// Strict access: what renames, reboots, switches the access check or answers for the
// back end comes only on the back end's topic (a broker ACL lets only its user write
// there).
bool backend_message_refused(const cJSON *document, const char *topic)
{
    if (!access_strict()) return false;
    const cJSON *type_item = number_member(cJSON_GetObjectItem(document, "head"), "message_type");
    if (!type_item) return false;
    const int type = json_number_to_int(type_item);
    if (!is_backend_message(type) || std::strcmp(topic, mqtt_topic_ser2dev_number()) == 0) return false;
    my_zlog_warn("后端消息 %d 只接受来自 %s，已拒绝 (来自 %s)", type, mqtt_topic_ser2dev_number(), topic);
    return true;
}

} // namespace

void on_message(struct mosquitto *, void *slot, const struct mosquitto_message *message)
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
    // Parsed in place: the parser reads no byte past the length it is given.
    json_ptr doc = json_parse(static_cast<const char *>(message->payload), size_t(message->payloadlen));
    if (!doc) return;
    if (backend_message_refused(doc.get(), message->topic)) return;
    command_source_t from;
    if (const int index = mqtt_slot_index(slot); index >= 0) from.source = index;
    from.bytes = message->payloadlen;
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
    flight_emit(flight_ev::drive, v.type, v.mode, v.val);
    device_walk_control(&v);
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
    flight_emit(flight_ev::pin_command, pin, val);
    device_gpio_control(pin, val);
    const device_model_t *m = device_model();
    if (m && m->gun_command_fn) m->gun_command_fn(pin, val);
}
