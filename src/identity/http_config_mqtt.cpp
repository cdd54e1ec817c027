// Cloud configuration: the getConfig request and its record (see http_config_mqtt.h).
#include "identity/http_config_mqtt.h"

#include "audio/audio_offline.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/settings.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

mqtt_cam_config_t s_mqtt_cam_config{};

constexpr const char *USER_AGENT = "libcurl-agent/1.0";
constexpr int CONFIG_TRIES = 3;
constexpr int MAX_BROKERS = 10;

// Copies into a fixed field: cut to its size minus one, always terminated.
template <size_t N> void copy_field(char (&field)[N], const char *text)
{
    std::snprintf(field, N, "%s", text ? text : "");
}

void write_defaults()
{
    copy_field(s_mqtt_cam_config.mqtt_servers[0], setting_str("RCAGENT_DEFAULT_BROKER").c_str());
    s_mqtt_cam_config.mqtt_server_count = 1;
    copy_field(s_mqtt_cam_config.video_url, setting_str("RCAGENT_CAMERA_PAGE_BASE").c_str());
}

// The number goes into a query value: anything but unreserved characters is escaped.
std::string percent_encode(const char *text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        if (std::isalnum(*p) || *p == '-' || *p == '.' || *p == '_' || *p == '~') {
            out += static_cast<char>(*p);
        } else {
            out += '%';
            out += hex[*p >> 4];
            out += hex[*p & 0xF];
        }
    }
    return out;
}

// The offline audio language chosen by the service; saved in the offline language file.
void set_offline_language(const char *language) { audio_set_language(language); }

const char *language_of(const cJSON *root)
{
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(root, "data");
    const cJSON *more = cJSON_GetObjectItemCaseSensitive(data, "moreInfo");
    const cJSON *language = cJSON_GetObjectItemCaseSensitive(more, "language");
    if (cJSON_IsString(language) && language->valuestring && language->valuestring[0])
        return language->valuestring;
    return "CN";
}

} // namespace

mqtt_cam_config_t *const g_mqtt_cam_config_t = &s_mqtt_cam_config;
char g_webrtc_mode[32] = "web";

int device_config_url(const char *device_number, std::string *url)
{
    const std::string &base = setting_str("RCAGENT_CONFIG_URL");
    if (base.empty()) return -1;
    *url = base + "/device/getConfig?deviceNo=" + percent_encode(device_number ? device_number : "");
    return 0;
}

void apply_region_language_code(const char *code)
{
    if (!code || !*code) {
        set_offline_language("zh");
        return;
    }
    if (strcasecmp(code, "CN") == 0 || strcasecmp(code, "ZH") == 0) {
        set_offline_language("zh");
        my_zlog_info("区域语言: 中文 (CN)");
    } else if (strcasecmp(code, "EN") == 0) {
        set_offline_language("EN");
        my_zlog_info("区域语言: 英语 (EN)");
    } else {
        my_zlog_warn("未知区域语言: %s，默认中文", code);
        set_offline_language("zh");
    }
}

int parse_device_config(const char *text)
{
    json_ptr root = json_parse(text ? text : "", text ? std::strlen(text) : 0);
    if (!root) {
        const char *where = cJSON_GetErrorPtr();
        std::fprintf(stderr, "JSON 解析失败: %s\n", where ? where : "");
        return -1;
    }
    const cJSON *message = cJSON_GetObjectItemCaseSensitive(root.get(), "message");
    const cJSON *code = cJSON_GetObjectItemCaseSensitive(root.get(), "code");
    if (cJSON_IsString(message) && cJSON_IsNumber(code) && static_cast<int>(code->valuedouble) != 200) {
        my_zlog_error("code error");
        write_defaults();
        return -1;
    }
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(root.get(), "data");
    if (!data) return 0;

    const cJSON *mqtt = cJSON_GetObjectItemCaseSensitive(data, "mqtt");
    if (cJSON_IsArray(mqtt)) {
        int stored = 0;
        const cJSON *entry = nullptr;
        cJSON_ArrayForEach(entry, mqtt)
        {
            if (stored >= MAX_BROKERS) break;
            if (!cJSON_IsString(entry) || !entry->valuestring) continue;
            copy_field(s_mqtt_cam_config.mqtt_servers[stored], entry->valuestring);
            ++stored;
        }
        s_mqtt_cam_config.mqtt_server_count = stored;
    }
    const cJSON *video = cJSON_GetObjectItemCaseSensitive(data, "videoUrlForDevice");
    if (cJSON_IsString(video) && video->valuestring) copy_field(s_mqtt_cam_config.video_url, video->valuestring);

    apply_region_language_code(language_of(root.get()));
    return 0;
}

int deviceconfig_mqtt_video_init()
{
    http_request req;
    if (device_config_url(mqtt_topic_pure_number(), &req.url) != 0) {
        my_zlog_error("RCAGENT_CONFIG_URL 未设置，无法请求云端设备配置");
        write_defaults();
        return -1;
    }
    req.user_agent = USER_AGENT;
    http_response resp;
    if (http_perform(req, &resp) != 0) {
        std::fprintf(stderr, "curl_easy_perform() failed: %s\n", resp.error.c_str());
        my_zlog_error("curl_easy_perform() failed");
        write_defaults();
        return -1;
    }
    json_ptr root = json_parse(resp.body);
    if (!root) {
        const char *where = cJSON_GetErrorPtr();
        std::fprintf(stderr, "JSON parse error: %s\n", where ? where : "");
        my_zlog_error("JSON parse error");
        return 0;
    }
    parse_device_config(resp.body.c_str());
    return 0;
}

int http_mqtt_video_init()
{
    for (int attempt = 0; attempt < CONFIG_TRIES; ++attempt) {
        if (deviceconfig_mqtt_video_init() == 0) {
            my_zlog_info("http_mqtt_video_init success");
            return 0;
        }
    }
    my_zlog_error("http_mqtt_video_init failure");
    return -1;
}

int fetch_device_config_json(std::string *body)
{
    if (!body) return -1;
    body->clear();
    http_request req;
    if (device_config_url(mqtt_topic_pure_number(), &req.url) != 0) {
        my_zlog_warn("getConfig 请求失败: %s", "RCAGENT_CONFIG_URL 未设置");
        return -1;
    }
    req.user_agent = USER_AGENT;
    req.connect_timeout_s = 5;
    req.timeout_s = 8;
    http_response resp;
    if (http_perform(req, &resp) != 0) {
        my_zlog_warn("getConfig 请求失败: %s", resp.error.c_str());
        return -1;
    }
    *body = std::move(resp.body);
    return 0;
}

int device_fetch_region_language()
{
    std::string body;
    if (fetch_device_config_json(&body) != 0) return -1;
    json_ptr root = json_parse(body);
    if (!root) {
        my_zlog_warn("getConfig JSON 解析失败");
        return -1;
    }
    const cJSON *code = cJSON_GetObjectItemCaseSensitive(root.get(), "code");
    if (!cJSON_IsNumber(code) || static_cast<int>(code->valuedouble) != 200) {
        my_zlog_warn("getConfig 返回码异常");
        return -1;
    }
    apply_region_language_code(language_of(root.get()));
    return 0;
}
