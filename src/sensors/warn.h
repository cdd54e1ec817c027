// Battery alarm hook of the heartbeat.
#pragma once

// Called with the battery voltage while the vehicle stands idle. It has no effect on
// this system's vehicles: returns 0 and changes nothing.
int alarm_control(float voltage);
