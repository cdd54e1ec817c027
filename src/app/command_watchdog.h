// The command watchdog: the vehicle stops by itself when commands cease. The
// dispatcher feeds it, its thread ticks it every 100 ms, the shutdown makes its last stop.
#pragma once

#include <cstdint>
#include <mutex>

// The watchdog counter (100 ms ticks since the last accepted message; 6 = stopped for
// silence) is this module's own: reset by watchdog_feed, counted by the ticks, read
// through the functions below.

// One 100 ms watchdog tick (after its sleep): counts the silence under the watchdog's
// lock, then, outside it, runs the model's per-tick hook and stops the
// vehicle from the fifth tick on (unless a message came meanwhile).
void watchdog_tick();
// One pass of the watchdog loop with its sleep: a watchdog tick every 100 ms, or, while
// an automatic program runs, one 20 ms tick of the program's clock. False on the agent's stop.
bool watchdog_pass();
// The configured model's own watchdog timer (its record's watchdog_tick_fn keeps it;
// the pin-6 timer of one tank: 100 ms ticks, held at 201).
int watchdog_0204_timer();
// True once the watchdog stopped the vehicle for silence (the counter at 6); the
// heartbeat checks the battery alarm only then.
bool watchdog_stopped_for_silence();
// Milliseconds until the stop for silence falls due between ticks (450 ms after the
// last accepted message; 0: due now), -1 while none is owed (stopped since, or an
// automatic program drives).
int64_t watchdog_due_in_ms();
// The stop for silence once it is due: the watchdog's pass wakes for it, so a late
// tick never holds it past the window.
void watchdog_due_check();
// An accepted message (the dispatcher): the silence starts again. After more than
// 500 ms of silence that the watchdog did not act on (a stalled agent), the vehicle is
// stopped first.
void watchdog_feed();
// Milliseconds since the last accepted message, and the watchdog's stop made at once
// (the model's stop outside the lock).
int64_t watchdog_silence_ms();
// `cause` (a flight_stop_cause; 0: none) and `detail` (the signal) go into the stop event.
void watchdog_stop_now(int cause = 0, int detail = 0);
// The watchdog starts watching (its thread, before the first tick): the silence counts
// from now, and an overdue stop is made by watchdog_feed from here on.
void watchdog_arm();
// The watchdog's clock in milliseconds (null = the monotonic clock); the silence counts
// from the moment of the call, and the watchdog is not armed until watchdog_arm. Tests.
void watchdog_set_clock(int64_t (*now_ms)());
// The last writes of the process: the model's stop, its defaults and its final extras
// (the record's final_stop_fn).
void device_final_stop();

// Tests: the counter read and set under its mutex.
int watchdog_count_for_tests();
void watchdog_set_count_for_tests(int count);
