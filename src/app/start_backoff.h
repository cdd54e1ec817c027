// Start-ups that fail for a reason a later attempt may not share (no network, no cloud,
// a device not there yet) are retried by the service manager; the agent spaces the
// attempts itself, so that a failure that lasts never becomes a restart storm. The
// count of failed start-ups in a row survives the process in
// <root>/run/rcagent/failed-starts (gone at boot); a start-up that reaches READY
// clears it, so a crash while running is restarted at once.
#pragma once

// With RCAGENT_START_RETRY_SECONDS=5: the waits before the first retry and at most
// between two; the wait doubles per failure.
constexpr int START_BACKOFF_FIRST_MS = 5000;
constexpr int START_BACKOFF_MAX_MS = 12 * START_BACKOFF_FIRST_MS;
// A count older than this is forgotten: a failure after a long pause starts afresh.
constexpr int START_BACKOFF_FORGET_S = 15 * 60;

// Adds one failed start-up; returns how many there are in a row now (1 when the count
// cannot be kept).
int start_backoff_record_failure();

// The start-up reached READY: the count is cleared.
void start_backoff_clear();

// The wait after `failures` failed start-ups in a row, in ms, for a first wait of 5 s
// (scaled by RCAGENT_START_RETRY_SECONDS / 5): 0 for none, then 5, 10, 20, 40 s and 60 s
// from there on.
int start_backoff_delay_ms(int failures);
