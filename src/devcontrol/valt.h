// The control record a drive message carries to a model's drive function.
#pragma once

struct valt_t {
    int type; // speed grade (tanks, ship 0301)
    int mode; // 1 forward, 2 back, 3 and 4 the two turns
    int val;  // amount, 0 = released
};
