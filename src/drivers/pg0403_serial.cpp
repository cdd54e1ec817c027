#include "drivers/pg0403_serial.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "devcontrol/device_model.h"
#include "devcontrol/gpio_control.h"
#include "devcontrol/gpio_init.h"
#include "devcontrol/model_report.h"
#include "drivers/car0101_control.h"
#include "modules/logger/mylog.h"
#include "platform/delay.h"
#include "platform/json.h"
#include "platform/module_state.h"
#include "platform/os_error.h"
#include "platform/serial.h"
#include "platform/stop_flag.h"

// Slave 1, function 0x10 (write multiple registers), register 0x003B, one register,
// two data bytes, CRC-16/MODBUS low byte first. Value 4: continuous output on.
const unsigned char start_continuous[11] = {0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x04, 0xA3, 0x18};
// Value 0: output off.
const unsigned char stop_modbus[11] = {0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x00, 0xA2, 0xDB};

namespace {

serial_port_t s_pg_serial; // the port; it locks itself

constexpr int PG0403_BAUD = 115200;
constexpr int TAG_COUNT = 30;
constexpr int PUBLISH_AFTER = 50; // publish when the pass count is above this
constexpr int PASS_MS = 10;       // a pass of the loop stands for this much time

// The tags seen and the passes since the last publication. The loop's thread changes
// them; nothing is published under the lock.
struct tag_t {
    int32_t id = 0;
    uint16_t x = 0;
    uint16_t y = 0;
};
struct tags_t {
    std::array<tag_t, TAG_COUNT> tags{};
    int send_count = 0;
};
module_state<tags_t> s_tags; // protects the tag table and the pass count

int idle_polls(const tags_t &t) { return t.send_count > PUBLISH_AFTER ? 0 : PUBLISH_AFTER + 1 - t.send_count; }

int send_modbus(const unsigned char (&cmd)[11])
{
    std::lock_guard<std::mutex> g(s_pg_serial.lock);
    if (!s_pg_serial.open_flag) {
        my_zlog_error("Error: Port not open.");
        return -1;
    }
    if (serial_write_once(&s_pg_serial, cmd, sizeof cmd) < 0) {
        my_zlog_error("Error: Write failed - %s", os_error_text(errno));
        return -1;
    }
    return 0;
}

void close_port()
{
    std::lock_guard<std::mutex> g(s_pg_serial.lock);
    serial_close(&s_pg_serial);
}

} // namespace

int pg0403_serial_init_send()
{
    if (serial_open_reported(&s_pg_serial, serial_default_path().c_str(), PG0403_BAUD) != 0) return -1;
    send_modbus(start_continuous);
    return 0;
}

bool pg0403_parse_frame(const unsigned char *buf, size_t len)
{
    if (!buf || len <= 16 || buf[10] != 0x01 || buf[8] > 29) return false;
    const int tag = buf[8];
    s_tags.with([&](tags_t &t) {
        tag_t &e = t.tags[size_t(tag)];
        e.id = tag;
        e.x = static_cast<uint16_t>(buf[13] << 8 | buf[14]);
        e.y = static_cast<uint16_t>(buf[15] << 8 | buf[16]);
    });
    return true;
}

void pg0403_report_tag(int id, uint16_t x, uint16_t y)
{
    model_sample_t sample;
    sample.kind = model_sample_kind::tag_position;
    sample.tag = id;
    sample.x = x;
    sample.y = y;
    model_report(sample);
}

void pg0403_serial_poll()
{
    static unsigned char buf[1024];
    ssize_t n = serial_read(&s_pg_serial, buf, sizeof buf);
    if (n > 0) pg0403_parse_frame(buf, static_cast<size_t>(n)); // only the first frame of a read
    std::array<tag_t, TAG_COUNT> due{};
    const bool publish = s_tags.with([&](tags_t &t) {
        const bool now = t.send_count > PUBLISH_AFTER;
        if (now) {
            due = t.tags;
            t.send_count = 0;
        }
        ++t.send_count;
        return now;
    });
    if (!publish) return;
    for (const tag_t &e : due)
        if (e.x != 0) pg0403_report_tag(e.id, e.x, e.y);
}

int pg0403_idle_polls()
{
    return s_tags.with([](const tags_t &t) { return idle_polls(t); });
}

void pg0403_count_idle_polls(int n)
{
    s_tags.with([n](tags_t &t) { t.send_count += std::clamp(n, 0, idle_polls(t)); });
}

namespace {

// The loop's wait after a pass: 10 ms as a pass takes, or, while the passes before the
// next publication would only read, until the module sends something (or the stop) for
// as long as those passes would take, counting the passes that time stood for.
void wait_for_next_pass()
{
    const int idle = pg0403_idle_polls();
    const int fd = s_pg_serial.handle.load();
    if (idle == 0 || fd < 0 || app_stop_fd() < 0) {
        delay_ms(PASS_MS);
        return;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {app_stop_fd(), POLLIN, 0}};
    const auto t0 = std::chrono::steady_clock::now();
    int n;
    while ((n = ::poll(p, 2, (idle + 1) * PASS_MS)) < 0 && errno == EINTR) {
    }
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    pg0403_count_idle_polls(static_cast<int>(waited / PASS_MS));
    // A port that hangs up stays readable: pace the passes as before.
    if (n > 0 && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL))) delay_ms(PASS_MS);
}

} // namespace

int pg0403_serial_run()
{
    my_zlog_info("设备为串口打开设备");
    if (pg0403_serial_init_send() != 0) {
        my_zlog_info("串口启动失败");
        send_modbus(stop_modbus);
        close_port();
        return -1;
    }
    my_zlog_info("串口启动成功");
    while (!app_stopping()) {
        pg0403_serial_poll();
        wait_for_next_pass();
    }
    return 0;
}

uint16_t pg0403_tag_x(int tag)
{
    if (tag < 0 || tag >= TAG_COUNT) return 0;
    return s_tags.with([tag](const tags_t &t) { return t.tags[size_t(tag)].x; });
}
uint16_t pg0403_tag_y(int tag)
{
    if (tag < 0 || tag >= TAG_COUNT) return 0;
    return s_tags.with([tag](const tags_t &t) { return t.tags[size_t(tag)].y; });
}

void pg0403_reset()
{
    close_port();
    s_tags.renew();
}

// Tests: the port is closed first; the table renews itself.
static module_renewal s_renewal_pg0403{close_port, nullptr};

// ---- Model ------------------------------------------------------------------------------

// No stop, drive or pin commands: the tag only reports positions.
extern const device_model_t gps0403_model = {
    .id = 403,
    .name = "gps0403",
    .code = "0403",
    .label = "使用定位设备",
    .output_pins = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26},
    .pwm_pins = {27},
    .pwm_limits = {{21, SERVO_PULSE_MIN, SERVO_PULSE_MAX}, {2, SERVO_PULSE_MIN, SERVO_PULSE_MAX}},
    .init_fn = physics_pwm_init,
    .neutral_fn = car0101_middle_pwm,
    .no_camera = true,
    .serial_run_fn = pg0403_serial_run,
};
