// Broker connections and publishing.
//
// One slot per broker of the cloud configuration. Each slot's client runs on its own
// network thread, which connects, reconnects (2 s doubling to 10 s) and runs the
// callbacks. A slot whose client failed ten connection attempts in a row is given up:
// its callback hands the client to the release queue, and the client is destroyed
// later on another thread (mqtt_release_pending) once no publisher holds it any more.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

struct mosquitto;
struct mqtt_handle; // one library client with its network thread (mqtt_init.cpp)

constexpr int MQTT_MAX_CLIENTS = 15;
constexpr int MQTT_MAX_RETRIES = 10;

struct client_t {
    // The slot's client; null when the slot has none. Taken (copied) and replaced only
    // under `lock`, so a publisher's copy keeps the client alive while it publishes.
    std::shared_ptr<mqtt_handle> mosq;
    char host[128] = {};
    int port = 0;
    char client_id[64] = {};
    std::atomic<int> retry_count{0};  // failed connection results since the last success
    std::atomic<uint8_t> failed{0};   // 1: given up until the next full mqtt_init
    std::mutex lock;                  // short: guards mosq, host, port, client_id
};

extern client_t g_clients_t[MQTT_MAX_CLIENTS];

// Full (re)initialisation from the cloud configuration record: 0 when at least one
// configured slot is usable afterwards, else -1.
int mqtt_init();
// Creates the clients of configured slots that have none and are not marked failed.
int mqtt_retry_failed_clients();
// Creates (or keeps, for the same host and port) the client of slot `index`. 0 / -1.
int add_mqtt_create(const char *host, int port, int index);

// Publishes `payload` on `topic` through every usable broker slot; returns how many
// slots took it (0 when nothing is configured or an argument is missing).
int mqtt_publish_to_all(const char *topic, const char *payload, int qos);
// mqtt_publish_to_all for topic1 then topic2 (each when non-null); the sum.
int mqtt_publish_to_topics(const char *topic1, const char *topic2, const char *payload, int qos);
// True when at least one configured slot is usable.
bool mqtt_has_connected();
// Usable slots among the configured ones.
int mqtt_usable_count();

// One pass of the status loop: releases given-up clients that nobody uses any more and
// logs "MQTT 连接状态" when the usable count changed.
void mqtt_cycle_tick();
// The status loop of the broker thread: mqtt_cycle_tick every 30 s (released clients
// every 100 ms) until g_app_stop.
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

// Reconnect delay: first wait, doubled after each failed attempt up to the maximum.
// Default 2000 / 10000 ms; tests and the simulator shorten it.
void mqtt_set_reconnect_delay_ms(int min_ms, int max_ms);
