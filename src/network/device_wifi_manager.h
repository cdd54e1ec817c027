// Wi-Fi operations over NetworkManager's command-line client nmcli. Every SSID and
// password reaches nmcli as a separate argument; no shell is involved.
#pragma once

#include <string>
#include <vector>

// SSID of the active Wi-Fi network as last read by get_current_wifi() (at most 127
// characters, "" until one was found). Only overwritten when an active network is found.
std::string current_wifi_ssid();

struct wifi_scan_entry_t {
    char ssid[128];
    int strength;
};
constexpr int WIFI_SCAN_MAX = 100;

struct wifi_saved_entry_t {
    char name[64];
};
constexpr int WIFI_SAVED_MAX = 50;

// Where NetworkManager keeps its connection files (under root_path()).
constexpr const char *NM_CONNECTIONS_DIR = "/etc/NetworkManager/system-connections/";

// Splits one line of nmcli's terse output (-t) into its fields: fields are separated by
// ':', and a ':' or '\' inside a value is written as "\:" or "\\".
std::vector<std::string> nmcli_terse_fields(const std::string &line);

// Refreshes the SSID from "nmcli -t -f ACTIVE,SSID dev wifi".
void get_current_wifi();

// Scans ("nmcli -t -f SSID,SIGNAL dev wifi list"): one entry per distinct SSID with its
// strongest signal, the first `max` distinct SSIDs seen, sorted strongest first.
// Returns the number of entries, -1 when nmcli cannot be run.
int wifi_scan_list(wifi_scan_entry_t *entries, int max);

// Saves a network (connection name = SSID, WPA-PSK, interface wlan0) without connecting.
// 0 saved; -1 for an empty SSID or password, one of the four refused characters
// (" ` $ |), or a failing nmcli step.
[[nodiscard]] int orange_pi_save_wifi(const char *ssid, const char *password);

// Names of the saved connections (file names without ".nmconnection", at most 63
// characters) in directory order. Number filled, -1 when the directory cannot be read.
int get_saved_wifi_list(wifi_saved_entry_t *entries, int max);

// Forgets the connection named `ssid`: 0 deleted, -1 for an empty SSID, otherwise
// nmcli's non-zero status.
[[nodiscard]] int delete_wifi_by_ssid(const char *ssid);

// Joins `ssid` now ("nmcli dev wifi connect"); an empty password joins an open network.
// nmcli's exit status (0 = connected), -1 when it cannot be run.
[[nodiscard]] int wifi_connect(const std::string &ssid, const std::string &password);
