// Robot dog 0501: driven by its own controller, not by drive messages; the agent only
// switches its effect outputs and sends no heartbeat.
#include "devcontrol/device_model.h"
#include "devcontrol/gpio_control.h"
#include "devcontrol/gpio_init.h"
#include "drivers/car0101_control.h"
#include "platform/gpio.h"

// Pin 27 drives its effect on 27 and 7 together.
static void dog0501_pwm_value(int pin, int val)
{
    if (!pwm_command_ok(pin, val)) return;
    if (pin == 27) {
        wpi::softPwmWrite(27, val == 1 ? 40 : 0);
        wpi::softPwmWrite(7, val == 1 ? 100 : 0);
    } else {
        wpi::softPwmWrite(pin, val == 1 ? 35 : 0);
    }
}

extern const device_model_t dog0501_model = {
    .id = 501,
    .name = "dog0501",
    .code = "0501",
    .label = "使用型号",
    .output_pins = {6, 10, 16, 20, 22, 23, 25},
    .pwm_pins = {5, 7, 24, 26, 27},
    .pwm_limits = {{21, SERVO_PULSE_MIN, SERVO_PULSE_MAX}, {2, SERVO_PULSE_MIN, SERVO_PULSE_MAX}},
    .init_fn = physics_pwm_init,
    .neutral_fn = car0101_middle_pwm,
    .stop_fn = car0101_middle_pwm,
    .pin_default_fn = pin_all_default,
    .pwm_default_fn = pwm_all_default,
    .pin_value_fn = public_pin_value,
    .pwm_value_fn = dog0501_pwm_value,
    .no_heartbeat = true,
};
