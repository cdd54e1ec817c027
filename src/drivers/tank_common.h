// Tanks: the drive curves, the gun recoil task, the 0204 gun counters and shot switch,
// and the shutdown of the tank background tasks.
#pragma once

#include <atomic>
#include <mutex>
#include <stop_token>

#include "drivers/esc_drive.h"

// ---- Drive curves --------------------------------------------------------------------

// The tanks' controller curves (the drive itself is esc_drive).
inline constexpr esc_curve_t tank_curve_a_up{79, 80, 70, 80, +1};
inline constexpr esc_curve_t tank_curve_a_down{71, 70, 70, 70, -1};
inline constexpr esc_curve_t tank_curve_b_up{80, 79, 100, 80, +1};
inline constexpr esc_curve_t tank_curve_b_down{70, 71, 100, 71, -1};
inline constexpr esc_curve_t tank_curve_d_up{80, 81, 100, 80, +1};
inline constexpr esc_curve_t tank_curve_d_down{70, 69, 100, 71, -1};

// ---- Guns ----------------------------------------------------------------------------

// The recoil of a tank's gun (the record's tank_gun).
struct tank_gun_t {
    int back_ticks;                         // 5 ms ticks of backward drive at the start of a recoil
    int ready_ticks;                        // 5 ms ticks after which the next recoil may start
    int back_val;                           // drive value of the backward push
    void (*task_fn)(const tank_gun_t &gun); // one pass of the recoil task
};
// Recoil on fire (tanks 0202, 0203).
extern const tank_gun_t tank_gun_recoil;
// Recoil when the shot switch closes, with the gun motor's counters (tank 0204).
extern const tank_gun_t tank_gun_shot_switch;

// 0 = recoil task not started, 1 = ready for a recoil, 2 = recoil running.
int tank_shot_index();
// Tests: sets the recoil state for a case.
void tank_shot_index_set_for_tests(int value);

// The gun command of tanks 0202-0204 (their record's gun_command_fn, after every pin
// command of message 4): fire (pin 27) starts the recoil task and a recoil.
void tank_shot_back_stop(int pin, int val);
// Makes sure the task that holds the gun motor's run-time limit runs for the bound tank
// (starting it without a recoil): every command that starts the motor calls it.
// 0, or -1 for a model without the task or when it cannot be started.
int tank_gun_limit_start();
// The recoil task; loops until the agent's stop or a stop of its task (device_poilthread_close()).
void tank_shot_back_stop_task_function(const std::stop_token &st);
// One pass of the recoil task's loop without its 500 us sleep (tests drive it directly).
void tank_shot_task_tick();

// Tank 0204 gun counters, under their mutex: op 0 sets the cooling base to *value,
// op 1 counts one cooling step, op 3 resets the cooling and run-time counts, op 4 the
// run-time count. Other ops do nothing.
void tankshot_detection_backcount(const int *value, int op);

// Tank 0204 gun motor running.
int get_backshotstatus();
void set_backshotstatus(int value);
// Tank 0204 gun ready (cooling over).
int getshot_detection_index();
void setshot_detection_index(int value);
// 1 = a recoil was already started in the current firing burst.
void set_tank_shot_index_cool(int value);

// Tests: while true, the recoil task cannot be started (as if no thread could be had).
void tank_recoil_fail_starts_for_tests(bool on);

// Close function of tanks 0202-0204 and the pan-tilt heads: stops the recoil task and
// the turret limit loop's task; neither starts again.
void device_poilthread_close();
