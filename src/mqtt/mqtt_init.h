// Broker connections and publishing.
//
// One slot per broker of the cloud configuration. Each slot's client runs on its own
// network thread, which connects, reconnects (2 s doubling to 10 s) and runs the
// callbacks. Only refusals (a CONNACK with a reason code) count as failed connection
// results: a broker that could not be reached is simply tried again, and a broker the
// client has reached once is never given up. A slot whose broker refused the first ten
// attempts since its client was made is marked failed (unusable) and announced, and
// its client asks again every minute; a success clears the mark. Clients leave their
// slot only through the release queue and are destroyed later on another thread
// (mqtt_release_pending) once no publisher holds them any more.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct mosquitto;
struct mqtt_handle; // one library client with its network thread (mqtt_init.cpp)

constexpr int MQTT_MAX_CLIENTS = 15;
constexpr int MQTT_MAX_RETRIES = 10;
// Largest message taken from a broker; larger ones are dropped before any copy. The
// CONNECT tells the broker the packet limit (message plus topic and header room), so it
// does not send them at all.
constexpr int MQTT_MAX_MESSAGE_BYTES = 1024 * 1024;
constexpr int MQTT_MAX_PACKET_BYTES = MQTT_MAX_MESSAGE_BYTES + 64 * 1024;

// One slot as it stands, read under its lock.
struct mqtt_slot_info_t {
    std::string host;
    int port = 0;
    std::string client_id;
    int retry_count = 0;
    int failed = 0;
};
mqtt_slot_info_t mqtt_slot_info(int index);
// The index of the slot the library's callbacks get as user data; -1 for none.
int mqtt_slot_index(const void *slot);

// Start-up check of the broker password (no built-in value): logs an error (and says
// so on standard error) and returns -1 while it is unset, else 0.
int mqtt_credentials_check();

// Full (re)initialisation from the cloud configuration record: 0 when at least one
// configured slot is usable afterwards, else -1.
[[nodiscard]] int mqtt_init();
// Creates the clients of configured slots that have none and are not marked failed.
[[nodiscard]] int mqtt_retry_failed_clients();
// Creates (or keeps, for the same host and port) the client of slot `index`. 0 / -1.
[[nodiscard]] int add_mqtt_create(const char *host, int port, int index);
// A new client identifier: 8 lower-case hexadecimal digits, random (not unique by
// itself: a slot's identifier is drawn again when another slot holds it).
void mqtt_client_id_text(char *out, size_t size);

// Publishes `payload` on `topic` through every usable broker slot; returns how many
// slots took it (0 when nothing is configured or an argument is missing).
int mqtt_publish_to_all(const char *topic, const char *payload, int qos);
// mqtt_publish_to_all for topic1 then topic2 (each when non-null); the sum.
int mqtt_publish_to_topics(const char *topic1, const char *topic2, const char *payload, int qos);
// True when at least one configured slot is usable.
bool mqtt_has_connected();
// Usable slots among the configured ones.
int mqtt_usable_count();
// True when at least one configured slot's connection is up (its CONNACK came).
bool mqtt_link_up();

// One pass of the status loop: releases given-up clients that nobody uses any more and
// logs "MQTT 连接状态" when the usable count changed.
void mqtt_cycle_tick();
// The status loop of the broker thread: mqtt_cycle_tick every 30 s (released clients
// every second) until the agent's stop.
void mqtt_cycle();
// Destroys released clients that no publisher holds any more; never on a network
// thread (returns at once there). Returns how many are still waiting.
int mqtt_release_pending();
// Shutdown: releases every slot's client and waits until all are destroyed.
void mqtt_close_all();

// Connection result of one attempt on slot `slot` (library callback and our own failed
// attempts); `code` 0 = connected.
void on_connect(struct mosquitto *client, void *slot, int code);

// {"event_type":"server_failure",...,"message_type":9999} on dev2app then the bare topic.
void send_server_failure_notification(const char *host, int port, const char *client_id);
// {"event_type":"server_connect_failure","message_type":9999}, same topics.
void send_fail_mqtt_conect();

// Reconnect delay: first wait, doubled after each failed attempt up to the maximum, and
// the wait between attempts of a slot marked failed. Default 2000 / 10000 / 60000 ms;
// tests shorten them.
void mqtt_set_reconnect_delay_ms(int min_ms, int max_ms, int failed_retry_ms = 60000);

// The broker thread's start: mqtt_init, then up to three retries 300 ms apart, then the
// connect-failure event. 0 when a slot is usable.
[[nodiscard]] int broker_start();
// 1 while no broker slot is usable (set by broker_start and the heartbeat's ticks).
int mqtt_grc();
void mqtt_grc_set(int grc);
