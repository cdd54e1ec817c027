// Car 0104: speed controller on pin 21 with bounded curves, all-or-nothing steering on pin 2.
#pragma once

#include "devcontrol/valt.h"

void car0104_change(valt_t *v);
// Neutral and stop: pin 21 = 75, then pin 2 = 75.
void car0104_stop();

// Pin function: outputs 24 and 26 are wired crossed.
void car0104_pin_value(int pin, int val);
