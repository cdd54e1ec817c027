// The command watchdog: see command_watchdog.h.
#include "app/command_watchdog.h"

#include "devcontrol/device_init.h"
#include "platform/delay.h"
#include "platform/flight_ring.h"
#include "platform/module_state.h"
#include "platform/notify.h"
#include "platform/stop_flag.h"
#include "selfcontrol/self_devicecontrol.h"

#include <algorithm>
#include <atomic>

namespace {

constexpr int WATCHDOG_TICK_MS = 100;
constexpr int WATCHDOG_STOP_AFTER = 4; // stop once the count is above this
constexpr int WATCHDOG_STOPPED = 6;    // counter value meaning "stopped for silence"

// The model's own watchdog timer (its watchdog_tick_fn): kept by the ticks, which run
// on the watchdog's thread alone; atomic for the readers.
module_atomic<int> s_tank0204_pinval_temporary_timecount{0};

// The silence is measured in time, not in ticks: a stalled agent (or a late tick) stops
// at once when it runs again.
constexpr int64_t SILENCE_STOP_MS = 400; // stop once the silence is longer than this
constexpr int64_t OVERDUE_STOP_MS = 500; // a message after this much silence stops first
// A tick this much later than its 100 ms: the watchdog itself could not run (stall).
constexpr int64_t STALL_TICK_MS = 250;
// A silence this long is stopped between ticks, not at the next one: ticks run free of
// the commands, so the last tick of the window may come just before 500 ms and a
// loaded machine wakes it late. Due in mid window, the stop keeps 50 ms for that.
constexpr int64_t STOP_DUE_MS = 450;

// The watchdog's counters, changed together under the state's lock: held only while
// they change, never across a model's stop.
struct watchdog_t {
    int count = 0; // ticks since the last message; WATCHDOG_STOPPED once stopped
    // Accepted messages so far: a stop decided under the lock is made outside it only
    // if no message came meanwhile (the silence it was for is over).
    uint64_t messages = 0;
    int64_t last_message_ms = 0;       // watchdog clock at the last accepted message
    bool armed = false;                // the overdue stop acts once the watchdog runs
    bool stopped_since_message = true; // a stop came after the last message
    int64_t last_tick_ms = 0;          // watchdog clock at the previous tick
};
module_state<watchdog_t> s_watchdog;
module_atomic<int64_t (*)()> s_watchdog_clock{nullptr};

int64_t watchdog_now_ms()
{
    if (int64_t(*c)() = s_watchdog_clock.load()) return c();
    return int64_t(monotonic_us() / 1000);
}

} // namespace

// The watchdog's stop, made outside its lock: unless a message came after the stop was
// decided (at `messages`), the model's stop and its defaults.
// `record_cause` (non-zero on the first stop since a message) is recorded here, as the
// stop is made: the model's tick runs between the decision and the writes.
void stop_unless_fed(uint64_t messages, int record_cause)
{
    const bool fed = s_watchdog.with([&](const watchdog_t &w) {
        if (w.messages != messages) return true;
        if (record_cause != 0)
            flight_emit(flight_ev::stop, record_cause, int32_t(watchdog_now_ms() - w.last_message_ms));
        return false;
    });
    if (!fed) device_stop();
}

void watchdog_tick()
{
    int count = 0;
    bool stop = false;
    int record_cause = 0;
    uint64_t messages = 0;
    s_watchdog.with([&](watchdog_t &w) {
        count = ++w.count;
        // The fifth tick after a message, or any tick once more than 400 ms passed: the
        // same 400-500 ms window while ticks come in time, and at once after a stall.
        const int64_t now = watchdog_now_ms();
        const bool silent_long = now - w.last_message_ms > SILENCE_STOP_MS;
        const bool late = w.last_tick_ms != 0 && now - w.last_tick_ms > STALL_TICK_MS;
        w.last_tick_ms = now;
        stop = w.count > WATCHDOG_STOP_AFTER || silent_long;
        if (stop && !w.stopped_since_message) record_cause = late ? FLIGHT_STOP_STALL : FLIGHT_STOP_SILENCE;
        if (stop) {
            w.count = WATCHDOG_STOPPED;
            w.stopped_since_message = true;
        }
        messages = w.messages;
    });
    // The model's own work and its stop run outside the lock: a slow stop (a serial
    // sequence, a stalled port) never holds up the messages that reset the counter.
    const device_model_t *m = device_model();
    if (m && m->watchdog_tick_fn) {
        int timer = s_tank0204_pinval_temporary_timecount.load();
        m->watchdog_tick_fn(count, timer);
        s_tank0204_pinval_temporary_timecount = timer;
    }
    if (stop) stop_unless_fed(messages, record_cause);
}

int64_t watchdog_due_in_ms()
{
    return s_watchdog.with([](const watchdog_t &w) -> int64_t {
        if (w.stopped_since_message || get_self_control_index()) return -1;
        return std::max<int64_t>(0, w.last_message_ms + STOP_DUE_MS - watchdog_now_ms());
    });
}

void watchdog_due_check()
{
    uint64_t messages = 0;
    int cause = FLIGHT_STOP_SILENCE;
    const bool due = s_watchdog.with([&](watchdog_t &w) {
        const int64_t now = watchdog_now_ms();
        if (w.stopped_since_message || get_self_control_index()) return false;
        if (now - w.last_message_ms < STOP_DUE_MS) return false;
        // Woken this long after the last tick: the agent stalled, as the tick would say.
        if (w.last_tick_ms != 0 && now - w.last_tick_ms > STALL_TICK_MS) cause = FLIGHT_STOP_STALL;
        w.count = WATCHDOG_STOPPED;
        w.stopped_since_message = true;
        messages = w.messages;
        return true;
    });
    if (due) stop_unless_fed(messages, cause);
}

void watchdog_feed()
{
    const bool overdue = s_watchdog.with([](watchdog_t &w) {
        const int64_t now = watchdog_now_ms();
        // The watchdog did not get to run (the agent stalled): the stop it owes comes
        // first, before this message can hold it off. Not while an automatic program
        // drives (no stop for silence then).
        const bool late = w.armed && !w.stopped_since_message && now - w.last_message_ms > OVERDUE_STOP_MS &&
                          !get_self_control_index();
        if (late) flight_emit(flight_ev::stop, FLIGHT_STOP_STALL, int32_t(now - w.last_message_ms));
        w.count = 0;
        w.last_message_ms = now;
        w.stopped_since_message = false;
        ++w.messages;
        return late;
    });
    // On the message's own thread, before its handler drives.
    if (overdue) device_stop();
}

bool watchdog_stopped_for_silence()
{
    return s_watchdog.with([](const watchdog_t &w) { return w.count >= WATCHDOG_STOPPED; });
}

int64_t watchdog_silence_ms()
{
    return s_watchdog.with([](const watchdog_t &w) { return watchdog_now_ms() - w.last_message_ms; });
}

void watchdog_stop_now(int cause, int detail)
{
    s_watchdog.with([&](watchdog_t &w) {
        if (cause != 0)
            flight_emit(flight_ev::stop, cause, int32_t(watchdog_now_ms() - w.last_message_ms), detail);
        w.count = WATCHDOG_STOPPED;
        w.stopped_since_message = true;
    });
    device_stop();
}

void watchdog_arm()
{
    s_watchdog.with([](watchdog_t &w) {
        w.last_message_ms = watchdog_now_ms();
        w.last_tick_ms = w.last_message_ms;
        w.armed = true;
        w.stopped_since_message = true; // nothing was driven yet
    });
}

void watchdog_set_clock(int64_t (*now_ms)())
{
    s_watchdog_clock = now_ms;
    s_watchdog.with([](watchdog_t &w) {
        w.last_message_ms = watchdog_now_ms();
        w.armed = false;
    });
}

void device_final_stop()
{
    s_watchdog.with([](watchdog_t &w) {
        flight_emit(flight_ev::stop, FLIGHT_STOP_FINAL, int32_t(watchdog_now_ms() - w.last_message_ms));
        w.count = WATCHDOG_STOPPED;
    });
    device_stop();
    const device_model_t *m = device_model();
    if (m && m->final_stop_fn) m->final_stop_fn();
}

int watchdog_0204_timer() { return s_tank0204_pinval_temporary_timecount.load(); }

bool watchdog_pass()
{
    if (get_self_control_index()) {
        // An automatic program runs: no stop for silence, its clock advances instead.
        if (!sleep_unless_stopped(SELF_CONTROL_TICK_MS)) return false;
        set_self_control_time_countfuntion();
    } else {
        // To the next tick, waking on the way for a stop that falls due before it.
        const int64_t tick_at = watchdog_now_ms() + WATCHDOG_TICK_MS;
        for (int64_t due = watchdog_due_in_ms(); due >= 0 && due < tick_at - watchdog_now_ms();
             due = watchdog_due_in_ms()) {
            if (!sleep_unless_stopped(int(due))) return false;
            watchdog_due_check();
        }
        if (!sleep_unless_stopped(int(std::max<int64_t>(0, tick_at - watchdog_now_ms())))) return false;
        watchdog_tick();
    }
    // The service manager's watchdog, after each finished pass: a stalled control loop
    // stops these and gets the agent killed and restarted (a fresh start is neutral).
    notify_watchdog();
    return true;
}

int watchdog_count_for_tests()
{
    return s_watchdog.with([](const watchdog_t &w) { return w.count; });
}

void watchdog_set_count_for_tests(int count)
{
    s_watchdog.with([&](watchdog_t &w) { w.count = count; });
}
