// Ship 0302: two H-bridge motors on software PWM (left on pins 12/14, right on 20/11)
// with an enable output on pin 18, fixed direction patterns, and a second control
// source, the steering wheel, whose direction is re-applied until it times out.
#pragma once

#include "devcontrol/valt.h"

// Neutral and stop: 0 to hardware PWM 21 and 2 and to every software PWM pin; pin 18,
// the state and the locks are not touched.
void ship0302_stop();
// Drive function (message 3 and the automatic programs).
void ship0302_change(valt_t *v);
// Steering-wheel message (message 6); a null record is ignored.
void ship0302_control_steering_change_process(valt_t *v);
// Periodic tick of the steering thread (about 25 ms): re-applies the steering-wheel
// direction, and stops the boat once 200 ticks passed without a steering message.
bool ship0302_steering_smooth_all();

// Single-motor patterns (the last also sets pin 18 LOW).
void ship0302_mode_lift_flont();
void ship0302_mode_right_flont();
void ship0302_mode_lift_back();
void ship0302_mode_right_back();
void ship0302_mode_lift_stop();
void ship0302_mode_right_stop();
void ship0302_mode_stop();

// Pattern index of a direction state: throttle 0 none/1 forward/2 back, steering
// 0 none/1 left/2 right. 0..8.
int ship0302_pattern_index(int front_t, int steering_t);
// 0 none, 1 last command from message 3, 2 from the steering wheel (tests).
int ship0302_control_source();
