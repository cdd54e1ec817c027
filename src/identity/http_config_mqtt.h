// The cloud configuration record (brokers, camera page) and the video mode.
//
// The getConfig request: HTTPS GET of RCAGENT_CONFIG_URL + "/device/getConfig?deviceNo="
// + device number, user agent "libcurl-agent/1.0", certificate and host checked.
#pragma once

#include <string>

struct mqtt_cam_config_t {
    char video_url[512];
    char mqtt_servers[10][256];
    int mqtt_server_count;
};

// Points at the one record for the life of the process. Written at start-up only.
extern mqtt_cam_config_t *const g_mqtt_cam_config_t;

// "web" (default) or "go": selects the browser page or the video helper.
extern char g_webrtc_mode[32];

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
