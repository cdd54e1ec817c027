// The worker threads: each one the thin loop around its subsystem's start and tick.
#include "app/pthread_open.h"

#include "app/command_watchdog.h"
#include "app/periodic_work.h"
#include "audio/audioplay.h"
#include "devcontrol/device_init.h"
#include "devcontrol/gpio_control.h"
#include "devcontrol/steering_control.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_heartbeat.h"
#include "mqtt/mqtt_init.h"
#include "mqtt/mqtt_verify.h"
#include "platform/bg_task.h"
#include "platform/module_state.h"
#include "platform/stop_flag.h"
#include "video/camera_keeper.h"

#include <pthread.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace {

constexpr int WORKER_COUNT = 7;
constexpr int HEARTBEAT_START_WAIT_MS = 1000;
constexpr int CAMERA_START_WAIT_MS = 5000;
constexpr int CAMERA_BROWSER_WAIT_MS = 5000; // after closing old browsers

pthread_t s_thread[WORKER_COUNT] = {};
void *s_args[WORKER_COUNT] = {};

// The configured model's record when `flag` is set in it.
bool model_flag(bool device_model_t::*flag)
{
    const device_model_t *m = device_model();
    return m && m->*flag;
}

} // namespace

int thread_start_init(thread_fn_t f1, thread_fn_t f2, thread_fn_t f3, thread_fn_t f4, thread_fn_t f5,
                      thread_fn_t f6, thread_fn_t f7)
{
    const thread_fn_t fns[WORKER_COUNT] = {f1, f2, f3, f4, f5, f6, f7};
    for (int i = 0; i < WORKER_COUNT; i++) {
        if (!fns[i] || pthread_create(&s_thread[i], nullptr, fns[i], s_args[i]) != 0) {
            s_thread[i] = 0;
            my_zlog_error("创建线程 %d 失败", i);
            // The failure ends the process: the threads already running are stopped and
            // joined first, so that none of them uses what exit() is destroying.
            app_stop_set(true);
            thread_end_close();
            return i + 1;
        }
    }
    return 0;
}

void thread_end_close()
{
    for (int i = 0; i < WORKER_COUNT; i++) {
        if (s_thread[i] == 0) continue;
        pthread_join(s_thread[i], nullptr);
        s_thread[i] = 0;
    }
}

int init_worker_threads()
{
    heartbeat_reports_start(); // before the serial loops report
    return thread_start_init(thread_exit_time, thread_mqtt_beat, thread_open_browser, thread_mqtt_reconnect,
                             thread_time_calculation, thread_play_mp3, thread_steering_control);
}

// ---- Command watchdog ----------------------------------------------------------------

void *thread_exit_time(void *)
{
    pthread_setname_np(pthread_self(), "watchdog");
    watchdog_arm();
    // The serial models' supervision runs beside the watchdog, never in its place: a port
    // that stalls stalls that task, not the stop for silence.
    bg_task serial;
    const device_model_t *m = device_model();
    if (m && m->serial_run_fn)
        serial.start([](const std::stop_token &) {
            pthread_setname_np(pthread_self(), "serial"); // its wake-ups apart from the watchdog's
            device_serial_exit_run();
        });
    periodic_run(*periodic_work_row("watchdog"));
    serial.stop(); // its loop ends on the agent's stop
    return nullptr;
}

// ---- Heartbeat and access-check timer ------------------------------------------------

void *thread_mqtt_beat(void *)
{
    pthread_setname_np(pthread_self(), "heartbeat");
    my_zlog_info("thread_mqtt_beat start");
    webrtc_index_set(1);
    if (!sleep_unless_stopped(HEARTBEAT_START_WAIT_MS)) return nullptr;
    heartbeat_start_verify();
    if (model_flag(&device_model_t::no_heartbeat)) {
        my_zlog_info("device am robot and no c/c++");
        return nullptr;
    }
    periodic_run(*periodic_work_row("heartbeat"));
    return nullptr;
}

// ---- Camera keeper -------------------------------------------------------------------

void *thread_open_browser(void *)
{
    pthread_setname_np(pthread_self(), "camera");
    if (model_flag(&device_model_t::no_camera)) return nullptr;
    if (!sleep_unless_stopped(CAMERA_START_WAIT_MS)) return nullptr;
    my_zlog_info("开始检测go_video可执行文件是否存在");
    if (!camera_keeper_start() || !sleep_unless_stopped(CAMERA_BROWSER_WAIT_MS)) return nullptr;
    // Every turn sleeps, also when the browser was found running: the check itself
    // starts a process.
    periodic_run(*periodic_work_row("camera"));
    return nullptr;
}

// ---- Broker starter ------------------------------------------------------------------

void *thread_mqtt_reconnect(void *)
{
    pthread_setname_np(pthread_self(), "broker");
    // A failure is logged and announced, and mqtt_grc() tells the other threads; the
    // status loop runs either way.
    static_cast<void>(broker_start());
    mqtt_cycle();
    return nullptr;
}

// ---- 5 ms clock ----------------------------------------------------------------------

void clock_start()
{
    device_back_clock_start();
    verify_count_start();
}

// The counters need nobody to wake; only a model with a fast input poll keeps this
// thread, polling every 5 ms.
void *thread_time_calculation(void *)
{
    pthread_setname_np(pthread_self(), "clock");
    clock_start();
    if (!device_has_fast_read()) return nullptr;
    periodic_run(*periodic_work_row("clock"));
    return nullptr;
}

// ---- Audio and steering --------------------------------------------------------------

void *thread_play_mp3(void *)
{
    pthread_setname_np(pthread_self(), "audio");
    audioplay_cycle();
    return nullptr;
}

void *thread_steering_control(void *)
{
    pthread_setname_np(pthread_self(), "steering");
    my_zlog_info("steering_pthread");
    periodic_run(*periodic_work_row("steering"));
    return nullptr;
}

static void renew_state()
{
    // Threads a case left running end first: they read what the other resets put back.
    app_stop_set(true);
    thread_end_close();
    app_stop_set(false);
}

static module_renewal s_renewal_pthread_open{renew_state, nullptr};
