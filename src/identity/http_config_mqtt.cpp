// Cloud configuration: the getConfig request and its record (see http_config_mqtt.h).
#include "identity/http_config_mqtt.h"

#include "audio/audio_offline.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/module_state.h"
#include "platform/settings.h"

#include "platform/stop_flag.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <thread>

namespace {

// The record and the video mode: written at start-up and by the background retry, read
// on other threads.
struct config_t {
    mqtt_cam_config_t record{};
    bool received = false;        // an answer of the service with a configuration was applied
    char webrtc_mode[32] = "web"; // "web" (default) or "go"
};
module_state<config_t> s_config;

// Background retry: its pauses and when the next request is due.
struct retry_t {
    int first_ms = 2000;
    int max_ms = 60000;
    int delay_ms = 0;
    int64_t next_ms = -1; // -1: not started
};
module_state<retry_t> s_retry;
module_atomic<void (*)()> s_on_received{nullptr};
// The retry thread; its lock makes a start and a stop one at a time. A process that
// ends without config_retry_stop() (a test, a fatal start-up row) stops and joins it
// as the handle is destroyed.
module_state<std::jthread> s_retry_thread;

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
    const std::string broker = setting_str("RCAGENT_DEFAULT_BROKER");
    const std::string page = setting_str("RCAGENT_CAMERA_PAGE_BASE");
    s_config.with([&](config_t &c) {
        copy_field(c.record.mqtt_servers[0], broker.c_str());
        c.record.mqtt_server_count = 1;
        copy_field(c.record.video_url, page.c_str());
    });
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

mqtt_cam_config_t cam_config_copy()
{
    return s_config.with([](const config_t &c) { return c.record; });
}

void cam_config_set(const mqtt_cam_config_t &record)
{
    s_config.with([&](config_t &c) { c.record = record; });
}

int cam_config_broker_count()
{
    const int n = s_config.with([](const config_t &c) { return c.record.mqtt_server_count; });
    return n < 0 ? 0 : (n > MAX_BROKERS ? MAX_BROKERS : n);
}

std::string webrtc_mode()
{
    return s_config.with([](const config_t &c) { return std::string(c.webrtc_mode); });
}

void set_webrtc_mode(const char *mode)
{
    s_config.with(
        [&](config_t &c) { std::snprintf(c.webrtc_mode, sizeof c.webrtc_mode, "%s", mode ? mode : ""); });
}

bool cloud_config_received()
{
    return s_config.with([](const config_t &c) { return c.received; });
}

int device_config_url(const char *device_number, std::string *url)
{
    const std::string &base = setting_str("RCAGENT_CONFIG_URL");
    if (base.empty()) return -1;
    *url = base + "/device/getConfig?deviceNo=" + percent_encode(device_number ? device_number : "");
    return 0;
}

bool cloud_link_trusted(const std::string &url)
{
    return http_url_protected(url) || setting_str("RCAGENT_ALLOW_PLAIN_CLOUD") == "on";
}

bool cloud_config_trusted() { return cloud_link_trusted(setting_str("RCAGENT_CONFIG_URL")); }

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

namespace {

// The answer's broker list (at most MAX_BROKERS of its strings) into `record`.
void store_brokers(mqtt_cam_config_t &record, const cJSON *mqtt)
{
    int stored = 0;
    const cJSON *entry = nullptr;
    cJSON_ArrayForEach(entry, mqtt)
    {
        if (stored >= MAX_BROKERS) break;
        if (!cJSON_IsString(entry) || !entry->valuestring) continue;
        copy_field(record.mqtt_servers[stored], entry->valuestring);
        ++stored;
    }
    record.mqtt_server_count = stored;
}

} // namespace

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
    if (cJSON_IsString(message) && cJSON_IsNumber(code) && json_number_to_int(code) != 200) {
        my_zlog_error("code error");
        write_defaults();
        return -1;
    }
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(root.get(), "data");
    if (!data) return 0;

    const cJSON *mqtt = cJSON_GetObjectItemCaseSensitive(data, "mqtt");
    // Anyone on the way could name their own broker and collect the fleet's login.
    const bool untrusted = cJSON_IsArray(mqtt) && !cloud_config_trusted();
    if (untrusted)
        my_zlog_warn("配置服务地址不是 https，不使用其 MQTT 服务器列表，改用默认服务器 "
                     "(RCAGENT_ALLOW_PLAIN_CLOUD=on 则照用): %s",
                     setting_str("RCAGENT_CONFIG_URL").c_str());
    const std::string broker = untrusted ? setting_str("RCAGENT_DEFAULT_BROKER") : std::string();
    const cJSON *video = cJSON_GetObjectItemCaseSensitive(data, "videoUrlForDevice");
    s_config.with([&](config_t &c) {
        if (untrusted) {
            copy_field(c.record.mqtt_servers[0], broker.c_str());
            c.record.mqtt_server_count = 1;
        } else if (cJSON_IsArray(mqtt)) {
            store_brokers(c.record, mqtt);
        }
        if (cJSON_IsString(video) && video->valuestring) copy_field(c.record.video_url, video->valuestring);
        c.received = true;
    });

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
            if (!cloud_config_received()) {
                my_zlog_warn("云端配置未取得，暂用默认配置，后台继续请求");
                config_retry_start(s_on_received.load());
            }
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
    if (!cJSON_IsNumber(code) || json_number_to_int(code) != 200) {
        my_zlog_warn("getConfig 返回码异常");
        return -1;
    }
    apply_region_language_code(language_of(root.get()));
    return 0;
}

void config_retry_set_delays_ms(int first_ms, int max_ms)
{
    s_retry.with([&](retry_t &r) {
        r.first_ms = first_ms < 0 ? 0 : first_ms;
        r.max_ms = max_ms < r.first_ms ? r.first_ms : max_ms;
    });
}

int config_retry_tick(int64_t now_ms)
{
    if (cloud_config_received()) return 1;
    const bool due = s_retry.with([&](retry_t &r) {
        if (r.next_ms < 0) {
            r.delay_ms = r.first_ms;
            r.next_ms = now_ms + r.delay_ms;
        }
        return now_ms >= r.next_ms;
    });
    if (!due) return 0;
    deviceconfig_mqtt_video_init();
    if (cloud_config_received()) {
        my_zlog_info("云端配置已取得: %d 个 MQTT 服务器", cam_config_broker_count());
        if (void (*hook)() = s_on_received.load()) hook();
        return 1;
    }
    s_retry.with([&](retry_t &r) {
        r.delay_ms = r.delay_ms * 2 > r.max_ms ? r.max_ms : r.delay_ms * 2;
        if (r.delay_ms < 1) r.delay_ms = 1;
        r.next_ms = now_ms + r.delay_ms;
    });
    return 0;
}

namespace {

// Under s_retry_thread's lock. The thread never takes it.
void retry_stop_locked(std::jthread &thread)
{
    thread.request_stop();
    if (thread.joinable()) thread.join();
    s_retry.with([](retry_t &r) { r.next_ms = -1; });
}

} // namespace

void config_retry_start(void (*on_received)())
{
    const bool started = s_retry_thread.with([&](std::jthread &thread) {
        retry_stop_locked(thread);
        s_on_received = on_received;
        try {
            thread = std::jthread([](const std::stop_token &st) {
                using clock = std::chrono::steady_clock;
                const auto start = clock::now();
                auto now_ms = [&] {
                    return static_cast<int64_t>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count());
                };
                while (!st.stop_requested() && !app_stopping() && config_retry_tick(now_ms()) == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            });
        } catch (const std::system_error &) {
            return false;
        }
        return true;
    });
    if (!started) my_zlog_error("云端配置后台请求线程启动失败");
}

void config_retry_stop()
{
    s_retry_thread.with([](std::jthread &thread) { retry_stop_locked(thread); });
}

void config_retry_on_received(void (*on_received)()) { s_on_received = on_received; }

// The retry thread ends before the state is renewed.
static module_renewal s_renewal_http_config_mqtt{config_retry_stop, nullptr};
