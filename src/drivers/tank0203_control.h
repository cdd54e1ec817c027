// Tank 0203: pins 21 and 2 are the two tracks, mounted mirrored.
#pragma once

#include "devcontrol/valt.h"

void tank0203_change(valt_t *v);
// Neutral and stop: pin 21 = 75, then pin 2 = 75; the remembered throttle and turn stay.
void tank0203_middle();
