// Publishing of the services' messages (see mqtt_publish_hook.h).
#include "mqtt/mqtt_publish_hook.h"

#include "mqtt/mqtt_init.h"

#include <atomic>

namespace {
// Routes the services' messages to a replacement function while one is set, otherwise to the
// brokers; the pointer is atomic, so one thread may swap it while others publish.
std::atomic<mqtt_publish_fn> s_publish_hook{nullptr};
} // namespace

void mqtt_set_publish_hook(mqtt_publish_fn fn) { s_publish_hook.store(fn); }

int service_publish(const char *topic, const char *payload, int qos)
{
    mqtt_publish_fn fn = s_publish_hook.load();
    // The hook never sees a null topic or payload; such a call counts as 0 sent.
    if (fn) return topic && payload ? fn(topic, payload, qos) : 0;
    return mqtt_publish_to_all(topic, payload, qos);
}

int service_publish_to_topics(const char *topic1, const char *topic2, const char *payload, int qos)
{
    mqtt_publish_fn fn = s_publish_hook.load();
    if (!fn) return mqtt_publish_to_topics(topic1, topic2, payload, qos);
    int sent = 0;
    // The hook is loaded again inside each call; if it returns 1 per message, two non-null topics
    // give 2.
    if (topic1) sent += service_publish(topic1, payload, qos);
    if (topic2) sent += service_publish(topic2, payload, qos);
    return sent;
}
