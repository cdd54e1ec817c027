// Publishing of the services' messages (see service_publish.h).
#include "platform/service_publish.h"
#include "platform/module_state.h"

#include <atomic>

namespace {
std::atomic<service_publish_fn> s_broker{nullptr};
module_atomic<service_publish_fn> s_hook{nullptr};
} // namespace

void service_publish_set_broker(service_publish_fn fn) { s_broker.store(fn); }
void service_publish_set_hook(service_publish_fn fn) { s_hook.store(fn); }

int service_publish(const char *topic, const char *payload, int qos)
{
    // The hook is looked up afresh on each call and, while set, hides the brokers' publisher
    // completely. With neither installed, or with a null topic or payload, nothing is called and
    // the result is 0.
    service_publish_fn fn = s_hook.load();
    if (!fn) fn = s_broker.load();
    return fn && topic && payload ? fn(topic, payload, qos) : 0;
}

int service_publish_to_topics(const char *topic1, const char *topic2, const char *payload, int qos)
{
    // A null topic is skipped; otherwise the counts add up, so two brokers taking both topics give
    // 4.
    int sent = 0;
    if (topic1) sent += service_publish(topic1, payload, qos);
    if (topic2) sent += service_publish(topic2, payload, qos);
    return sent;
}
