// Car 0107: speed controller on pin 21 (75 = neutral), steering servo on pin 2; direct
// drive and steering-wheel smoothing under the model lock.
#pragma once

#include "devcontrol/valt.h"

// Direct drive (message 3).
void car0107_control_change(valt_t *v);
// Steering-wheel message (message 6): sets the goals.
void car0107_control_steering_change_process(valt_t *v);
// The 25 ms tick of the steering thread.
bool car0107_steering_smooth_all();
// Neutral and stop: all state to rest, pin 21 = 75, pin 2 = 75.
void car0107_middle_pwm();
// 0 none, 1 direct, 2 steering wheel (tests).
int car0107_control_source();
