// Tank 0207: pin 21 uses the D curves, pin 2 the B curves.
#pragma once

#include "devcontrol/valt.h"

void tank0207_change(valt_t *v);
// Neutral and stop: pin 21 = 75, then pin 2 = 75; the remembered throttle and turn stay.
void tank0207_middle();
