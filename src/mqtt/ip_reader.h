// The device's IPv4 address for the heartbeat.
#pragma once

// Dotted IPv4 text; empty until the first successful refresh.
extern char g_ip_address[16];

// Refreshes g_ip_address from the interface list: the last entry carrying an IPv4
// address wins (loopback included). 0, or -1 when the list cannot be read. With no IPv4
// entry the previous text stays.
int ipaddr_obtain();
