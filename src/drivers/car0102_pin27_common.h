// Car 0102 pin-27 effect: a pin command on pin 27 plays a short sequence on the software
// PWM pins 5 and 7, on its own background task.
#pragma once

// Starts the effect task (start-up sweep, then idle).
void car0102_pin27_startup();
// Trigger from car 0102's pin function: pin 27 with val != 0 requests one sequence
// (ignored while one plays, before the sweep ended, or within 1000 ms of the last one).
void car0102_pin27_stop_control(int pin, int val);
// Close function of car 0102: stops the task for good and leaves pins 5 and 7 off.
void car0102_pin27_thread_close();

// 0 not started, 1 idle, 2 requested, 3 playing; *ready = start-up sweep finished (tests).
int car0102_pin27_state(bool *ready);
