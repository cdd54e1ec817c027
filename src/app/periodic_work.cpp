// The periodic work table and its runner (see periodic_work.h).
#include "app/periodic_work.h"

#include <chrono>
#include <cstring>

#include "app/command_watchdog.h"
#include "devcontrol/gpio_control.h"
#include "devcontrol/steering_control.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_heartbeat.h"
#include "platform/stop_flag.h"
#include "video/camera_keeper.h"

namespace {

const periodic_work_t s_work[] = {
    // A pass sleeps 100 ms (20 ms while a program runs) and stops the vehicle when due;
    // a serial stop sequence takes 40 ms.
    {"watchdog", 0, 200, false, watchdog_pass},
    // Sleeps through the ticks that have nothing to do: to the next heartbeat or
    // model report, 100 ms while a broker is missing or a start-up query is out.
    {"heartbeat", 100, 100, true,
     [] {
         heartbeat_tick();
         return true;
     },
     [](int period_ms) { return sleep_unless_stopped(period_ms * heartbeat_plan_sleep()); }},
    // A turn starts a process listing; a browser found running is awaited, not polled.
    {"camera", 200, 2000, false,
     [] {
         camera_keeper_turn();
         return true;
     },
     camera_keeper_sleep},
    // Asleep while the model's fast poll watches nothing.
    {"clock", 5, 5, false,
     [] {
         device_fast_read();
         return true;
     },
     device_fast_read_sleep},
    // Asleep while the steering wheel is not in control, until its next message.
    {"steering", 25, 25, false, steering_control_process, steering_control_sleep},
    {nullptr, 0, 0, false, nullptr},
};

} // namespace

const periodic_work_t *periodic_work() { return s_work; }

const periodic_work_t *periodic_work_row(const char *name)
{
    for (const periodic_work_t *w = s_work; w->name; ++w)
        if (std::strcmp(w->name, name) == 0) return w;
    return nullptr;
}

void periodic_run(const periodic_work_t &w)
{
    bool overrun = false; // inside a burst of overruns
    const auto sleep = [&w] { return w.sleep ? w.sleep(w.period_ms) : sleep_unless_stopped(w.period_ms); };
    while (!app_stopping()) {
        if (w.sleep_first && w.period_ms > 0 && !sleep()) return;
        const auto t0 = std::chrono::steady_clock::now();
        const bool go_on = w.tick();
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        if (took > w.budget_ms) {
            if (!overrun)
                my_zlog_warn("periodic work %s over budget: %lld ms (budget %d ms)", w.name,
                             static_cast<long long>(took), w.budget_ms);
            overrun = true;
        } else {
            overrun = false;
        }
        if (!go_on) return;
        if (!w.sleep_first && w.period_ms > 0 && !sleep()) return;
    }
}
