// Broker connections and publishing.
#pragma once

// Publishes `payload` on `topic` through every usable broker slot; returns how many
// slots took it (0 when nothing is configured or an argument is missing).
int mqtt_publish_to_all(const char *topic, const char *payload, int qos);
// mqtt_publish_to_all for topic1 then topic2 (each when non-null); the sum.
int mqtt_publish_to_topics(const char *topic1, const char *topic2, const char *payload, int qos);
// True when at least one configured slot is usable.
bool mqtt_has_connected();
