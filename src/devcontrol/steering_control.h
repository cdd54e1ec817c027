// Steering-wheel control (message 6) and the steering thread's step.
#pragma once

#include <cjson/cJSON.h>

// One step of the steering thread (called every 25 ms while it returns true).
bool steering_control_process();
// The steering thread's sleep after a step: `period_ms`, or while the last step left
// the steering wheel out of control, until the next message 6 (or a stop). False on
// the stop.
bool steering_control_sleep(int period_ms);
// Handler of message 6, after the access check.
void steering_mqtt_recv(cJSON *body);
