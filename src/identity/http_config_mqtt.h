// The cloud configuration record (brokers, camera page) and the video mode.
//
// The getConfig request: HTTPS GET of RCAGENT_CONFIG_URL + "/device/getConfig?deviceNo="
// + device number, user agent "libcurl-agent/1.0", certificate and host checked.
#pragma once

#include <cstdint>
#include <string>

struct mqtt_cam_config_t {
    char video_url[512];
    char mqtt_servers[10][256];
    int mqtt_server_count;
};

// The one record, written at start-up, and by the background retry when start-up went
// on without the service's answer: readers on other threads take a copy or the broker
// count (0..10), under the lock that the writers hold.
mqtt_cam_config_t cam_config_copy();
// Puts `record` in place of the whole record (tests).
void cam_config_set(const mqtt_cam_config_t &record);
int cam_config_broker_count();
// "web" (default) or "go": selects the browser page or the video helper (at most 31
// bytes kept).
std::string webrtc_mode();
void set_webrtc_mode(const char *mode);

// True once an answer of the service with a configuration ("data") was applied.
bool cloud_config_received();

// The background retry of getConfig, started by http_mqtt_video_init when start-up goes
// on with the defaults (an error answer, a body that is not the expected JSON). One
// tick makes one request when it is due: 2 s after the start, the pause doubling to
// 60 s. When the answer comes it is applied (brokers, camera page, language), then
// `on_received` runs (the broker connections and the video helper follow it).
// Returns 1 when the configuration has arrived (nothing more to do), else 0.
int config_retry_tick(int64_t now_ms);
// Starts / stops (and joins) the retry thread; stopping is also done by the agent's stop.
void config_retry_start(void (*on_received)());
void config_retry_stop();
// The hook run on the retry thread once the configuration has arrived.
void config_retry_on_received(void (*on_received)());
// Shortens the retry pauses (tests).
void config_retry_set_delays_ms(int first_ms, int max_ms);

// Start-up row 10: up to three getConfig requests; 0 or -1.
int http_mqtt_video_init();
// One getConfig request filling the record: 0 whenever an HTTP answer arrived, -1 when
// the transfer failed (the record then holds the defaults).
int deviceconfig_mqtt_video_init();
// Applies a getConfig answer: 0 when applied (or nothing to apply), -1 when the text is
// not JSON or the service reported an error (the record then holds the defaults).
int parse_device_config(const char *text);
// getConfig with a 5 s connect and 8 s total time-out into `body`: 0, or -1 with `body`
// left empty.
int fetch_device_config_json(std::string *body);
// getConfig used only for the region language (Wi-Fi set-up); 0 when code 200.
int device_fetch_region_language();
// Maps a region code ("CN", "ZH", "EN", any letter case) to the offline audio language
// and sets it with audio_set_language (which saves it in the offline language file).
void apply_region_language_code(const char *code);

// The getConfig URL for `device_number` (percent-encoded into the query); -1 when
// RCAGENT_CONFIG_URL is unset. Also for the other users of the same service.
int device_config_url(const char *device_number, std::string *url);

// What a link from the cloud may decide: a broker list or a program to run comes only
// from an address nobody on the way can change (https, or http to this machine), or
// over plain http when RCAGENT_ALLOW_PLAIN_CLOUD=on says the operator accepts that.
bool cloud_link_trusted(const std::string &url);
// The same for RCAGENT_CONFIG_URL.
bool cloud_config_trusted();
