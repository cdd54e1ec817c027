// The four dispatch operations over the model records (devcontrol/model_registry.h).
// Behaviour that differs per model is chosen through the record of the device id, never
// by branching in callers.
#pragma once

#include "devcontrol/valt.h"
#include "platform/tick_clock.h"

// The configured device id; 0 until device_init() found the model.
extern int g_device_type;

// The models' 5 ms clock (the tanks' recoil): 5 ms ticks since it was last set, held at
// 5000; counts from the clock thread's start on.
extern tick_counter g_device_delay_back_count;

// Sets the model's pins up, sets g_device_type, runs its init and neutral functions.
void device_init(int id);
// Stops the vehicle and puts pins and PWM to their defaults.
void device_stop(int id);
// Releases the model's background tasks at shutdown.
void device_end_close(int id);
// Runs the model's drive function.
void device_walk_control(int id, valt_t *v);
// Runs the serial supervision of serial-driven models (watchdog thread, before its loop).
void device_serial_exit_run();

// Tests: no model configured (g_device_type 0).
void device_init_reset_for_tests();
