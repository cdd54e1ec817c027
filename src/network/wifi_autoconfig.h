// Start-up Wi-Fi set-up: checks the tools, probes the internet and, while it cannot be
// reached, reads a QR code {"s":"<ssid>","p":"<password>"} shown to the camera and
// joins that network. Voice prompts guide the user (there is no screen).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Start-up row 6: returns when the internet is reachable (or the agent's stop was set).
void check_and_autoconfig_wifi();

// 1 when any probe succeeds, 0 otherwise: a ping target answers; the connectivity host's
// "/generate_204" answers 204 (curl, HTTPS then HTTP; then wget's HTTPS spider); or the
// getConfig answer for the device number has a "data" member that is not null.
int has_internet_connection();

// RCAGENT_PING_TARGETS in order, "@broker" and "@config" replaced by the host of
// RCAGENT_DEFAULT_BROKER and of RCAGENT_CONFIG_URL (dropped when unset).
std::vector<std::string> wifi_ping_targets();

// Where the last camera picture is kept (under root_path()); the camera itself writes
// into a private directory first.
std::string wifi_capture_path();

// Missing tools are installed with the package manager; the packages asked for (a
// leading blank before each name, "" when nothing is missing).
std::string wifi_check_tools();

// ---- The scanning loop, one pass at a time (tests drive passes directly) ------------

constexpr int WIFI_PROMPT_INTERVAL_MS = 10000; // "scan the QR code" at most this often
constexpr int WIFI_CAMERA_RETRY_MS = 10000;    // after a failed picture
constexpr int WIFI_DECODER_RETRY_MS = 2000;    // after the decoder could not be run
constexpr int WIFI_PASS_PAUSE_MS = 500;        // after a decoded picture

struct wifi_scan_state {
    bool prompted = false;      // false until the first prompt (which is at once)
    int64_t last_prompt_ms = 0; // time of the last prompt
    int wait_ms = 0;            // pause before the next pass, set by the pass
};

// One pass at monotonic time `now_ms`: probe, prompt, picture, decode, connect. 1 when
// the network is up (the procedure is done), 0 when another pass must follow after
// `st->wait_ms`.
int wifi_scan_pass(wifi_scan_state *st, int64_t now_ms);

// The offline audio library's entry points used here; tests put recorders in their
// place. Null (or a null member) restores the library's own.
struct wifi_audio_ops {
    void (*init_language)();
    void (*play)(const char *name);
    void (*download)();
    const char *(*language)();
};
void wifi_autoconfig_set_audio(const wifi_audio_ops *ops);
