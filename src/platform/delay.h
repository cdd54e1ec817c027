// Timing helpers.
#pragma once

#include <cstdint>

void delay_ms(int ms); // ms < 1000
void delay_s(int s);
void delay_us(int us); // us < 1000000
// Wall-clock milliseconds since the epoch; all bits set when the clock cannot be read.
uint64_t get_current_time_millis();

// Monotonic microseconds since the first call (trace time stamps, latency).
uint64_t monotonic_us();

// A fixed one-shot wait of start-up (e.g. the 10 s of topic set-up), scaled by
// RCAGENT_STARTUP_WAIT_SCALE (0 skips it). Periodic ticks never use this.
void startup_wait_ms(int ms);
