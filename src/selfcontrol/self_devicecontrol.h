// Automatic programs: a cyclic list of steps, each resting, then repeating a stored
// action (drive and pin commands) for a while, then stopping the vehicle. The step
// list comes with message 2025 (answered by 3018), the action library with message
// 2026 (requested once per run with 3019). The program's clock counts 20 ms ticks that
// the command watchdog drives while the program is on.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <stop_token>

#include "selfcontrol/self_control_state.h"

constexpr int SELF_CONTROL_ACTIONS = 100;  // action ids 0..99
constexpr int SELF_CONTROL_COMMANDS = 100; // commands per action
constexpr int SELF_CONTROL_STEPS = 100;
constexpr int SELF_CONTROL_TICK_MS = 20;
constexpr int SELF_CONTROL_CLOCK_MAX = 30001; // the clock saturates here (600 020 ms)

// One stored action: commands j = 0..count-1. A speed above 2 marks a drive command
// (combination = mode, speed = val), 0..2 a pin command (combination = pin).
struct automatic_action_t {
    int32_t combination[SELF_CONTROL_COMMANDS];
    int32_t speed[SELF_CONTROL_COMMANDS];
    int32_t count;
};

// The step list; step 0 always exists.
struct self_control_program_t {
    int32_t id_run[SELF_CONTROL_STEPS];    // action id per step
    int32_t last_step;                     // index of the last step
    int32_t run_cool[SELF_CONTROL_STEPS];  // rest before the action, ms
    int32_t timed_run[SELF_CONTROL_STEPS]; // how long the action repeats, ms
};

// Message 2025: switch on (1), off (0), or (other values) only take the parameters.
void receive_self_contorl_mqtt(cJSON *body);
// Message 2026: store (1) or clear (0, the last stored action) the action library.
void receive_self_contorl_date_mqtt(cJSON *body);
// Publishes the 3018 answer with the current switch.
void send_self_contorl_mqtt();
// Publishes the 3019 request for the action library.
void send_self_contorl_date_mqtt();
// The heartbeat's call once a broker is up: sends 3019 and returns 0 the first time a
// broker took it, -1 on every other call.
int get_device_self_control_configuration_initialization();
// True once a broker took that 3019 request.
bool self_control_configuration_requested();

// The program switch. Messages 3 and 4 switch it off; the watchdog reads it. Writing 1
// is a switch-on as by message 2025 (without parameters or answer).
void set_self_control_index(uint8_t on);
uint8_t get_self_control_index();
// Where the lifecycle stands (the switch is on in `starting` and `running`).
sc_state self_control_state();
// One 20 ms tick of the program clock (watchdog thread), saturating at 30001.
void set_self_control_time_countfuntion();

// The task thread's body: passes while the switch is on, one stop when it goes off,
// until self_control_thread_close() or the agent's stop.
void self_device_control_task_function(const std::stop_token &st);
// One pass of the step logic.
void self_device_control_task();
// Shutdown: ends the task thread (if it was started) and frees the program.
void self_control_thread_close();

// State for tests.
int self_control_time_count();
int self_control_step_index();
automatic_action_t self_control_action(int id);         // zeroed for ids outside 0..99
bool self_control_program(self_control_program_t *out); // false before the first switch-on
int self_control_interval();
// Tests drive the passes themselves: false makes a switch-on mark the task as started
// without creating its thread.
void self_control_set_thread_enabled(bool enabled);
// Ends the task (if started) and puts the program, the action library, the clock and
// the switches back to their start values (also after a close, which otherwise is final).
void self_control_reset_for_tests();
