// Car 0102: motor direction on output 26 (through the pin command path), speed PWM on
// pin 21 (1000 = standstill with the direction high), steering servo on pin 2; direct
// drive and steering-wheel smoothing under the model lock.
#pragma once

#include "devcontrol/valt.h"

// Direct drive (message 3).
void car0102_speed_change(valt_t *v);
// Steering-wheel message (message 6): sets the goals.
void car0102_control_steering_change_process(valt_t *v);
// The 25 ms tick of the steering thread.
bool car0102_steering_smooth_all();
// Neutral and stop: all state to rest, pin 21 = 0, pin 2 = 75.
void car0102_speed_stop();

// Servo value: (a * (1/90) + 0.5 as one double fused multiply-add, rounded to float)
// / 20 * 1000 in float, truncated.
int car0102_servo_value(int angle);
// 0 none, 1 direct, 2 steering wheel (tests).
int car0102_control_source();

// Pin function: pin 27 triggers the light effect on the PWM pins instead.
void car0102_pin_value(int pin, int val);
// Defaults: 5 and 7 belong to the pin-27 effect.
void car0102_pin_all_default();
void car0102_pwm_all_default();
