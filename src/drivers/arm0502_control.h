// Robot arm 0502: six servos (0..5) and a mobile chassis behind one controller on a
// serial port (115200 baud) that takes short ASCII frames. Nothing is read back.
#pragma once

#include "devcontrol/valt.h"

// Drive function (message 3): mode 1..4 chassis, 10 stop all, 11 stop one servo,
// 21..26 move servo mode-21 to val µs within type ms.
void arm0502_control_change(valt_t *v);
// PWM-mapping function (message 4): one jog step of the pin's servo group for val > 0,
// stop of the group for val 0.
void arm0502_pwm_value(int pin, int val);
// Stop function: "$DST!". Bytes written, 0 when the port cannot be opened, -1 after a
// write error.
int arm0502_serial_stop_all();
// Neutral function at start-up: opens the port and centres servos 0..5 at 1500 µs.
void arm0502_control_stop_init();
// Makes sure the port is open: up to 20 attempts 1 s apart. 0 when open, else -1.
int arm0502_serial_run();

// Write `len` bytes with one write call / one servo frame (pulse clamped to 500..2500,
// time to 0..9999). Both open the port on demand. Bytes written or -1.
int arm0502_send_raw(const char *data, int len);
int arm0502_send_one(int servo, int pulse, int time);

// Last commanded pulse width of a servo (0..5).
int arm0502_servo_pwm(int servo);
// Chassis state: 0 none, 1 forward, 2 back / 0 none, 3 left, 4 right.
int arm0502_chassis_fb();
int arm0502_chassis_lr();
// Closes the port and puts servo memory and chassis state back to their start values
// (tests).
void arm0502_reset();
// The wait between the run function's open attempts, in seconds; null restores the
// real one (which ends early on the agent's stop).
void arm0502_set_retry_sleep(void (*sleep_s)(int));
