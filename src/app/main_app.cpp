// Start-up table, start-up runner and shutdown.
#include "app/main_app.h"

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "app/app_signals.h"
#include "app/cli.h"
#include "app/command_watchdog.h"
#include "app/flight_recorder.h"
#include "app/pthread_open.h"
#include "app/start_backoff.h"
#include "audio/audio_offline.h"
#include "audio/audioplay.h"
#include "devcontrol/device_init.h"
#include "devcontrol/gpio_control.h"
#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "identity/device_reboot.h"
#include "identity/http_config_mqtt.h"
#include "identity/http_request.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_heartbeat.h"
#include "mqtt/mqtt_infor_handle.h"
#include "mqtt/mqtt_init.h"
#include "mqtt/mqtt_verify.h"
#include "mqtt/unix_socket_server.h"
#include "network/wifi_autoconfig.h"
#include "platform/flight_ring.h"
#include "platform/gpio.h"
#include "platform/notify.h"
#include "platform/settings.h"
#include "platform/stop_flag.h"
#include "selfcontrol/self_devicecontrol.h"
#include "sensors/hardware_iic.h"
#include "video/browser_open.h"
#include "video/go_deploy.h"

namespace {

// Settings that cannot be used stop the agent before anything starts (sysexits.h).
constexpr int EXIT_BAD_SETTINGS = 78;

// Row 0: the log; the settings' warnings go into it as soon as it is open.
int init_log()
{
    int rc = mylog_init();
    if (rc == 0)
        for (const std::string &w : settings_warnings()) my_zlog_warn("%s", w.c_str());
    return rc;
}

// wiringPi reports failure only as -1; any other value is success.
int init_wiringpi() { return wpi::wiringPiSetup() == -1 ? -1 : 0; }

// Row 3: the sound devices; their failures are only warnings of audio_init itself.
int init_audio_runtime()
{
    if (audio_init() == 0) my_zlog_info("音频命令执行初始化成功");
    return 0;
}

// Row 6: blocks until the internet is reachable; cannot fail.
int init_wifi_autoconfig()
{
    check_and_autoconfig_wifi();
    return 0;
}

// The local command socket on its default path.
int init_ipc_unix_server() { return ipc_start_unix_server(nullptr); }

// Row 10: the cloud configuration. The message key and the broker password are checked
// here too, so that a missing one is reported at start-up and not only when the first
// 2013 or login is refused.
// The configuration that arrives later through the background retry: the brokers it
// names are connected and the video helper follows its camera mode (the camera keeper
// reads the mode when it starts).
void cloud_config_arrived()
{
    // Logged per broker, whose network thread keeps reconnecting: nothing to add here.
    static_cast<void>(mqtt_init());
    // The start-up's access-check switch query (3013) waited 15 s for a broker and was
    // skipped without one: brokers that came later ask it now, so a switch the back end
    // holds on is not missed.
    for (int waited = 0; heartbeat_verify_start_state() == 0 && waited < 60000; waited += 100)
        if (!sleep_unless_stopped(100)) return;
    // Over a connection that is up, or the first query is lost.
    for (int waited = 0; !mqtt_link_up() && waited < 15000; waited += 100)
        if (!sleep_unless_stopped(100)) return;
    if (heartbeat_verify_start_state() == 2 && mqtt_link_up()) {
        my_zlog_info("MQTT已就绪，补发验证开关查询(3013)");
        if (verify_open_index_init() != 0) my_zlog_warn("mqtt send verify is NULL");
    }
    static_cast<void>(go_deploy_check_and_update()); // logged; only a warning, as at start-up
}

int init_mqtt_video()
{
    mqtt_verify_key_check();
    mqtt_credentials_check();
    config_retry_on_received(cloud_config_arrived);
    return http_mqtt_video_init();
}

// Row 11: the video helper; its failure is only a warning (the browser page remains).
int init_go_deploy() { return go_deploy_check_and_update(); }

// Row 13: the worker threads; once they run the service manager is told the agent is
// ready (from then on the command watchdog's tick sends its watchdog pings).
int start_worker_threads()
{
    int rc = init_worker_threads();
    if (rc == 0) {
        notify_ready();
        start_backoff_clear(); // from here a crash is restarted at once
    }
    return rc;
}

// Rows in table order; later rows are added here by the modules that provide them.
const init_step_t s_init_steps[] = {
    /* 0 */ {0, "log", init_log, 1, -1, "日志初始化失败，错误代码"},
    /* 1 */ {1, "wiringpi", init_wiringpi, 1, -2, "WiringPi setup failed!"},
    /* 2 */ {1, "audio_config", audio_config_init, 0, 0, "音频配置初始化失败"},
    /* 3 */ {1, "audio", init_audio_runtime, 0, 0, "音频初始化失败"},
    /* 4 */ {2, "device_id", device_id_file_init, 1, -3, "设备id读取失败"},
    /* 5 */ {2, "device_topic", device_mqtt_topic_init, 1, -4, "设备id判断失败"},
    /* 6 */ {2, "wifi_autoconfig", init_wifi_autoconfig, 1, -5, "网络配网失败"},
    /* 7 */ {3, "hardware_iic", hardware_iic_init, 1, -7, "硬件iic初始化失败"},
    /* 8 */ {3, "shot_cooling", device_shot_cooling_init, 0, 0, "该设备没有冷却"},
    /* 9 */ {4, "request_data", request_date, 1, -5, "请求数据失败"},
    /* 10 */ {4, "mqtt_video", init_mqtt_video, 1, -6, "请求mqtt服务器和video数据失败"},
    /* 11 */ {4, "go_deploy", init_go_deploy, 0, 0, "Go 程序检查/部署失败"},
    /* 12 */ {4, "ipc_unix_server", init_ipc_unix_server, 1, -8, "IPC Unix Socket Server 启动失败"},
    /* 13 */ {5, "worker_threads", start_worker_threads, 1, -7, "多线程初始化失败"},
};

const char *const s_stage_names[] = {"core",          "platform_driver", "app",
                                     "device_driver", "module_service",  "runtime"};

} // namespace

const init_step_t *app_init_steps(int *count)
{
    *count = static_cast<int>(std::size(s_init_steps));
    return s_init_steps;
}

const char *init_stage_name(int stage)
{
    if (stage < 0 || stage > 5) return "unknown";
    return s_stage_names[stage];
}

int run_init_steps(const init_step_t *rows, int count, int (*shutdown_fn)(), void (*abort_fn)())
{
    int i = 0;
    for (; i < count; ++i) {
        const init_step_t &row = rows[i];
        if (i > 0 && row.stage != rows[i - 1].stage)
            my_zlog_info("app init stage: %s", init_stage_name(row.stage));
        if (i == 0 || row.stage != rows[i - 1].stage)
            flight_emit(flight_ev::stage, row.stage, i, 0, 0, init_stage_name(row.stage));
        notify_status(std::string("start-up: ") + init_stage_name(row.stage) + ": " + row.name);
        int rc = row.run();
        // A stop request (SIGTERM/SIGINT) during start-up ends it through the shutdown:
        // blocking steps return early when the agent's stop is set, which is no failure.
        if (app_stopping()) {
            my_zlog_info("启动被停止请求中断");
            break;
        }
        if (rc == 0) continue;
        flight_emit(flight_ev::startup_failed, i, row.exit_code, row.required, 0, row.name);
        if (!row.required) {
            my_zlog_warn("%s", row.message);
            continue;
        }
        my_zlog_error("%s", row.message);
        notify_status(std::string("start-up failed: ") + row.name + " (exit code " +
                      std::to_string(row.exit_code) + ")");
        // The journal has the reason too, also when the log file is all the log has.
        fprintf(stderr, "rcagent: start-up failed at %s: %s (exit code %d)\n", row.name, row.message,
                row.exit_code);
        if (row.exit_code != 0) {
            // The process ends with this code. The local socket's thread, started by an
            // earlier row, must not be running (nor joinable) when exit() destroys it.
            ipc_stop_unix_server();
            if (abort_fn) abort_fn();
            return row.exit_code;
        }
        break;
    }
    if (i == count) flight_emit(flight_ev::ready);
    return shutdown_fn();
}

// Everything that could still write to an output ends, in this order: command entry
// (the dispatcher refuses, the socket and the brokers close), the worker threads, the
// automatic programs, the model's tasks. Then the model's stop and neutral writes, the
// last writes of the process.
void app_stop_outputs()
{
    app_stop_set(true);
    dispatch_close();
    device_reboot_close();
    ipc_stop_unix_server();
    mqtt_close_all();
    thread_end_close();
    self_control_thread_close();
    device_end_close();
    if (device_type() != 0) device_final_stop();
}

// In order: the ready prompt "connectionSuccessful.mp3", joining the worker threads
// (thread_end_close), then the devices: device_end_close, self_control_thread_close,
// hardware_iic_close. Each module adds its call here when it exists.
int app_shutdown()
{
    // The "ready" sound; not when a stop request ended the start-up.
    if (!app_stopping()) play_audio_file("connectionSuccessful.mp3");
    // Blocks until every worker loop has ended (after SIGTERM/SIGINT set the agent's stop).
    thread_end_close();
    config_retry_stop();
    notify_stopping();
    app_stop_outputs();
    hardware_iic_close();
    refresh_cam_close();
    my_zlog_info("程序关闭成功");
    my_log_close();
    return 0;
}

void app_abort_startup()
{
    // A start-up that fails after the pins were set up (or the socket opened) leaves
    // nothing driving or listening behind.
    app_stop_outputs();
}

namespace {

// Settings that --check-config calls errors (an empty cloud address, a GPIO library
// that cannot be loaded, ...) are not mended by waiting: the agent does not start, with
// one line saying why on standard error (the journal) and in the service status.
bool settings_usable()
{
    const std::vector<config_problem> found = check_environment();
    const config_problem *first = nullptr;
    int errors = 0;
    for (const config_problem &p : found) {
        if (!p.error) continue;
        if (!first) first = &p;
        errors++;
    }
    if (!first) return true;
    std::string line = "invalid settings: " + first->key + ": " + first->text;
    if (errors > 1) line += " (and " + std::to_string(errors - 1) + " more)";
    line += "; see rcagent --check-config";
    fprintf(stderr, "rcagent: %s\n", line.c_str());
    notify_status(line);
    return false;
}

// After a failed start-up: the wait that spaces the service manager's restarts (the
// process ends afterwards and is started again at once). A stop request ends it.
void hold_off_after_failed_start(int exit_code)
{
    const int failures = start_backoff_record_failure();
    const double scale = setting_number("RCAGENT_START_RETRY_SECONDS") * 1000.0 / START_BACKOFF_FIRST_MS;
    const int ms = scale > 0 ? int(start_backoff_delay_ms(failures) * scale) : 0;
    if (ms <= 0) return;
    char line[160];
    snprintf(line, sizeof line, "start-up failed %d time%s in a row (exit code %d); next attempt in %d s",
             failures, failures == 1 ? "" : "s", exit_code, (ms + 999) / 1000);
    fprintf(stderr, "rcagent: %s\n", line);
    notify_status(line);
    // The failed start-up's own stop set the flag; from here only a stop request does.
    app_stop_set(false);
    if (app_stop_requested()) return;
    static_cast<void>(sleep_unless_stopped(ms));
}

} // namespace

int app_main()
{
    // Before any other thread exists, so that SIGTERM/SIGINT reach only the thread that
    // waits for them and the stop runs as ordinary code, not in a signal handler.
    if (app_signals_start() != 0) fprintf(stderr, "rcagent: cannot wait for SIGTERM/SIGINT\n");
    int rc;
    if (settings_load() != 0) {
        fprintf(stderr, "rcagent: invalid settings, not starting\n");
        notify_status("invalid settings; see rcagent --check-config");
        rc = EXIT_BAD_SETTINGS;
    } else if (!settings_usable()) {
        rc = EXIT_BAD_SETTINGS;
    } else {
        // Before the first row: start-up itself is recorded.
        if (flight_recorder_start() != 0) fprintf(stderr, "rcagent: the flight recorder cannot start\n");
        int count = 0;
        const init_step_t *rows = app_init_steps(&count);
        rc = run_init_steps(rows, count, app_shutdown, app_abort_startup);
        flight_recorder_stop(); // a failed start's record is written before the hold-off
        // Row exit codes are negative; a stop request during the wait ends it at once.
        if (rc < 0 && !app_stop_requested()) hold_off_after_failed_start(rc);
    }
    app_signals_stop();
    return rc;
}
