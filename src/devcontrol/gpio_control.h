// Pin and PWM commands (message 4), the shared rules of the models' pin functions and
// the fast limit-switch poll.
#pragma once

// The single entry for pin commands.
void device_gpio_control(int pin, int val);
// Start-up row 8: the model's gun set-up (its record's gun_setup_fn); 0, or -1 for
// models without a gun timer.
int device_shot_cooling_init();
// The fast input poll of the configured model, every 5 ms on the clock thread.
void device_fast_read();
// The clock thread's sleep after a poll: `period_ms` while the poll watches an output,
// else until device_fast_read_wake or the stop (false on the stop).
bool device_fast_read_sleep(int period_ms);
// For the model's pin command that gives the poll something to watch (right after its
// write): wakes the sleeping poll.
void device_fast_read_wake();
// True when the configured model has a fast input poll (device_fast_read does something).
bool device_has_fast_read();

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

// Firing speed factor of the gun, 0.0..1.0 (a device parameter, built in): the duty of
// public_pwm_value's val 1.
extern const double g_shot_speed_value;
// Duty of public_pwm_value's val 1 for a firing speed factor: (int)(factor * 100).
int shot_speed_duty(double factor);
