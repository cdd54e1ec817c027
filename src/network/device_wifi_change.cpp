// The Wi-Fi message handlers: see device_wifi_change.h.
#include "network/device_wifi_change.h"

#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "network/device_wifi_manager.h"
#include "platform/json.h"
#include "platform/service_publish.h"

#include <vector>

namespace {

constexpr int SCAN_MIN_STRENGTH = 50; // weaker networks are not offered to the app

void publish_reply(int type, cJSON *body, bool formatted)
{
    json_ptr doc = json_envelope(type, body);
    if (!doc) return;
    std::string text = json_print(doc.get(), formatted);
    if (!text.empty()) service_publish(mqtt_topic_pure_number(), text.c_str(), 0);
}

// Both members must be strings (cJSON_GetObjectItem ignores letter case).
bool ssid_and_password(cJSON *body, const char **ssid, const char **password)
{
    const cJSON *s = cJSON_GetObjectItem(body, "wifi_ssid");
    const cJSON *p = cJSON_GetObjectItem(body, "wifi_password");
    if (!cJSON_IsString(s) || !cJSON_IsString(p)) return false;
    *ssid = s->valuestring;
    *password = p->valuestring;
    return true;
}

} // namespace

void scan_wifi_json()
{
    get_current_wifi();
    std::vector<wifi_scan_entry_t> entries(WIFI_SCAN_MAX);
    int n = wifi_scan_list(entries.data(), WIFI_SCAN_MAX);
    if (n < 0) return;
    cJSON *body = cJSON_CreateObject();
    if (!body) return;
    cJSON_AddStringToObject(body, "current_connected", current_wifi_ssid().c_str());
    cJSON *list = cJSON_AddArrayToObject(body, "available_wifi");
    for (int i = 0; i < n; ++i) {
        if (entries[i].strength < SCAN_MIN_STRENGTH) continue;
        cJSON *e = cJSON_CreateObject();
        cJSON_AddStringToObject(e, "ssid", entries[i].ssid);
        cJSON_AddNumberToObject(e, "strength", entries[i].strength);
        cJSON_AddItemToArray(list, e);
    }
    publish_reply(3003, body, true);
}

void device_send_saved_wifi()
{
    get_current_wifi();
    std::vector<wifi_saved_entry_t> entries(WIFI_SAVED_MAX);
    int n = get_saved_wifi_list(entries.data(), WIFI_SAVED_MAX);
    if (n <= 0) return;
    cJSON *body = cJSON_CreateObject();
    if (!body) return;
    cJSON_AddStringToObject(body, "current_connected", current_wifi_ssid().c_str());
    cJSON *list = cJSON_AddArrayToObject(body, "available_wifi");
    for (int i = 0; i < n; ++i) {
        cJSON *e = cJSON_CreateObject();
        cJSON_AddStringToObject(e, "ssid", entries[i].name);
        cJSON_AddItemToArray(list, e);
    }
    publish_reply(3012, body, true);
}

void device_wifi_rec_sava(cJSON *body)
{
    const char *ssid = nullptr, *password = nullptr;
    if (!ssid_and_password(body, &ssid, &password)) return;
    static_cast<void>(orange_pi_save_wifi(ssid, password)); // logged; the list sent next shows it
    device_wifi_public_sendmqtt(0);
}

void device_wifi_rec_delete(cJSON *body)
{
    const char *ssid = nullptr, *password = nullptr;
    if (!ssid_and_password(body, &ssid, &password)) return;
    if (delete_wifi_by_ssid(ssid) != 0) {
        my_zlog_info("删除失败");
        return;
    }
    my_zlog_info("删除成功");
    device_wifi_public_sendmqtt(1);
}

void device_wifi_public_sendmqtt(int status)
{
    cJSON *body = cJSON_CreateObject();
    if (!body) return;
    cJSON_AddNumberToObject(body, "wifi_status", status);
    publish_reply(3010, body, false);
}
