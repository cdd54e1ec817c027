// Battery alarm hook (see warn.h).
#include "sensors/warn.h"

int alarm_control(float voltage)
{
    (void)voltage;
    return 0;
}
