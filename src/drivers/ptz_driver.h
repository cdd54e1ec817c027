// Pan-tilt heads 0401/0404/0405/0406: pan servo on hardware PWM pin 2, tilt on pin 21.
// Message 3 steps the targets by 10 degrees (button mode), message 7 sets continuous
// speeds (joystick mode); a task recomputes both axes and writes them every 10 ms.
#pragma once

#include <cjson/cJSON.h>

#include <stop_token>

#include "devcontrol/valt.h"
#include "drivers/ptz_common.h"

// Init function: pins 21 and 2 to PWM output, clock 480, range 1024 (pin 21 first).
void ptz_driver_pwm_hz();
// Neutral function, once at start-up: ptz_driver_setup(), then the task.
void ptz_driver_init();
// Start-up without the task: selects the model's row (-1 and "PTZ config not found"
// when there is none), sets the axes to their start angles and writes them. 0 on success.
int ptz_driver_setup();
// Drive function: modes 1..4 with a non-zero val step a target, val 0 stops.
void ptz_driver_change(valt_t *v);
// Stop function: both axes hold where they are, joystick speeds cleared.
void ptz_driver_stop();
// Message 7: the "joystick_ctrl" object {x, y, r}.
void ptz_driver_set_joystick_json(cJSON *joystick);
// Applies parsed stick values (x, y clamped to -1..1, r to 0..1).
void ptz_driver_set_joystick(float x, float y, float r);

// Starts the motion loop on the driver's own task.
void device_ptz_pwm_task_threadpoll_init();
// Close function of the heads: closes the motion task; the loop ends and nothing starts
// it again.
void ptz_driver_close();
// Whether the motion loop's task runs.
bool ptz_motion_running();
// Tests: the motion task refuses to start (on) or starts again (off).
void ptz_motion_fail_starts_for_tests(bool on);
// The 10 ms loop; ends on the agent's stop or a stop of its task.
void ptz_driver_task_function(const std::stop_token &st);
// One pass of the loop without its sleep: one motion tick, then pan to pin 2 and tilt
// to pin 21. Nothing when the model has no row.
void ptz_driver_tick();

// Copies of the axis state (tests).
ptz_axis_t ptz_pan_state();
ptz_axis_t ptz_tilt_state();
bool ptz_joystick_active();

// Pin function of heads 0401/0404: pin 27 of the application switches output 23.
void ptz0401_pin_value(int pin, int val);
