// The flight recorder: the last minute of events (platform/flight_ring.h) kept in a
// ring, streamed live, and written to a flight record file at every incident.
//
// The ring lives in <root>/run/rcagent/flight.ring, a shared file mapping on tmpfs: a
// crash (SIGKILL, the service watchdog, a fault) leaves it complete up to the last
// event, and the next start writes it as a "crash" record before starting a new one.
//
// One thread, off the command and watchdog paths, every 100 ms while events come
// (asleep when none came for 2 s; the next event wakes it):
// - follows the ring and appends every event but the output writes to the live stream,
//   <root>/home/orangepi/car/master/log/events.jsonl, one JSON object per line
//   (app/flight_view.h); emptied at each start and when it would pass 1 MiB;
// - publishes the same on RCAGENT_EVENTS_TOPIC when set, at most 5 messages a second,
//   {"events":[...],"dropped":N} with at most 50 events each;
// - spots incidents in the events and, 500 ms after one (so that its stop writes and the
//   rest of a backlog are in), writes <log dir>/flight/flight_<local time>_<reason>.rcfr
//   (platform/flight_file.h) with the events of the minute before it, or since the
//   previous record but at least 10 s: a silence stop that followed a drive or pin
//   command, a stale drop, a stall stop, a signal stop, a start-up failure, and a
//   request (`rcagent --record-now`, through <root>/run/rcagent/flight.sock). The
//   directory is kept under RCAGENT_FLIGHT_DIR_MAX_BYTES, the oldest records removed.
#pragma once

#include <string>

// Starts the recorder (before the first start-up row): the previous run's ring is
// written as a crash record if that run did not end in order, a new ring installed,
// the thread started (without `with_thread` the caller drives flight_recorder_tick:
// benchmarks). 0, also when RCAGENT_FLIGHT_RECORDER is off (nothing is kept then); -1
// when no thread could be had (events then stay in the ring).
int flight_recorder_start(bool with_thread = true);
// Ends the thread, writes an incident still waiting, marks the ring as ended in order.
void flight_recorder_stop();

// One pass of the recorder's work (the thread's tick; tests call it directly).
void flight_recorder_tick();

// The directory of the records, the live stream file, the socket and the ring.
std::string flight_record_dir();
std::string flight_live_path();
std::string flight_socket_path();
std::string flight_ring_path();

// The record written last (empty: none yet).
std::string flight_last_record();

// `rcagent --events FILE [--json]`: 0, or 65 (EX_DATAERR) with the reason on stderr.
int flight_cli_events(const std::string &path, bool json);
// `rcagent --record-now`: asks the running agent for a record; prints its path. 0, or
// 69 (EX_UNAVAILABLE) when no agent answers.
int flight_cli_record_now();

// Tests: the recorder stopped and forgotten (no ring installed).
void flight_recorder_reset_for_tests();
