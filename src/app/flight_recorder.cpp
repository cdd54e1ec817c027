// The flight recorder: see flight_recorder.h.
#include "app/flight_recorder.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "app/flight_view.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "platform/flight_file.h"
#include "platform/flight_ring.h"
#include "platform/fsroot.h"
#include "platform/module_state.h"
#include "platform/os_error.h"
#include "platform/service_publish.h"
#include "platform/settings.h"
#include "platform/stop_flag.h"
#include "platform/unique_fd.h"

namespace {

constexpr const char *LOG_DIR = "/home/orangepi/car/master/log";
constexpr const char *RUN_DIR = "/run/rcagent";
constexpr int TICK_MS = 100; // while an incident, a client or a burst of stale drops waits
// While only the live stream or the topic wants the events: each pass costs a wake-up
// and a write, whatever it carries.
constexpr int STREAM_TICK_MS = 200;
// With nothing to do the thread sleeps this long, or until an event wakes it.
constexpr int IDLE_TICK_MS = 1000;
// Awake this long after the last pass that found work: a command stream never has to
// wake the thread.
constexpr uint64_t STAY_AWAKE_US = 2000000;
// The first start-up stage after the rows that read the device number and build the
// topics from it (the start-up table in main_app.cpp): before it, the number is still
// being written by the main thread.
constexpr int32_t IDENTITY_KNOWN_STAGE = 3;
constexpr uint64_t POST_WINDOW_US = 500000; // an incident's record waits for its aftermath
constexpr uint64_t WINDOW_US = 60000000;    // a record covers the minute before the incident
constexpr uint64_t MIN_CONTEXT_US = 10000000;
constexpr off_t LIVE_MAX_BYTES = 1 << 20;
constexpr uint64_t TOPIC_PERIOD_US = 200000;
constexpr int TOPIC_MAX_EVENTS = 50;
constexpr int CLIENT_READ_MS = 200;
constexpr int EXIT_DATAERR = 65;
constexpr int EXIT_UNAVAILABLE = 69;

struct recorder {
    std::mutex lock; // the tick's work against start, stop and tests
    flight_ring *ring = nullptr;
    uint64_t cursor = 0;
    uint64_t lost = 0;

    unique_fd live_fd;
    off_t live_size = 0;
    std::string live_buf;
    std::string scratch; // one event's JSON, reused

    std::string topic;
    std::string topic_batch;
    int topic_count = 0;
    int topic_dropped = 0;
    uint64_t topic_last_us = 0;

    bool pending = false;
    int reason = FLIGHT_REASON_NONE;
    uint64_t trigger_mono = 0;
    int64_t trigger_wall = 0;
    uint64_t due_mono = 0;
    bool moved_since_stop = false;
    bool identity_known = false; // start-up is past the rows that set the device number
    uint64_t last_record_end = 0;
    std::string last_record;

    unique_fd listen_fd;
    std::vector<unique_fd> waiting;   // --record-now clients, answered after the next record
    bool previous_ring_waits = false; // a crashed run's ring at <ring>.prev
};

recorder s_rec;
// The recorder's thread, started and stopped by the agent's start-up and shutdown.
struct recorder_thread_t {
    std::thread thread;
    stop_flag stop; // locks itself
    unique_fd wake; // an eventfd: the first event after a quiet spell
    std::atomic<bool> running{false};

    // A process that ends without flight_recorder_stop (exit from a test) still ends the
    // thread before its handle is destroyed.
    ~recorder_thread_t()
    {
        stop = true;
        if (thread.joinable()) thread.join();
    }
};
recorder_thread_t s_worker;

bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool is_record_name(const char *n)
{
    const size_t len = strlen(n);
    return strncmp(n, "flight_", 7) == 0 && len > 12 && strcmp(n + len - 5, ".rcfr") == 0;
}

// Keeps the directory under its cap: the oldest records go first, never `keep`.
void prune_records(const std::string &dir, const std::string &keep)
{
    struct entry {
        std::string path;
        int64_t mtime_ns;
        off_t size;
    };
    std::vector<entry> list;
    off_t total = 0;
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    std::unique_ptr<DIR, int (*)(DIR *)> guard(d, closedir);
    while (dirent *e = readdir(d)) {
        const std::string path = dir + "/" + e->d_name;
        const size_t len = strlen(e->d_name);
        if (len > 4 && strcmp(e->d_name + len - 4, ".tmp") == 0 && strncmp(e->d_name, "flight_", 7) == 0) {
            if (path + "" != keep + ".tmp") unlink(path.c_str()); // a write cut short by a crash
            continue;
        }
        if (!is_record_name(e->d_name)) continue;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) continue;
        list.push_back({path, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, st.st_size});
        total += st.st_size;
    }
    std::sort(list.begin(), list.end(), [](const entry &a, const entry &b) {
        return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns : a.path < b.path;
    });
    const off_t cap = off_t(setting_int("RCAGENT_FLIGHT_DIR_MAX_BYTES"));
    for (const entry &e : list) {
        if (total <= cap) break;
        if (e.path == keep) continue;
        if (unlink(e.path.c_str()) == 0) total -= e.size;
    }
}

// Writes the events of `ring` from `from_mono` on as a record; its path, or empty
// (logged) on failure.
std::string write_record(const flight_ring &ring, const flight_record_info &info, uint64_t from_mono)
{
    const std::string dir = flight_record_dir();
    if (make_dirs(dir) != 0) {
        my_zlog_error("飞行记录目录无法创建: %s: %s", dir.c_str(), os_error_text(errno));
        return "";
    }
    const std::string base =
        dir + "/flight_" + flight_local_time(info.incident_wall_us, true) + "_" + flight_reason_name(info.reason);
    std::string path = base + ".rcfr";
    for (int n = 2; access(path.c_str(), F_OK) == 0 && n < 100; n++)
        path = base + "-" + std::to_string(n) + ".rcfr";
    const std::string tmp = path + ".tmp";
    unique_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) {
        my_zlog_error("飞行记录无法写入: %s: %s", tmp.c_str(), os_error_text(errno));
        return "";
    }
    flight_file_writer w(fd.get(), info);
    const uint64_t head = ring.head();
    for (uint64_t i = ring.tail(); i < head; i++) {
        flight_event e;
        if (ring.read(i, &e) && e.mono_us >= from_mono) w.add(e);
    }
    int err = w.finish();
    if (err == 0 && fsync(fd.get()) != 0) err = errno;
    fd.reset();
    if (err != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        if (err == 0) err = errno;
        my_zlog_error("飞行记录无法写入: %s: %s", path.c_str(), os_error_text(err));
        unlink(tmp.c_str());
        return "";
    }
    my_zlog_info("飞行记录已写入: %s (%zu 个事件)", path.c_str(), w.events());
    prune_records(dir, path);
    return path;
}

void answer_waiting(recorder &r, const std::string &path)
{
    const std::string reply = path.empty() ? "error the record could not be written\n" : "ok " + path + "\n";
    for (unique_fd &c : r.waiting) static_cast<void>(write_all(c.get(), reply.data(), reply.size()));
    r.waiting.clear();
}

void write_pending_locked(recorder &r)
{
    r.pending = false;
    flight_record_info info;
    info.reason = r.reason;
    info.incident_mono_us = r.trigger_mono;
    info.incident_wall_us = r.trigger_wall;
    info.device = mqtt_topic_pure_number();
    info.version = RCAGENT_VERSION;
    const uint64_t window_start = r.trigger_mono > WINDOW_US ? r.trigger_mono - WINDOW_US : 0;
    const uint64_t context_start = r.trigger_mono > MIN_CONTEXT_US ? r.trigger_mono - MIN_CONTEXT_US : 0;
    const uint64_t from = std::max(window_start, std::min(r.last_record_end, context_start));
    const std::string path = write_record(*r.ring, info, from);
    r.last_record_end = flight_mono_us();
    if (!path.empty()) r.last_record = path;
    answer_waiting(r, path);
}

void trigger(recorder &r, int reason, const flight_event &e)
{
    const bool now = reason == FLIGHT_REASON_REQUEST || reason == FLIGHT_REASON_STARTUP_FAILURE;
    if (!r.pending) {
        r.pending = true;
        r.reason = reason;
        r.trigger_mono = e.mono_us;
        r.trigger_wall = e.wall_us;
        r.due_mono = e.mono_us + (now ? 0 : POST_WINDOW_US);
    } else if (now) {
        r.due_mono = std::min(r.due_mono, e.mono_us);
    }
}

// The incidents the events show.
void note_incident(recorder &r, const flight_event &e)
{
    switch (flight_ev(e.type)) {
    case flight_ev::drive:
    case flight_ev::pin_command:
        r.moved_since_stop = true;
        break;
    case flight_ev::stop:
        if (e.a == FLIGHT_STOP_SILENCE || e.a == FLIGHT_STOP_SERIAL_SILENCE) {
            if (r.moved_since_stop)
                trigger(
                    r, e.a == FLIGHT_STOP_SILENCE ? FLIGHT_REASON_SILENCE_STOP : FLIGHT_REASON_SERIAL_SILENCE_STOP,
                    e);
        } else if (e.a == FLIGHT_STOP_STALL) {
            trigger(r, FLIGHT_REASON_STALL_STOP, e);
        } else if (e.a == FLIGHT_STOP_SIGNAL) {
            trigger(r, FLIGHT_REASON_SIGNAL_STOP, e);
        }
        r.moved_since_stop = false;
        break;
    case flight_ev::verdict:
        if (e.c == FLIGHT_STALE) trigger(r, FLIGHT_REASON_STALE_DROP, e);
        break;
    case flight_ev::startup_failed:
        if (e.c) trigger(r, FLIGHT_REASON_STARTUP_FAILURE, e);
        break;
    case flight_ev::record_requested:
        trigger(r, FLIGHT_REASON_REQUEST, e);
        break;
    case flight_ev::stage:
        // Emitted after the rows before it returned: the number's text is complete.
        if (e.a >= IDENTITY_KNOWN_STAGE) r.identity_known = true;
        break;
    case flight_ev::ready:
        r.identity_known = true;
        break;
    default:
        break;
    }
}

std::string topic_name(const std::string &t)
{
    std::string out = t;
    const size_t at = out.find("{device}");
    if (at != std::string::npos) out.replace(at, 8, mqtt_topic_pure_number());
    return out;
}

void publish_topic_locked(recorder &r, uint64_t now)
{
    if (r.topic.empty() || (r.topic_count == 0 && r.topic_dropped == 0) || now - r.topic_last_us < TOPIC_PERIOD_US)
        return;
    r.topic_last_us = now;
    const std::string payload =
        "{\"events\":[" + r.topic_batch + "],\"dropped\":" + std::to_string(r.topic_dropped) + "}";
    r.topic_batch.clear();
    r.topic_count = 0;
    r.topic_dropped = 0;
    static_cast<void>(service_publish(topic_name(r.topic).c_str(), payload.c_str(), 0)); // best effort
}

void live_event_locked(recorder &r, uint64_t index, const flight_event &e)
{
    if (e.type == uint16_t(flight_ev::output) || e.type == uint16_t(flight_ev::serial_frame))
        return; // recorded, not streamed
    const size_t start = r.live_buf.size();
    char seq[24];
    r.live_buf.append("{\"seq\":");
    r.live_buf.append(seq, std::to_chars(seq, seq + sizeof seq, index).ptr);
    r.live_buf.push_back(',');
    r.scratch.clear();
    flight_event_json(e, r.scratch);
    r.live_buf.append(r.scratch, 1, std::string::npos);
    if (!r.topic.empty()) {
        if (r.topic_count < TOPIC_MAX_EVENTS) {
            if (r.topic_count++) r.topic_batch.push_back(',');
            r.topic_batch.append(r.live_buf, start, std::string::npos);
        } else {
            r.topic_dropped++;
        }
    }
    r.live_buf.push_back('\n');
}

void flush_live_locked(recorder &r)
{
    if (r.live_buf.empty()) return;
    if (r.live_fd) {
        if (r.live_size + off_t(r.live_buf.size()) > LIVE_MAX_BYTES && ftruncate(r.live_fd.get(), 0) == 0)
            r.live_size = 0;
        if (write_all(r.live_fd.get(), r.live_buf.data(), r.live_buf.size()))
            r.live_size += off_t(r.live_buf.size());
    }
    r.live_buf.clear();
}

void drain_locked(recorder &r)
{
    flight_ring &ring = *r.ring;
    const uint64_t head = ring.head();
    if (r.cursor < ring.tail()) {
        r.lost += ring.tail() - r.cursor;
        r.cursor = ring.tail();
        r.moved_since_stop = true; // what was overwritten may have driven
    }
    for (; r.cursor < head; r.cursor++) {
        flight_event e;
        if (!ring.read(r.cursor, &e)) {
            if (r.cursor + ring.slots() > ring.head()) break; // still being written: next tick
            r.lost++;
            continue;
        }
        note_incident(r, e);
        live_event_locked(r, r.cursor, e);
    }
    if (r.lost > 0 && r.live_fd) // only the live stream misses them
        flight_emit(flight_ev::events_lost, int32_t(std::min<uint64_t>(r.lost, INT32_MAX)));
    r.lost = 0;
}

// True when `path` holds a ring whose process did not end in order.
bool ring_unclean(const std::string &path)
{
    std::unique_ptr<flight_ring> old(flight_ring::open_existing(path));
    return old && old->header().clean.load() == 0 && old->head() > 0;
}

// The previous run's ring, when that run did not end in order: its last minute as a
// crash record. Its path, or empty.
std::string record_previous_crash(const std::string &ring_path)
{
    std::unique_ptr<flight_ring> old(flight_ring::open_existing(ring_path));
    if (!old || old->header().clean.load() != 0 || old->head() == 0) return "";
    flight_event last;
    bool found = false;
    for (uint64_t i = old->head(); i > old->tail() && !found; i--) found = old->read(i - 1, &last);
    if (!found) return "";
    flight_record_info info;
    info.reason = FLIGHT_REASON_CRASH;
    info.incident_mono_us = last.mono_us;
    info.incident_wall_us = last.wall_us;
    info.device = std::string(old->header().device, strnlen(old->header().device, sizeof old->header().device));
    info.version = RCAGENT_VERSION;
    std::string path = write_record(*old, info, last.mono_us > WINDOW_US ? last.mono_us - WINDOW_US : 0);
    if (!path.empty())
        my_zlog_warn("上次运行未正常结束 (pid %u)，其最后的事件已写入飞行记录: %s", old->header().pid,
                     path.c_str());
    return path;
}

// One pass; true when it found work (events, an incident waiting, clients waiting).
bool tick_locked(recorder &r, bool final)
{
    if (!r.ring) return false;
    const uint64_t seen = r.cursor;
    if (r.previous_ring_waits) {
        // Set aside at start and written here, so that a restart after a crash reaches
        // its neutral writes without waiting for the disk.
        r.previous_ring_waits = false;
        const std::string prev = flight_ring_path() + ".prev";
        const std::string path = record_previous_crash(prev);
        if (!path.empty()) r.last_record = path;
        unlink(prev.c_str());
    }
    flight_ring_header &h = r.ring->header();
    if (h.device[0] == '\0' && r.identity_known) {
        const char *number = mqtt_topic_pure_number();
        if (number && *number) snprintf(h.device, sizeof h.device, "%s", number);
    }
    const bool counting = flight_stale_bursts_flush(flight_mono_us(), final);
    drain_locked(r);
    const uint64_t now = flight_mono_us();
    if (r.pending && (final || now >= r.due_mono)) write_pending_locked(r);
    if (!r.pending && !r.waiting.empty()) answer_waiting(r, r.last_record);
    publish_topic_locked(r, now);
    flush_live_locked(r);
    return r.cursor != seen || r.pending || !r.waiting.empty() || r.topic_count > 0 || r.topic_dropped > 0 ||
           counting;
}

// A client of the socket: "record\n" asks for a record now; the answer, "ok <path>" or
// "error <why>", comes once it is written.
void serve_client(recorder &r, unique_fd client)
{
    char buf[64] = {};
    size_t got = 0;
    for (int waited = 0; got < sizeof buf - 1 && waited < CLIENT_READ_MS; waited += 20) {
        pollfd p{client.get(), POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::read(client.get(), buf + got, sizeof buf - 1 - got);
        if (n <= 0) break;
        got += size_t(n);
        if (memchr(buf, '\n', got)) break;
    }
    if (strncmp(buf, "record", 6) != 0 || (buf[6] != '\n' && buf[6] != '\0')) {
        const char *reply = "error unknown command (only \"record\")\n";
        static_cast<void>(write_all(client.get(), reply, strlen(reply)));
        return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    const int pid = getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? int(cred.pid) : 0;
    std::lock_guard<std::mutex> g(r.lock);
    r.waiting.push_back(std::move(client));
    flight_emit(flight_ev::record_requested, pid);
}

void open_socket(recorder &r)
{
    const std::string path = flight_socket_path();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        my_zlog_warn("飞行记录 socket 路径过长: %s", path.c_str());
        return;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return;
    unlink(path.c_str());
    // Only the agent's own user (root on the board) may ask.
    const mode_t old = umask(0177);
    const int rc = bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    umask(old);
    if (rc != 0 || listen(fd.get(), 4) != 0) {
        my_zlog_warn("飞行记录 socket 无法监听: %s: %s", path.c_str(), os_error_text(errno));
        return;
    }
    r.listen_fd = std::move(fd);
}

// The next wait of the recorder's thread: TICK_MS while work waits, STREAM_TICK_MS while
// events come, IDLE_TICK_MS once STAY_AWAKE_US have passed without one (an event then
// wakes it through the wake descriptor).
int next_timeout(bool busy, uint64_t awake_until)
{
    if (busy) return TICK_MS;
    if (flight_mono_us() < awake_until || !s_worker.wake) return STREAM_TICK_MS;
    flight_writer_sleeping(true);
    // An event that came before the flag was set has not woken us: look once more.
    // (Without streaming only a stop or the like wakes the thread; one that slips in
    // here waits for the next look, IDLE_TICK_MS at most.)
    std::lock_guard<std::mutex> g(s_rec.lock);
    const flight_ring *ring = s_rec.ring;
    const bool streaming = s_rec.live_fd || !s_rec.topic.empty();
    return ring && (!streaming || ring->head() == s_rec.cursor) ? IDLE_TICK_MS : STREAM_TICK_MS;
}

void thread_loop()
{
    pthread_setname_np(pthread_self(), "flight");
    uint64_t awake_until = flight_mono_us() + STAY_AWAKE_US;
    bool busy = false; // an incident or a client waits
    while (!s_worker.stop) {
        const int timeout = next_timeout(busy, awake_until);
        pollfd p[3] = {
            {s_rec.listen_fd.get(), POLLIN, 0}, {s_worker.stop.fd(), POLLIN, 0}, {s_worker.wake.get(), POLLIN, 0}};
        const int n = poll(p, 3, timeout);
        flight_writer_sleeping(false);
        if (n > 0 && (p[2].revents & POLLIN)) {
            uint64_t count = 0;
            static_cast<void>(!::read(s_worker.wake.get(), &count, sizeof count));
        }
        if (n > 0 && (p[0].revents & POLLIN)) {
            unique_fd c(accept4(s_rec.listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (c) serve_client(s_rec, std::move(c));
        }
        std::lock_guard<std::mutex> g(s_rec.lock);
        const bool found = tick_locked(s_rec, false);
        // A burst of stale drops is still counted: its verdict is due within a tick.
        busy = s_rec.pending || !s_rec.waiting.empty() || s_rec.topic_count > 0 || s_rec.topic_dropped > 0 ||
               flight_stale_burst_counting();
        // Streaming: awake while events come. Otherwise only an incident needs the thread.
        if (found && (s_rec.live_fd || !s_rec.topic.empty())) awake_until = flight_mono_us() + STAY_AWAKE_US;
    }
}

} // namespace

std::string flight_record_dir() { return root_path(std::string(LOG_DIR) + "/flight"); }
std::string flight_live_path() { return root_path(std::string(LOG_DIR) + "/events.jsonl"); }
std::string flight_socket_path() { return root_path(std::string(RUN_DIR) + "/flight.sock"); }
std::string flight_ring_path() { return root_path(std::string(RUN_DIR) + "/flight.ring"); }

int flight_recorder_start(bool with_thread)
{
    if (s_worker.running.load()) return 0;
    if (setting_str("RCAGENT_FLIGHT_RECORDER") == "off") return 0;
    const std::string run_dir = root_path(RUN_DIR);
    if (make_dirs(run_dir) != 0) my_zlog_warn("目录无法创建: %s: %s", run_dir.c_str(), os_error_text(errno));
    const std::string ring_path = flight_ring_path();
    const std::string prev = ring_path + ".prev";
    if (ring_unclean(ring_path) && rename(ring_path.c_str(), prev.c_str()) != 0)
        my_zlog_warn("飞行记录环无法保留: %s: %s", prev.c_str(), os_error_text(errno));
    const bool prev_waits = access(prev.c_str(), F_OK) == 0;

    flight_ring *ring = flight_ring_installed();
    if (!ring) {
        ring = flight_ring::create_file(ring_path);
        if (!ring) {
            // No crash record then, but the recorder still works.
            my_zlog_warn("飞行记录环无法映射: %s: %s", ring_path.c_str(), os_error_text(errno));
            ring = flight_ring::create_anonymous();
        }
        if (!ring) return -1;
        flight_ring_install(ring);
    } else {
        ring->header().clean.store(0);
    }
    {
        std::lock_guard<std::mutex> g(s_rec.lock);
        s_rec.ring = ring;
        s_rec.previous_ring_waits = prev_waits;
        s_rec.cursor = ring->head();
        s_rec.pending = false;
        s_rec.moved_since_stop = false;
        s_rec.identity_known = false;
        s_rec.topic = setting_str("RCAGENT_EVENTS_TOPIC");
        s_rec.live_fd.reset();
        if (setting_str("RCAGENT_EVENTS_LIVE") != "off") {
            const std::string live = flight_live_path();
            if (make_dirs(root_path(LOG_DIR)) == 0)
                s_rec.live_fd.reset(open(live.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
            s_rec.live_size = 0;
        }
        open_socket(s_rec);
    }
    flight_emit(flight_ev::agent_start, int32_t(getpid()), 0, 0, 0, RCAGENT_VERSION);
    s_worker.stop = false;
    if (!with_thread) return 0;
    if (!s_worker.wake) s_worker.wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Without a live stream or topic nothing needs the events before an incident.
    flight_set_wake_fd(s_worker.wake.get(), s_rec.live_fd || !s_rec.topic.empty());
    try {
        s_worker.thread = std::thread(thread_loop);
    } catch (const std::system_error &) {
        return -1;
    }
    s_worker.running = true;
    return 0;
}

void flight_recorder_tick()
{
    std::lock_guard<std::mutex> g(s_rec.lock);
    static_cast<void>(tick_locked(s_rec, false));
}

void flight_recorder_stop()
{
    s_worker.stop = true;
    if (s_worker.thread.joinable()) s_worker.thread.join();
    s_worker.running = false;
    flight_writer_sleeping(false);
    std::lock_guard<std::mutex> g(s_rec.lock);
    if (!s_rec.ring) return;
    static_cast<void>(tick_locked(s_rec, true));
    answer_waiting(s_rec, s_rec.last_record);
    s_rec.ring->header().clean.store(1);
    if (s_rec.listen_fd) {
        s_rec.listen_fd.reset();
        unlink(flight_socket_path().c_str());
    }
    s_rec.live_fd.reset();
}

std::string flight_last_record()
{
    std::lock_guard<std::mutex> g(s_rec.lock);
    return s_rec.last_record;
}

int flight_cli_events(const std::string &path, bool json)
{
    flight_record r;
    std::string error;
    if (flight_file_read(path, &r, &error) != 0) {
        fprintf(stderr, "rcagent: %s: %s\n", path.c_str(), error.c_str());
        return EXIT_DATAERR;
    }
    const std::string text = json ? flight_record_json(r, path) : flight_record_text(r, path);
    fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

int flight_cli_record_now()
{
    const std::string path = flight_socket_path();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "rcagent: socket path too long: %s\n", path.c_str());
        return EXIT_UNAVAILABLE;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "rcagent: no running agent answers on %s: %s\n", path.c_str(), os_error_text(errno));
        return EXIT_UNAVAILABLE;
    }
    if (!write_all(fd.get(), "record\n", 7)) {
        fprintf(stderr, "rcagent: %s: %s\n", path.c_str(), os_error_text(errno));
        return EXIT_UNAVAILABLE;
    }
    std::string reply;
    char buf[512];
    for (int waited = 0; waited < 10000 && reply.find('\n') == std::string::npos; waited += 100) {
        pollfd p{fd.get(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, size_t(n));
    }
    if (reply.rfind("ok ", 0) == 0) {
        printf("%s", reply.substr(3).c_str());
        return 0;
    }
    fprintf(stderr, "rcagent: the agent did not write a record: %s\n",
            reply.empty() ? "no answer" : reply.c_str());
    return EXIT_UNAVAILABLE;
}

void flight_recorder_reset_for_tests()
{
    flight_recorder_stop();
    flight_ring_install(nullptr);
    std::lock_guard<std::mutex> g(s_rec.lock);
    // The ring itself stays mapped: late emitters may still hold it. Kept reachable, so
    // the leak checker does not take the rings of many test starts for lost ones.
    static auto *s_retired = new std::vector<flight_ring *>; // never destroyed, on purpose
    if (s_rec.ring) s_retired->push_back(s_rec.ring);
    s_rec.ring = nullptr;
    s_rec.cursor = 0;
    s_rec.pending = false;
    s_rec.last_record.clear();
    s_rec.last_record_end = 0;
    s_rec.waiting.clear();
    s_rec.topic_batch.clear();
    s_rec.topic_count = 0;
    s_rec.topic_dropped = 0;
    s_rec.live_buf.clear();
}

static module_renewal s_renewal_flight_recorder{flight_recorder_reset_for_tests, nullptr};
