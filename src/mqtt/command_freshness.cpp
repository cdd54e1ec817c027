// Stale control commands, judged per broker connection on the evidence of its network
// thread (see command_freshness.h).
#include "mqtt/command_freshness.h"

#include "modules/logger/mylog.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace {

constexpr int64_t MS = 1000;

struct link_state {
    std::mutex mutex;
    int64_t last_arrival_us = 0;                      // the previous packet's arrival; 0 = none yet
    int64_t probe_sent_us = 0;                        // the probe out; 0 = none
    bool flushing = false;                            // a held link's backlog is coming in
    bool flush_probe_out = false;                     // the probe that found the link held is not answered yet
    int group = 0;                                    // packets of a group after a gap in the flush (0: none)
    int parked = 0;                                   // control commands of that group, parked
    int64_t stall_mark = -1;                          // stream offset: what arrived before it waited a stall
    int64_t stall_mark_us = 0;                        // when the stall ended (for packets without an offset)
    freshness_action current = freshness_action::run; // the packet being read
    int64_t dropped = 0;                              // stale commands of the current burst (for the log)
};

link_state s_links[freshness::SOURCE_COUNT];
std::atomic<int64_t (*)()> s_clock{nullptr};
std::atomic<void (*)(int, bool)> s_release{nullptr};

link_state *link_of(int source)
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

// What becomes of a parked group (caller holds the lock): none, run, drop.
enum class release { none, run, drop };

release end_group(link_state &l, bool live)
{
    const bool had = l.parked > 0;
    if (!live) l.dropped += l.parked;
    l.group = 0;
    l.parked = 0;
    if (live) l.flushing = false; // the backlog has passed: the group came at the stream's pace
    if (!had) return release::none;
    return live ? release::run : release::drop;
}

// Hands a parked group to the dispatcher, outside the lock.
void hand_over(int source, release r)
{
    void (*fn)(int, bool) = s_release.load();
    if (r != release::none && fn) fn(source, r == release::run);
}

void forget(link_state &l)
{
    l.last_arrival_us = 0;
    l.probe_sent_us = 0;
    l.flushing = false;
    l.flush_probe_out = false;
    l.group = 0;
    l.parked = 0;
    l.stall_mark = -1;
    l.stall_mark_us = 0;
    l.current = freshness_action::run;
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
    link_state *l = link_of(source);
    if (!l) return;
    release r;
    {
        std::lock_guard<std::mutex> g(l->mutex);
        r = end_group(*l, false);
        burst_ended(*l, source);
        forget(*l);
        l->last_arrival_us = now_us;
        l->probe_sent_us = now_us;
    }
    hand_over(source, r);
}

void link_returned(int source, int64_t away_us, int64_t now_us, int64_t received)
{
    link_state *l = link_of(source);
    if (!l || away_us <= freshness::SILENCE_MS * MS) return;
    std::lock_guard<std::mutex> g(l->mutex);
    l->stall_mark = received;
    l->stall_mark_us = now_us;
}

void link_packet(int source, int64_t arrival_us, int64_t now_us, int64_t offset)
{
    link_state *l = link_of(source);
    if (!l) return;
    release r = release::none;
    {
        std::lock_guard<std::mutex> g(l->mutex);
        const int64_t gap = arrival_us - l->last_arrival_us;
        const bool after_gap = gap >= freshness::FLUSH_GAP_MS * MS;
        l->last_arrival_us = arrival_us;
        if (l->probe_sent_us != 0 && arrival_us - l->probe_sent_us > freshness::HELD_MS * MS) {
            // The link held this data: it comes with the rest of what the link held.
            r = end_group(*l, false);
            l->flushing = true;
            l->flush_probe_out = true;
        } else if (l->flushing && !l->flush_probe_out) {
            if (l->group > 0 && after_gap)
                r = end_group(*l, true); // the group stood alone: live
            else if (l->group > 0 && ++l->group > freshness::GROUP_MAX)
                r = end_group(*l, false); // more and more: the backlog goes on
            else if (l->group == 0 && after_gap)
                l->group = 1; // a gap: the backlog's end, or a pause inside it
        }
        // Waited in the agent's own buffer: by its arrival, or behind a stall's mark.
        bool stalled = now_us - arrival_us > freshness::SILENCE_MS * MS;
        if (l->stall_mark >= 0) {
            if (offset >= 0 ? offset < l->stall_mark : arrival_us <= l->stall_mark_us)
                stalled = true;
            else
                l->stall_mark = -1;
        }
        if (stalled || (l->flushing && l->group == 0))
            l->current = freshness_action::drop;
        else if (l->flushing)
            l->current = freshness_action::park;
        else
            l->current = freshness_action::run;
        if (l->current == freshness_action::run) burst_ended(*l, source);
    }
    hand_over(source, r);
}

void link_quiet(int source, int64_t now_us)
{
    link_state *l = link_of(source);
    if (!l) return;
    release r = release::none;
    {
        std::lock_guard<std::mutex> g(l->mutex);
        if (l->group == 0 || now_us - l->last_arrival_us < freshness::FLUSH_GAP_MS * MS) return;
        r = end_group(*l, true);
        burst_ended(*l, source);
    }
    hand_over(source, r);
}

bool link_probe_due(int source, int64_t now_us)
{
    link_state *l = link_of(source);
    if (!l) return false;
    std::lock_guard<std::mutex> g(l->mutex);
    return l->probe_sent_us == 0 && now_us - l->last_arrival_us >= freshness::PROBE_IDLE_MS * MS;
}

int64_t link_wake_at(int source)
{
    link_state *l = link_of(source);
    if (!l) return 0;
    std::lock_guard<std::mutex> g(l->mutex);
    if (l->group > 0) return l->last_arrival_us + freshness::FLUSH_GAP_MS * MS;
    return l->probe_sent_us != 0 ? 0 : l->last_arrival_us + freshness::PROBE_IDLE_MS * MS;
}

void link_probe_sent(int source, int64_t now_us)
{
    link_state *l = link_of(source);
    if (!l) return;
    std::lock_guard<std::mutex> g(l->mutex);
    l->probe_sent_us = now_us;
}

void link_probe_answered(int source, int64_t)
{
    link_state *l = link_of(source);
    if (!l) return;
    std::lock_guard<std::mutex> g(l->mutex);
    l->probe_sent_us = 0;
    l->flush_probe_out = false;
}

freshness_action command_judge(const command_source_t &from)
{
    link_state *l = from.source == freshness::SOURCE_IPC ? nullptr : link_of(from.source);
    if (!l) return freshness_action::run;
    std::lock_guard<std::mutex> g(l->mutex);
    if (l->current == freshness_action::drop && l->dropped++ == 0)
        my_zlog_warn("积压的过期控制命令被丢弃 (来源 %d)", from.source);
    if (l->current == freshness_action::park) l->parked++;
    return l->current;
}

void command_freshness_set_release(void (*fn)(int source, bool run)) { s_release = fn; }

void command_freshness_set_clock(int64_t (*clock)()) { s_clock = clock; }

void command_freshness_reset()
{
    for (auto &l : s_links) {
        std::lock_guard<std::mutex> g(l.mutex);
        forget(l);
        l.dropped = 0;
    }
}
