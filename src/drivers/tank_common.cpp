#include "drivers/tank_common.h"

#include "devcontrol/device_init.h"
#include "devcontrol/gpio_control.h"
#include "drivers/tank_limits.h"
#include "modules/logger/mylog.h"
#include "platform/bg_task.h"
#include "platform/delay.h"
#include "platform/flight_ring.h"
#include "platform/gpio.h"
#include "platform/module_state.h"
#include "platform/stop_flag.h"

// ---- Guns ----------------------------------------------------------------------------

static void tank_recoil_task_step(const tank_gun_t &gun);
static void tank0204_task_step(const tank_gun_t &gun);

const tank_gun_t tank_gun_recoil = {30, 1000, 90, tank_recoil_task_step};
const tank_gun_t tank_gun_shot_switch = {30, 1000, 90, tank0204_task_step};

static module_atomic<int> s_tank_shot_index{0};
static module_atomic<bool> s_tank_shot_index_cool{false};

// The recoil task; device_poilthread_close() closes it. Its start is serialised by the
// task itself, so concurrent first fire commands (from several brokers) start it
// exactly once.
static bg_task s_recoil_task;

// Tank 0204.
static module_atomic<bool> s_back_status{false};         // recoil requested by the shot switch
static module_atomic<bool> s_back_status_latched{false}; // set with it once, never cleared
static module_atomic<bool> s_backshot_status{false};     // gun motor running
static module_atomic<bool> s_cool_count_index{false};    // gun ready

struct shot_counts_t {
    int cool = 0;      // cooling ticks since the last shot
    int cool_init = 0; // cooling base: the gun is ready after twice as many
    int back = 0;      // ticks the gun motor has run
};
static module_state<shot_counts_t> s_shot_counts; // protects the three counts together

// The bound record when it is a tank with a recoil, or null.
static const device_model_t *tank_gun_model()
{
    const device_model_t *m = device_model();
    return m != nullptr && m->tank_gun != nullptr ? m : nullptr;
}

void tank_recoil_fail_starts_for_tests(bool on) { s_recoil_task.fail_starts_for_tests(on); }

// Starts the recoil task and marks the gun ready (0 to 1; a fire that came first keeps
// its mark). -1 (logged) when its thread cannot be had, the caller then leaves the start
// to the next fire command, or when it is closed.
static int tank_recoil_task_start()
{
    switch (s_recoil_task.start(tank_shot_back_stop_task_function)) {
    case bg_start::closed:
        return -1; // closing: nothing starts any more
    case bg_start::failed:
        my_zlog_error("tank recoil thread_pool_init failed, retry on next fire");
        return -1;
    case bg_start::running:
    case bg_start::queued:
        break; // another command started it just now
    default:
        my_zlog_info("线程池打开");
        break;
    }
    int not_started = 0;
    s_tank_shot_index.compare_exchange_strong(not_started, 1);
    return 0;
}

int tank_gun_limit_start()
{
    if (tank_gun_model() == nullptr) return -1;
    if (s_tank_shot_index.load() != 0) return 0;
    return tank_recoil_task_start();
}

void tank_shot_back_stop(int pin, int val)
{
    if (pin != 27) return;
    if (val == 0) {
        // Fire released: release the throttle axis.
        valt_t release{0, 2, 0};
        device_walk_control(&release);
        return;
    }
    if (s_tank_shot_index.load() == 0 && tank_recoil_task_start() != 0) return;
    if (s_tank_shot_index.load() == 2) return;
    if (!s_tank_shot_index_cool.exchange(true)) {
        // Clock first, so the task cannot see the new index with a stale clock.
        device_back_count_set(0);
        s_tank_shot_index = 2;
        flight_emit(flight_ev::gun_fired, pin);
        flight_emit(flight_ev::gun_recoil, 1);
    }
}

// The recoil on the 5 ms clock: back for back_ticks, throttle released for the next 29
// ticks, ready again after ready_ticks.
static void tank_recoil_task_step(const tank_gun_t &row)
{
    // The index before the clock: a fire stores the clock first, so a recoil it starts
    // after this read changes the index and the ready mark below leaves it alone.
    const int index = s_tank_shot_index.load();
    const int n = device_back_count();
    if (n <= row.back_ticks) {
        valt_t back{0, 2, row.back_val};
        device_walk_control(&back);
    } else if (n <= row.back_ticks + 29) {
        valt_t release{0, 2, 0};
        device_walk_control(&release);
    } else if (n > row.ready_ticks) {
        int expected = index;
        if (s_tank_shot_index.compare_exchange_strong(expected, 1) && index == 2)
            flight_emit(flight_ev::gun_recoil, 0);
        s_back_status = false;
    }
}

static void tank0204_task_step(const tank_gun_t &row)
{
    tankshot_detection_backcount(nullptr, 1);

    // Shot switch on input 12 (active low), read twice 10 ms apart against bounce.
    if (wpi::digitalRead(12) == 0) {
        delay_ms(10);
        if (wpi::digitalRead(12) == 0) {
            s_back_status = true;
            s_back_status_latched = true;
            delay_ms(90);
            device_back_count_set(0);
            flight_emit(flight_ev::gun_fired, 12);
            wpi::softPwmWrite(27, 0); // the shot has gone off: gun motor off
            s_backshot_status = false;
        }
    }

    if (s_back_status && s_back_status_latched) tank_recoil_task_step(row);

    const bool over_limit = s_shot_counts.with([](shot_counts_t &c) { return ++c.back > 3000; });
    if (over_limit) wpi::softPwmWrite(27, 0); // run-time limit of the gun motor
}

void tank_shot_task_tick()
{
    const device_model_t *m = device_model();
    if (m != nullptr && m->tank_gun != nullptr) m->tank_gun->task_fn(*m->tank_gun);
}

void tank_shot_back_stop_task_function(const std::stop_token &st)
{
    while (!app_stopping() && !st.stop_requested()) {
        tank_shot_task_tick();
        s_recoil_task.sleep_us(st, 500);
    }
}

void tankshot_detection_backcount(const int *value, int op)
{
    s_shot_counts.with([&](shot_counts_t &c) {
        switch (op) {
        case 0:
            if (value != nullptr) c.cool_init = *value;
            break;
        case 1:
            c.cool += 1;
            if (c.cool > 2 * c.cool_init) s_cool_count_index = true;
            if (c.cool > 200000) c.cool = 200001;
            break;
        case 3:
            c.cool = 0;
            c.back = 0;
            break;
        case 4:
            c.back = 0;
            break;
        default:
            break;
        }
    });
}

int get_backshotstatus() { return s_backshot_status ? 1 : 0; }
void set_backshotstatus(int value) { s_backshot_status = value != 0; }
int getshot_detection_index() { return s_cool_count_index ? 1 : 0; }
void setshot_detection_index(int value) { s_cool_count_index = value != 0; }
void set_tank_shot_index_cool(int value) { s_tank_shot_index_cool = value != 0; }

int tank_shot_index() { return s_tank_shot_index.load(); }

void tank_shot_index_set_for_tests(int value) { s_tank_shot_index = value; }

void device_poilthread_close()
{
    // Each close wakes its loop from its sleep and waits for it to end; neither
    // starts again.
    s_recoil_task.close();
    tank_limit_task_close();
}
