// The remembered throttle and turn of a two-axis drive (tanks and ships): a throttle
// message and a turn message combine into one state the outputs are computed from.
#pragma once

#include "devcontrol/valt.h"

// Not synchronised: each user guards its state with its own lock.
struct drive_axes_t {
    int front_t = 0;      // 0 none, 1 forward, 2 back
    int front_val = 0;    // last non-zero throttle amount
    int steering_t = 0;   // 0 none, 1 = mode 3 (left), 2 = mode 4 (right)
    int steering_val = 0; // last non-zero turn amount
};

// Mode 1/2 set the throttle, 3/4 the turn, to val; val 0 releases the direction and
// keeps the stored amount; other modes change nothing. True when a non-zero amount was
// stored.
bool drive_axes_update(drive_axes_t &axes, const valt_t &v);
