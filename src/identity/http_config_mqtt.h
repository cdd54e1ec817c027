// The cloud configuration record (brokers, camera page) and the video mode.
#pragma once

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
int deviceconfig_mqtt_video_init();
int parse_device_config(const char *text);
// getConfig used only for the region language (Wi-Fi set-up); 0 when code 200.
int device_fetch_region_language();
void apply_region_language_code(const char *code);
