// Tank 0206: two tracks on pins 21 and 2, same mounting.
#pragma once

#include "devcontrol/valt.h"

void tank0206_change(valt_t *v);
// Neutral and stop: pin 21 = 75, then pin 2 = 75; the remembered throttle and turn stay.
void tank0206_middle();
