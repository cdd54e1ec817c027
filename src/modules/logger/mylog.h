// The agent's log: one file per start-up, <root>/home/orangepi/car/master/log/log_YYYY-MM-DD.log,
// lines "YYYY-MM-DD HH:MM:SS.mmm [LEVEL] message". Written by an asynchronous logger that
// never blocks its caller: when its queue (RCAGENT_LOG_QUEUE records) is full, the oldest
// waiting records are dropped. Records reach the file in batches, at most about 50 ms
// after they were logged; a warning or worse, a flush and the close write at once. The file never grows past
// RCAGENT_LOG_MAX_BYTES (200 MiB): a record that would take it past empties it first, with the oversized-log
// warning.
#pragma once

#define RC_PRINTF(a, b) __attribute__((format(printf, a, b)))

// Start-up row 0. 0 also when the log file cannot be opened (standard error says so;
// the records are then dropped); 2 when the logger cannot start.
int mylog_init();

// printf-style level functions, callable from any thread; they drop every message
// before mylog_init() succeeded and after my_log_close().
void my_zlog_info(const char *format, ...) RC_PRINTF(1, 2);
void my_zlog_notice(const char *format, ...) RC_PRINTF(1, 2);
void my_zlog_warn(const char *format, ...) RC_PRINTF(1, 2);
void my_zlog_error(const char *format, ...) RC_PRINTF(1, 2);
void my_zlog_fatal(const char *format, ...) RC_PRINTF(1, 2);

// Flushes and closes the log; 0 (also when it was not open).
int my_log_close();

// Waits until every record queued so far is in the file (tests, shutdown).
void mylog_flush();

// Path of the current log file (empty before mylog_init).
const char *mylog_file_path();

// True between a successful mylog_init() and my_log_close(): messages reach the file
// (when it could be opened).
// Code that must not fail silently before then also prints to standard error.
bool mylog_is_open();
