// Car 0106: two motor channels on software PWM outputs (drive 7/5, steering 24/26), each
// also switched as a digital level, and the steering servo on pin 2.
#pragma once

#include "devcontrol/valt.h"

void car0106_control_change(valt_t *v);
// Neutral and stop: every channel off, then pin 2 = 75.
void car0106_stop();

// Servo value computed entirely in single precision (1/90 as a float constant, one
// fused multiply-add), truncated.
int car0106_servo_value(int angle);
