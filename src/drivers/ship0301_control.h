// Ship 0301: two speed controllers on hardware PWM, left motor on pin 21, right motor on
// pin 2 (mounted mirrored). 75 is neutral; turning mixes a speed grade with the turn.
#pragma once

#include "devcontrol/valt.h"

// Drive function (message 3 and the automatic programs).
void ship0301_change(valt_t *v);
// Neutral and stop: 75 to pin 21, then to pin 2; the stored directions stay.
void ship0301_stop();
// Speed grade of a record's type: 2 -> 10, 3 -> 20, 4 -> 30, 5 -> 50, else 40.
int ship0301_change_grading(int type);

// The four motor curves, each writing its pin and returning the value written.
int ship0301_mode_lift_flont(int value);  // left forward, pin 21
int ship0301_mode_lift_back(int value);   // left back, pin 21
int ship0301_mode_right_flont(int value); // right forward, pin 2
int ship0301_mode_right_back(int value);  // right back, pin 2

// The curves' values without the write.
int ship0301_curve_left_forward(int x);
int ship0301_curve_left_back(int x);
int ship0301_curve_right_forward(int x);
int ship0301_curve_right_back(int x);
