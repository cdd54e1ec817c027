// Heartbeat and the publishing of the models' own reports.
#pragma once

#include "devcontrol/model_report.h"

// One 100 ms tick of the heartbeat thread while a broker is usable: a heartbeat once
// heartbeat_count() reached 30 (then the count restarts), and every third report tick
// the model's own report (its record's report_fn).
void mqtt_beat_wirte();
// Builds and publishes one heartbeat on dev2app/<number> and <number>; 0, or -1 when the
// document cannot be built.
int heartbeat_send();
// Publishes one sample a model reported (devcontrol/model_report.h): a turret angle as
// {"type":"tank_angle","angle":..} on dev_rtinfo/<number> (an angle of 0 is not
// published), a tag position as {"body":{"id","resX","resY"},"head":{"message_type":1}}
// on positioning/<number>.
void heartbeat_publish_sample(const model_sample_t &sample);
// The models' samples go to heartbeat_publish_sample from now on (before the workers start).
void heartbeat_reports_start();

// 100 ms heartbeat tick count (reset by the heartbeat every 30 ticks).
int heartbeat_count();
void heartbeat_count_set(int ticks);
void heartbeat_count_add(int ticks);

// Counts one tick toward the model's next report (every heartbeat tick, broker or not).
void heartbeat_report_tick();
// One 100 ms heartbeat tick once the start-up wait is over; after heartbeat_plan_sleep
// it stands for the ticks that plan slept through too.
void heartbeat_tick();
// How many 100 ms ticks the thread may sleep through before a tick has work: up to the
// next heartbeat, model report or 3013 retry while a broker is usable and the 3019
// request went, else 1. The next heartbeat_tick counts them all, so
// heartbeats and reports come on the same ticks as with a tick every 100 ms.
int heartbeat_plan_sleep();
// The heartbeat thread's start: waits up to 15 s for a usable broker (checking every
// 100 ms) and starts the 3013 query. Returns true when a broker was usable.
bool heartbeat_start_verify();
// 0 while heartbeat_start_verify has not decided, 1 when it sent the switch query, 2
// when it skipped it for want of a broker.
int heartbeat_verify_start_state();

// Tests: the tick counts back to their start values within a case.
void mqtt_heartbeat_reset_for_tests();
