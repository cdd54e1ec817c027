// Steering-wheel control (message 6) and the steering thread's step.
#pragma once

#include <cjson/cJSON.h>

// One step of the steering thread (called every 25 ms while it returns true).
bool steering_control_process();
// Handler of message 6, after the access check.
void steering_mqtt_recv(cJSON *body);
