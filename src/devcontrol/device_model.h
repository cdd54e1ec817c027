// The description of one vehicle model. Each driver file defines the record of its
// model; the registry (devcontrol/model_registry.h) lists them. Everything that differs
// between models is a field here, so no caller compares device ids.
//
// Records are written with designated initializers; a field left out keeps its default
// (an empty pin list, no function, no flag). Pin lists are braced lists: {6, 16}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "devcontrol/valt.h"

struct cJSON;
struct ptz_config_t;
struct tank_gun_t;

// The gun burst timer of a tank (fire_ms 0: the model has none).
struct shot_timer_t {
    uint32_t cool_ms = 0;        // least pause between bursts
    uint32_t fire_ms = 0;        // longest burst
    bool counts_cooling = false; // the gun counters take cool_ms as their base
};

// The valid values of one hardware PWM output, in units of its range (1/1000 of the
// 20 ms period on the vehicles): a servo's or speed controller's pulse range, or a
// duty output's whole range. pin -1: no entry.
struct pwm_limit_t {
    int pin = -1;
    int min = 0;
    int max = 0;
};

// The least val of a drive command (message 3) that moves each axis; below it the
// model treats the axis as released. 0: no threshold on that axis.
struct drive_thresholds_t {
    int throttle_min = 0; // modes 1 and 2
    int turn_min = 0;     // modes 3 and 4
};

// Reached only while a braced pin list is checked at compile time: a list that does not
// fit, or a negative pin, stops the build there. Never defined.
void pin_list_not_valid();

// A record's pin list, written as a braced list; its length is counted by the compiler
// (no end mark). At most Capacity pins.
template <size_t Capacity> struct pin_list_t {
    int pins[Capacity] = {};
    size_t count = 0;

    constexpr pin_list_t() = default;
    consteval pin_list_t(std::initializer_list<int> list)
    {
        if (list.size() > Capacity) pin_list_not_valid();
        for (int pin : list) {
            if (pin < 0) pin_list_not_valid();
            pins[count++] = pin;
        }
    }
    constexpr const int *begin() const { return pins; }
    constexpr const int *end() const { return pins + count; }
    constexpr bool empty() const { return count == 0; }
    constexpr operator std::span<const int>() const { return {pins, count}; }
};

// The common servo and speed-controller pulse, 1.0 .. 2.0 ms.
constexpr int SERVO_PULSE_MIN = 50;
constexpr int SERVO_PULSE_MAX = 100;

struct device_model_t {
    // ---- Identity
    int id = -1;                 // device id, what device_type() gives once bound
    const char *name = "";       // model label ("tank0204")
    const char *code = nullptr;  // model code inside the device number (4 digits)
    const char *label = nullptr; // info line when the model is chosen (the code follows)

    // ---- Pins and their set-up (device_init)
    pin_list_t<30> output_pins{};
    pin_list_t<20> pwm_pins{}; // software PWM
    pin_list_t<20> input_pins{};
    // Every hardware PWM output the model sets up, with its valid values: each write is
    // held inside them at the output, whatever computed it (device_init installs them
    // before the first write).
    pwm_limit_t pwm_limits[2] = {};
    // Outputs only the drive writes, out of reach of pin commands: set up right after
    // init_fn, the software PWM ones with their own range, the digital ones at 0.
    std::span<const int> drive_soft_pins{};
    int drive_soft_range = 0;
    std::span<const int> drive_output_pins{};
    void (*init_fn)() = nullptr;    // hardware PWM or driver set-up
    void (*neutral_fn)() = nullptr; // outputs to rest, once at start-up
    void (*startup_fn)() = nullptr; // last step of the set-up (a background task)

    // ---- Stop and shutdown (device_stop, device_end_close). Without stop_fn the model
    // has neither: both take their not-found path.
    void (*stop_fn)() = nullptr;
    void (*pin_default_fn)() = nullptr;
    void (*pwm_default_fn)() = nullptr;
    void (*close_fn)() = nullptr; // may be null

    // ---- Drive (device_walk_control); null: the not-found path
    void (*drive_fn)(valt_t *v) = nullptr;
    drive_thresholds_t drive_thresholds{}; // the drive function compares val with these

    // ---- Pin commands (device_gpio_control); without pin_value_fn the not-found path
    void (*pin_value_fn)(int pin, int val) = nullptr; // digital outputs
    void (*pwm_value_fn)(int pin, int val) = nullptr; // software PWM outputs
    // Message 4's pin commands also go to the gun (the tanks with a recoil); null: no gun.
    void (*gun_command_fn)(int pin, int val) = nullptr;
    void (*command_init_fn)() = nullptr; // at the model's first command
    // 5 ms input poll on the clock thread; true while it watches an output, false when
    // nothing needs watching until device_fast_read_wake (the thread then sleeps).
    bool (*fast_read_fn)() = nullptr;

    // ---- Guns
    shot_timer_t shot_timer{};
    int (*gun_setup_fn)() = nullptr;      // start-up row 8: the burst timer from shot_timer
    const tank_gun_t *tank_gun = nullptr; // recoil task of the tanks with a recoil

    // ---- Steering wheel (message 6 and the steering thread)
    void (*steering_recv_fn)(valt_t *v) = nullptr;
    bool (*steering_smooth_fn)() = nullptr; // one tick; true while the wheel stays in control

    // ---- Pan-tilt head: motion table, and message 7 (its "joystick_ctrl" object)
    const ptz_config_t *ptz = nullptr;
    void (*joystick_fn)(cJSON *joystick) = nullptr;

    // ---- Threads
    bool no_heartbeat = false; // the heartbeat thread ends after the verification start
    bool no_camera = false;    // no camera thread
    // The model's own report, every 300 ms on the heartbeat thread: it hands its samples
    // to model_report() (devcontrol/model_report.h); the heartbeat publishes them.
    void (*report_fn)() = nullptr;
    // Extra work of each watchdog tick (count = ticks since the last message; timer is
    // the model's own watchdog counter) and of the final stop; outside the watchdog's lock.
    void (*watchdog_tick_fn)(int count, int &timer) = nullptr;
    void (*final_stop_fn)() = nullptr;
    // Serial supervision, on a task of its own beside the watchdog (which goes on ticking
    // whatever the port does); returns when it gives up or the agent stops (the result
    // is not used).
    int (*serial_run_fn)() = nullptr;
};
