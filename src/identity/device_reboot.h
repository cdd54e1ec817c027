// Reboots that wait for a stopped vehicle (message 2011, the reboot after a rename).
//
// A request returns at once; a task of its own looks every 50 ms and reboots only once
// no control command has run and no automatic program has been seen for 1 s. It then
// makes the watchdog's stop itself (outputs neutral) and runs "sudo reboot". A vehicle
// still driven when the wait's bound runs out is not rebooted (a line says so). Message
// intake and the watchdog never wait for it.
#pragma once

#include <cstdint>

// Quiet time before the reboot, and the longest wait (RCAGENT_REBOOT_WAIT_S).
constexpr int64_t REBOOT_QUIET_MS = 1000;
constexpr int REBOOT_POLL_MS = 50;

// Asks for a reboot for `reason` (a text for the log). A request while another waits
// joins it (one reboot).
void device_reboot_request(const char *reason);

// A control command ran (the dispatcher): the vehicle may move.
void device_reboot_note_control();

// One look of a waiting request at `now_ms` (the module's clock): reboots when the
// vehicle has been quiet long enough, gives up at the bound. True while it still waits.
bool device_reboot_tick(int64_t now_ms);

// True while a request waits.
bool device_reboot_pending();

// Shutdown: a waiting request is dropped and its task ended.
void device_reboot_close();

// Tests: the clock in milliseconds (null = the monotonic clock), and the start state
// (no request, no control command seen, the task open again).
void device_reboot_set_clock(int64_t (*now_ms)());
void device_reboot_reset_for_tests();
