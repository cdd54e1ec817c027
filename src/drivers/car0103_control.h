// Car 0103: throttle on pin 2, steering on pin 21; steering is mirrored while the car
// last drove backward.
#pragma once

#include "devcontrol/valt.h"

void car0103_change(valt_t *v);
// Neutral and stop: pin 21 = 75, then pin 2 = 75. The direction state survives.
void car0103_middle();

// Pin function with the limit-switch interlocks and the virtual pins 253/254.
void car0103_pin_value(int pin, int val);
// Fast poll: the front limit switch cuts output 7; true while output 7 is on (the
// switch needs watching).
bool car0103_fast_read();
