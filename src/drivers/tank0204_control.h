// Tank 0204: pin 2 carries the throttle, pin 21 the turn; gun with shot switch.
#pragma once

#include "devcontrol/valt.h"

void tank0204_change(valt_t *v);
// Neutral and stop: pin 21 = 75, then pin 2 = 75; the remembered throttle and turn stay.
void tank0204_stop();
