#include "drivers/car0102_pin27_common.h"

#include <cstdint>

#include "modules/logger/mylog.h"
#include "platform/bg_task.h"
#include "platform/delay.h"
#include "platform/gpio.h"
#include "platform/module_state.h"
#include "platform/stop_flag.h"

struct pin27_ctx_t {
    bool started = false; // the task was started and not closed since
    int state = 0;        // 0 not started, 1 idle, 2 requested, 3 playing
    bool ready = false;   // start-up sweep finished
    int64_t last_trigger_ms = 0;
};

// Never held while the task waits; held across the effect's pin writes, so the outputs
// follow the state.
static module_state<pin27_ctx_t> s_pin27_ctx; // protects every field of the effect
// Closed by car0102_pin27_thread_close(): nothing starts it again.
static bg_task s_pin27_task;
// Set with state 2, cleared when the task takes the request: the task's idle wait
// reads it without the context lock.
static module_atomic<bool> s_pin27_requested{false};
// Longest idle wait: every request and the close wake the task; this is a backstop.
constexpr int PIN27_IDLE_RECHECK_MS = 5000;

static bool pin27_stopped(const std::stop_token &st) { return st.stop_requested() || app_stopping(); }

// Waits ms; false as soon as the effect is closing.
static bool pin27_wait(const std::stop_token &st, int ms)
{
    return !s_pin27_task.sleep_ms(st, ms) && !pin27_stopped(st);
}

static void pin27_write(int duty5, int duty7)
{
    wpi::softPwmWrite(5, duty5);
    wpi::softPwmWrite(7, duty7);
}

static void car0102_pin27_task(const std::stop_token &st)
{
    pin27_write(80, 0); // start-up sweep
    pin27_wait(st, 1000);
    s_pin27_ctx.with([](pin27_ctx_t &c) {
        pin27_write(0, 0);
        c.ready = true;
        if (c.state == 0) c.state = 1;
    });

    for (;;) {
        bool play = false;
        const bool stopped = s_pin27_ctx.with([&](pin27_ctx_t &c) {
            if (pin27_stopped(st)) return true;
            if (c.state == 2) {
                c.state = 3;
                play = true;
            }
            s_pin27_requested = false;
            return false;
        });
        if (stopped) return;
        if (play) {
            pin27_write(0, 80);
            if (pin27_wait(st, 500)) {
                pin27_write(80, 0);
                if (pin27_wait(st, 500)) {
                    pin27_write(80, 80);
                    pin27_wait(st, 500);
                }
            }
            s_pin27_ctx.with([&](pin27_ctx_t &c) {
                pin27_write(0, 0);
                if (!pin27_stopped(st) && c.state == 3) c.state = 1;
            });
        }
        // Asleep until the next request.
        s_pin27_task.wait_ms(st, PIN27_IDLE_RECHECK_MS, [] { return s_pin27_requested.load(); });
    }
}

// Starts the task unless it runs; called with the context lock held, so two callers
// never both start it. 0 on success (or already running), -1 after logging the cause
// (or, silently, once closed).
static int pin27_start_locked(pin27_ctx_t &c)
{
    if (c.started) return 0;
    switch (s_pin27_task.start(car0102_pin27_task)) {
    case bg_start::closed:
        return -1;
    case bg_start::failed:
        my_zlog_error("car0102 pin27 thread_pool_init failed");
        return -1;
    default:
        c.started = true;
        my_zlog_info("car0102 pin27 thread pool opened");
        return 0;
    }
}

void car0102_pin27_startup()
{
    s_pin27_ctx.with([](pin27_ctx_t &c) {
        if (c.started || s_pin27_task.closed()) return;
        if (pin27_start_locked(c) != 0) my_zlog_error("car0102 pin27 startup failed");
    });
}

void car0102_pin27_stop_control(int pin, int val)
{
    if (pin != 27 || val == 0) return;
    s_pin27_ctx.with([](pin27_ctx_t &c) {
        if (s_pin27_task.closed()) return;
        if (c.ready && c.state == 1) {
            const int64_t now = static_cast<int64_t>(get_current_time_millis());
            if (c.last_trigger_ms <= 0 || now - c.last_trigger_ms >= 1000) {
                c.state = 2;
                c.last_trigger_ms = now;
                s_pin27_requested = true;
                s_pin27_task.wake();
            }
        }
        if (!c.started && pin27_start_locked(c) != 0) {
            c.state = 0;
            c.ready = false;
            c.last_trigger_ms = 0;
        }
    });
}

// Closes the task (it ends within its current sleep) before the outputs go neutral, so
// that no start between the two can write them again.
static void pin27_close_and_clear()
{
    s_pin27_task.close();
    s_pin27_ctx.with([](pin27_ctx_t &c) {
        s_pin27_requested = false;
        pin27_write(0, 0);
        c = {};
    });
}

void car0102_pin27_thread_close()
{
    pin27_close_and_clear();
    my_zlog_info("car0102 pin27 thread pool closed");
}

int car0102_pin27_state(bool *ready)
{
    return s_pin27_ctx.with([ready](const pin27_ctx_t &c) {
        if (ready != nullptr) *ready = c.ready;
        return c.state;
    });
}

// Tests: the task ends and the outputs go neutral first; the task and the values renew
// themselves.
static module_renewal s_renewal_car0102_pin27{pin27_close_and_clear, nullptr};
