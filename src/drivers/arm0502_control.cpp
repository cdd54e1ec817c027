#include "drivers/arm0502_control.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devcontrol/device_model.h"
#include "devcontrol/gpio_control.h"
#include "devcontrol/gpio_init.h"
#include "modules/logger/mylog.h"
#include "platform/delay.h"
#include "platform/module_state.h"
#include "platform/os_error.h"
#include "platform/serial.h"
#include "platform/stop_flag.h"

namespace {

serial_port_t s_arm_serial; // the port; it locks itself

constexpr int ARM0502_BAUD = 115200;
constexpr int SERVO_COUNT = 6;
constexpr int PULSE_CENTRE = 1500;
constexpr int PULSE_MIN = 500;
constexpr int PULSE_MAX = 2500;
constexpr int MOVE_MS_DEFAULT = 500;
constexpr int JOG_MS = 100;
constexpr int RUN_ATTEMPTS = 20;

// Commands come from the message threads, the watchdog and the automatic programs at
// once. The remembered state and the frame sent for it change together (the lock is
// held across the frame): commands of two brokers never combine one's direction with
// the other's, and the servo ends where the last frame sent it.
struct arm_t {
    int chassis_fb = 0;
    int chassis_lr = 0;
    std::array<int, SERVO_COUNT> servo_pwm{PULSE_CENTRE, PULSE_CENTRE, PULSE_CENTRE,
                                           PULSE_CENTRE, PULSE_CENTRE, PULSE_CENTRE};
};
module_state<arm_t> s_arm; // protects the chassis directions and the servo positions

void real_retry_sleep(int s) { sleep_unless_stopped(s * 1000); }
module_atomic<void (*)(int)> s_retry_sleep{real_retry_sleep};

// The port path: ARM0502_SERIAL when set and not empty, else the serial setting.
std::string arm_port_path()
{
    const char *env = std::getenv("ARM0502_SERIAL");
    if (env && *env) return env;
    return serial_default_path();
}

// Opens the port; caller holds the port lock. 0 or -1.
int open_locked()
{
    std::memset(s_arm_serial.path, 0, sizeof s_arm_serial.path);
    int rc = serial_open(&s_arm_serial, arm_port_path().c_str(), ARM0502_BAUD);
    if (rc == SERIAL_OPEN_FAILED) {
        my_zlog_warn("arm0502: open %s failed: %s", s_arm_serial.path, os_error_text(errno));
        return -1;
    }
    if (rc != SERIAL_OPEN_OK) return -1;
    my_zlog_info("arm0502: serial %s @ %d ok", s_arm_serial.path, ARM0502_BAUD);
    return 0;
}

int send_text(const char *text) { return arm0502_send_raw(text, static_cast<int>(std::strlen(text))); }

int send_stop_one(int servo)
{
    char frame[16];
    std::snprintf(frame, sizeof frame, "$DST:%d!", std::clamp(servo, 0, 9));
    return send_text(frame);
}

// The chassis command for the remembered directions. Reversing swaps the turns.
const char *chassis_command(int fb, int lr)
{
    static const char *const table[3][3] = {
        {"$TZ!", "$ZPY!", "$YPY!"},
        {"$QJ!", "$ZZ!", "$YZ!"},
        {"$HT!", "$YZ!", "$ZZ!"},
    };
    int col = lr == 3 ? 1 : lr == 4 ? 2 : 0;
    return table[std::clamp(fb, 0, 2)][col];
}

void chassis_stop()
{
    s_arm.with([](arm_t &a) {
        a.chassis_fb = 0;
        a.chassis_lr = 0;
        send_text("$TZ!");
    });
}

void servo_move(int mode, int val, int type)
{
    int servo = mode - 21;
    if (val == 0) {
        send_stop_one(servo);
        return;
    }
    if (val < PULSE_MIN || val > PULSE_MAX) {
        my_zlog_warn("arm0502: pwm out of range, mode=%d val=%d (need 500~2500 or 0 stop)", mode, val);
        return;
    }
    int t = type >= 1 && type <= 9999 ? type : MOVE_MS_DEFAULT;
    const int rc = s_arm.with([&](arm_t &a) {
        a.servo_pwm[size_t(servo)] = val;
        return arm0502_send_one(servo, val, t);
    });
    if (rc < 0) my_zlog_warn("arm0502: send failed (servo=%d pwm=%d t=%d)", servo, val, t);
}

// One jog step of a single servo: new position clamped to [lo, hi]; a frame only when
// the position changed. 0, or -1 when the send failed.
int jog_one(int servo, int step, int lo, int hi)
{
    return s_arm.with([&](arm_t &a) {
        const int old = a.servo_pwm[size_t(servo)];
        const int pos = std::clamp(old + step, lo, hi);
        a.servo_pwm[size_t(servo)] = pos;
        if (pos == old) return 0;
        return arm0502_send_one(servo, pos, JOG_MS) < 0 ? -1 : 0;
    });
}

// The linked servos 1, 2, 3 move together (servo 2 against 1 and 3).
int jog_link123(int step13, int lo, int hi)
{
    return s_arm.with([&](arm_t &a) {
        int olds[3], pos[3];
        bool changed = false;
        for (int i = 0; i < 3; ++i) {
            int step = i == 1 ? -step13 : step13;
            olds[i] = a.servo_pwm[static_cast<size_t>(i) + 1];
            pos[i] = std::clamp(olds[i] + step, lo, hi);
            a.servo_pwm[static_cast<size_t>(i) + 1] = pos[i];
            changed = changed || pos[i] != olds[i];
        }
        if (!changed) return 0;
        char frame[64];
        int len = std::snprintf(frame, sizeof frame, "{#001P%04dT%04d!#002P%04dT%04d!#003P%04dT%04d!}", pos[0],
                                JOG_MS, pos[1], JOG_MS, pos[2], JOG_MS);
        return arm0502_send_raw(frame, len) < 0 ? -1 : 0;
    });
}

} // namespace

int arm0502_send_raw(const char *data, int len)
{
    if (!data || len < 0) return -1;
    std::lock_guard<std::mutex> g(s_arm_serial.lock);
    if (!s_arm_serial.open_flag && open_locked() != 0) return -1;
    ssize_t n = serial_write_once(&s_arm_serial, data, static_cast<size_t>(len));
    if (n < 0) {
        my_zlog_error("arm0502: write failed: %s", os_error_text(errno));
        serial_close(&s_arm_serial); // the next send opens it again
        return -1;
    }
    return static_cast<int>(n);
}

int arm0502_send_one(int servo, int pulse, int time)
{
    char frame[32];
    int len = std::snprintf(frame, sizeof frame, "#%03dP%04dT%04d!", servo,
                            std::clamp(pulse, PULSE_MIN, PULSE_MAX), std::clamp(time, 0, 9999));
    return arm0502_send_raw(frame, len);
}

int arm0502_serial_stop_all()
{
    bool open;
    {
        std::lock_guard<std::mutex> g(s_arm_serial.lock);
        open = s_arm_serial.open_flag || open_locked() == 0;
    }
    if (!open) {
        // Nothing was told to move on a port that is not there.
        s_arm.with([](arm_t &a) {
            a.chassis_fb = 0;
            a.chassis_lr = 0;
        });
        return 0;
    }
    // The chassis first: a chassis command runs until it is told to stop.
    chassis_stop();
    return send_text("$DST!");
}

void arm0502_control_change(valt_t *v)
{
    if (!v) return;
    int mode = v->mode, val = v->val;
    if (mode == 10) {
        chassis_stop();
        send_text("$DST!");
    } else if (mode == 11) {
        send_stop_one(val);
    } else if (mode >= 1 && mode <= 4) {
        if (val < 0) return;
        if (val == 0) {
            chassis_stop();
            return;
        }
        int fb = 0, lr = 0;
        const int rc = s_arm.with([&](arm_t &a) {
            if (mode <= 2)
                a.chassis_fb = mode;
            else
                a.chassis_lr = mode;
            fb = a.chassis_fb;
            lr = a.chassis_lr;
            return send_text(chassis_command(fb, lr));
        });
        if (rc < 0) my_zlog_warn("arm0502: chassis send failed fb=%d lr=%d", fb, lr);
    } else if (mode >= 21 && mode <= 26) {
        servo_move(mode, val, v->type);
    }
}

namespace {

// One servo jogged by `step` (backwards when `back`) within lo..hi, or stopped at 0.
void jog_servo(int servo, int pin, int val, bool back, int step, int lo, int hi)
{
    if (val == 0)
        send_stop_one(servo);
    else if (jog_one(servo, back ? -step : step, lo, hi) < 0)
        my_zlog_warn("arm0502: servo%d send failed pin=%d val=%d", servo, pin, val);
}

// Links 1 to 3 together, or all three stopped at 0.
void jog_links(int pin, int val)
{
    if (val == 0) {
        for (int s = 1; s <= 3; ++s) send_stop_one(s);
    } else if ((pin == 24 ? jog_link123(20, 1300, 1700) : jog_link123(-20, 1100, 1900)) < 0) {
        my_zlog_warn("arm0502: link123 send failed pin=%d val=%d", pin, val);
    }
}

} // namespace

void arm0502_pwm_value(int pin, int val)
{
    if (val < 0) return;
    switch (pin) {
    case 5:
    case 7:
        jog_servo(0, pin, val, pin == 5, 60, PULSE_MIN, PULSE_MAX);
        break;
    case 24:
    case 26:
        jog_links(pin, val);
        break;
    case 253:
    case 254:
        jog_servo(4, pin, val, pin == 253, 60, PULSE_MIN, PULSE_MAX);
        break;
    case 9:
    case 10:
        jog_servo(5, pin, val, pin == 9, 40, 900, 1800);
        break;
    default:
        break;
    }
}

void arm0502_control_stop_init()
{
    {
        std::lock_guard<std::mutex> g(s_arm_serial.lock);
        serial_close(&s_arm_serial);
        if (open_locked() != 0) {
            my_zlog_warn("arm0502: init serial not present (set ARM0502_SERIAL if needed)");
            return;
        }
    }
    for (int i = 0; i < SERVO_COUNT; ++i) {
        const int rc = s_arm.with([i](arm_t &a) {
            a.servo_pwm[size_t(i)] = PULSE_CENTRE;
            return arm0502_send_one(i, PULSE_CENTRE, MOVE_MS_DEFAULT);
        });
        if (rc < 0) my_zlog_warn("arm0502: send failed (servo=%d pwm=%d t=%d)", i, PULSE_CENTRE, MOVE_MS_DEFAULT);
        delay_ms(20);
    }
    my_zlog_info("arm0502: servo 0~5 init to 1500");
    my_zlog_info("arm0502: init serial ready");
}

int arm0502_serial_run()
{
    for (int attempt = 1;; ++attempt) {
        {
            std::lock_guard<std::mutex> g(s_arm_serial.lock);
            if (s_arm_serial.open_flag || open_locked() == 0) return 0;
        }
        if (attempt >= RUN_ATTEMPTS || app_stopping()) {
            my_zlog_warn("arm0502: serial_run could not open port");
            return -1;
        }
        s_retry_sleep.load()(1);
    }
}

int arm0502_servo_pwm(int servo)
{
    if (servo < 0 || servo >= SERVO_COUNT) return -1;
    return s_arm.with([servo](const arm_t &a) { return a.servo_pwm[size_t(servo)]; });
}
int arm0502_chassis_fb()
{
    return s_arm.with([](const arm_t &a) { return a.chassis_fb; });
}
int arm0502_chassis_lr()
{
    return s_arm.with([](const arm_t &a) { return a.chassis_lr; });
}

static void close_port()
{
    std::lock_guard<std::mutex> g(s_arm_serial.lock);
    serial_close(&s_arm_serial);
}

void arm0502_reset()
{
    close_port();
    s_arm.renew();
}

void arm0502_set_retry_sleep(void (*sleep_s)(int)) { s_retry_sleep = sleep_s ? sleep_s : real_retry_sleep; }

// Tests: the port is closed first; the values renew themselves.
static module_renewal s_renewal_arm0502{close_port, nullptr};

// ---- Model ------------------------------------------------------------------------------

static void arm0502_stop() { arm0502_serial_stop_all(); }

extern const device_model_t arm0502_model = {
    .id = 502,
    .name = "arm0502",
    .code = "0502",
    .label = "使用六自由度抓手机械臂(0502)，型号",
    .output_pins = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26},
    .pwm_pins = {27},
    .pwm_limits = {{21, SERVO_PULSE_MIN, SERVO_PULSE_MAX}, {2, SERVO_PULSE_MIN, SERVO_PULSE_MAX}},
    .init_fn = physics_pwm_init,
    .neutral_fn = arm0502_control_stop_init,
    .stop_fn = arm0502_stop,
    .pin_default_fn = pin_all_default,
    .pwm_default_fn = pwm_all_default,
    .drive_fn = arm0502_control_change,
    .pin_value_fn = public_pin_value,
    .pwm_value_fn = arm0502_pwm_value,
    .serial_run_fn = arm0502_serial_run,
};
