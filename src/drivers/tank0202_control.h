// Tank 0202: pin 2 carries the throttle, pin 21 the turn.
#pragma once

#include "devcontrol/valt.h"

void tank0202_change(valt_t *v);
// Neutral and stop: pin 21 = 75, then pin 2 = 75; the remembered throttle and turn stay.
void tank0202_middle();
