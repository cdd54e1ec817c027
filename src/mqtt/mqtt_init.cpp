// Broker connection manager: slots, network threads, publishing, failure events.
#include "mqtt/mqtt_init.h"

#include "app/pthread_open.h"
#include "identity/device_identity.h"
#include "identity/http_config_mqtt.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_infor_handle.h"
#include "platform/json.h"
#include "platform/settings.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

client_t g_clients_t[MQTT_MAX_CLIENTS];

namespace {

constexpr int KEEPALIVE_S = 60;
constexpr int LOOP_TIMEOUT_MS = 100; // how long one library loop pass may wait for traffic

std::atomic<int> s_delay_min_ms{2000};
std::atomic<int> s_delay_max_ms{10000};

char s_uuid_mqtt_topic_id[MQTT_MAX_CLIENTS][56]; // under s_id_mutex
std::mutex s_id_mutex;
std::once_flag s_mosquitto_lib_inited;

// Set on every network thread: such a thread must never destroy a client (it might be
// its own, whose loop it is running).
thread_local bool t_network_thread = false;

// Released clients waiting to be destroyed on a thread that is not a network thread.
std::mutex s_release_mutex;
std::vector<std::shared_ptr<mqtt_handle>> s_released;

// Serialises the broker thread's (re)initialisation against shutdown.
std::mutex s_init_mutex;

int s_last_logged_usable = -1;

} // namespace

// One library client and the network thread that drives it. Destroyed only through the
// release queue or by the initialising thread, never on its own network thread.
struct mqtt_handle {
    mosquitto *m = nullptr;
    client_t *slot = nullptr;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> connack_seen{false}; // the current attempt got a CONNACK
    // Connected (CONNACK 0) and not lost since. Publishers only use a connected client,
    // and never while it reconnects: a PUBLISH slipped in before the new CONNECT makes
    // the broker drop the connection.
    std::atomic<bool> connected{false};
    std::shared_mutex io_mutex; // shared: publishers; exclusive: the reconnect
    std::mutex wait_mutex;
    std::condition_variable wait_cv;

    ~mqtt_handle() {
        {
            std::lock_guard<std::mutex> g(wait_mutex);
            stop = true;
        }
        wait_cv.notify_all();
        if (thread.joinable()) {
            if (m) mosquitto_disconnect(m);
            thread.join();
        }
        if (m) mosquitto_destroy(m);
    }

    // Sleeps `ms` or until stopped.
    void pause(int ms) {
        std::unique_lock<std::mutex> g(wait_mutex);
        wait_cv.wait_for(g, std::chrono::milliseconds(ms), [this] { return stop.load(); });
    }
};

namespace {

int configured_count() {
    if (!g_mqtt_cam_config_t) return 0;
    return std::clamp(g_mqtt_cam_config_t->mqtt_server_count, 0, 10);
}

bool slot_usable(client_t &c) {
    std::lock_guard<std::mutex> g(c.lock);
    return c.mosq && !c.failed.load();
}

// "%04x%04x" of bytes 0-1 and 10-11 of a time-based UUID. Those bytes repeat for
// UUIDs made within about 6.5 ms of each other, so an identifier equal to one of
// another slot (or this slot's previous one) is drawn again: two connections with one
// identifier on the same broker would keep taking each other's session.
void new_client_id(int index, char *out, size_t size) {
    std::lock_guard<std::mutex> g(s_id_mutex);
    char id[56];
    for (;;) {
        uuid_t u;
        uuid_generate_time(u);
        const unsigned a = (unsigned(u[0]) << 8) | u[1];
        const unsigned b = (unsigned(u[10]) << 8) | u[11];
        snprintf(id, sizeof id, "%04x%04x", a, b);
        bool taken = false;
        for (const auto &other : s_uuid_mqtt_topic_id)
            if (strcmp(other, id) == 0) taken = true;
        if (!taken) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    snprintf(s_uuid_mqtt_topic_id[index], sizeof s_uuid_mqtt_topic_id[index], "%s", id);
    snprintf(out, size, "%s", id);
}

void queue_release(std::shared_ptr<mqtt_handle> h) {
    if (!h) return;
    h->stop = true;
    std::lock_guard<std::mutex> g(s_release_mutex);
    s_released.push_back(std::move(h));
}

// Takes the slot's client out (caller holds c.lock) and queues it for release.
void detach_client_locked(client_t &c) {
    if (c.mosq) queue_release(std::move(c.mosq));
    c.mosq.reset();
}

// A connection attempt of `h` ended without a CONNACK (TCP or DNS failure, lost before
// the answer): it counts as a failed connection result like a refusal.
void attempt_failed(mqtt_handle *h, int rc) { on_connect(h->m, h->slot, rc == 0 ? -1 : rc); }

int next_delay(int d) { return std::min(std::max(d, 1) * 2, s_delay_max_ms.load()); }

void network_thread(mqtt_handle *h) {
    t_network_thread = true;
    int delay = s_delay_min_ms.load();
    // The client is in threaded mode, so mosquitto_connect_async only recorded the
    // address: the first connection is made here like every later one.
    bool need_connect = true;
    while (!h->stop) {
        if (need_connect) {
            h->connack_seen = false;
            int rc;
            {
                std::unique_lock<std::shared_mutex> io(h->io_mutex);
                h->connected = false;
                rc = mosquitto_reconnect_async(h->m);
            }
            if (h->stop) break;
            if (rc != MOSQ_ERR_SUCCESS) {
                attempt_failed(h, rc);
                h->pause(delay);
                delay = next_delay(delay);
                continue;
            }
            need_connect = false;
        }
        int rc = mosquitto_loop(h->m, LOOP_TIMEOUT_MS, 1);
        if (h->stop) break;
        if (rc == MOSQ_ERR_SUCCESS) continue;
        h->connected = false;
        // Connection gone (or never made). A loss after a good connection retries after
        // the first delay again; a failed attempt keeps growing it.
        if (!h->connack_seen) {
            attempt_failed(h, rc);
        } else if (h->slot->retry_count.load() == 0) {
            delay = s_delay_min_ms.load();
        }
        need_connect = true;
        h->pause(delay);
        delay = next_delay(delay);
    }
}

int init_internal(bool reset_all, bool only_missing) {
    std::call_once(s_mosquitto_lib_inited, [] { mosquitto_lib_init(); });
    if (!g_mqtt_cam_config_t) {
        my_zlog_fatal("mqtt_init: g_mqtt_cam_config_t is NULL. Cannot initialize.");
        return -1;
    }
    if (reset_all) {
        for (int i = 0; i < MQTT_MAX_CLIENTS; i++) {
            client_t &c = g_clients_t[i];
            std::lock_guard<std::mutex> g(c.lock);
            detach_client_locked(c);
            c.host[0] = '\0';
            c.port = 0;
            c.client_id[0] = '\0';
            c.retry_count = 0;
            c.failed = 0;
            std::lock_guard<std::mutex> ig(s_id_mutex);
            s_uuid_mqtt_topic_id[i][0] = '\0';
        }
        mqtt_release_pending();
    }
    const int port = int(setting_int("RCAGENT_BROKER_PORT"));
    const int n = configured_count();
    int ok = 0, bad = 0;
    for (int i = 0; i < n; i++) {
        const char *host = g_mqtt_cam_config_t->mqtt_servers[i];
        if (only_missing) {
            client_t &c = g_clients_t[i];
            std::lock_guard<std::mutex> g(c.lock);
            if (c.mosq || c.failed.load()) continue;
        }
        if (add_mqtt_create(host, port, i) == 0) {
            ok++;
        } else {
            my_zlog_error("未能为 %s:%d 添加 MQTT 客户端", host, port);
            bad++;
        }
    }
    my_zlog_info("MQTT初始化结果: success=%d failure=%d total=%d", ok, bad, n);
    return mqtt_has_connected() ? 0 : -1;
}

} // namespace

void mqtt_set_reconnect_delay_ms(int min_ms, int max_ms) {
    s_delay_min_ms = std::max(min_ms, 0);
    s_delay_max_ms = std::max(max_ms, s_delay_min_ms.load());
}

int mqtt_init() {
    std::lock_guard<std::mutex> g(s_init_mutex);
    return init_internal(true, false);
}

int mqtt_retry_failed_clients() {
    std::lock_guard<std::mutex> g(s_init_mutex);
    return init_internal(false, true);
}

int add_mqtt_create(const char *host, int port, int index) {
    if (index < 0 || index >= MQTT_MAX_CLIENTS) {
        my_zlog_error("达到最大服务器限制，索引 %d。", index);
        return -1;
    }
    if (!host || !host[0]) {
        my_zlog_error("主机名为空，索引 %d。", index);
        return -1;
    }
    std::call_once(s_mosquitto_lib_inited, [] { mosquitto_lib_init(); });
    client_t &c = g_clients_t[index];
    char id[64];
    {
        std::lock_guard<std::mutex> g(c.lock);
        if (c.mosq) {
            if (strncmp(c.host, host, sizeof c.host - 1) == 0 && c.port == port) return 0;
            detach_client_locked(c);
        }
        snprintf(c.host, sizeof c.host, "%s", host);
        c.port = port;
        c.retry_count = 0;
        c.failed = 0;
        new_client_id(index, c.client_id, sizeof c.client_id);
        memcpy(id, c.client_id, sizeof id);
    }

    // The library is never called with the slot lock held: its callbacks run under the
    // library's own lock and take the slot lock.
    auto h = std::make_shared<mqtt_handle>();
    h->slot = &c;
    h->m = mosquitto_new(id, true, &c);
    if (!h->m) {
        my_zlog_error("mosquitto_new 失败，客户端索引 %d", index);
        return -1;
    }
    mosquitto_int_option(h->m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_threaded_set(h->m, true); // we run the network loop ourselves
    mosquitto_connect_callback_set(h->m, on_connect);
    mosquitto_message_callback_set(h->m, on_message);
    mosquitto_username_pw_set(h->m, setting_str("RCAGENT_BROKER_USER").c_str(),
                              setting_str("RCAGENT_BROKER_PASSWORD").c_str());
    int rc = mosquitto_connect_async(h->m, host, port, KEEPALIVE_S);
    if (rc != MOSQ_ERR_SUCCESS) {
        my_zlog_error("mosquitto_connect_async 失败，主机 %s:%d (rc=%d): %s", host, port, rc,
                      mosquitto_strerror(rc));
        return -1;
    }
    std::lock_guard<std::mutex> g(c.lock);
    c.mosq = h;
    try {
        h->thread = std::thread(network_thread, h.get());
    } catch (const std::system_error &e) {
        my_zlog_error("未能为客户端 %s 启动 mosquitto_loop_start: %s", id, e.what());
        c.mosq.reset();
        return -1;
    }
    return 0;
}

void on_connect(struct mosquitto *client, void *slot, int code) {
    auto *c = static_cast<client_t *>(slot);
    if (!c) {
        my_zlog_error("on_connect: client_t 为 NULL");
        return;
    }
    std::shared_ptr<mqtt_handle> h;
    char host[128], id[64];
    int port;
    {
        std::lock_guard<std::mutex> g(c->lock);
        // A client that was already replaced or released may still report; ignore it.
        if (!c->mosq || c->mosq->m != client) return;
        h = c->mosq;
        memcpy(host, c->host, sizeof host);
        memcpy(id, c->client_id, sizeof id);
        port = c->port;
    }
    h->connack_seen = true;
    if (code == 0) {
        my_zlog_info("MQTT已连接 %s:%d (%s)", host, port, id);
        c->retry_count = 0;
        c->failed = 0;
        mosquitto_subscribe(client, nullptr, mqtt_topic_app2dev_number(), 0);
        mosquitto_subscribe(client, nullptr, mqtt_topic_ser2dev_number(), 0);
        h->connected = true;
        return;
    }
    int n = ++c->retry_count;
    my_zlog_warn("客户端 %s:%d 连接失败。重试次数: %d/%d", host, port, n, MQTT_MAX_RETRIES);
    if (n < MQTT_MAX_RETRIES) return;
    my_zlog_error("客户端 %s:%d 达到最大重试次数，不再尝试连接。标记为永久失败。", host, port);
    {
        std::lock_guard<std::mutex> g(c->lock);
        if (c->mosq.get() != h.get()) return;
        c->failed = 1;
        detach_client_locked(*c);
    }
    h.reset();
    send_server_failure_notification(host, port, id);
}

int mqtt_publish_to_all(const char *topic, const char *payload, int qos) {
    if (!g_mqtt_cam_config_t || !topic || !payload) return 0;
    const int n = configured_count();
    const int len = int(strlen(payload));
    int sent = 0;
    for (int i = 0; i < n; i++) {
        std::shared_ptr<mqtt_handle> h;
        {
            std::lock_guard<std::mutex> g(g_clients_t[i].lock);
            if (g_clients_t[i].failed.load()) continue;
            h = g_clients_t[i].mosq;
        }
        if (!h || h->stop) continue;
        std::shared_lock<std::shared_mutex> io(h->io_mutex);
        if (!h->connected) continue;
        if (mosquitto_publish(h->m, nullptr, topic, len, payload, qos, false) == MOSQ_ERR_SUCCESS)
            sent++;
    }
    return sent;
}

int mqtt_publish_to_topics(const char *topic1, const char *topic2, const char *payload, int qos) {
    int sum = 0;
    if (topic1) sum += mqtt_publish_to_all(topic1, payload, qos);
    if (topic2) sum += mqtt_publish_to_all(topic2, payload, qos);
    return sum;
}

int mqtt_usable_count() {
    int usable = 0;
    const int n = configured_count();
    for (int i = 0; i < n; i++)
        if (slot_usable(g_clients_t[i])) usable++;
    return usable;
}

bool mqtt_has_connected() { return mqtt_usable_count() > 0; }

int mqtt_release_pending() {
    if (t_network_thread) return -1;
    std::vector<std::shared_ptr<mqtt_handle>> done;
    int waiting;
    {
        std::lock_guard<std::mutex> g(s_release_mutex);
        // Nobody can take a new reference to a released client (it left its slot under
        // the slot lock), so a count of 1 means the queue is the last owner.
        auto keep = std::partition(s_released.begin(), s_released.end(),
                                   [](const auto &h) { return h.use_count() > 1; });
        done.assign(std::make_move_iterator(keep), std::make_move_iterator(s_released.end()));
        s_released.erase(keep, s_released.end());
        waiting = int(s_released.size());
    }
    done.clear(); // joins the network threads and destroys the clients, outside the lock
    return waiting;
}

void mqtt_close_all() {
    std::lock_guard<std::mutex> g(s_init_mutex);
    for (auto &c : g_clients_t) {
        std::lock_guard<std::mutex> sg(c.lock);
        detach_client_locked(c);
    }
    while (mqtt_release_pending() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void mqtt_cycle_tick() {
    mqtt_release_pending();
    int usable = mqtt_usable_count();
    if (usable != s_last_logged_usable) {
        my_zlog_info("MQTT 连接状态: %d/%d 活跃", usable, configured_count());
        s_last_logged_usable = usable;
    }
}

void mqtt_cycle() {
    constexpr int STEP_MS = 100;
    constexpr int STATUS_EVERY = 300; // 30 s
    for (int step = 0; !g_app_stop; step = (step + 1) % STATUS_EVERY) {
        if (step == 0)
            mqtt_cycle_tick();
        else
            mqtt_release_pending();
        std::this_thread::sleep_for(std::chrono::milliseconds(STEP_MS));
    }
}

namespace {
void publish_event(cJSON *obj) {
    std::string text = json_print(obj);
    if (text.empty()) {
        my_zlog_error("将 JSON 打印到字符串失败。");
        return;
    }
    mqtt_publish_to_all(mqtt_topic_dev2app_number(), text.c_str(), 0);
    mqtt_publish_to_all(mqtt_topic_pure_number(), text.c_str(), 0);
}
} // namespace

void send_server_failure_notification(const char *host, int port, const char *client_id) {
    my_zlog_info("准备发送服务器故障通知： %s:%d (%s)", host, port, client_id);
    json_ptr obj(cJSON_CreateObject());
    if (!obj) {
        my_zlog_error("创建 JSON 对象失败。");
        return;
    }
    cJSON_AddStringToObject(obj.get(), "event_type", "server_failure");
    cJSON_AddStringToObject(obj.get(), "failed_host", host);
    cJSON_AddNumberToObject(obj.get(), "failed_port", port);
    cJSON_AddStringToObject(obj.get(), "failed_client_id", client_id);
    cJSON_AddStringToObject(obj.get(), "message",
                            "MQTT server permanently disconnected after multiple retries.");
    cJSON_AddNumberToObject(obj.get(), "message_type", 9999);
    publish_event(obj.get());
}

void send_fail_mqtt_conect() {
    json_ptr obj(cJSON_CreateObject());
    if (!obj) {
        my_zlog_error("创建 JSON 对象失败。");
        return;
    }
    cJSON_AddStringToObject(obj.get(), "event_type", "server_connect_failure");
    cJSON_AddNumberToObject(obj.get(), "message_type", 9999);
    publish_event(obj.get());
}
