// Events in words: one JSON object per event (the live stream, the events topic,
// `rcagent --events --json`) and the English timeline of `rcagent --events`.
//
// JSON object of an event: "type" (its name), "mono_us" (CLOCK_MONOTONIC µs), "wall_us"
// (µs since the epoch), then the type's own fields by name (docs/events.md lists them),
// e.g. {"type":"stop","mono_us":8123456789,"wall_us":1766304902345678,"cause":"silence",
// "since_command_ms":471,"signal":0}.
#pragma once

#include <string>

#include "platform/flight_file.h"
#include "platform/flight_ring.h"

// Appends the JSON object of `e` to `out`. With `rel_base_us` >= 0 the object also
// carries "t_ms": its time relative to that monotonic time, in milliseconds.
void flight_event_json(const flight_event &e, std::string &out, int64_t rel_base_us = -1);

// The timeline of a record: a header, then one line per event (consecutive output
// writes on one line), times in seconds relative to the incident.
std::string flight_record_text(const flight_record &r, const std::string &path);
// The record as one JSON document: {"file","reason","device","version","incident":
// {"mono_us","wall_us","time"},"events":[...]} with "t_ms" in every event.
std::string flight_record_json(const flight_record &r, const std::string &path);

// Local time of `wall_us` to the millisecond: "2026-12-21 14:02:05.123", or for a file
// name "20261221-140205-123".
std::string flight_local_time(int64_t wall_us, bool for_file_name = false);
// "broker 3", "socket", "internal".
std::string flight_source_name(int source);
// The stop cause's name ("silence", "stall", "signal", "serial_silence", "stale", "final").
const char *flight_stop_cause_name(int cause);
