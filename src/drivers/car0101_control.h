// Car 0101: speed controller on pin 21, steering servo on pin 2, no ramp, no state.
// Its neutral/stop function also serves 0105, 0403 and 0501.
#pragma once

#include "devcontrol/device_model.h"
#include "devcontrol/valt.h"

void car0101_control_change(valt_t *v);
// Throttle and steering to rest: pin 21 = 75, then pin 2 = 75.
void car0101_middle_pwm();

// Servo value of a steering angle in degrees: the pulse width a / 180 * 2 + 0.5 ms is
// computed in double and rounded to float, then / 20 * 1000 in float and truncated.
// S(90) = 75. Shared with car 0107.
int car_servo_value(int angle);
// Steering curves of 0101 and 0107 (mode 3 left, mode 4 right).
// Drive thresholds of 0101 (its turn curve is shared by 0107).
inline constexpr drive_thresholds_t CAR0101_THRESHOLDS{.throttle_min = 50, .turn_min = 45};

int car0101_left_value(int val);
int car0101_right_value(int val);
