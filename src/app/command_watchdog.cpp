// The command watchdog: see command_watchdog.h.
#include "app/command_watchdog.h"

#include "devcontrol/device_init.h"
#include "platform/delay.h"
#include "platform/flight_ring.h"
#include "platform/notify.h"
#include "platform/stop_flag.h"
#include "selfcontrol/self_devicecontrol.h"

#include <atomic>

namespace {

// Protects the watchdog's counters: g_devcontrol_exit_count, s_messages, the last
// message's time and the two flags below. Held only while they change together, never
// across a model's stop.
std::mutex g_exit_count_mutex;
int g_devcontrol_exit_count = 0;

constexpr int WATCHDOG_TICK_MS = 100;
constexpr int WATCHDOG_STOP_AFTER = 4; // stop once the count is above this
constexpr int WATCHDOG_STOPPED = 6;    // counter value meaning "stopped for silence"

// The model's own watchdog timer (its watchdog_tick_fn): kept by the ticks, which run
// on the watchdog's thread alone; atomic for the readers.
std::atomic<int> s_tank0204_pinval_temporary_timecount{0};

// Accepted messages so far: a stop decided under the lock is
// made outside it only if no message came meanwhile (the silence it was for is over).
uint64_t s_messages = 0;

// The silence is measured in time, not in ticks: a stalled agent (or a late tick) stops
// at once when it runs again. Both under g_exit_count_mutex.
constexpr int64_t SILENCE_STOP_MS = 400; // stop once the silence is longer than this
constexpr int64_t OVERDUE_STOP_MS = 500; // a message after this much silence stops first
int64_t s_last_message_ms = 0;           // watchdog clock at the last accepted message
bool s_watchdog_armed = false;           // the overdue stop acts once the watchdog runs
bool s_stopped_since_message = true;     // a stop came after the last message
int64_t s_last_tick_ms = 0;              // watchdog clock at the previous tick
// A tick this much later than its 100 ms: the watchdog itself could not run (stall).
constexpr int64_t STALL_TICK_MS = 250;
std::atomic<int64_t (*)()> s_watchdog_clock{nullptr};

int64_t watchdog_now_ms()
{
    if (int64_t(*c)() = s_watchdog_clock.load()) return c();
    return int64_t(monotonic_us() / 1000);
}

} // namespace

// The watchdog's stop, made outside its lock: unless a message came after the stop was
// decided (at `messages`), the model's stop and its defaults.
void stop_unless_fed(uint64_t messages)
{
    {
        std::lock_guard<std::mutex> g(g_exit_count_mutex);
        if (s_messages != messages) return;
    }
    device_stop();
}

void watchdog_tick()
{
    int count = 0;
    bool stop = false;
    uint64_t messages = 0;
    {
        std::lock_guard<std::mutex> g(g_exit_count_mutex);
        count = ++g_devcontrol_exit_count;
        // The fifth tick after a message, or any tick once more than 400 ms passed: the
        // same 400-500 ms window while ticks come in time, and at once after a stall.
        const int64_t now = watchdog_now_ms();
        const bool silent_long = now - s_last_message_ms > SILENCE_STOP_MS;
        const bool late = s_last_tick_ms != 0 && now - s_last_tick_ms > STALL_TICK_MS;
        s_last_tick_ms = now;
        stop = g_devcontrol_exit_count > WATCHDOG_STOP_AFTER || silent_long;
        if (stop && !s_stopped_since_message)
            flight_emit(flight_ev::stop, late ? FLIGHT_STOP_STALL : FLIGHT_STOP_SILENCE,
                        int32_t(now - s_last_message_ms));
        if (stop) {
            g_devcontrol_exit_count = WATCHDOG_STOPPED;
            s_stopped_since_message = true;
        }
        messages = s_messages;
    }
    // The model's own work and its stop run outside the lock: a slow stop (a serial
    // sequence, a stalled port) never holds up the messages that reset the counter.
    const device_model_t *m = device_model();
    if (m && m->watchdog_tick_fn) {
        int timer = s_tank0204_pinval_temporary_timecount.load();
        m->watchdog_tick_fn(count, timer);
        s_tank0204_pinval_temporary_timecount = timer;
    }
    if (stop) stop_unless_fed(messages);
}

void watchdog_feed()
{
    bool overdue = false;
    {
        std::lock_guard<std::mutex> g(g_exit_count_mutex);
        const int64_t now = watchdog_now_ms();
        // The watchdog did not get to run (the agent stalled): the stop it owes comes
        // first, before this message can hold it off. Not while an automatic program
        // drives (no stop for silence then).
        overdue = s_watchdog_armed && !s_stopped_since_message && now - s_last_message_ms > OVERDUE_STOP_MS &&
                  !get_self_control_index();
        if (overdue) flight_emit(flight_ev::stop, FLIGHT_STOP_STALL, int32_t(now - s_last_message_ms));
        g_devcontrol_exit_count = 0;
        s_last_message_ms = now;
        s_stopped_since_message = false;
        ++s_messages;
    }
    // On the message's own thread, before its handler drives.
    if (overdue) device_stop();
}

bool watchdog_stopped_for_silence()
{
    std::lock_guard<std::mutex> g(g_exit_count_mutex);
    return g_devcontrol_exit_count >= WATCHDOG_STOPPED;
}

int64_t watchdog_silence_ms()
{
    std::lock_guard<std::mutex> g(g_exit_count_mutex);
    return watchdog_now_ms() - s_last_message_ms;
}

void watchdog_stop_now(int cause, int detail)
{
    {
        std::lock_guard<std::mutex> g(g_exit_count_mutex);
        if (cause != 0)
            flight_emit(flight_ev::stop, cause, int32_t(watchdog_now_ms() - s_last_message_ms), detail);
        g_devcontrol_exit_count = WATCHDOG_STOPPED;
        s_stopped_since_message = true;
    }
    device_stop();
}

void watchdog_arm()
{
    std::lock_guard<std::mutex> g(g_exit_count_mutex);
    s_last_message_ms = watchdog_now_ms();
    s_last_tick_ms = s_last_message_ms;
    s_watchdog_armed = true;
    s_stopped_since_message = true; // nothing was driven yet
}

void watchdog_set_clock(int64_t (*now_ms)())
{
    s_watchdog_clock = now_ms;
    std::lock_guard<std::mutex> g(g_exit_count_mutex);
    s_last_message_ms = watchdog_now_ms();
    s_watchdog_armed = false;
}

void device_final_stop()
{
    {
        std::lock_guard<std::mutex> g(g_exit_count_mutex);
        flight_emit(flight_ev::stop, FLIGHT_STOP_FINAL, int32_t(watchdog_now_ms() - s_last_message_ms));
        g_devcontrol_exit_count = WATCHDOG_STOPPED;
    }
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
        if (!sleep_unless_stopped(WATCHDOG_TICK_MS)) return false;
        watchdog_tick();
    }
    // The service manager's watchdog, after each finished pass: a stalled control loop
    // stops these and gets the agent killed and restarted (a fresh start is neutral).
    notify_watchdog();
    return true;
}

int watchdog_count_for_tests()
{
    std::lock_guard<std::mutex> g(g_exit_count_mutex);
    return g_devcontrol_exit_count;
}

void watchdog_set_count_for_tests(int count)
{
    std::lock_guard<std::mutex> g(g_exit_count_mutex);
    g_devcontrol_exit_count = count;
}

void command_watchdog_reset_for_tests()
{
    {
        std::lock_guard<std::mutex> g(g_exit_count_mutex);
        g_devcontrol_exit_count = 0;
        s_tank0204_pinval_temporary_timecount = 0;
        s_messages = 0;
        s_last_message_ms = 0;
        s_last_tick_ms = 0;
        s_watchdog_armed = false;
        s_stopped_since_message = true;
    }
    s_watchdog_clock = nullptr;
}
