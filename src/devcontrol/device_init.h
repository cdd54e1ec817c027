// The model's record, bound once by device_init, and the dispatch operations over it.
// Behaviour that differs per model is chosen through the record, never by branching in
// callers.
#pragma once

#include "devcontrol/device_model.h"
#include "devcontrol/valt.h"

// The configured device id; 0 until device_init() found the model.
int device_type();

// The models' 5 ms clock (the tanks' recoil): 5 ms ticks since it was last set, held at
// 5000; counts from the clock thread's start on (device_back_clock_start).
int device_back_count();
void device_back_count_set(int v);
void device_back_clock_start();
// Stands still again at its current value (tests).
void device_back_clock_stop();

// Looks the record of `id` up and binds it: sets the model's pins up, sets
// device_type(), runs its init and neutral functions. An id without a record logs and
// leaves the binding as it was.
void device_init(int id);
// The bound record; null until device_init found one.
const device_model_t *device_model();
// Stops the vehicle and puts pins and PWM to their defaults.
void device_stop();
// Releases the model's background tasks at shutdown.
void device_end_close();
// Runs the model's drive function.
void device_walk_control(valt_t *v);
// Runs the serial supervision of serial-driven models (its own task beside the watchdog).
void device_serial_exit_run();
// Counts the bindings: a module that does something once per bound model compares it.
unsigned device_binding_generation();

// Tests: no model bound (device_type() 0).
void device_init_reset_for_tests();
// Tests: binds the record of `id` (none when no record has it) and sets device_type(),
// without the model's set-up.
void device_bind_for_tests(int id);
