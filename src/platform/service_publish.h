// Where the services' messages go (the heartbeat, the access check, audio, Wi-Fi and
// program replies, the models' reports): the broker side installs its publisher when
// it starts; tests and tools install a hook in its place to see what would go out.
// Before either, a message goes nowhere (as with no broker connected).
#pragma once

using service_publish_fn = int (*)(const char *topic, const char *payload, int qos);

// The brokers' publisher (mqtt_init installs mqtt_publish_to_all).
void service_publish_set_broker(service_publish_fn fn);
// A hook used instead of the brokers' publisher; null: the brokers again.
void service_publish_set_hook(service_publish_fn fn);

// Publishes on `topic` (on topic1, then topic2): the number of brokers that took it.
int service_publish(const char *topic, const char *payload, int qos);
int service_publish_to_topics(const char *topic1, const char *topic2, const char *payload, int qos);
