// Captures what the heartbeat and the access check publish (through the publish hook).
#pragma once

#include "mqtt/mqtt_publish_hook.h"

#include <mutex>
#include <string>
#include <vector>

struct published_message {
    std::string topic;
    std::string payload;
    int qos;
};

inline std::mutex &capture_mutex()
{
    static std::mutex m;
    return m;
}
inline std::vector<published_message> &captured()
{
    static std::vector<published_message> list;
    return list;
}

inline int capture_publish(const char *topic, const char *payload, int qos)
{
    std::lock_guard<std::mutex> lock(capture_mutex());
    captured().push_back({topic, payload, qos});
    return 1;
}

// Installs the capture; take_published() returns and forgets what was captured.
inline void capture_begin()
{
    mqtt_set_publish_hook(capture_publish);
    std::lock_guard<std::mutex> lock(capture_mutex());
    captured().clear();
}
inline std::vector<published_message> take_published()
{
    std::lock_guard<std::mutex> lock(capture_mutex());
    std::vector<published_message> list;
    list.swap(captured());
    return list;
}
