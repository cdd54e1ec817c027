// Pin sets, pin set-up and the default (rest) functions.
#include "devcontrol/gpio_init.h"

#include "modules/logger/mylog.h"
#include "platform/gpio.h"
#include "platform/module_state.h"

int g_gpiowpi[30];
int g_gpiocount = 0;
int g_gpio_pwm[20];
int g_gpio_softpwmcount = 0;
int g_gpio_input[20];
int g_gpio_inputcount = 0;

namespace {

// Duty range of every software PWM pin of the model tables.
constexpr int SOFT_PWM_RANGE = 100;

// The two hardware PWM outputs: 21 drives, 2 steers. Clock 480 with range 1000 gives
// the 20 ms servo period, so a duty value is pulse-ms / 20 * 1000 (75 = 1.5 ms centre).
constexpr int HW_PWM_DRIVE = 21;
constexpr int HW_PWM_STEER = 2;
constexpr int HW_PWM_CLOCK = 480;
constexpr unsigned HW_PWM_RANGE = 1000;
constexpr int SERVO_CENTRE = 75;

// Copies `list` into `set`; -1 and nothing stored when it does not fit.
int copy_pin_list(std::span<const int> list, int *set, int capacity, int *count, const char *what)
{
    if (list.size() > static_cast<size_t>(capacity)) {
        my_zlog_error("%s pin list longer than %d pins, refused", what, capacity);
        return -1;
    }
    const int n = static_cast<int>(list.size());
    for (int i = 0; i < n; ++i) set[i] = list[i];
    *count = n;
    return 0;
}

bool is_kept(int pin, const int *kept, int kept_count)
{
    for (int i = 0; i < kept_count; ++i)
        if (kept[i] == pin) return true;
    return false;
}

} // namespace

void outputs_default_except(std::initializer_list<int> kept)
{
    for (int i = 0; i < g_gpiocount; ++i)
        if (!is_kept(g_gpiowpi[i], kept.begin(), static_cast<int>(kept.size())))
            wpi::digitalWrite(g_gpiowpi[i], 0);
}

void softpwm_default_except(std::initializer_list<int> kept)
{
    for (int i = 0; i < g_gpio_softpwmcount; ++i)
        if (!is_kept(g_gpio_pwm[i], kept.begin(), static_cast<int>(kept.size())))
            wpi::softPwmWrite(g_gpio_pwm[i], 0);
}

void init_gpiowpi(std::span<const int> list)
{
    if (copy_pin_list(list, g_gpiowpi, 30, &g_gpiocount, "output") != 0) return;
    for (int i = 0; i < g_gpiocount; ++i) {
        wpi::pinMode(g_gpiowpi[i], wpi::OUTPUT);
        wpi::digitalWrite(g_gpiowpi[i], 0);
    }
}

void init_gpiopwm(std::span<const int> list)
{
    if (copy_pin_list(list, g_gpio_pwm, 20, &g_gpio_softpwmcount, "software PWM") != 0) return;
    for (int i = 0; i < g_gpio_softpwmcount; ++i) wpi::softPwmCreate(g_gpio_pwm[i], 0, SOFT_PWM_RANGE);
}

void init_gpio_input(std::span<const int> list)
{
    if (copy_pin_list(list, g_gpio_input, 20, &g_gpio_inputcount, "input") != 0) return;
    for (int i = 0; i < g_gpio_inputcount; ++i) {
        wpi::pinMode(g_gpio_input[i], wpi::INPUT);
        wpi::pullUpDnControl(g_gpio_input[i], wpi::PUD_UP);
    }
}

void physics_pwm_init()
{
    wpi::pinMode(HW_PWM_DRIVE, wpi::PWM_OUTPUT);
    wpi::pinMode(HW_PWM_STEER, wpi::PWM_OUTPUT);
    wpi::pwmSetClock(HW_PWM_DRIVE, HW_PWM_CLOCK);
    wpi::pwmSetRange(HW_PWM_DRIVE, HW_PWM_RANGE);
    wpi::pwmSetClock(HW_PWM_STEER, HW_PWM_CLOCK);
    wpi::pwmSetRange(HW_PWM_STEER, HW_PWM_RANGE);
}

// Only the steering servo on hardware PWM; pin 21 stays unconfigured.
void car0106_pwm_init_empty()
{
    wpi::pinMode(HW_PWM_STEER, wpi::PWM_OUTPUT);
    wpi::pwmSetClock(HW_PWM_STEER, HW_PWM_CLOCK);
    wpi::pwmSetRange(HW_PWM_STEER, HW_PWM_RANGE);
    wpi::pwmWrite(HW_PWM_STEER, SERVO_CENTRE);
}

// 16, 20 and 22 keep their level when the vehicle is stopped.
void pin_all_default() { outputs_default_except({16, 20, 22}); }

void pwm_all_default()
{
    for (int i = 0; i < g_gpio_softpwmcount; ++i) wpi::softPwmWrite(g_gpio_pwm[i], 0);
}

static void renew_state()
{
    g_gpiocount = 0;
    g_gpio_softpwmcount = 0;
    g_gpio_inputcount = 0;
}

static module_renewal s_renewal_gpio_init{nullptr, renew_state};
