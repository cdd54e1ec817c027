// Tank guards: the gun's burst timer and the turret's limit task (see tank_limits.h).
#include "drivers/tank_limits.h"

#include "devcontrol/device_init.h"
#include "devcontrol/gpio_control.h"
#include "drivers/tank_angle.h"
#include "drivers/tank_common.h"
#include "modules/logger/mylog.h"
#include "platform/bg_task.h"
#include "platform/delay.h"
#include "platform/gpio.h"
#include "platform/module_state.h"
#include "platform/stop_flag.h"

static module_atomic<int> s_limit_status{0};

int device_limit_status() { return s_limit_status.load(); }

// ---- Burst timer -----------------------------------------------------------------------

// Fire commands of several brokers may run a step at once: each step reads and changes
// the timer and writes the gun under its lock, so that two steps never both start a
// burst or both end one.
static module_state<device_shot_t> s_device_shot_t;

static module_atomic<uint64_t (*)()> s_shot_clock{nullptr};

void device_shot_set_clock(uint64_t (*clock)()) { s_shot_clock = clock; }

static uint64_t shot_now()
{
    uint64_t (*clock)() = s_shot_clock.load();
    return clock != nullptr ? clock() : get_current_time_millis();
}

device_shot_t device_shot_state() { return s_device_shot_t.copy(); }

// One step of the timer at `now`; returns the duty to write.
static int shot_step(device_shot_t &t, uint64_t now, int duty)
{
    if (t.state == 0 || t.state == 2) {
        const uint64_t since_end = now - static_cast<uint64_t>(t.last_end_ms);
        if (since_end < t.cool_ms) return 0;
        t.start_ms = static_cast<int64_t>(now);
        t.state = 1;
        return duty;
    }
    if (t.state == 1) {
        const int64_t fired = static_cast<int64_t>(now) - t.start_ms;
        if (fired <= static_cast<int64_t>(t.fire_ms)) return duty;
        t.state = 2;
        t.last_end_ms = static_cast<int64_t>(now);
        set_tank_shot_index_cool(0); // the next burst may start a recoil again
        return 0;
    }
    return 0;
}

void device_shoting_check(int pin, int duty)
{
    s_device_shot_t.with([&](device_shot_t &t) { wpi::softPwmWrite(pin, shot_step(t, shot_now(), duty)); });
}

int tank_gun_setup()
{
    const device_model_t *m = device_model();
    if (m == nullptr || m->shot_timer.fire_ms == 0) return -1;
    const shot_timer_t &timer = m->shot_timer;
    my_zlog_info("using %d shot init", device_type());
    s_device_shot_t.with([&](device_shot_t &t) { t = {0, 0, 0, timer.cool_ms, timer.fire_ms}; });
    if (timer.counts_cooling) {
        const int base = static_cast<int>(timer.cool_ms);
        tankshot_detection_backcount(&base, 0);
    }
    return 0;
}

// ---- Turret limit task -------------------------------------------------------------------

static bg_task s_tank_limit_task;

void tank_limit_task_close() { s_tank_limit_task.close(); }

void tank_limit_fail_starts_for_tests(bool on) { s_tank_limit_task.fail_starts_for_tests(on); }

// Protects the one start of the limit task: true once it started.
static module_state<bool> s_limit_started;

void device_gpio_control_threadpoll_init()
{
    s_limit_started.with([](bool &started) {
        if (started || s_tank_limit_task.closed()) return;
        my_zlog_info("device_gpio_control_threadpoll_init start");
        switch (s_tank_limit_task.start(tank_angle_limit_function)) {
        case bg_start::failed:
            my_zlog_error("device_gpio_control_threadpoll_init: thread_pool_init failed");
            return;
        case bg_start::closed:
            return;
        default:
            started = true;
        }
    });
}

// The turret outputs of the tanks with a turret sensor (crossed or not, the same two).
static bool turret_moving() { return wpi::softPwmValue(5) != 0 || wpi::softPwmValue(7) != 0; }

// True while no reading stands for the turret's position: before the first one, and
// while the limit task waits with the turret outputs off (it reads nothing then).
static module_atomic<bool> s_limit_stale{true};

int tank_angle_limit_step(int status)
{
    s_limit_status = status;
    s_limit_stale = false;
    if (status == 1)
        device_gpio_control(5, 0);
    else if (status == 2)
        device_gpio_control(7, 0);
    return status;
}

void turret_turn(int output, int duty)
{
    // The waiting task has no fresh reading: read before the turret moves, so that the
    // limit check right after this write stops a turn inside a zone at once.
    if (s_limit_stale.load()) s_limit_status = angle_limit();
    wpi::softPwmWrite(output, duty);
}

void turret_guard_wake()
{
    if (turret_moving()) s_tank_limit_task.wake();
}

void tank_angle_limit_function(const std::stop_token &st)
{
    my_zlog_info("limit task started.");
    while (!app_stopping() && !st.stop_requested()) {
        if (!turret_moving()) {
            // Nothing turns: wait for the command that turns an output on (turret_turn
            // reads the angle for it). Marked stale first, then checked again, so a
            // command between the two is seen by one of them.
            s_limit_stale = true;
            s_tank_limit_task.wait_ms(st, 60000, turret_moving);
            continue;
        }
        // In a limit zone the stop command is re-issued at once, paced by the converter.
        if (tank_angle_limit_step(angle_limit()) == 0) s_tank_limit_task.sleep_ms(st, 5);
    }
}
