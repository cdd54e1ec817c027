// Tank guards: the gun's burst timer (tanks 0202-0207) and the turret's limit task
// (tanks with a turret sensor), both reached through the tanks' records and pin
// functions.
#pragma once

#include <cstdint>
#include <stop_token>

// Start-up row 8 of the tanks with a gun timer (their record's gun_setup_fn): the burst
// timer from the record's shot_timer, the gun counters' cooling base where it counts. 0.
int tank_gun_setup();
// Burst-timed software PWM write.
void device_shoting_check(int pin, int duty);

// Gun burst timer.
struct device_shot_t {
    int64_t last_end_ms = 0; // time the last burst ended
    int64_t start_ms = 0;    // time the current burst began
    int state = 0;           // 0 idle, 1 firing, 2 cooling
    uint32_t cool_ms = 0;    // least pause between bursts
    uint32_t fire_ms = 0;    // longest burst
};
// A copy of the timer.
device_shot_t device_shot_state();
// Clock of the burst timer (tests); null restores get_current_time_millis.
void device_shot_set_clock(uint64_t (*clock)());

// Command init function of the tanks with a turret sensor: starts the turret limit
// task (exactly once).
void device_gpio_control_threadpoll_init();

// Closes the background task of the turret limit loop (the model's close function does):
// the loop ends and nothing starts again.
void tank_limit_task_close();
// Tests: while true, the limit task cannot be started.
void tank_limit_fail_starts_for_tests(bool on);

// The limit task body: loops until the agent's stop or a stop of its task. While both turret
// outputs are off it waits (no converter reading) until turret_turn() wakes it.
void tank_angle_limit_function(const std::stop_token &st);
// One pass of it with a given angle_limit() result: stores it as the limit status and
// issues the stopping pin command for a limit zone. Returns the status.
int tank_angle_limit_step(int status);
// A turret output on at `duty`, for the tanks' PWM functions: reads the angle first when
// the limit task holds no fresh reading. The caller's limit check (device_limit_status)
// follows the write, then turret_guard_wake().
void turret_turn(int output, int duty);
// After a command's limit check: wakes the waiting limit task when a turret output is on.
void turret_guard_wake();
// Last limit status: 0 free, 1 turret at 160..180 degrees, 2 at 181..200.
int device_limit_status();
