// The Wi-Fi messages of the phone app: scan (2003 -> 3003), saved networks (2007 ->
// 3012), save (2008 -> 3010) and forget (2009 -> 3010). Replies go to the bare
// device-number topic; body fields are looked up ignoring letter case.
#pragma once

#include <cjson/cJSON.h>

// 2003: scans and replies 3003 with the networks of signal 50 or more, strongest first.
void scan_wifi_json();
// 2007: replies 3012 with the saved networks; nothing when there are none.
void device_send_saved_wifi();
// 2008: {"wifi_ssid","wifi_password"} saves the network and replies 3010 with status 0
// (also when saving failed); a body without both strings is ignored.
void device_wifi_rec_sava(cJSON *body);
// 2009: {"wifi_ssid","wifi_password"} forgets the network; 3010 with status 1 on success.
void device_wifi_rec_delete(cJSON *body);
// Reply 3010 {"wifi_status": status}, printed unformatted.
void device_wifi_public_sendmqtt(int status);
