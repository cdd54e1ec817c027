// Interface address for the heartbeat (see ip_reader.h).
#include "mqtt/ip_reader.h"

#include "modules/logger/mylog.h"
#include "platform/module_state.h"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <memory>
#include <netinet/in.h>

namespace {
// Written by ipaddr_obtain(), read by the heartbeat.
struct ip_address_t {
    char text[16] = "";
};
module_state<ip_address_t> s_ip_address;

struct ifaddrs_deleter {
    void operator()(ifaddrs *list) const { freeifaddrs(list); }
};
} // namespace

std::string ip_address_text()
{
    return s_ip_address.with([](const ip_address_t &a) { return std::string(a.text); });
}

int ipaddr_obtain()
{
    ifaddrs *raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        my_zlog_error("getifaddrs() error");
        return -1;
    }
    std::unique_ptr<ifaddrs, ifaddrs_deleter> list(raw);
    for (ifaddrs *entry = list.get(); entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        const auto *in = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
            s_ip_address.with([&](ip_address_t &a) { std::memcpy(a.text, text, sizeof a.text); }); // both 16 bytes
    }
    return 0;
}
