#include "drivers/car0105_control.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <thread>
#include <utility>

#include <poll.h>

#include "devcontrol/device_model.h"
#include "devcontrol/gpio_control.h"
#include "devcontrol/gpio_init.h"
#include "drivers/car0101_control.h"
#include "modules/logger/mylog.h"
#include "platform/delay.h"
#include "platform/flight_ring.h"
#include "platform/module_state.h"
#include "platform/os_error.h"
#include "platform/serial.h"
#include "platform/stop_flag.h"

namespace {

serial_port_t s_car_serial; // the port; it locks itself

// The serial supervision. The drive function runs on other threads than the
// supervision loop; nothing is sent or logged under the lock.
struct supervision_t {
    // Polls since the controller last answered while driving (0..55).
    int send_count = 0;
    // 1: a drive command was given since the last timeout stop.
    uint8_t stop_index = 0;
    // A drive command was given since the last stop sequence of the watchdog's: its
    // stop for a silence sends the sequence once, not again every tick while the car
    // stands.
    bool command_stop_due = false;
    // When the last drive command came (flight_mono_us), for the stop's time since it.
    uint64_t last_command_us = 0;
};
module_state<supervision_t> s_supervision; // protects the supervision counters

const unsigned char s_forward_open_cmd[3] = {0x00, 0xF1, 0xFF};
const unsigned char s_back_open_cmd[3] = {0x00, 0xF2, 0xFF};
const unsigned char s_left_open_cmd[3] = {0x00, 0xF3, 0xFF};
const unsigned char s_right_open_cmd[3] = {0x00, 0xF4, 0xFF};
const unsigned char s_forward_close_cmd[3] = {0x00, 0x01, 0xFF};
const unsigned char s_back_close_cmd[3] = {0x00, 0x02, 0xFF};
const unsigned char s_left_close_cmd[3] = {0x00, 0x03, 0xFF};
const unsigned char s_right_close_cmd[3] = {0x00, 0x04, 0xFF};

constexpr int CAR0105_BAUD = 9600;
constexpr int OPEN_ATTEMPTS = 500;
constexpr int RETRY_S = 10;
// Forward/back switch on from throttle_min, left/right from turn_min.
constexpr drive_thresholds_t CAR0105_THRESHOLDS{.throttle_min = 50, .turn_min = 45};
constexpr int FORWARD_BACK_ON = CAR0105_THRESHOLDS.throttle_min;
constexpr int TURN_ON = CAR0105_THRESHOLDS.turn_min;
// Silence counts: the stop sequence on 51..54 (about half a second of 10 ms polls),
// then the count rests at 55 and nothing more is sent.
constexpr int STOP_FIRST = 51;
constexpr int STOP_LAST = 54;
constexpr int COUNT_REST = 55;
constexpr int POLL_MS = 10;

void real_retry_sleep(int s) { sleep_unless_stopped(s * 1000); }
module_atomic<void (*)(int)> s_retry_sleep{real_retry_sleep};

using cmd_t = unsigned char[3];

// Sends one command; a failure is logged and does not stop the caller's sequence.
// Caller holds the port lock.
void send_cmd_locked(const cmd_t &cmd)
{
    if (!s_car_serial.open_flag) {
        my_zlog_error("Port not open or invalid pointer.");
        return;
    }
    if (serial_write_all(&s_car_serial, cmd, sizeof cmd) < 0) {
        if (errno == EAGAIN)
            my_zlog_error("Write buffer full.");
        else
            my_zlog_error("Write failed - %s", os_error_text(errno));
        return;
    }
    delay_ms(10);
}

// Sends a sequence of commands under one hold of the port lock, so that a stop
// sequence is never split by another thread's drive command.
void send_cmds(std::initializer_list<const cmd_t *> cmds)
{
    std::lock_guard<std::mutex> g(s_car_serial.lock);
    for (const cmd_t *cmd : cmds) send_cmd_locked(*cmd);
}

} // namespace

void car0105_serial_stop()
{
    send_cmds({&s_back_close_cmd, &s_forward_close_cmd, &s_left_close_cmd, &s_right_close_cmd});
    my_zlog_info("串口超时，停止运行");
}

void car0105_mode_1_flont(int val)
{
    if (val >= FORWARD_BACK_ON) {
        send_cmds({&s_forward_open_cmd});
        return;
    }
    my_zlog_info("val:%d", val);
    send_cmds({&s_forward_close_cmd, &s_back_close_cmd});
}

void car0105_control_change(valt_t *v)
{
    if (!v) return;
    const uint64_t now = flight_mono_us();
    s_supervision.with([now](supervision_t &sv) {
        sv.stop_index = 1;
        sv.command_stop_due = true;
        sv.last_command_us = now;
    });
    switch (v->mode) {
    case 1:
        car0105_mode_1_flont(v->val);
        break;
    case 2:
        if (v->val >= FORWARD_BACK_ON)
            send_cmds({&s_back_open_cmd});
        else
            send_cmds({&s_forward_close_cmd, &s_back_close_cmd});
        break;
    case 3:
    case 4:
        if (v->val >= TURN_ON)
            send_cmds({v->mode == 3 ? &s_left_open_cmd : &s_right_open_cmd});
        else
            send_cmds({&s_left_close_cmd, &s_right_close_cmd});
        break;
    default:
        break;
    }
}

int car0105_serial_init()
{
    if (serial_open_reported(&s_car_serial, serial_default_path().c_str(), CAR0105_BAUD) != 0) return -1;
    car0105_serial_stop();
    my_zlog_info("串口初始化成功");
    return 0;
}

void car0105_serial_close()
{
    std::lock_guard<std::mutex> g(s_car_serial.lock);
    if (s_car_serial.handle >= 0) my_zlog_info("Serial port %s closed.\n", s_car_serial.path);
    serial_close(&s_car_serial);
}

void car0105_watchdog_stop()
{
    const bool due =
        s_supervision.with([](supervision_t &sv) { return std::exchange(sv.command_stop_due, false); });
    if (due) car0105_serial_stop();
}

int car0105_poll_wait_ms()
{
    return s_supervision.with([](const supervision_t &sv) { return sv.send_count; }) >= COUNT_REST ? -1 : POLL_MS;
}

// Waits for the next poll: `ms` (-1: until the controller sends something), or less when
// it sends or the agent stops.
static void wait_for_poll(int ms)
{
    const int fd = s_car_serial.handle.load();
    pollfd fds[2] = {{fd, POLLIN, 0}, {app_stop_fd(), POLLIN, 0}};
    if (ms >= 0) {
        // Counting the silence: every 10 ms, as the count is in polls.
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
}

void car0105_serial_poll()
{
    // Reused from poll to poll; only the bytes of this read are looked at.
    static unsigned char buf[1024];
    ssize_t n = serial_read(&s_car_serial, buf, sizeof buf);
    bool valid = false;
    if (n >= 3) {
        valid = buf[2] == 0xFF || (n >= 4 && buf[3] == 0xEF);
        my_zlog_info(valid ? "收到串口数据" : "串口数据大于3字节，但格式不正确");
    }
    bool stop = false;
    bool record = false;
    uint64_t last_command_us = 0;
    s_supervision.with([&](supervision_t &sv) {
        if (valid && sv.stop_index == 1) {
            sv.send_count = 0;
            return;
        }
        const int count = sv.send_count + 1;
        if (count > STOP_LAST) {
            sv.send_count = COUNT_REST;
        } else if (count >= STOP_FIRST) {
            sv.send_count = count;
            // The controller went silent while the car drove: its stop, unless the
            // watchdog's already stopped the car since the last command.
            record = count == STOP_FIRST && sv.command_stop_due;
            last_command_us = sv.last_command_us;
            sv.stop_index = 0;
            stop = true;
        } else {
            sv.send_count = count;
        }
    });
    if (record)
        flight_emit(flight_ev::stop, FLIGHT_STOP_SERIAL_SILENCE,
                    int32_t((flight_mono_us() - last_command_us) / 1000));
    if (stop) car0105_serial_stop();
}

int car0105_serial_run()
{
    my_zlog_info("设备为串口打开设备");
    for (int attempt = 1;; ++attempt) {
        my_zlog_info("尝试连接串口 (第 %d 次)...", attempt);
        if (car0105_serial_init() == 0) break;
        my_zlog_warn("串口连接失败，%d秒后重试...", RETRY_S);
        if (attempt >= OPEN_ATTEMPTS) {
            my_zlog_error("达到最大重试次数 (%d 次)", OPEN_ATTEMPTS);
            my_zlog_info("串口启动失败");
            car0105_serial_close();
            my_zlog_info("串口关闭成功");
            return -1;
        }
        s_retry_sleep.load()(RETRY_S);
        if (app_stopping()) return -1;
    }
    my_zlog_info("串口连接成功！");
    my_zlog_info("串口启动成功");
    while (!app_stopping()) {
        // While the count rests nothing is due until the controller answers, so the loop
        // sleeps until it does (an idle car wakes for nothing).
        wait_for_poll(car0105_poll_wait_ms());
        if (app_stopping()) break;
        car0105_serial_poll();
    }
    return 0;
}

int car0105_serial_count()
{
    return s_supervision.with([](const supervision_t &sv) { return sv.send_count; });
}
int car0105_stop_pending()
{
    return s_supervision.with([](const supervision_t &sv) { return int(sv.stop_index); });
}

void car0105_set_retry_sleep(void (*sleep_s)(int)) { s_retry_sleep = sleep_s ? sleep_s : real_retry_sleep; }

// Tests: the port is closed first; the values renew themselves.
static module_renewal s_renewal_car0105{car0105_serial_close, nullptr};

// ---- Model ------------------------------------------------------------------------------

extern const device_model_t car0105_model = {
    .id = 105,
    .name = "car0105",
    .code = "0105",
    .label = "使用人坐超大车，型号",
    .output_pins = {5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26},
    .pwm_pins = {27},
    .pwm_limits = {{21, SERVO_PULSE_MIN, SERVO_PULSE_MAX}, {2, SERVO_PULSE_MIN, SERVO_PULSE_MAX}},
    .init_fn = physics_pwm_init,
    .neutral_fn = car0101_middle_pwm,
    .stop_fn = car0105_watchdog_stop,
    .pin_default_fn = pin_all_default,
    .pwm_default_fn = pwm_all_default,
    .drive_fn = car0105_control_change,
    .drive_thresholds = CAR0105_THRESHOLDS,
    .pin_value_fn = public_pin_value,
    .pwm_value_fn = public_pwm_value,
    .final_stop_fn = car0105_serial_stop,
    .serial_run_fn = car0105_serial_run,
};
