// The device's IPv4 address for the heartbeat.
#pragma once

#include <string>

// Dotted IPv4 text; empty until the first successful refresh.
std::string ip_address_text();

// Refreshes the address from the interface list: the last entry carrying an IPv4
// address wins (loopback included). 0, or -1 when the list cannot be read. With no IPv4
// entry the previous text stays.
int ipaddr_obtain();
