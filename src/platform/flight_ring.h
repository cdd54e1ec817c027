// Structured events and the flight recorder's ring.
//
// Every event is one fixed record: its type, the monotonic time (CLOCK_MONOTONIC, µs;
// the same clock the simulated board's trace names in its "clock" line), the wall time
// (CLOCK_REALTIME, µs since the epoch), four integers and a short text whose meaning
// the type gives (table below). The text log keeps its own lines; events are a second
// stream beside it.
//
// flight_emit() is what the rest of the agent calls where a fact happens. It takes the
// two clocks, claims the next slot of a fixed ring with one atomic add and stores the
// record there (per-slot sequence numbers let a reader on another thread tell a
// finished slot from one being written or overwritten). It never allocates, locks or
// makes a system call beyond the two vDSO clock reads, so it is fit for the command
// path, the watchdog and the output writes. Nothing is written before a ring is
// installed (flight_ring_install): early start-up and most unit tests.
//
// The ring can live in a shared file mapping (on tmpfs, /run), so that after a crash
// the next start still finds every event up to the last one.
//
// Event types and their fields (a, b, c, d, text), as `rcagent --events --json` and the
// live stream name them:
//   agent_start        a pid                 text version
//   stage              a stage  b row        text stage name         start-up stage reached
//   startup_failed     a row    b exit code  c required (0: only warned)  text row name
//   ready                                                           every start-up row ran
//   broker_connected   a slot   b port       text host
//   broker_lost        a slot   b library rc c errno                 text host
//   broker_unreachable a slot   b library rc c errno                 text host   (no answer)
//   broker_refused     a slot   b CONNACK reason code  c refusals in a row  text host
//   access_check       a on (1) / off (0)
//   access_verdict     a source b message type  c 0 allowed / 1 refused
//   command            a source b message type  c payload bytes
//   verdict            a source b message type  c verdict (flight_verdict)  d count
//   drive              a type   b mode   c val     (a drive command reached the model)
//   pin_command        a pin    b val              (a pin command reached the model)
//   stop               a cause (flight_stop_cause)  b ms since the last command  c signal
//   output             a pin    b value  c kind (flight_output_kind)   changes only
//   output_clamped     a pin    b asked  c written  d kind
//   serial_frame       a frame bytes  b offset of this piece  c CRC-32 of the frame
//                      text the piece's bytes in hex (at most FLIGHT_FRAME_PIECE)
//   program            a on (1) / off (0)
//   program_step       a step index
//   gun_fired          a pin
//   gun_recoil         a start (1) / end (0)
//   log_write_failed   a errno
//   rename_requested   text new device number       rename_done  a result
//   reboot_requested                                 reboot_done  a result
//   record_requested   a asker's pid (0: unknown)
//   events_lost        a count (the live stream fell behind the ring)
// Sources: 0..14 broker slots, 15 the local socket, -1 none (in-process callers).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

enum class flight_ev : uint16_t {
    none = 0,
    agent_start = 1,
    stage = 2,
    startup_failed = 3,
    ready = 4,
    broker_connected = 10,
    broker_lost = 11,
    broker_unreachable = 12,
    broker_refused = 13,
    access_check = 20,
    access_verdict = 21,
    command = 30,
    verdict = 31,
    drive = 32,
    pin_command = 33,
    stop = 40,
    output = 50,
    output_clamped = 51,
    serial_frame = 52,
    program = 60,
    program_step = 61,
    gun_fired = 70,
    gun_recoil = 71,
    log_write_failed = 80,
    rename_requested = 90,
    rename_done = 91,
    reboot_requested = 92,
    reboot_done = 93,
    record_requested = 100,
    events_lost = 101,
};

enum flight_verdict : int32_t {
    FLIGHT_ACCEPTED = 0, // ran its handler (drove, for control commands)
    FLIGHT_REFUSED = 1,  // the access check refused it
    FLIGHT_STALE = 2,    // stale: dropped without feeding the watchdog (d: how many)
    FLIGHT_CLOSED = 3,   // a stop was requested: no handler runs any more
    FLIGHT_PARKED = 4,   // no longer written (freshness is judged on arrival): read in old records
};

enum flight_stop_cause : int32_t {
    FLIGHT_STOP_SILENCE = 1,        // the watchdog: no command for 400-500 ms
    FLIGHT_STOP_STALL = 2,          // the watchdog could not run in time (agent stalled)
    FLIGHT_STOP_SIGNAL = 3,         // SIGTERM/SIGINT
    FLIGHT_STOP_SERIAL_SILENCE = 4, // a serial model's loop: its controller went silent while driving
    FLIGHT_STOP_STALE = 5,          // no longer written (a stale command never runs): read in old records
    FLIGHT_STOP_FINAL = 6,          // the process's last writes
};

enum flight_output_kind : int32_t { FLIGHT_OUT_PWM = 0, FLIGHT_OUT_SOFT_PWM = 1, FLIGHT_OUT_DIGITAL = 2 };

constexpr int FLIGHT_SOURCE_SOCKET = 15;
constexpr size_t FLIGHT_TEXT_LEN = 20; // with its terminating zero
// A serial frame's bytes go in pieces of this many (hex in the text), the first
// FLIGHT_FRAME_KEPT of them; the length and the checksum cover the whole frame.
constexpr size_t FLIGHT_FRAME_PIECE = 9;
constexpr size_t FLIGHT_FRAME_KEPT = 63;
static_assert(2 * FLIGHT_FRAME_PIECE < FLIGHT_TEXT_LEN, "a piece's hex and its zero fit the text");

// One event as stored (56 bytes).
struct flight_event {
    uint64_t mono_us = 0;
    int64_t wall_us = 0;
    uint16_t type = 0;
    uint16_t reserved = 0;
    int32_t a = 0, b = 0, c = 0, d = 0;
    char text[FLIGHT_TEXT_LEN] = {};
};
static_assert(sizeof(flight_event) == 56, "one ring slot holds a sequence word and the event");

// Records an event in the installed ring (nothing without one). `text` is cut to 19
// bytes. Safe from any thread; no allocation, no lock.
void flight_emit(flight_ev type, int32_t a = 0, int32_t b = 0, int32_t c = 0, int32_t d = 0,
                 const char *text = nullptr);
// An output write: recorded only when it changes the output's value.
void flight_output(flight_output_kind kind, int pin, int value);
// Stale drops of control commands, counted: one verdict event (FLIGHT_STALE, count in
// d) per burst of a source (-1..15), recorded when the source's next command is judged
// fresh (flight_stale_burst_end), or by flight_stale_bursts_flush once the burst has been
// quiet for FLIGHT_BURST_QUIET_US or has lasted FLIGHT_BURST_MAX_US. A drop is a few
// atomic operations: no allocation, no lock; the first of a burst wakes the writer.
constexpr uint64_t FLIGHT_BURST_QUIET_US = 100000;
constexpr uint64_t FLIGHT_BURST_MAX_US = 1000000;
void flight_stale_drop(int source, int message_type);
void flight_stale_drop_at(int source, int message_type, uint64_t mono_us); // on a given clock
void flight_stale_burst_end(int source);
// Records the bursts that are over at `now_us` (all of them with `all`); true while one
// is still being counted.
bool flight_stale_bursts_flush(uint64_t now_us, bool all);
bool flight_stale_burst_counting();

// Bytes written to a serial controller (every frame: a repeated frame is a command
// too), as serial_frame events.
void flight_serial_frame(const void *data, size_t len);

// The writer's wake-up: while it sleeps (flight_writer_sleeping(true)) the next event
// writes to `fd` (an eventfd) once; later events while it is awake make no system call.
// With `every_event` false only the events that may start an incident wake it (a stop,
// a stale verdict, a failed start-up row, a request): a command stream then never does.
void flight_set_wake_fd(int fd, bool every_event = true);
void flight_writer_sleeping(bool sleeping);

// The clocks events carry (µs).
uint64_t flight_mono_us();
int64_t flight_wall_us();

// ---- The ring --------------------------------------------------------------------

constexpr uint32_t FLIGHT_RING_SLOTS = 12288; // 768 KiB: well over a minute of driving

// Header of a ring (the first page of its mapping).
struct flight_ring_header {
    char magic[8];
    uint32_t version;
    uint32_t slots;
    std::atomic<uint64_t> head;  // index of the next event to write
    std::atomic<uint32_t> clean; // 1 once the process ended in order
    uint32_t pid;
    uint64_t start_mono_us;
    int64_t start_wall_us;
    char device[32]; // device number, when known
};

class flight_ring {
public:
    flight_ring(const flight_ring &) = delete;
    flight_ring &operator=(const flight_ring &) = delete;
    ~flight_ring();

    // A ring in ordinary memory (tests, or when no file can be mapped).
    static flight_ring *create_anonymous(uint32_t slots = FLIGHT_RING_SLOTS);
    // A ring in the file at `path`, created or emptied; null (errno set) on failure.
    static flight_ring *create_file(const std::string &path, uint32_t slots = FLIGHT_RING_SLOTS);
    // The ring a previous process left in `path`, mapped read-only; null when there is
    // none or it is not a ring of this layout.
    static flight_ring *open_existing(const std::string &path);

    void append(const flight_event &e);
    // The event of index `index` into `out`; false when it is not (or no longer) there.
    bool read(uint64_t index, flight_event *out) const;
    uint64_t head() const { return hdr_->head.load(std::memory_order_acquire); }
    // The oldest index that can still be there.
    uint64_t tail() const;
    uint32_t slots() const { return hdr_->slots; }
    flight_ring_header &header() { return *hdr_; }
    const flight_ring_header &header() const { return *hdr_; }
    // Bytes of memory the ring takes.
    size_t bytes() const { return map_len_; }

private:
    flight_ring() = default;
    static flight_ring *adopt(void *p, size_t len, bool fresh);
    bool map(void *base, size_t len, bool owned_file);
    struct slot;
    flight_ring_header *hdr_ = nullptr;
    slot *slots_ = nullptr;
    void *base_ = nullptr;
    size_t map_len_ = 0;
};

// The ring flight_emit writes to (null: none). Whoever installs a ring keeps it mapped
// for the life of the process, since any thread may still be writing to it (the
// recorder does; tests own the rings they install).
void flight_ring_install(flight_ring *ring);
flight_ring *flight_ring_installed();

// The name of a type ("stop"), null for an unknown one; and the type of a name.
const char *flight_ev_name(uint16_t type);
bool flight_ev_from_name(const char *name, flight_ev *out);
