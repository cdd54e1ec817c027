// Where the heartbeat and the access check publish: the broker slots of mqtt_init, or a
// function installed in their place (tests and tools capture what would go out).
#pragma once

using mqtt_publish_fn = int (*)(const char *topic, const char *payload, int qos);

// Replaces mqtt_publish_to_all for the services' messages; null restores it.
void mqtt_set_publish_hook(mqtt_publish_fn fn);

// mqtt_publish_to_all / mqtt_publish_to_topics, or the installed function.
int service_publish(const char *topic, const char *payload, int qos);
int service_publish_to_topics(const char *topic1, const char *topic2, const char *payload, int qos);
