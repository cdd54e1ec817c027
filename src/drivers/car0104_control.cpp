#include "drivers/car0104_control.h"

#include <algorithm>

#include "platform/gpio.h"

static int car0104_forward_value(int val)
{
    if (val <= 39)
        return 75;
    if (val <= 50)
        return 65;
    if (val <= 60)
        return 63;
    return std::max(63 - (val - 60) / 10, 55);
}

static int car0104_back_value(int val)
{
    if (val <= 39)
        return 75;
    if (val <= 50)
        return 85;
    if (val <= 60)
        return 87;
    return std::min(87 + (val - 60) / 10, 95);
}

void car0104_change(valt_t *v)
{
    if (v == nullptr)
        return;
    switch (v->mode) {
    case 1:
        wpi::pwmWrite(21, car0104_forward_value(v->val));
        break;
    case 2:
        wpi::pwmWrite(21, car0104_back_value(v->val));
        break;
    case 3:
        wpi::pwmWrite(2, v->val != 0 ? 60 : 75);
        break;
    case 4:
        wpi::pwmWrite(2, v->val != 0 ? 90 : 75);
        break;
    default:
        break;
    }
}

void car0104_stop()
{
    wpi::pwmWrite(21, 75);
    wpi::pwmWrite(2, 75);
}
