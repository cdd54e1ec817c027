// Interface address for the heartbeat (see ip_reader.h).
#include "mqtt/ip_reader.h"

#include "modules/logger/mylog.h"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <memory>
#include <netinet/in.h>

char g_ip_address[16] = "";

namespace {
struct ifaddrs_deleter {
    void operator()(ifaddrs *list) const { freeifaddrs(list); }
};
} // namespace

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
            std::memcpy(g_ip_address, text, sizeof g_ip_address); // both 16 bytes
    }
    return 0;
}
