#include "drivers/tank_pins.h"

#include "devcontrol/gpio_control.h"
#include "devcontrol/gpio_init.h"
#include "drivers/tank_common.h"
#include "drivers/tank_limits.h"
#include "modules/logger/mylog.h"
#include "platform/gpio.h"

void tank0204_pin_value(int pin, int val) { public_pin_value(pin, val); }

// Tanks 0202 and 0203: 26 is the gun's feed, 27 the gun motor; 5 and 7 turn the turret.
static void tank_gun_pwm_value(int pin, int val)
{
    if (!pwm_command_ok(pin, val)) return;
    const bool firing = device_shot_state().state == 1;
    if (val == 0) {
        wpi::softPwmWrite(pin, 0);
        if (pin == 26 && !firing) wpi::softPwmWrite(27, 0);
        return;
    }
    if (pin == 27) {
        wpi::softPwmWrite(26, 0);
        device_shoting_check(27, 30);
    } else if (pin == 26) {
        if (!firing) {
            wpi::softPwmWrite(26, 30);
            tankshot_detection_backcount(nullptr, 4);
            wpi::softPwmWrite(27, 30);
        }
    } else if (pin == 5 || pin == 7) {
        turret_turn(pin, 30);
    } else {
        wpi::softPwmWrite(pin, 30);
    }
    // Turret in an end zone: stop the turn toward it.
    const int limit = device_limit_status();
    if (limit == 1)
        wpi::softPwmWrite(5, 0);
    else if (limit == 2)
        wpi::softPwmWrite(7, 0);
    turret_guard_wake();
}

void tank0202_pwm_value(int pin, int val) { tank_gun_pwm_value(pin, val); }
void tank0203_pwm_value(int pin, int val) { tank_gun_pwm_value(pin, val); }

// Tank 0204's gun motor may start only once its run-time limit runs; a failed start
// is retried by the next gun command.
static bool gun_limit_started()
{
    if (tank_gun_limit_start() == 0) return true;
    my_zlog_warn("坦克0204枪管运行时限任务未能启动，枪管电机不启动");
    return false;
}

// Tank 0204, a command of 0: the output off (the turret outputs crossed).
static void tank0204_pwm_off(int pin)
{
    if (pin == 5) {
        wpi::softPwmWrite(7, 0);
    } else if (pin == 7) {
        wpi::softPwmWrite(5, 0);
    } else if (pin == 26) {
        wpi::softPwmWrite(26, 0);
        if (get_backshotstatus() == 0) wpi::softPwmWrite(27, 0);
    } else if (pin != 27) {
        wpi::softPwmWrite(pin, 0);
    }
}

// Tank 0204's feed (26) and gun motor (27).
static void tank0204_gun(int pin)
{
    if (pin == 26) {
        if (get_backshotstatus() == 0) {
            tankshot_detection_backcount(nullptr, 4);
            // The run-time limit lives in the recoil task: without it the motor
            // would run until the next command, so it is not started.
            if (gun_limit_started()) {
                wpi::softPwmWrite(27, 60);
                wpi::softPwmWrite(26, 60);
            }
        }
    } else if (getshot_detection_index() != 0) {
        wpi::softPwmWrite(26, 0);
        if (gun_limit_started()) {
            wpi::softPwmWrite(27, 100);
            setshot_detection_index(0);
            tankshot_detection_backcount(nullptr, 3);
            set_backshotstatus(1);
        }
    }
}

void tank0204_pwm_value(int pin, int val)
{
    if (!pwm_command_ok(pin, val)) return;
    // The turret outputs 5 and 7 are crossed on this model.
    if (val == 0) {
        tank0204_pwm_off(pin);
        return;
    }
    if (pin == 5)
        turret_turn(7, 35);
    else if (pin == 7)
        turret_turn(5, 35);
    else if (pin == 26 || pin == 27)
        tank0204_gun(pin);
    else
        wpi::softPwmWrite(pin, 60);
    const int limit = device_limit_status();
    if (limit == 1)
        wpi::softPwmWrite(7, 0);
    else if (limit == 2)
        wpi::softPwmWrite(5, 0);
    turret_guard_wake();
}

// Tanks 0206 and 0207: pin 27 fires through the burst timer on output 26.
static void tank_burst_pwm_value(int pin, int val, int fire_duty)
{
    if (!pwm_command_ok(pin, val)) return;
    if (val == 1) {
        if (pin == 27)
            device_shoting_check(26, fire_duty);
        else
            wpi::softPwmWrite(pin, 35);
    } else if (pin == 27) {
        wpi::softPwmWrite(26, 0);
        wpi::softPwmWrite(27, 0);
    } else {
        wpi::softPwmWrite(pin, 0);
    }
}

void tank0206_pwm_value(int pin, int val) { tank_burst_pwm_value(pin, val, 35); }
void tank0207_pwm_value(int pin, int val) { tank_burst_pwm_value(pin, val, 100); }

// Tank 0204: pin 6 belongs to the watchdog's timer, 16 stays as it is.
void tank0204_pin_all_default() { outputs_default_except({16, 6}); }

// Tank 0204: every software PWM output off, the gun motor (27) included, and the gun
// marked stopped so that the next pin-26 command may start it again.
void tankpwm_default()
{
    pwm_all_default();
    set_backshotstatus(0);
}
