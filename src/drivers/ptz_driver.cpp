#include "drivers/ptz_driver.h"

#include <algorithm>
#include <atomic>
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

// An axis shared between the task (every 10 ms), the MQTT threads (drive, joystick) and
// the watchdog (stop), without a lock: every field is its own atomic float. The task
// writes back only what its tick computes, so a target set meanwhile is not lost.
struct shared_axis_t {
    std::atomic<float> position{0};
    std::atomic<float> target{0};
    std::atomic<float> velocity{0};
    std::atomic<float> min{0};
    std::atomic<float> max{0};
    std::atomic<float> max_speed{0};
    std::atomic<float> accel{0};

    ptz_axis_t load() const
    {
        return {position.load(), target.load(),    velocity.load(), min.load(),
                max.load(),      max_speed.load(), accel.load()};
    }
    void hold()
    {
        target = position.load();
        velocity = 0.0f;
    }
};

std::atomic<const ptz_config_t *> s_cfg{nullptr};
shared_axis_t s_pan;
shared_axis_t s_tilt;

std::atomic<bool> s_joy_active{false};
std::atomic<float> s_joy_x{0};
std::atomic<float> s_joy_y{0};
std::atomic<float> s_joy_r{0};
std::atomic<float> s_joy_pan_rate{0};
std::atomic<float> s_joy_tilt_rate{0};
std::atomic<float> s_joy_pan_tgt_lp{0};
std::atomic<float> s_joy_tilt_tgt_lp{0};

void clear_joystick_rates()
{
    s_joy_pan_rate = 0.0f;
    s_joy_tilt_rate = 0.0f;
    s_joy_pan_tgt_lp = 0.0f;
    s_joy_tilt_tgt_lp = 0.0f;
}

void hold_both()
{
    s_pan.hold();
    s_tilt.hold();
    clear_joystick_rates();
}

void button_speeds(const ptz_config_t &cfg)
{
    s_pan.max_speed = cfg.pan_speed;
    s_tilt.max_speed = cfg.tilt_speed;
}

void button_tick(const ptz_config_t &cfg)
{
    button_speeds(cfg);
    clear_joystick_rates();
    for (shared_axis_t *axis : {&s_pan, &s_tilt}) {
        ptz_axis_t a = axis->load();
        ptz_servo_update(&a);
        axis->position = a.position;
        axis->velocity = a.velocity;
    }
}

void joystick_axis(shared_axis_t &axis, float command, float accel, std::atomic<float> &filtered,
                   std::atomic<float> &rate)
{
    ptz_axis_t a = axis.load();
    float f = filtered.load();
    float r = rate.load();
    ptz_joystick_axis_step(&a, command, accel, &f, &r);
    filtered = f;
    rate = r;
    axis.position = a.position;
    axis.target = a.target;
}

void joystick_tick(const ptz_config_t &cfg)
{
    const float r = s_joy_r.load();
    if (r <= 0.0f) {
        hold_both();
        return;
    }
    s_pan.velocity = 0.0f;
    s_tilt.velocity = 0.0f;
    const float sx = ptz_shape_stick(s_joy_x.load());
    const float sy = ptz_shape_stick(s_joy_y.load());
    if (sx == 0.0f && sy == 0.0f) {
        hold_both();
        return;
    }
    // Pushing x positive lowers the pan angle, y positive lowers the tilt angle.
    const float pan_cmd = -sx * cfg.pan_joy_speed * r * JOY_SPEED_SCALE;
    const float tilt_cmd = -sy * cfg.tilt_joy_speed * r * JOY_SPEED_SCALE;
    joystick_axis(s_pan, pan_cmd, cfg.pan_joy_accel, s_joy_pan_tgt_lp, s_joy_pan_rate);
    joystick_axis(s_tilt, tilt_cmd, cfg.tilt_joy_accel, s_joy_tilt_tgt_lp, s_joy_tilt_rate);
}

void set_axis(shared_axis_t &axis, float speed, float accel, float min, float max, float start)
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
    s_cfg = cfg;
    if (cfg == nullptr) {
        my_zlog_error("PTZ config not found for device %d", device_type());
        return -1;
    }
    if (cfg->power_message != nullptr) {
        wpi::pinMode(6, wpi::OUTPUT);
        wpi::digitalWrite(6, 1);
        my_zlog_info("%s", cfg->power_message);
    }
    s_joy_active = false;
    clear_joystick_rates();
    set_axis(s_pan, cfg->pan_speed, cfg->pan_accel, cfg->pan_min, cfg->pan_max, cfg->pan_start);
    set_axis(s_tilt, cfg->tilt_speed, cfg->tilt_accel, cfg->tilt_min, cfg->tilt_max, cfg->tilt_start);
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

bg_task g_ptz_motion_task;

void ptz_driver_close() { g_ptz_motion_task.close(); }

void device_ptz_pwm_task_threadpoll_init()
{
    my_zlog_info("PTZ_pwm_thread_init start");
    switch (g_ptz_motion_task.start(ptz_driver_task_function)) {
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
    const ptz_config_t *cfg = s_cfg.load();
    if (cfg == nullptr) return;
    if (s_joy_active)
        joystick_tick(*cfg);
    else
        button_tick(*cfg);
    wpi::pwmWrite(PIN_PAN, ptz_angle_to_register(s_pan.position.load()));
    wpi::pwmWrite(PIN_TILT, ptz_angle_to_register(s_tilt.position.load()));
}

// Button mode with both axes on their targets and still: a tick would write the same
// registers again, so the loop may sleep until a command moves something.
bool ptz_at_rest()
{
    const auto still = [](const shared_axis_t &a) {
        return a.position.load() == a.target.load() && a.velocity.load() == 0.0f;
    };
    return !s_joy_active && still(s_pan) && still(s_tilt);
}

void ptz_driver_task_function(const std::stop_token &st)
{
    bg_task &task = g_ptz_motion_task;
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
    s_pan.hold();
    s_tilt.hold();
    clear_joystick_rates();
}

void ptz_driver_change(valt_t *v)
{
    const ptz_config_t *cfg = s_cfg.load();
    if (cfg == nullptr || v == nullptr) return;
    s_joy_active = false;
    button_speeds(*cfg);
    if (v->val == 0) {
        ptz_driver_stop();
        return;
    }
    switch (v->mode) {
    case 1:
        s_tilt.target = std::max(s_tilt.target.load() - BUTTON_STEP, cfg->tilt_min);
        break;
    case 2:
        s_tilt.target = std::min(s_tilt.target.load() + BUTTON_STEP, cfg->tilt_max);
        break;
    case 3:
        s_pan.target = std::min(s_pan.target.load() + BUTTON_STEP, cfg->pan_max);
        break;
    case 4:
        s_pan.target = std::max(s_pan.target.load() - BUTTON_STEP, cfg->pan_min);
        break;
    default:
        break;
    }
    g_ptz_motion_task.wake(); // the motion loop may be asleep at rest
}

void ptz_driver_set_joystick(float x, float y, float r)
{
    s_joy_x = std::clamp(x, -1.0f, 1.0f);
    s_joy_y = std::clamp(y, -1.0f, 1.0f);
    s_joy_active = true;
    r = std::clamp(r, 0.0f, 1.0f);
    s_joy_r = r;
    if (r == 0.0f || (std::fabs(x) < PTZ_DEAD_ZONE && std::fabs(y) < PTZ_DEAD_ZONE)) hold_both();
    g_ptz_motion_task.wake(); // the motion loop may be asleep at rest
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

ptz_axis_t ptz_pan_state() { return s_pan.load(); }
ptz_axis_t ptz_tilt_state() { return s_tilt.load(); }
bool ptz_joystick_active() { return s_joy_active.load(); }

static void renew_state()
{
    g_ptz_motion_task.stop(); // a motion loop still running
    g_ptz_motion_task.fail_starts_for_tests(false);
    g_ptz_motion_task.reopen();
    s_cfg = nullptr;
    for (shared_axis_t *a : {&s_pan, &s_tilt}) {
        a->position = 0;
        a->target = 0;
        a->velocity = 0;
        a->min = 0;
        a->max = 0;
        a->max_speed = 0;
        a->accel = 0;
    }
    s_joy_active = false;
    for (std::atomic<float> *f :
         {&s_joy_x, &s_joy_y, &s_joy_r, &s_joy_pan_rate, &s_joy_tilt_rate, &s_joy_pan_tgt_lp, &s_joy_tilt_tgt_lp})
        *f = 0;
}

static module_renewal s_renewal_ptz_driver{nullptr, renew_state};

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
