// Speed and steering smoothing shared by cars 0102 and 0107: direct drive, steering-
// wheel goals and the 25 ms tick that ramps toward them. Each model keeps its own state
// and supplies its own output writes.
#pragma once

#include <mutex>

#include "devcontrol/valt.h"
#include "platform/module_state.h"

// A model's state registers itself: renewing the module states (tests) clears it.
struct car_steering_state_t final : renewable {
    void renew() override;

    std::mutex hw_mutex;          // guards every field below and the model's output writes
    int control_source = 0;       // 0 none, 1 direct (message 3), 2 steering wheel (message 6)
    int target_speed = 0;         // speed goal of the steering wheel
    int current_speed = 0;        // ramped speed
    int speed_mode = 0;           // 0 stop, 1 forward, 2 back
    int steering_mode = 0;        // 0 centre, 3 or 4
    int steering_cmd_timeout = 0; // ticks until the steering goal returns to centre
    int speed_timeout = 0;        // ticks until the drive stops
    int steering_timeout = 0;     // ticks until steering-wheel control ends
    int target_angle = 90;        // commanded steering value 0..180
    int current_angle = 90;       // servo angle in degrees
};

// The model's output writes; all are called with hw_mutex held.
struct car_steering_ops_t {
    void (*stop_outputs)();                 // the stop function's writes
    void (*direct)(const valt_t &v);        // direct drive writes by mode
    void (*drive_rest)();                   // drive to rest at once (wheel released, silence)
    void (*speed_zero)();                   // ramp reached standstill in mode 1 or 2
    void (*speed_out)(int mode, int speed); // ramped speed above 0 in mode 1 or 2
    void (*coast_out)(int speed);           // after a ramp-down step in speed mode 0
    int (*servo)(int angle);                // servo value of an angle
};

void car_steering_stop(car_steering_state_t &s, const car_steering_ops_t &ops);
void car_steering_direct(car_steering_state_t &s, const car_steering_ops_t &ops, const valt_t *v);
void car_steering_message(car_steering_state_t &s, const car_steering_ops_t &ops, const valt_t *v);
// One steering tick; true while the steering wheel stays in control (source 2).
bool car_steering_tick(car_steering_state_t &s, const car_steering_ops_t &ops);

// Control source of a state, read under its lock (tests).
int car_steering_source(car_steering_state_t &s);
