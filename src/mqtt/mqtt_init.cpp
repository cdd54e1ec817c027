// Broker connection manager: slots, network threads, publishing, failure events.
#include "mqtt/mqtt_init.h"

#include "identity/device_identity.h"
#include "identity/http_config_mqtt.h"
#include "modules/logger/mylog.h"
#include "mqtt/command_freshness.h"
#include "mqtt/mqtt_infor_handle.h"
#include "platform/delay.h"
#include "platform/flight_ring.h"
#include "platform/json.h"
#include "platform/module_state.h"
#include "platform/os_error.h"
#include "platform/service_publish.h"
#include "platform/settings.h"
#include "platform/socket_reads.h"
#include "platform/socket_stamps.h"
#include "platform/stop_flag.h"
#include "platform/unique_fd.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <pthread.h>
#include <uuid/uuid.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// One broker slot.
struct client_t {
    // The slot's client; null when the slot has none. Taken (copied) and replaced only
    // under `lock`, so a publisher's copy keeps the client alive while it publishes.
    std::shared_ptr<mqtt_handle> mosq;
    char host[128] = {};
    int port = 0;
    char client_id[64] = {};
    std::atomic<int> retry_count{0}; // failed connection results since the last success
    std::atomic<uint8_t> failed{0};  // 1: ten refusals before any success (retried slowly)
    std::mutex lock;                 // short: guards mosq, host, port, client_id
};

namespace {

// The broker slots, each behind its own lock.
client_t s_clients[MQTT_MAX_CLIENTS];

// The library pings after one keep-alive without traffic from the broker and drops the
// link after a second one: a frozen broker or a route that holds the data is noticed
// within about 11 s (the library's clock counts whole seconds; 5 s is its minimum).
constexpr int KEEPALIVE_S = 5;
constexpr int LOOP_TIMEOUT_MS = 100; // how long a connection probe waits between stop checks
// How long one library loop pass may wait for traffic. Publishes from other threads wake
// it at once (the handle's wake descriptor), so this only paces the keep-alive checks
// and the link probes; a connected pass waits at most a probe interval, so that a wait
// that overslept (the agent stopped or starved) shows.
constexpr int PASS_TIMEOUT_MS = 1000;
// How long after a send of ours quick-ACK mode is set after every pass.
constexpr int64_t QUICKACK_AFTER_SEND_MS = 100;
constexpr int64_t OVERSLEEP_US = 100000; // a wait this much past its time: the thread was away
// A TCP connection attempt that got no answer for this long is given up, so that a
// silent host neither holds the slot for the kernel's two minutes nor delays shutdown.
constexpr int TCP_CONNECT_TIMEOUT_MS = 10000;

// The reconnection pauses, set together.
struct delays_t {
    int min_ms = 2000;
    int max_ms = 10000;
    int failed_retry_ms = 60000;
};
module_state<delays_t> s_delays;

delays_t delays() { return s_delays.copy(); }

// The slots' client identifiers, compared with each new one.
struct ids_t {
    char id[MQTT_MAX_CLIENTS][56] = {};
};
module_state<ids_t> s_ids;

// The library's global set-up, once per process.
void mosquitto_lib_once()
{
    static const bool inited = (mosquitto_lib_init(), true);
    (void)inited;
}

// Why the broker's certificate was refused, from OpenSSL's own verification: kept when
// the handshake sends its alert, on the network thread that runs it.
thread_local std::string t_tls_refusal;

// Set on every network thread: such a thread must never destroy a client (it might be
// its own, whose loop it is running).
thread_local bool t_network_thread = false;

// Released clients waiting to be destroyed on a thread that is not a network thread.
module_state<std::vector<std::shared_ptr<mqtt_handle>>> s_released;

// Its lock serialises the broker thread's (re)initialisation against shutdown; what it
// protects is the slots' set of clients, each slot behind its own lock.
struct init_t {};
module_state<init_t> s_init;

// The usable count of the last status line (status loop only).
module_atomic<int> s_last_logged_usable{-1};

} // namespace

// "%04x%04x" of bytes 0-1 and 10-11 of a random UUID. A time-based one repeats those
// bytes for every device with the same first two address bytes that makes its
// identifier within the same 6.5 ms (vehicles of one fleet started together, or several
// on one machine); such devices took each other's session on the broker for ever.
void mqtt_client_id_text(char *out, size_t size)
{
    uuid_t u;
    uuid_generate_random(u);
    snprintf(out, size, "%04x%04x", (unsigned(u[0]) << 8) | u[1], (unsigned(u[10]) << 8) | u[11]);
}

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
    std::atomic<bool> ever_connected{false}; // this client reached its broker once
    // Something went out on the socket since the network thread last set quick-ACK mode
    // (network_pass); the thread's own clock of that call.
    std::atomic<bool> wrote{true};
    int64_t quickack_ms = 0;       // the last quick-ACK call (network thread only)
    int64_t quickack_until_ms = 0; // quick-ACK after every pass until then
    bool tls = false;
    std::string host; // the connection target (the slot's texts may change under it)
    int port = 0;
    std::string id;
    mosquitto_property *connect_props = nullptr; // sent with every CONNECT
    // Wakes the network loop's wait: a publish to send, the stop.
    unique_fd wake{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    // Network thread only: the link probe's message id, the socket whose arrivals are
    // stamped, when the loop came back from its last wait (command freshness).
    int probe_mid = -1;
    int stamped_fd = -1;
    int64_t back_us = 0;
    // A plain link's reads: one recvmsg per pass brings the library's packet and its
    // arrival stamp (network thread only).
    socket_reads reads;
    std::string last_lib_error; // the library's last error line (network thread only)
    std::shared_mutex io_mutex; // shared: publishers; exclusive: the reconnect
    std::mutex wait_mutex;
    std::condition_variable wait_cv;

    ~mqtt_handle()
    {
        {
            std::lock_guard<std::mutex> g(wait_mutex);
            stop = true;
        }
        wait_cv.notify_all();
        poke();
        if (thread.joinable()) {
            if (m) mosquitto_disconnect(m);
            thread.join();
        }
        if (m) mosquitto_destroy(m);
        mosquitto_property_free_all(&connect_props);
    }

    // Ends the network loop's current wait.
    void poke() const
    {
        const uint64_t one = 1;
        if (wake) (void)!write(wake.get(), &one, sizeof one);
    }
    int source() const { return int(slot - s_clients); }

    // Sleeps `ms` or until stopped.
    void pause(int ms)
    {
        std::unique_lock<std::mutex> g(wait_mutex);
        wait_cv.wait_for(g, std::chrono::milliseconds(ms), [this] { return stop.load(); });
    }
};

namespace {

int configured_count() { return cam_config_broker_count(); }

bool slot_usable(client_t &c)
{
    std::lock_guard<std::mutex> g(c.lock);
    return c.mosq && !c.failed.load();
}

// An identifier equal to one of another slot (or this slot's previous one) is drawn
// again: two connections with one identifier on the same broker would keep taking each
// other's session.
void new_client_id(int index, char *out, size_t size)
{
    char id[56];
    for (;;) {
        mqtt_client_id_text(id, sizeof id);
        const bool taken = s_ids.with([&](ids_t &ids) {
            for (const auto &other : ids.id)
                if (strcmp(other, id) == 0) return true;
            snprintf(ids.id[index], sizeof ids.id[index], "%s", id);
            return false;
        });
        if (!taken) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    snprintf(out, size, "%s", id);
}

// Set when a client is queued for release: the status loop destroys it.
module_atomic<bool> s_release_queued{false};

void queue_release(std::shared_ptr<mqtt_handle> h)
{
    if (!h) return;
    h->stop = true;
    h->poke();
    s_released.with([&](auto &released) { released.push_back(std::move(h)); });
    s_release_queued = true;
    app_stop_wake(); // the status loop's wait
}

// Takes the slot's client out (caller holds c.lock) and queues it for release.
void detach_client_locked(client_t &c)
{
    if (c.mosq) queue_release(std::move(c.mosq));
    c.mosq.reset();
}

// The slot's index in s_clients (for events); -1 for none.
int slot_index(const client_t *c) { return c ? int(c - s_clients) : -1; }

// An attempt of `h` ended without a CONNACK (no route, refused or silent port, TLS
// failure, link lost before the answer). Not a refusal: it never counts toward giving
// the broker up, the slot just tries again.
void attempt_failed(mqtt_handle *h, int rc)
{
    const int err = errno;
    flight_emit(flight_ev::broker_unreachable, slot_index(h->slot), rc, rc == MOSQ_ERR_ERRNO ? err : 0, 0,
                h->host.c_str());
    errno = err;
    if (h->tls && (rc == MOSQ_ERR_TLS || !h->last_lib_error.empty() || !t_tls_refusal.empty())) {
        // Why: OpenSSL's verification result (chain or host name), else the library's
        // own error line.
        std::string why = t_tls_refusal.empty() ? "" : "证书校验失败: " + t_tls_refusal + "; ";
        why += h->last_lib_error.empty() ? mosquitto_strerror(rc) : h->last_lib_error;
        my_zlog_error("MQTT TLS 连接失败 %s:%d: %s", h->host.c_str(), h->port, why.c_str());
    } else {
        my_zlog_warn("MQTT 连接未建立 %s:%d: %s", h->host.c_str(), h->port,
                     rc == MOSQ_ERR_ERRNO ? os_error_text(errno) : mosquitto_strerror(rc));
    }
    h->last_lib_error.clear();
    t_tls_refusal.clear();
}

int next_delay(int d) { return std::min(std::max(d, 1) * 2, delays().max_ms); }

// Waits up to TCP_CONNECT_TIMEOUT_MS (or until stopped) for a TCP connection to the
// broker, then closes it again. The library's own connect blocks until the kernel
// gives up; it runs only once the broker has just answered.
int probe_tcp(mqtt_handle *h)
{
    addrinfo hints{}, *list = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    const std::string port = std::to_string(h->port);
    if (getaddrinfo(h->host.c_str(), port.c_str(), &hints, &list) != 0 || !list) return MOSQ_ERR_EAI;
    std::unique_ptr<addrinfo, void (*)(addrinfo *)> guard(list, freeaddrinfo);
    int rc = MOSQ_ERR_NO_CONN;
    for (addrinfo *a = list; a && !h->stop; a = a->ai_next) {
        unique_fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd) continue;
        int err = ::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        for (int waited = 0; err == EINPROGRESS && waited < TCP_CONNECT_TIMEOUT_MS && !h->stop;
             waited += LOOP_TIMEOUT_MS) {
            pollfd p{fd.get(), POLLOUT, 0};
            if (::poll(&p, 1, LOOP_TIMEOUT_MS) > 0) {
                socklen_t len = sizeof err;
                if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            }
        }
        fd.reset();
        if (err == 0) return MOSQ_ERR_SUCCESS;
        errno = err == EINPROGRESS ? ETIMEDOUT : err;
        rc = MOSQ_ERR_ERRNO;
    }
    return rc;
}

void on_tls_info(const SSL *ssl, int where, int)
{
    if (!(where & SSL_CB_ALERT) || !(where & SSL_CB_WRITE)) return;
    const long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) t_tls_refusal = X509_verify_cert_error_string(v);
}

// One connection attempt: the TCP probe, then the library's connect with our CONNECT
// properties (a reconnect through the library would send none).
int connect_attempt(mqtt_handle *h)
{
    int rc = probe_tcp(h);
    if (rc != MOSQ_ERR_SUCCESS || h->stop) return rc;
    h->connack_seen = false;
    std::unique_lock<std::shared_mutex> io(h->io_mutex);
    h->connected = false;
    h->wrote = true;                   // the CONNECT, then the subscriptions
    socket_reads_reset(&h->reads, -1); // nothing of the old socket is served to the new one
    rc = mosquitto_connect_bind_v5(h->m, h->host.c_str(), h->port, KEEPALIVE_S, nullptr, h->connect_props);
    if (rc == MOSQ_ERR_SUCCESS) {
        h->probe_mid = -1;
        h->stamped_fd = -1; // a new socket, maybe with the old one's number
        socket_reads_reset(&h->reads, h->tls ? -1 : mosquitto_socket(h->m));
        link_connecting(h->source(), command_freshness_now_us());
    }
    return rc;
}

// After the passes of the network loop that follow a send of ours: acknowledge at once
// what arrives next. Sending puts the socket in the kernel's interactive mode, which
// holds the ACK of what comes in (up to 40 ms) for a reply to ride on; a broker with
// Nagle's algorithm on, as mosquitto by default, then holds the next command until that
// ACK. Quick-ACK mode ends that; as a segment may still leave a little later (a
// retransmission), the call is repeated after every pass for QUICKACK_AFTER_SEND_MS
// after the last send. A stream of commands without sends of ours needs no call. The library's
// own keep-alive ping is not seen here: a window also opens once per keep-alive period.
void network_quickack(mqtt_handle *h)
{
    const int64_t now_ms = int64_t(monotonic_us() / 1000);
    if (h->wrote.exchange(false)) h->quickack_until_ms = now_ms + QUICKACK_AFTER_SEND_MS;
    if (now_ms - h->quickack_ms >= int64_t(KEEPALIVE_S) * 1000)
        h->quickack_until_ms = now_ms + QUICKACK_AFTER_SEND_MS;
    if (now_ms > h->quickack_until_ms) return;
    h->quickack_ms = now_ms;
    const int fd = mosquitto_socket(h->m);
    if (fd < 0) return;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one); // fails harmlessly on non-TCP
}

// The link probe: an UNSUBSCRIBE of a topic this client never subscribes, which every
// broker answers at once (mqtt/command_freshness.h).
void send_probe(mqtt_handle *h, int64_t now_us)
{
    static const std::string topic = std::string(mqtt_topic_dev2app_number()) + "/probe";
    int mid = 0;
    if (mosquitto_unsubscribe(h->m, &mid, topic.c_str()) != MOSQ_ERR_SUCCESS) return;
    h->wrote = true; // a send of ours (network_quickack)
    h->probe_mid = mid;
    link_probe_sent(h->source(), now_us);
}

// What a wait of the network loop found.
struct wait_result {
    bool readable = false; // data (or the link's end) to read
    bool writable = false; // asked for and ready
    bool asked_write = false;
    bool woken = false; // a publish or the stop
};

// Data the TLS layer already took off the socket and decrypted: the socket's readiness
// does not show it. The library reads on while it has such data, but only until a
// handler leaves EAGAIN in errno.
bool tls_pending(mqtt_handle *h)
{
    if (!h->tls) return false;
    auto *ssl = static_cast<SSL *>(mosquitto_ssl_get(h->m));
    return ssl && SSL_pending(ssl) > 0;
}

// The arrival of the data about to be read and the offset of its first byte (-1 when
// not needed). A plain link's data comes into its own buffer by one recvmsg, stamped;
// the library's reads are served from there. Over TLS the head is peeked.
void note_packet(mqtt_handle *h, int fd, bool kernel_readable, int64_t now_us)
{
    const int source = h->source();
    int64_t arrival = now_us;
    int64_t buffered = 0;
    if (h->reads.fd == fd) {
        if (!socket_reads_pending(&h->reads)) {
            if (!kernel_readable) return;
            (void)socket_reads_fill(&h->reads);
        }
        arrival = socket_reads_arrival_us(&h->reads, now_us);
        buffered = int64_t(socket_reads_buffered(&h->reads));
    } else {
        if (!kernel_readable) return;
        arrival = socket_head_arrival_us(fd, now_us);
    }
    // The offset costs two calls: read only while a stall's mark decides.
    int64_t offset = -1;
    if (link_needs_offset(source)) {
        offset = socket_read_offset(fd);
        if (offset >= 0) offset -= buffered; // what the library has not read yet
    }
    link_packet(source, arrival, now_us, offset);
}

// Waits for traffic (or a publish, or the next probe) and notes the evidence of what
// is about to be read: its arrival, its stream offset, and whether the thread was away
// from its wait long enough for data to wait unread.
wait_result network_wait(mqtt_handle *h, int fd)
{
    const int source = h->source();
    if (fd != h->stamped_fd) {
        socket_stamp_arrivals(fd);
        h->stamped_fd = fd;
        h->back_us = command_freshness_now_us();
        if (!h->tls && fd != h->reads.fd) socket_reads_reset(&h->reads, fd);
    }
    const int64_t before = command_freshness_now_us();
    int timeout = PASS_TIMEOUT_MS;
    if (h->connected) {
        if (link_probe_due(source, before)) send_probe(h, before);
        const int64_t due = link_wake_at(source);
        timeout = int(due == 0 ? freshness::PROBE_IDLE_MS
                               : std::clamp<int64_t>((due - before + 999) / 1000, 0, freshness::PROBE_IDLE_MS));
    }
    // Data already taken off the socket ends the wait at once.
    const bool pending = tls_pending(h) || (h->reads.fd == fd && socket_reads_pending(&h->reads));
    if (pending) timeout = 0;
    wait_result r;
    r.asked_write = mosquitto_want_write(h->m);
    pollfd p[2] = {{fd, short(POLLIN | (r.asked_write ? POLLOUT : 0)), 0}, {h->wake.get(), POLLIN, 0}};
    if (::poll(p, 2, timeout) < 0) p[0].revents = p[1].revents = 0;
    const int64_t after = command_freshness_now_us();
    if (p[1].revents & POLLIN) {
        uint64_t n;
        (void)!read(h->wake.get(), &n, sizeof n);
        r.woken = true;
    }
    r.readable = pending || (p[0].revents & (POLLIN | POLLHUP | POLLERR));
    r.writable = p[0].revents & (POLLOUT | POLLHUP | POLLERR);
    // Away: handling messages since the last wait, and the whole wait if it overslept.
    int64_t away = before - h->back_us;
    if (after - before > int64_t(timeout) * 1000 + OVERSLEEP_US) away += after - before;
    h->back_us = after;
    if (away > freshness::SILENCE_MS * 1000) link_returned(source, away, after, socket_bytes_received(fd));
    note_packet(h, fd, p[0].revents & POLLIN, after);
    return r;
}

// The library's part of a connected pass, on what our own wait found: one packet read,
// what is queued written, the keep-alive. The same steps as the library's own loop
// without its second wait.
int network_io(mqtt_handle *h, const wait_result &r)
{
    if (r.readable) {
        const int rc = mosquitto_loop_read(h->m, 1);
        if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(h->m) < 0) return rc;
    }
    // Also what the read's handlers queued (the wait did not ask for it): the socket
    // takes it unless full, when the write just finds it so.
    if (mosquitto_want_write(h->m) && (r.writable || !r.asked_write)) {
        const int rc = mosquitto_loop_write(h->m, 1);
        if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(h->m) < 0) return rc;
    }
    return mosquitto_loop_misc(h->m);
}

// One pass of the slot's network loop: waits for traffic, handles one packet and runs
// the keep-alive; then quick-ACK mode again when it is needed. A packet to read on a
// connected link (a command) is read right away. Otherwise the library's own loop
// runs, without waiting: until the CONNACK it drives the TLS handshake, and it takes
// one byte of its own wake-up pair (written for every packet queued), which would fill
// up unread.
int network_pass(mqtt_handle *h)
{
    const int fd = mosquitto_socket(h->m);
    if (fd < 0) return mosquitto_loop(h->m, PASS_TIMEOUT_MS, 1);
    const wait_result r = network_wait(h, fd);
    // Buffered data is read here also before the CONNACK: the library's own wait
    // cannot see it.
    const bool direct = (h->connected || socket_reads_pending(&h->reads)) && r.readable && !r.woken;
    const int rc = direct ? network_io(h, r) : mosquitto_loop(h->m, 0, 1);
    network_quickack(h);
    return rc;
}

// The wait before the next attempt: the backoff, or the slow retry of a slot that was
// given up for its refusals.
int retry_wait(mqtt_handle *h, int delay) { return h->slot->failed.load() ? delays().failed_retry_ms : delay; }

void network_thread(mqtt_handle *h)
{
    pthread_setname_np(pthread_self(), "mqtt-net");
    t_network_thread = true;
    if (!h->tls) {
        h->reads.owner = h->m;
        h->reads.current_fd = [](void *m) { return mosquitto_socket(static_cast<mosquitto *>(m)); };
        socket_reads_attach(&h->reads);
    }
    int delay = delays().min_ms;
    bool need_connect = true;
    while (!h->stop) {
        if (need_connect) {
            int rc = connect_attempt(h);
            if (h->stop) break;
            if (rc != MOSQ_ERR_SUCCESS) {
                attempt_failed(h, rc);
                h->pause(retry_wait(h, delay));
                delay = next_delay(delay);
                continue;
            }
            need_connect = false;
        }
        int rc = network_pass(h);
        if (h->stop) break;
        if (rc == MOSQ_ERR_SUCCESS) continue;
        const bool was_up = h->connected.exchange(false);
        if (was_up) {
            // Lost after a good connection: the first retry comes after the first delay.
            flight_emit(flight_ev::broker_lost, slot_index(h->slot), rc, rc == MOSQ_ERR_ERRNO ? errno : 0, 0,
                        h->host.c_str());
            my_zlog_warn("MQTT 连接断开 %s:%d (%s): %s", h->host.c_str(), h->port, h->id.c_str(),
                         mosquitto_strerror(rc));
            delay = delays().min_ms;
        } else if (!h->connack_seen) {
            attempt_failed(h, rc);
        }
        need_connect = true;
        h->pause(retry_wait(h, delay));
        delay = next_delay(delay);
    }
    socket_reads_attach(nullptr);
}

// An UNSUBACK: the link probe's answer (on the network thread).
void on_unsubscribe(struct mosquitto *client, void *slot, int mid)
{
    auto *c = static_cast<client_t *>(slot);
    if (!c) return;
    std::shared_ptr<mqtt_handle> h;
    {
        std::lock_guard<std::mutex> g(c->lock);
        if (c->mosq && c->mosq->m == client) h = c->mosq;
    }
    if (h && t_network_thread && mid == h->probe_mid) {
        h->probe_mid = -1;
        link_probe_answered(h->source(), command_freshness_now_us());
    }
}

// Library log lines: errors are kept for the failure line of the attempt (TLS
// verification says why it failed only here).
void on_library_log(struct mosquitto *, void *slot, int level, const char *text)
{
    if (level != MOSQ_LOG_ERR || !text || !slot) return;
    auto *c = static_cast<client_t *>(slot);
    std::shared_ptr<mqtt_handle> h;
    {
        std::lock_guard<std::mutex> g(c->lock);
        h = c->mosq;
    }
    // Only the network thread of this client writes and reads the text.
    if (h && t_network_thread) h->last_lib_error = text;
}

// The TLS context of one client, made here and handed to the library before it
// connects: TLS 1.2 or later; the chain checked against the CA file (else the system's
// certificates) and the host name (or address) checked by OpenSSL's own verification;
// the info callback keeps the reason of a refusal so the failure line can say which
// check failed. Set on the context, all of it is in place before the handshake
// starts, however soon the broker answers.
int configure_tls(mosquitto *m, const std::string &host)
{
    if (setting_str("RCAGENT_BROKER_TLS") != "on") return MOSQ_ERR_SUCCESS;
    const std::string &ca = setting_str("RCAGENT_BROKER_CA_FILE");
    const std::string &cert = setting_str("RCAGENT_BROKER_CERT_FILE");
    const std::string &key = setting_str("RCAGENT_BROKER_KEY_FILE");
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX *)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return MOSQ_ERR_TLS;
    if ((ca.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                    : SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr)) != 1)
        return MOSQ_ERR_TLS;
    if (!cert.empty() || !key.empty()) {
        if (cert.empty() || key.empty() || SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx.get()) != 1)
            return MOSQ_ERR_TLS;
    }
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(ctx.get());
    in_addr a4{};
    in6_addr a6{};
    const char *h = host.c_str();
    const bool is_address = inet_pton(AF_INET, h, &a4) == 1 || inet_pton(AF_INET6, h, &a6) == 1;
    if ((is_address ? X509_VERIFY_PARAM_set1_ip_asc(param, h) : X509_VERIFY_PARAM_set1_host(param, h, 0)) != 1)
        return MOSQ_ERR_TLS;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_info_callback(ctx.get(), on_tls_info);
    // The library takes its own reference; ours goes with `ctx`. Its defaults stay off:
    // they would replace this context's verification with the library's own.
    int rc = mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_opts_set(m, MOSQ_OPT_SSL_CTX, ctx.get());
    return rc;
}

int init_internal(bool reset_all, bool only_missing)
{
    mosquitto_lib_once();
    // The services' messages go to the brokers from now on.
    service_publish_set_broker(mqtt_publish_to_all);
    if (reset_all) {
        for (int i = 0; i < MQTT_MAX_CLIENTS; i++) {
            client_t &c = s_clients[i];
            std::lock_guard<std::mutex> g(c.lock);
            detach_client_locked(c);
            c.host[0] = '\0';
            c.port = 0;
            c.client_id[0] = '\0';
            c.retry_count = 0;
            c.failed = 0;
            s_ids.with([&](ids_t &ids) { ids.id[i][0] = '\0'; });
        }
        mqtt_release_pending();
    }
    const int port = int(setting_int("RCAGENT_BROKER_PORT"));
    const mqtt_cam_config_t config = cam_config_copy();
    const int n = std::clamp(config.mqtt_server_count, 0, 10);
    int ok = 0, bad = 0;
    for (int i = 0; i < n; i++) {
        const char *host = config.mqtt_servers[i];
        if (only_missing) {
            client_t &c = s_clients[i];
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

int mqtt_credentials_check()
{
    if (!setting_str("RCAGENT_BROKER_PASSWORD").empty()) return 0;
    const char *text =
        "RCAGENT_BROKER_PASSWORD 未设置：无法登录 MQTT 服务器 (在 /etc/rcagent/rcagent.conf 中设置)";
    my_zlog_error("%s", text);
    std::fprintf(stderr, "rcagent: %s\n", text);
    return -1;
}

void mqtt_set_reconnect_delay_ms(int min_ms, int max_ms, int failed_retry_ms)
{
    s_delays.with([&](delays_t &d) {
        d.min_ms = std::max(min_ms, 0);
        d.max_ms = std::max(max_ms, d.min_ms);
        d.failed_retry_ms = std::max(failed_retry_ms, 0);
    });
}

int mqtt_init()
{
    return s_init.with([](init_t &) { return init_internal(true, false); });
}

int mqtt_retry_failed_clients()
{
    return s_init.with([](init_t &) { return init_internal(false, true); });
}

int add_mqtt_create(const char *host, int port, int index)
{
    if (index < 0 || index >= MQTT_MAX_CLIENTS) {
        my_zlog_error("达到最大服务器限制，索引 %d。", index);
        return -1;
    }
    if (!host || !host[0]) {
        my_zlog_error("主机名为空，索引 %d。", index);
        return -1;
    }
    mosquitto_lib_once();
    client_t &c = s_clients[index];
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
    h->host = host;
    h->port = port;
    h->id = id;
    mosquitto_int_option(h->m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Our few sends (heartbeat, replies) go out when written, not when the broker's ACK
    // of the one before comes: a send the kernel makes later would put the socket back
    // in interactive mode after the quick-ACK call (network_quickack).
    mosquitto_int_option(h->m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_threaded_set(h->m, true); // we run the network loop ourselves
    mosquitto_connect_callback_set(h->m, on_connect);
    mosquitto_message_callback_set(h->m, on_message);
    mosquitto_unsubscribe_callback_set(h->m, on_unsubscribe);
    mosquitto_log_callback_set(h->m, on_library_log);
    mosquitto_username_pw_set(h->m, setting_str("RCAGENT_BROKER_USER").c_str(),
                              setting_str("RCAGENT_BROKER_PASSWORD").c_str());
    // The broker never sends us a packet above this size (it drops such messages for
    // this client): the library would otherwise hold the whole of it in memory twice.
    int rc = mosquitto_property_add_int32(&h->connect_props, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                          uint32_t(MQTT_MAX_PACKET_BYTES));
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = configure_tls(h->m, h->host);
        h->tls = setting_str("RCAGENT_BROKER_TLS") == "on";
        if (rc != MOSQ_ERR_SUCCESS)
            my_zlog_error("MQTT TLS 设置无效 %s:%d: %s", host, port, mosquitto_strerror(rc));
    }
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

void on_connect(struct mosquitto *client, void *slot, int code)
{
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
        flight_emit(flight_ev::broker_connected, slot_index(c), port, 0, 0, host);
        my_zlog_info("MQTT已连接 %s:%d (%s)", host, port, id);
        c->retry_count = 0;
        c->failed = 0;
        h->ever_connected = true;
        link_probe_answered(h->source(), command_freshness_now_us()); // the CONNACK
        mosquitto_subscribe(client, nullptr, mqtt_topic_app2dev_number(), 0);
        mosquitto_subscribe(client, nullptr, mqtt_topic_ser2dev_number(), 0);
        h->connected = true;
        return;
    }
    // A refusal (CONNACK with a reason code). A broker this client has reached before
    // is never given up; one that refused every attempt since start-up is marked failed
    // after ten, announced once, and then asked again every minute.
    int n = ++c->retry_count;
    flight_emit(flight_ev::broker_refused, slot_index(c), code, n, 0, host);
    my_zlog_warn("客户端 %s:%d 连接失败。重试次数: %d/%d", host, port, n, MQTT_MAX_RETRIES);
    if (n != MQTT_MAX_RETRIES || h->ever_connected.load()) return;
    my_zlog_error("客户端 %s:%d 达到最大重试次数，不再尝试连接。标记为永久失败。", host, port);
    c->failed = 1;
    h.reset();
    send_server_failure_notification(host, port, id);
}

int mqtt_publish_to_all(const char *topic, const char *payload, int qos)
{
    if (!topic || !payload) return 0;
    const int n = configured_count();
    const int len = int(strlen(payload));
    int sent = 0;
    for (int i = 0; i < n; i++) {
        std::shared_ptr<mqtt_handle> h;
        {
            std::lock_guard<std::mutex> g(s_clients[i].lock);
            if (s_clients[i].failed.load()) continue;
            h = s_clients[i].mosq;
        }
        if (!h || h->stop) continue;
        std::shared_lock<std::shared_mutex> io(h->io_mutex);
        if (!h->connected) continue;
        if (mosquitto_publish(h->m, nullptr, topic, len, payload, qos, false) == MOSQ_ERR_SUCCESS) sent++;
        // After the write (the library writes on this thread), then the wake: the pass it
        // wakes sets quick-ACK.
        h->wrote = true;
        h->poke();
    }
    return sent;
}

int mqtt_publish_to_topics(const char *topic1, const char *topic2, const char *payload, int qos)
{
    int sum = 0;
    if (topic1) sum += mqtt_publish_to_all(topic1, payload, qos);
    if (topic2) sum += mqtt_publish_to_all(topic2, payload, qos);
    return sum;
}

int mqtt_usable_count()
{
    int usable = 0;
    const int n = configured_count();
    for (int i = 0; i < n; i++)
        if (slot_usable(s_clients[i])) usable++;
    return usable;
}

bool mqtt_has_connected() { return mqtt_usable_count() > 0; }

bool mqtt_link_up()
{
    const int n = configured_count();
    for (int i = 0; i < n; i++) {
        std::shared_ptr<mqtt_handle> h;
        {
            std::lock_guard<std::mutex> g(s_clients[i].lock);
            h = s_clients[i].mosq;
        }
        if (h && h->connected.load()) return true;
    }
    return false;
}

int mqtt_release_pending()
{
    if (t_network_thread) return -1;
    std::vector<std::shared_ptr<mqtt_handle>> done;
    int waiting;
    s_released.with([&](auto &released) {
        // Nobody can take a new reference to a released client (it left its slot under
        // the slot lock), so a count of 1 means the queue is the last owner.
        auto keep =
            std::partition(released.begin(), released.end(), [](const auto &h) { return h.use_count() > 1; });
        done.assign(std::make_move_iterator(keep), std::make_move_iterator(released.end()));
        released.erase(keep, released.end());
        waiting = int(released.size());
    });
    done.clear(); // joins the network threads and destroys the clients, outside the lock
    return waiting;
}

void mqtt_close_all()
{
    s_init.with([](init_t &) {
        for (auto &c : s_clients) {
            std::lock_guard<std::mutex> sg(c.lock);
            detach_client_locked(c);
        }
        while (mqtt_release_pending() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
}

void mqtt_cycle_tick()
{
    mqtt_release_pending();
    int usable = mqtt_usable_count();
    if (usable != s_last_logged_usable.load()) {
        my_zlog_info("MQTT 连接状态: %d/%d 活跃", usable, configured_count());
        s_last_logged_usable = usable;
    }
}

void mqtt_cycle()
{
    constexpr int64_t STATUS_MS = 30000; // the status line's period
    constexpr int RETRY_MS = 1000;       // a released client still in use is tried again
    int64_t next_status = 0;
    while (!app_stopping()) {
        const int64_t now = int64_t(monotonic_us() / 1000);
        s_release_queued = false;
        if (now >= next_status) {
            mqtt_cycle_tick();
            next_status = now + STATUS_MS;
        }
        const int waiting = mqtt_release_pending();
        // Asleep until the next status line, a client to release or the stop: no pass
        // every second while nothing changes.
        const int64_t until_status = next_status - int64_t(monotonic_us() / 1000);
        const int ms = int(waiting > 0 ? std::min<int64_t>(RETRY_MS, until_status) : until_status);
        app_stop_wait_ms(ms, [] { return s_release_queued.load(); });
    }
}

namespace {
void publish_event(cJSON *obj)
{
    std::string text = json_print(obj);
    if (text.empty()) {
        my_zlog_error("将 JSON 打印到字符串失败。");
        return;
    }
    mqtt_publish_to_all(mqtt_topic_dev2app_number(), text.c_str(), 0);
    mqtt_publish_to_all(mqtt_topic_pure_number(), text.c_str(), 0);
}
} // namespace

void send_server_failure_notification(const char *host, int port, const char *client_id)
{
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
    cJSON_AddStringToObject(obj.get(), "message", "MQTT server permanently disconnected after multiple retries.");
    cJSON_AddNumberToObject(obj.get(), "message_type", 9999);
    publish_event(obj.get());
}

void send_fail_mqtt_conect()
{
    json_ptr obj(cJSON_CreateObject());
    if (!obj) {
        my_zlog_error("创建 JSON 对象失败。");
        return;
    }
    cJSON_AddStringToObject(obj.get(), "event_type", "server_connect_failure");
    cJSON_AddNumberToObject(obj.get(), "message_type", 9999);
    publish_event(obj.get());
}

static void renew_state()
{
    mqtt_close_all();
    for (client_t &c : s_clients) {
        std::lock_guard<std::mutex> g(c.lock);
        c.host[0] = '\0';
        c.port = 0;
        c.client_id[0] = '\0';
        c.retry_count = 0;
        c.failed = 0;
    }
}

// The slots' clients and their threads end before the state is renewed.
static module_renewal s_renewal_mqtt_init{renew_state, nullptr};

// ---- Broker start ------------------------------------------------------------------

namespace {
module_atomic<int> s_mqtt_grc{1};

constexpr int BROKER_RETRIES = 3;
constexpr int BROKER_RETRY_MS = 300;
} // namespace

int mqtt_grc() { return s_mqtt_grc.load(); }
void mqtt_grc_set(int grc) { s_mqtt_grc.store(grc); }

int broker_start()
{
    if (mqtt_init() == 0) {
        s_mqtt_grc = 0;
        my_zlog_info("mqtt success");
        return 0;
    }
    for (int n = 1; n <= BROKER_RETRIES; n++) {
        my_zlog_warn("wait... mqtt reconect,retry:%d/%d", n, BROKER_RETRIES);
        if (!sleep_unless_stopped(BROKER_RETRY_MS)) return -1;
        if (mqtt_retry_failed_clients() == 0) {
            s_mqtt_grc = 0;
            my_zlog_info("mqtt success");
            return 0;
        }
    }
    s_mqtt_grc = 1;
    my_zlog_error("mqtt init failed after %d retries", BROKER_RETRIES);
    send_fail_mqtt_conect();
    return -1;
}

int mqtt_slot_index(const void *slot)
{
    for (int i = 0; i < MQTT_MAX_CLIENTS; i++)
        if (slot == &s_clients[i]) return i;
    return -1;
}

mqtt_slot_info_t mqtt_slot_info(int index)
{
    if (index < 0 || index >= MQTT_MAX_CLIENTS) return {};
    client_t &c = s_clients[index];
    std::lock_guard<std::mutex> g(c.lock);
    return {c.host, c.port, c.client_id, c.retry_count.load(), int(c.failed.load())};
}
