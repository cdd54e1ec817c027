// Stale control commands, judged per broker connection on the evidence of its network
// thread (see command_freshness.h).
#include "mqtt/command_freshness.h"

#include "modules/logger/mylog.h"
#include "platform/module_state.h"

#include <array>
#include <chrono>
#include <cstdint>

namespace {

constexpr int64_t MS = 1000;

// One broker connection's evidence: its network thread writes it, the dispatcher of
// its commands reads it.
struct link_state {
    int64_t last_arrival_us = 0;  // the previous packet's arrival; 0 = none yet
    int64_t probe_sent_us = 0;    // the probe out; 0 = none
    bool flushing = false;        // a held link's backlog is coming in
    bool flush_probe_out = false; // the probe that found the link held is not answered yet
    // The arrivals of the last FLUSH_COUNT packets, oldest at `recent_next` once full.
    std::array<int64_t, freshness::FLUSH_COUNT> recent{};
    int recent_count = 0, recent_next = 0;
    int64_t stall_mark = -1;    // stream offset: what arrived before it waited a stall
    int64_t stall_mark_us = 0;  // when the stall ended (for packets without an offset)
    bool current_stale = false; // the packet being read
    int64_t dropped = 0;        // stale commands of the current burst (for the log)

    int64_t flush_start_us = 0;

    // Arrival of the flush's n-th packet before this one (1: the previous); the flush's
    // start for those it has not had.
    int64_t before(int n) const
    {
        if (n > recent_count) return flush_start_us;
        return recent[size_t((recent_next - n + freshness::FLUSH_COUNT) % freshness::FLUSH_COUNT)];
    }
    // The flush's packets before one arriving at `arrival_us` came faster than a live app
    // sends (so a flush lasts FLUSH_WINDOW_MS at least).
    bool dense_before(int64_t arrival_us) const
    {
        return arrival_us - before(freshness::BURST_COUNT) < freshness::BURST_MS * MS ||
               arrival_us - before(freshness::FLUSH_COUNT) < freshness::FLUSH_WINDOW_MS * MS;
    }
    void note(int64_t arrival_us)
    {
        recent[size_t(recent_next)] = arrival_us;
        recent_next = (recent_next + 1) % freshness::FLUSH_COUNT;
        if (recent_count < freshness::FLUSH_COUNT) recent_count++;
    }
};

module_state<link_state> s_links[freshness::SOURCE_COUNT];
module_atomic<int64_t (*)()> s_clock{nullptr};

module_state<link_state> *link_of(int source)
{
    return source >= 0 && source < freshness::SOURCE_COUNT ? &s_links[source] : nullptr;
}

// The count line of a burst that ended (caller holds the lock).
void burst_ended(link_state &l, int source)
{
    if (l.dropped == 0) return;
    my_zlog_info("过期控制命令共丢弃 %lld 条 (来源 %d)", static_cast<long long>(l.dropped), source);
    l.dropped = 0;
}

void forget(link_state &l)
{
    l.last_arrival_us = 0;
    l.probe_sent_us = 0;
    l.flushing = false;
    l.flush_probe_out = false;
    l.recent_count = l.recent_next = 0;
    l.stall_mark = -1;
    l.stall_mark_us = 0;
    l.current_stale = false;
}

} // namespace

int64_t command_freshness_now_us()
{
    if (int64_t(*c)() = s_clock.load()) return c();
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void link_connecting(int source, int64_t now_us)
{
    module_state<link_state> *l = link_of(source);
    if (!l) return;
    l->with([&](link_state &ls) {
        burst_ended(ls, source);
        forget(ls);
        ls.last_arrival_us = now_us;
        ls.probe_sent_us = now_us;
    });
}

void link_returned(int source, int64_t away_us, int64_t now_us, int64_t received)
{
    module_state<link_state> *l = link_of(source);
    if (!l || away_us <= freshness::SILENCE_MS * MS) return;
    l->with([&](link_state &ls) {
        ls.stall_mark = received;
        ls.stall_mark_us = now_us;
    });
}

void link_packet(int source, int64_t arrival_us, int64_t now_us, int64_t offset)
{
    module_state<link_state> *l = link_of(source);
    if (!l) return;
    l->with([&](link_state &ls) {
        ls.last_arrival_us = arrival_us;
        if (ls.probe_sent_us != 0 && arrival_us - ls.probe_sent_us > freshness::HELD_MS * MS) {
            // The link held this data: it comes with the rest of what the link held.
            if (!ls.flushing) {
                // From when it was read: what waited behind it came with it, however
                // the sender paused while the agent was not reading.
                ls.flush_start_us = now_us;
                ls.recent_count = ls.recent_next = 0;
            }
            ls.flushing = true;
            ls.flush_probe_out = true;
        } else if (ls.flushing && !ls.flush_probe_out && !ls.dense_before(arrival_us)) {
            ls.flushing = false; // the backlog has passed: data comes at a live app's pace
        }
        ls.note(arrival_us);
        // Waited in the agent's own buffer: by its arrival, or behind a stall's mark.
        bool stalled = now_us - arrival_us > freshness::SILENCE_MS * MS;
        if (ls.stall_mark >= 0) {
            if (offset >= 0 ? offset < ls.stall_mark : arrival_us <= ls.stall_mark_us)
                stalled = true;
            else
                ls.stall_mark = -1;
        }
        ls.current_stale = ls.flushing || stalled;
        if (!ls.current_stale) burst_ended(ls, source);
    });
}

bool link_needs_offset(int source)
{
    module_state<link_state> *l = link_of(source);
    if (!l) return false;
    return l->with([](const link_state &ls) { return ls.stall_mark >= 0; });
}

bool link_probe_due(int source, int64_t now_us)
{
    module_state<link_state> *l = link_of(source);
    if (!l) return false;
    return l->with([&](const link_state &ls) {
        return ls.probe_sent_us == 0 && now_us - ls.last_arrival_us >= freshness::PROBE_IDLE_MS * MS;
    });
}

int64_t link_wake_at(int source)
{
    module_state<link_state> *l = link_of(source);
    if (!l) return 0;
    return l->with([](const link_state &ls) {
        return ls.probe_sent_us != 0 ? 0 : ls.last_arrival_us + freshness::PROBE_IDLE_MS * MS;
    });
}

void link_probe_sent(int source, int64_t now_us)
{
    module_state<link_state> *l = link_of(source);
    if (!l) return;
    l->with([&](link_state &ls) { ls.probe_sent_us = now_us; });
}

void link_probe_answered(int source, int64_t)
{
    module_state<link_state> *l = link_of(source);
    if (!l) return;
    l->with([&](link_state &ls) {
        ls.probe_sent_us = 0;
        ls.flush_probe_out = false;
    });
}

freshness_action command_judge(const command_source_t &from)
{
    module_state<link_state> *l = from.source == freshness::SOURCE_IPC ? nullptr : link_of(from.source);
    if (!l) return freshness_action::run;
    // 1: the burst's first drop, said once the lock is released.
    const int judged = l->with([](link_state &ls) {
        if (!ls.current_stale) return 0;
        return ls.dropped++ == 0 ? 1 : 2;
    });
    if (judged == 0) return freshness_action::run;
    if (judged == 1) my_zlog_warn("积压的过期控制命令被丢弃 (来源 %d)", from.source);
    return freshness_action::drop;
}

void command_freshness_set_clock(int64_t (*clock)()) { s_clock = clock; }

void command_freshness_reset()
{
    for (auto &l : s_links)
        l.with([](link_state &ls) {
            forget(ls);
            ls.dropped = 0;
        });
}
