// Car 0105: the four motor functions (forward, back, left, right) are switched by a
// motor controller on the serial port with fixed 3-byte commands; a supervision loop
// reads the controller's replies and stops the car when they cease while driving.
#pragma once

#include "devcontrol/valt.h"

// Opens the port (up to 500 attempts, 10 s apart), then runs the supervision loop
// until the agent's stop (on a task of its own beside the watchdog). -1 when opening failed 500 times (or a stop
// came first), 0 after the loop ended.
int car0105_serial_run();
// Opens and configures the port once, then sends the stop sequence. 0 or -1.
int car0105_serial_init();
// Drive function: mode 1 forward, 2 back (on at val >= 50), 3 left, 4 right (on at
// val >= 45); below the threshold the opposing pair is switched off.
void car0105_control_change(valt_t *v);
// Stop function: back-off, forward-off, left-off, right-off.
void car0105_serial_stop();
// The forward handler of the drive function.
void car0105_mode_1_flont(int val);

// One poll of the supervision loop (after its 10 ms wait): reads the replies and
// counts the silence; the stop sequence on counts 51..54, then the count rests at 55.
void car0105_serial_poll();
// Silence count of the supervision loop, 0..55.
int car0105_serial_count();
// 1 while a drive command has been given since the last timeout stop.
int car0105_stop_pending();
// Closes the port (tests; the running system never closes it).
void car0105_serial_close();
// The wait between open attempts, in seconds; null restores the real one (which ends
// early on the agent's stop). Tests count attempts without waiting.
void car0105_set_retry_sleep(void (*sleep_s)(int));

// Stop function of the record (the watchdog's stop for a silence): the stop sequence
// once after drive commands, nothing while the car already stands. The shutdown's final
// stop and the reply supervision always send it.
void car0105_watchdog_stop();
// The supervision loop's wait before its next poll: 10 ms while it counts the
// controller's silence, -1 (until the controller sends) once the count rests at 55.
int car0105_poll_wait_ms();
