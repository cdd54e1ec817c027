// The seven worker threads: each entry point is the thin sleeping loop around its
// subsystem's start and tick, so tests drive the ticks directly and every loop ends on
// the agent's stop.
#pragma once

// ---- The seven worker threads -------------------------------------------------------

using thread_fn_t = void *(*)(void *);

// Creates the seven threads in order, each with a null argument. 0 when all run; when
// creating thread i (from 1) fails, logs "创建线程 %d 失败" with i-1, sets the agent's stop,
// joins the threads already created and returns i.
int thread_start_init(thread_fn_t f1, thread_fn_t f2, thread_fn_t f3, thread_fn_t f4, thread_fn_t f5,
                      thread_fn_t f6, thread_fn_t f7);
// Joins the seven threads in creation order (handles that are 0 are skipped).
void thread_end_close();

// Start-up row 13: thread_start_init with the seven functions below, in this order.
int init_worker_threads();

void *thread_exit_time(void *);        // command watchdog, 100 ms
void *thread_mqtt_beat(void *);        // heartbeat and access-check timer, 100 ms
void *thread_open_browser(void *);     // camera keeper
void *thread_mqtt_reconnect(void *);   // broker start-up, then the status loop
void *thread_time_calculation(void *); // 5 ms clock: starts the counters; input poll
void *thread_play_mp3(void *);         // audio player loop
void *thread_steering_control(void *); // steering loop, 25 ms

// The clock thread's start: the 5 ms counters (the access check's and the recoil's)
// begin to count.
void clock_start();
