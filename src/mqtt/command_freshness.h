// Stale control commands: commands that waited somewhere (a frozen broker, a route that
// held its data, the agent itself stopped) longer than the silence window. They must not
// drive: by then the driver may have let go long ago. A live stream is never stale,
// whatever its rate, values, axes or the other messages mixed into it.
//
// Judged per broker connection on evidence its network thread collects, never on the
// commands' values or their number:
//
// - Arrival: the kernel's receive time stamp of the data at the head of the socket,
//   peeked (MSG_PEEK, SO_TIMESTAMPNS) right before the library reads the next packet.
//   A command whose data waited in the agent's receive buffer longer than SILENCE_MS
//   (the agent stalled) is stale. The kernel merges data that waits unread into one
//   buffer stamped with its newest arrival, so the stamp never makes live data look
//   old; a stall is caught when the newest data waiting is old (the driver let go).
// - Away: the network thread reads at once what arrives while it waits; when it came back
//   after more than SILENCE_MS away from its wait (a handler that took that long, the
//   agent stopped or starved past its wake-up), everything received by then is the
//   stall's backlog, by stream offset: also when the stream went on to the end of the
//   stall (its newest data is fresh then, its oldest is not).
// - The link's own liveness: while nothing arrives for PROBE_IDLE_MS the connection
//   sends a probe (an UNSUBSCRIBE of a topic it never subscribes; every broker answers
//   it); a new connection's CONNECT is one too. A packet that arrives while a probe has
//   been unanswered for more than HELD_MS comes from a link that held its data (a
//   frozen broker, a held route): it starts a flush, and every command of the flush is
//   stale. A backlog arrives far faster than any live app sends: once the probe was
//   answered, the flush ends at the first packet before which neither the flush's last
//   BURST_COUNT packets came within BURST_MS (1000 packets/s) nor its last FLUSH_COUNT
//   within FLUSH_WINDOW_MS (500 packets/s: two axes at 200 commands/s each with other
//   envelopes mixed in), the flush's start (when its first packet was read) standing
//   in for packets it has not had. So a flush lasts FLUSH_WINDOW_MS at least from then,
//   and the live commands of that time and of the FLUSH_WINDOW_MS after a large
//   backlog go with it.
//
// Limits: a hold shorter than HELD_MS + PROBE_IDLE_MS (400 ms) is not seen, nor are its
// commands stale by the rule's own measure. A link whose round trip is longer than
// HELD_MS looks held to a command arriving while a probe is out: that command and the
// rest of its window are dropped (the safe side). After a held link's release, a stream
// of more than 500 packets/s (or bunched to 1000/s) stays in the flush until it slows,
// and a link that pauses inside its own backlog for longer than BURST_MS (before its
// FLUSH_COUNT-th packet) or FLUSH_WINDOW_MS lets the rest through. A stall
// (the agent stopped or starved) shorter than SILENCE_MS is not one: its commands
// waited less than that. Over TLS the stamps and offsets are those of the TLS records.
// The local socket and callers without a route have no such evidence: their commands
// are fresh.
#pragma once

#include <cstdint>

namespace freshness {

constexpr int64_t SILENCE_MS = 400;     // the watchdog stops the vehicle from here on
constexpr int64_t PROBE_IDLE_MS = 200;  // a quiet link is probed this often
constexpr int64_t HELD_MS = 200;        // a probe unanswered this long: the link holds data
constexpr int BURST_COUNT = 8;          // a held link's backlog: this many packets
constexpr int64_t BURST_MS = 8;         // within this time,
constexpr int FLUSH_COUNT = 30;         // or this many
constexpr int64_t FLUSH_WINDOW_MS = 60; // within this time

// Sources: broker slots 0..14, the local socket, and callers without a route (tests,
// in-process tools), whose commands are always taken as fresh.
constexpr int SOURCE_COUNT = 16;
constexpr int SOURCE_IPC = 15;
constexpr int SOURCE_NONE = -1;

} // namespace freshness

// Where a command came from: `source` as above.
struct command_source_t {
    int source = freshness::SOURCE_NONE;
    int bytes = 0; // the payload's size (for the event record)
};

// Evidence from a broker connection's network thread; times in microseconds of the
// monotonic clock (command_freshness_now_us).
//
// A new connection sent its CONNECT: its history is forgotten, and the CONNECT is the
// first probe (its CONNACK the answer: a link that holds data holds that one too).
void link_connecting(int source, int64_t now_us);
// The next packet is about to be read; its data arrived at `arrival_us`. `offset` is the
// stream offset of its first byte (bytes read before it), -1 when unknown.
void link_packet(int source, int64_t arrival_us, int64_t now_us, int64_t offset = -1);
// Whether the next packet's offset counts: only behind a stall, until the first packet
// past its backlog. Otherwise link_packet ignores it (the caller may pass -1).
bool link_needs_offset(int source);
// The network thread is back at its wait after `away_us` without one (handling a
// message, stopped, starved); `received` bytes of the stream had arrived (-1 unknown).
void link_returned(int source, int64_t away_us, int64_t now_us, int64_t received);
// When a probe is due next (0: one is out).
int64_t link_wake_at(int source);
// Probes: whether one is due now; sent; answered.
bool link_probe_due(int source, int64_t now_us);
void link_probe_sent(int source, int64_t now_us);
void link_probe_answered(int source, int64_t now_us);

// What to do with a control command of `from`, in the packet last noted by link_packet:
// run it or drop it (stale). Logs the first drop of a burst and, when it ends, how many.
enum class freshness_action { run, drop };
freshness_action command_judge(const command_source_t &from);

// The clock the evidence is given in (null = CLOCK_MONOTONIC), and forgetting every
// source's history. Tests.
int64_t command_freshness_now_us();
void command_freshness_set_clock(int64_t (*now_us)());
void command_freshness_reset();
