#include "drivers/ptz_driver.h"

#include <algorithm>
#include <cmath>

#include "devcontrol/device_init.h"
#include "devcontrol/device_model.h"
#include "devcontrol/gpio_control.h"
#include "devcontrol/gpio_init.h"
#include "modules/logger/mylog.h"
#include "platform/bg_task.h"
#include "platform/gpio.h"
#include "platform/module_state.h"
#include "platform/stop_flag.h"

namespace {

constexpr int PIN_PAN = 2;
constexpr int PIN_TILT = 21;
constexpr int PWM_CLOCK = 480;
constexpr unsigned PWM_RANGE = 1024;
// The servos' pulse, 0.5 .. 2.5 ms (0 .. 270 degrees) of 20 ms in 1/1024.
constexpr int PTZ_PULSE_MIN = 25;
constexpr int PTZ_PULSE_MAX = 128;
constexpr int BUTTON_STEP = 10; // degrees per button command
constexpr float JOY_SPEED_SCALE = 0.64f;
constexpr int TASK_TICK_MS = 10;      // the integration step PTZ_TICK_S assumes this
constexpr int REST_RECHECK_MS = 5000; // every command that moves the head wakes the loop; this is a backstop

// The head's state, shared by the task (every 10 ms), the MQTT threads (drive,
// joystick) and the watchdog (stop): a tick and a command never interleave.
struct ptz_state_t {
    const ptz_config_t *cfg = nullptr; // the bound model's table; null: no head
    ptz_axis_t pan{};
    ptz_axis_t tilt{};
    bool joy_active = false;
    float joy_x = 0, joy_y = 0, joy_r = 0;
    float joy_pan_rate = 0, joy_tilt_rate = 0;
    float joy_pan_tgt_lp = 0, joy_tilt_tgt_lp = 0;
};
module_state<ptz_state_t> s_ptz; // protects the table, both axes and the stick

bg_task s_motion_task; // the motion loop, this driver's own

void clear_joystick_rates(ptz_state_t &s)
{
    s.joy_pan_rate = 0.0f;
    s.joy_tilt_rate = 0.0f;
    s.joy_pan_tgt_lp = 0.0f;
    s.joy_tilt_tgt_lp = 0.0f;
}

void hold(ptz_axis_t &a)
{
    a.target = a.position;
    a.velocity = 0.0f;
}

void hold_both(ptz_state_t &s)
{
    hold(s.pan);
    hold(s.tilt);
    clear_joystick_rates(s);
}

void button_speeds(ptz_state_t &s)
{
    s.pan.max_speed = s.cfg->pan_speed;
    s.tilt.max_speed = s.cfg->tilt_speed;
}

void button_tick(ptz_state_t &s)
{
    button_speeds(s);
    clear_joystick_rates(s);
    ptz_servo_update(&s.pan);
    ptz_servo_update(&s.tilt);
}

void joystick_tick(ptz_state_t &s)
{
    const ptz_config_t &cfg = *s.cfg;
    const float r = s.joy_r;
    if (r <= 0.0f) {
        hold_both(s);
        return;
    }
    s.pan.velocity = 0.0f;
    s.tilt.velocity = 0.0f;
    const float sx = ptz_shape_stick(s.joy_x);
    const float sy = ptz_shape_stick(s.joy_y);
    if (sx == 0.0f && sy == 0.0f) {
        hold_both(s);
        return;
    }
    // Pushing x positive lowers the pan angle, y positive lowers the tilt angle.
    const float pan_cmd = -sx * cfg.pan_joy_speed * r * JOY_SPEED_SCALE;
    const float tilt_cmd = -sy * cfg.tilt_joy_speed * r * JOY_SPEED_SCALE;
    ptz_joystick_axis_step(&s.pan, pan_cmd, cfg.pan_joy_accel, &s.joy_pan_tgt_lp, &s.joy_pan_rate);
    ptz_joystick_axis_step(&s.tilt, tilt_cmd, cfg.tilt_joy_accel, &s.joy_tilt_tgt_lp, &s.joy_tilt_rate);
}

void set_axis(ptz_axis_t &axis, float speed, float accel, float min, float max, float start)
{
    axis.max_speed = speed;
    axis.accel = accel;
    axis.min = min;
    axis.max = max;
    axis.position = start;
    axis.target = start;
    axis.velocity = 0.0f;
}

void pwm_setup()
{
    wpi::pinMode(PIN_TILT, wpi::PWM_OUTPUT);
    wpi::pinMode(PIN_PAN, wpi::PWM_OUTPUT);
    wpi::pwmSetClock(PIN_TILT, PWM_CLOCK);
    wpi::pwmSetRange(PIN_TILT, PWM_RANGE);
    wpi::pwmSetClock(PIN_PAN, PWM_CLOCK);
    wpi::pwmSetRange(PIN_PAN, PWM_RANGE);
}

} // namespace

void ptz_driver_pwm_hz() { pwm_setup(); }

int ptz_driver_setup()
{
    const device_model_t *m = device_model();
    const ptz_config_t *cfg = m != nullptr ? m->ptz : nullptr;
    s_ptz.with([cfg](ptz_state_t &s) { s.cfg = cfg; });
    if (cfg == nullptr) {
        my_zlog_error("PTZ config not found for device %d", device_type());
        return -1;
    }
    if (cfg->power_message != nullptr) {
        wpi::pinMode(6, wpi::OUTPUT);
        wpi::digitalWrite(6, 1);
        my_zlog_info("%s", cfg->power_message);
    }
    s_ptz.with([cfg](ptz_state_t &s) {
        s.joy_active = false;
        clear_joystick_rates(s);
        set_axis(s.pan, cfg->pan_speed, cfg->pan_accel, cfg->pan_min, cfg->pan_max, cfg->pan_start);
        set_axis(s.tilt, cfg->tilt_speed, cfg->tilt_accel, cfg->tilt_min, cfg->tilt_max, cfg->tilt_start);
    });
    pwm_setup();
    wpi::pwmWrite(PIN_PAN, ptz_angle_to_register(cfg->pan_start));
    wpi::pwmWrite(PIN_TILT, ptz_angle_to_register(cfg->tilt_start));
    return 0;
}

void ptz_driver_init()
{
    if (ptz_driver_setup() != 0) return;
    device_ptz_pwm_task_threadpoll_init();
}

void ptz_driver_close() { s_motion_task.close(); }

void device_ptz_pwm_task_threadpoll_init()
{
    my_zlog_info("PTZ_pwm_thread_init start");
    switch (s_motion_task.start(ptz_driver_task_function)) {
    case bg_start::closed:
        return; // closing: nothing starts any more
    case bg_start::failed:
        my_zlog_error("PTZ thread_pool_init failed, no motion task");
        return;
    default:
        my_zlog_info("PTZ_thread_init %d success", device_type());
    }
}

void ptz_driver_tick()
{
    float pan = 0, tilt = 0;
    const bool bound = s_ptz.with([&](ptz_state_t &s) {
        if (s.cfg == nullptr) return false;
        if (s.joy_active)
            joystick_tick(s);
        else
            button_tick(s);
        pan = s.pan.position;
        tilt = s.tilt.position;
        return true;
    });
    if (!bound) return;
    wpi::pwmWrite(PIN_PAN, ptz_angle_to_register(pan));
    wpi::pwmWrite(PIN_TILT, ptz_angle_to_register(tilt));
}

// Button mode with both axes on their targets and still: a tick would write the same
// registers again, so the loop may sleep until a command moves something.
bool ptz_at_rest()
{
    const auto still = [](const ptz_axis_t &a) { return a.position == a.target && a.velocity == 0.0f; };
    return s_ptz.with([&](const ptz_state_t &s) { return !s.joy_active && still(s.pan) && still(s.tilt); });
}

void ptz_driver_task_function(const std::stop_token &st)
{
    bg_task &task = s_motion_task;
    my_zlog_info("PTZ driver task start (device %d)", device_type());
    while (!app_stopping() && !st.stop_requested()) {
        ptz_driver_tick();
        task.sleep_ms(st, TASK_TICK_MS);
        // At rest: asleep until a drive or joystick command or the close's stop request
        // wakes it (looking again every REST_RECHECK_MS, also for the agent's stop).
        while (ptz_at_rest() && !app_stopping() &&
               !task.wait_ms(st, REST_RECHECK_MS, [] { return !ptz_at_rest(); })) {
        }
    }
}

void ptz_driver_stop()
{
    s_ptz.with([](ptz_state_t &s) { hold_both(s); });
}

void ptz_driver_change(valt_t *v)
{
    if (v == nullptr) return;
    const bool bound = s_ptz.with([v](ptz_state_t &s) {
        if (s.cfg == nullptr) return false;
        const ptz_config_t &cfg = *s.cfg;
        s.joy_active = false;
        button_speeds(s);
        if (v->val == 0) {
            hold_both(s);
            return false;
        }
        switch (v->mode) {
        case 1:
            s.tilt.target = std::max(s.tilt.target - BUTTON_STEP, cfg.tilt_min);
            break;
        case 2:
            s.tilt.target = std::min(s.tilt.target + BUTTON_STEP, cfg.tilt_max);
            break;
        case 3:
            s.pan.target = std::min(s.pan.target + BUTTON_STEP, cfg.pan_max);
            break;
        case 4:
            s.pan.target = std::max(s.pan.target - BUTTON_STEP, cfg.pan_min);
            break;
        default:
            break;
        }
        return true;
    });
    if (bound) s_motion_task.wake(); // the motion loop may be asleep at rest
}

void ptz_driver_set_joystick(float x, float y, float r)
{
    s_ptz.with([&](ptz_state_t &s) {
        s.joy_x = std::clamp(x, -1.0f, 1.0f);
        s.joy_y = std::clamp(y, -1.0f, 1.0f);
        s.joy_active = true;
        r = std::clamp(r, 0.0f, 1.0f);
        s.joy_r = r;
        if (r == 0.0f || (std::fabs(x) < PTZ_DEAD_ZONE && std::fabs(y) < PTZ_DEAD_ZONE)) hold_both(s);
    });
    s_motion_task.wake(); // the motion loop may be asleep at rest
}

void ptz_driver_set_joystick_json(cJSON *joystick)
{
    if (!cJSON_IsObject(joystick)) {
        my_zlog_warn("ptz joystick json invalid");
        return;
    }
    float x = 0, y = 0, r = 0;
    const bool ok_x = ptz_parse_float_item(joystick, "x", &x);
    const bool ok_y = ptz_parse_float_item(joystick, "y", &y);
    const bool ok_r = ptz_parse_float_item(joystick, "r", &r);
    if (ok_x && ok_y && ok_r)
        ptz_driver_set_joystick(x, y, r);
    else
        my_zlog_warn("ptz joystick parse fail x:%d y:%d r:%d", ok_x ? 1 : 0, ok_y ? 1 : 0, ok_r ? 1 : 0);
}

ptz_axis_t ptz_pan_state()
{
    return s_ptz.with([](const ptz_state_t &s) { return s.pan; });
}
ptz_axis_t ptz_tilt_state()
{
    return s_ptz.with([](const ptz_state_t &s) { return s.tilt; });
}
bool ptz_joystick_active()
{
    return s_ptz.with([](const ptz_state_t &s) { return s.joy_active; });
}
bool ptz_motion_running() { return s_motion_task.running(); }
void ptz_motion_fail_starts_for_tests(bool on) { s_motion_task.fail_starts_for_tests(on); }

// Pan-tilt heads 0401/0404: pin 27 of the application switches output 23.
void ptz0401_pin_value(int pin, int val)
{
    if (!pin_command_ok(pin, val)) return;
    if (pin == 27)
        write_if_output(23, val);
    else
        wpi::digitalWrite(pin, val);
}

// ---- Models ------------------------------------------------------------------------------

namespace {

// Pan and tilt speed/accel (button mode), pan and tilt speed/accel (joystick mode), pan
// start/min/max, tilt start/min/max.
const ptz_config_t s_ptz0401 = {120, 300, 150, 700, 120, 300, 150, 700, 135, 75, 195, 90, 0, 130};
const ptz_config_t s_ptz0404 = {80, 180, 50, 80, 160, 180, 120, 80, 135, 90, 180, 70, 35, 90};
const ptz_config_t s_ptz0405 = {
    150, 180, 100, 80, 75, 110, 52, 90, 135, 90, 180, 70, 10, 110, "PTZ0405 init: gpio6 set HIGH"};
const ptz_config_t s_ptz0406 = {
    150, 180, 100, 80, 75, 110, 52, 90, 135, 90, 180, 70, 10, 110, "PTZ0406 init: gpio6 set HIGH"};

// Everything the four heads share; each model names its code, outputs, pin function
// and motion table.
constexpr device_model_t ptz_model(device_model_t m)
{
    m.pwm_limits[0] = {PIN_PAN, PTZ_PULSE_MIN, PTZ_PULSE_MAX};
    m.pwm_limits[1] = {PIN_TILT, PTZ_PULSE_MIN, PTZ_PULSE_MAX};
    m.init_fn = ptz_driver_pwm_hz;
    m.neutral_fn = ptz_driver_init;
    m.stop_fn = ptz_driver_stop;
    m.pin_default_fn = pin_all_default;
    m.pwm_default_fn = pwm_all_default;
    m.close_fn = ptz_driver_close;
    m.drive_fn = ptz_driver_change;
    m.pwm_value_fn = public_pwm_value;
    m.joystick_fn = ptz_driver_set_joystick_json;
    return m;
}

} // namespace

// 0401 and 0404: pin 27 of the application switches output 23.
extern constinit const device_model_t ptz0401_model = ptz_model({
    .id = 401,
    .name = "ptz0401",
    .code = "0401",
    .label = "使用型号",
    .output_pins = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27},
    .pin_value_fn = ptz0401_pin_value,
    .ptz = &s_ptz0401,
});

extern constinit const device_model_t ptz0404_model = ptz_model({
    .id = 404,
    .name = "ptz0404",
    .code = "0404",
    .label = "使用型号",
    .output_pins = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27},
    .pin_value_fn = ptz0401_pin_value,
    .ptz = &s_ptz0404,
});

// 0405 and 0406: the servos are powered through output 6.
extern constinit const device_model_t ptz0405_model = ptz_model({
    .id = 405,
    .name = "ptz0405",
    .code = "0405",
    .label = "使用云台0405，型号",
    .output_pins = {5, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27},
    .pin_value_fn = public_pin_value,
    .ptz = &s_ptz0405,
});

extern constinit const device_model_t ptz0406_model = ptz_model({
    .id = 406,
    .name = "ptz0406",
    .code = "0406",
    .label = "使用水枪炮台0406，型号",
    .output_pins = {5, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27},
    .pin_value_fn = public_pin_value,
    .ptz = &s_ptz0406,
});
