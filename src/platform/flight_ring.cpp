// The event ring: see flight_ring.h.
#include "platform/flight_ring.h"
#include "platform/module_state.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/flight_file.h"
#include "platform/unique_fd.h"

namespace {

constexpr char RING_MAGIC[8] = {'R', 'C', 'R', 'I', 'N', 'G', '1', '\0'};
constexpr uint32_t RING_VERSION = 1;
constexpr size_t HEADER_BYTES = 4096;
constexpr int WORDS = sizeof(flight_event) / sizeof(uint64_t);

bool may_start_incident(flight_ev type, int32_t c)
{
    return type == flight_ev::stop || type == flight_ev::startup_failed || type == flight_ev::record_requested ||
           (type == flight_ev::verdict && c == FLIGHT_STALE);
}

// One burst of stale drops per source (index source + 1).
struct stale_burst {
    std::atomic<uint32_t> count{0};
    std::atomic<int32_t> type{0};
    std::atomic<uint64_t> first_us{0};
    std::atomic<uint64_t> last_us{0};
};
constexpr int BURST_SOURCES = FLIGHT_SOURCE_SOCKET + 2;
constexpr int OUT_PINS = 64;

// The recorder's hand-over points: every member a lone value, read and written without
// a lock by any thread that records (the hot path of every output). Registered:
// renewing the module states forgets the last outputs and the bursts; the ring and the
// wake-up belong to the recorder, which installs and removes them.
struct flight_state_t final : renewable {
    std::atomic<flight_ring *> ring{nullptr};
    std::atomic<int> wake_fd{-1};
    std::atomic<bool> writer_sleeping{false};
    std::atomic<bool> wake_on_every_event{true};
    stale_burst bursts[BURST_SOURCES];
    std::atomic<int> last_out[3][OUT_PINS]; // per output kind and pin; INT_MIN: none yet

    flight_state_t() { flight_state_t::renew(); }
    void renew() override
    {
        for (auto &kind : last_out)
            for (auto &v : kind) v.store(INT_MIN, std::memory_order_relaxed);
        for (stale_burst &b : bursts) b.count.store(0);
    }
} s_flight;

} // namespace

// A sequence word and the event as seven words, written and read as relaxed atomics
// (a seqlock): 2*index+1 while being written, 2*index+2 once complete.
struct flight_ring::slot {
    std::atomic<uint64_t> seq;
    std::atomic<uint64_t> w[WORDS];
};
static_assert(sizeof(std::atomic<uint64_t>) == 8, "lock-free 64-bit words");

uint64_t flight_mono_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

int64_t flight_wall_us()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + int64_t(ts.tv_nsec) / 1000;
}

flight_ring::~flight_ring()
{
    if (base_) munmap(base_, map_len_);
}

bool flight_ring::map(void *base, size_t len, bool fresh)
{
    base_ = base;
    map_len_ = len;
    hdr_ = static_cast<flight_ring_header *>(base);
    slots_ = reinterpret_cast<slot *>(static_cast<char *>(base) + HEADER_BYTES);
    if (!fresh) return true;
    const uint32_t n = uint32_t((len - HEADER_BYTES) / sizeof(slot));
    // Every page touched now: the ring's memory is taken once, at start.
    memset(base, 0, len);
    new (hdr_) flight_ring_header{};
    memcpy(hdr_->magic, RING_MAGIC, sizeof RING_MAGIC);
    hdr_->version = RING_VERSION;
    hdr_->slots = n;
    hdr_->head.store(0);
    hdr_->clean.store(0);
    hdr_->pid = uint32_t(getpid());
    hdr_->start_mono_us = flight_mono_us();
    hdr_->start_wall_us = flight_wall_us();
    for (uint32_t i = 0; i < n; i++) {
        new (&slots_[i]) slot{};
        slots_[i].seq.store(0, std::memory_order_relaxed);
    }
    return true;
}

namespace {
size_t ring_bytes(uint32_t slots) { return HEADER_BYTES + size_t(slots) * 64; }
} // namespace

// A ring over the mapping `p` of `len` bytes (null: the mapping failed), which it then
// owns; `fresh`: laid out anew.
flight_ring *flight_ring::adopt(void *p, size_t len, bool fresh)
{
    if (p == MAP_FAILED) return nullptr;
    auto *r = new (std::nothrow) flight_ring();
    if (!r) {
        munmap(p, len);
        return nullptr;
    }
    r->map(p, len, fresh);
    return r;
}

flight_ring *flight_ring::create_anonymous(uint32_t slots)
{
    if (slots == 0) return nullptr;
    const size_t len = ring_bytes(slots);
    return adopt(mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), len, true);
}

flight_ring *flight_ring::create_file(const std::string &path, uint32_t slots)
{
    if (slots == 0) return nullptr;
    const size_t len = ring_bytes(slots);
    unique_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return nullptr;
    if (ftruncate(fd.get(), 0) != 0 || ftruncate(fd.get(), off_t(len)) != 0) return nullptr;
    return adopt(mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0), len, true);
}

flight_ring *flight_ring::open_existing(const std::string &path)
{
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return nullptr;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || size_t(st.st_size) < HEADER_BYTES + 64) return nullptr;
    const size_t len = size_t(st.st_size);
    void *p = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return nullptr;
    const auto *h = static_cast<const flight_ring_header *>(p);
    if (memcmp(h->magic, RING_MAGIC, sizeof RING_MAGIC) != 0 || h->version != RING_VERSION || h->slots == 0 ||
        ring_bytes(h->slots) != len) {
        munmap(p, len);
        return nullptr;
    }
    return adopt(p, len, false);
}

void flight_ring::append(const flight_event &e)
{
    uint64_t words[WORDS];
    memcpy(words, &e, sizeof words);
    const uint64_t index = hdr_->head.fetch_add(1, std::memory_order_relaxed);
    slot &s = slots_[index % hdr_->slots];
    s.seq.store(2 * index + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (int i = 0; i < WORDS; i++) s.w[i].store(words[i], std::memory_order_relaxed);
    s.seq.store(2 * index + 2, std::memory_order_release);
}

bool flight_ring::read(uint64_t index, flight_event *out) const
{
    const slot &s = slots_[index % hdr_->slots];
    const uint64_t before = s.seq.load(std::memory_order_acquire);
    if (before != 2 * index + 2) return false;
    uint64_t words[WORDS];
    for (int i = 0; i < WORDS; i++) words[i] = s.w[i].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (s.seq.load(std::memory_order_relaxed) != before) return false;
    memcpy(out, words, sizeof words);
    return true;
}

uint64_t flight_ring::tail() const
{
    const uint64_t h = head();
    return h > hdr_->slots ? h - hdr_->slots : 0;
}

void flight_ring_install(flight_ring *ring) { s_flight.ring.store(ring, std::memory_order_release); }
flight_ring *flight_ring_installed() { return s_flight.ring.load(std::memory_order_acquire); }

namespace {

// The writer's wake-up, once per quiet spell: a relaxed look first, so that only the
// first event after it pays the exchange and the write.
void wake_writer(bool incident)
{
    if (s_flight.writer_sleeping.load(std::memory_order_relaxed) &&
        (incident || s_flight.wake_on_every_event.load(std::memory_order_relaxed)) &&
        s_flight.writer_sleeping.exchange(false)) {
        const int fd = s_flight.wake_fd.load(std::memory_order_relaxed);
        const uint64_t one = 1;
        if (fd >= 0) static_cast<void>(!::write(fd, &one, sizeof one));
    }
}

stale_burst *burst_of(int source)
{
    return source >= -1 && source <= FLIGHT_SOURCE_SOCKET ? &s_flight.bursts[source + 1] : nullptr;
}

void record_burst(int source, stale_burst &b)
{
    const uint32_t n = b.count.exchange(0);
    if (n > 0)
        flight_emit(flight_ev::verdict, source, b.type.load(std::memory_order_relaxed), FLIGHT_STALE,
                    int32_t(n > INT32_MAX ? INT32_MAX : n));
}

} // namespace

void flight_stale_drop(int source, int message_type)
{
    flight_stale_drop_at(source, message_type, flight_mono_us());
}

void flight_stale_drop_at(int source, int message_type, uint64_t mono_us)
{
    stale_burst *b = burst_of(source);
    if (!b || !s_flight.ring.load(std::memory_order_relaxed)) return;
    b->type.store(message_type, std::memory_order_relaxed);
    b->last_us.store(mono_us, std::memory_order_relaxed);
    // A source's commands are judged one at a time: a flush between these lines at worst
    // splits a burst in two, and never loses a drop.
    if (b->count.load(std::memory_order_relaxed) == 0) b->first_us.store(mono_us, std::memory_order_relaxed);
    if (b->count.fetch_add(1, std::memory_order_acq_rel) == 0) wake_writer(true);
}

void flight_stale_burst_end(int source)
{
    stale_burst *b = burst_of(source);
    if (b && b->count.load(std::memory_order_relaxed) != 0) record_burst(source, *b);
}

bool flight_stale_bursts_flush(uint64_t now_us, bool all)
{
    bool counting = false;
    for (int i = 0; i < BURST_SOURCES; i++) {
        stale_burst &b = s_flight.bursts[i];
        if (b.count.load(std::memory_order_acquire) == 0) continue;
        const uint64_t last = b.last_us.load(std::memory_order_relaxed);
        const uint64_t first = b.first_us.load(std::memory_order_relaxed);
        const bool quiet = now_us > last && now_us - last >= FLIGHT_BURST_QUIET_US;
        const bool long_enough = now_us > first && now_us - first >= FLIGHT_BURST_MAX_US;
        if (all || quiet || long_enough)
            record_burst(i - 1, b);
        else
            counting = true;
    }
    return counting;
}

bool flight_stale_burst_counting()
{
    for (const stale_burst &b : s_flight.bursts)
        if (b.count.load(std::memory_order_relaxed) != 0) return true;
    return false;
}

void flight_emit(flight_ev type, int32_t a, int32_t b, int32_t c, int32_t d, const char *text)
{
    flight_ring *r = s_flight.ring.load(std::memory_order_acquire);
    if (!r) return;
    flight_event e;
    e.mono_us = flight_mono_us();
    e.wall_us = flight_wall_us();
    e.type = uint16_t(type);
    e.a = a;
    e.b = b;
    e.c = c;
    e.d = d;
    if (text) {
        size_t n = strnlen(text, FLIGHT_TEXT_LEN - 1);
        memcpy(e.text, text, n);
    }
    r->append(e);
    wake_writer(may_start_incident(type, c));
}

void flight_set_wake_fd(int fd, bool every_event)
{
    s_flight.wake_on_every_event.store(every_event);
    s_flight.wake_fd.store(fd);
}
void flight_writer_sleeping(bool sleeping) { s_flight.writer_sleeping.store(sleeping); }

void flight_output(flight_output_kind kind, int pin, int value)
{
    if (!s_flight.ring.load(std::memory_order_relaxed)) return;
    if (kind >= FLIGHT_OUT_PWM && kind <= FLIGHT_OUT_DIGITAL && pin >= 0 && pin < OUT_PINS &&
        s_flight.last_out[kind][pin].exchange(value, std::memory_order_relaxed) == value)
        return;
    flight_emit(flight_ev::output, pin, value, kind);
}

void flight_serial_frame(const void *data, size_t len)
{
    if (!s_flight.ring.load(std::memory_order_relaxed) || len == 0) return;
    static const char hex[] = "0123456789abcdef";
    const auto *p = static_cast<const uint8_t *>(data);
    const auto crc = int32_t(flight_crc32(0, p, len));
    const size_t kept = len < FLIGHT_FRAME_KEPT ? len : FLIGHT_FRAME_KEPT;
    for (size_t at = 0; at < kept; at += FLIGHT_FRAME_PIECE) {
        char text[FLIGHT_TEXT_LEN] = {};
        const size_t n = kept - at < FLIGHT_FRAME_PIECE ? kept - at : FLIGHT_FRAME_PIECE;
        for (size_t i = 0; i < n; i++) {
            text[2 * i] = hex[p[at + i] >> 4];
            text[2 * i + 1] = hex[p[at + i] & 0xf];
        }
        flight_emit(flight_ev::serial_frame, int32_t(len > INT32_MAX ? INT32_MAX : len), int32_t(at), crc, 0,
                    text);
    }
}

namespace {
struct ev_name {
    flight_ev type;
    const char *name;
};
const ev_name s_names[] = {
    {flight_ev::agent_start, "agent_start"},
    {flight_ev::stage, "stage"},
    {flight_ev::startup_failed, "startup_failed"},
    {flight_ev::ready, "ready"},
    {flight_ev::broker_connected, "broker_connected"},
    {flight_ev::broker_lost, "broker_lost"},
    {flight_ev::broker_unreachable, "broker_unreachable"},
    {flight_ev::broker_refused, "broker_refused"},
    {flight_ev::access_check, "access_check"},
    {flight_ev::access_verdict, "access_verdict"},
    {flight_ev::command, "command"},
    {flight_ev::verdict, "verdict"},
    {flight_ev::drive, "drive"},
    {flight_ev::pin_command, "pin_command"},
    {flight_ev::stop, "stop"},
    {flight_ev::output, "output"},
    {flight_ev::output_clamped, "output_clamped"},
    {flight_ev::serial_frame, "serial_frame"},
    {flight_ev::program, "program"},
    {flight_ev::program_step, "program_step"},
    {flight_ev::gun_fired, "gun_fired"},
    {flight_ev::gun_recoil, "gun_recoil"},
    {flight_ev::log_write_failed, "log_write_failed"},
    {flight_ev::rename_requested, "rename_requested"},
    {flight_ev::rename_done, "rename_done"},
    {flight_ev::reboot_requested, "reboot_requested"},
    {flight_ev::reboot_done, "reboot_done"},
    {flight_ev::record_requested, "record_requested"},
    {flight_ev::events_lost, "events_lost"},
};
} // namespace

const char *flight_ev_name(uint16_t type)
{
    for (const ev_name &n : s_names)
        if (uint16_t(n.type) == type) return n.name;
    return nullptr;
}

bool flight_ev_from_name(const char *name, flight_ev *out)
{
    for (const ev_name &n : s_names)
        if (strcmp(n.name, name) == 0) {
            *out = n.type;
            return true;
        }
    return false;
}
