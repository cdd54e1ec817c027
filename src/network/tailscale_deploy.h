// Message 2028: puts the device on the remote-access VPN (tailscale) or takes it off.
// Nothing is replied; results go to the log.
#pragma once

#include <cjson/cJSON.h>

// {"authkey":"stop"} leaves the VPN; {"authkey":"<key>"} installs tailscale when it is
// missing and joins under the host name RCAGENT_VPN_HOSTNAME (empty: the device
// number). The key reaches tailscale as an argument only; it is never logged or stored.
// 0 success; -1 no body; -2 "authkey" missing or not a non-empty string; -3 stopping
// failed; -4 installation failed; -5 starting failed.
int tailscale_control(cJSON *body);
