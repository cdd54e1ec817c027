// Pin and PWM commands (message 4), the tanks' gun burst timer, the turret limit task
// and the fast limit-switch poll.
#pragma once

#include <cstdint>
#include <stop_token>

#include "platform/bg_task.h"

// The single entry for pin commands.
void device_gpio_control(int id, int pin, int val);
// Command init function of the tanks with a turret sensor: starts the turret limit
// task (exactly once).
void device_gpio_control_threadpoll_init();
// Start-up row 8: 0, or -1 for models without a gun timer.
int device_shot_cooling_init();
// Burst-timed software PWM write.
void device_shoting_check(int pin, int duty);
// The fast input poll of the configured model, every 5 ms on the clock thread.
void device_fast_read();
// True when the configured model has a fast input poll (device_fast_read does something).
bool device_has_fast_read();

// The background task of the turret limit loop, shared with the pan-tilt head's motion
// loop. The model's close function closes it: the loop ends and nothing starts again.
extern bg_task g_device_gpio_control_task;

// The limit task body: loops until g_app_stop or a stop of its task. While both turret
// outputs are off it waits (no converter reading) until turret_turn() wakes it.
void tank_angle_limit_function(const std::stop_token &st);
// One pass of it with a given angle_limit() result: stores it as the limit status and
// issues the stopping pin command for a limit zone. Returns the status.
int tank_angle_limit_step(int status);
// A turret output on at `duty`, for the tanks' PWM functions: reads the angle first when
// the limit task holds no fresh reading. The caller's limit check (device_limit_status)
// follows the write, then turret_guard_wake().
void turret_turn(int output, int duty);
// After a command's limit check: wakes the waiting limit task when a turret output is on.
void turret_guard_wake();
// Last limit status: 0 free, 1 turret at 160..180 degrees, 2 at 181..200.
int device_limit_status();

// Gun burst timer.
struct device_shot_t {
    int64_t last_end_ms; // time the last burst ended
    int64_t start_ms;    // time the current burst began
    int state;           // 0 idle, 1 firing, 2 cooling
    uint32_t cool_ms;    // least pause between bursts
    uint32_t fire_ms;    // longest burst
};
// A copy of the timer.
device_shot_t device_shot_state();
// Clock of the burst timer (tests); null restores get_current_time_millis.
void device_shot_set_clock(uint64_t (*clock)());

// The default pin and PWM functions of the pin commands.
void public_pin_value(int pin, int val);
void public_pwm_value(int pin, int val);

// Rules shared by the models' pin and PWM functions: a command for pin 0, a val other
// than 0 or 1, or a pin outside the model's output (software PWM) set does nothing.
bool pin_is_output(int pin);
bool pin_command_ok(int pin, int val);
bool pwm_command_ok(int pin, int val);
// Writes `level` when `pin` is one of the model's outputs.
void write_if_output(int pin, int level);

// Duty of public_pwm_value's val 1 for a firing speed factor: (int)(factor * 100).
int shot_speed_duty(double factor);

// Tests: stops and reopens g_device_gpio_control_task, and puts
// the row cache, the limit status and the burst timer back to their start values.
void gpio_control_reset_for_tests();
