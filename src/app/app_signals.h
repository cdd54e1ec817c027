// The service manager's stop: SIGTERM and SIGINT stop the vehicle and every loop.
#pragma once

// Blocks SIGTERM and SIGINT in the calling thread (call before any other thread exists,
// so every thread inherits the mask) and starts the thread that waits for them. On
// either signal: the vehicle is stopped and the agent's stop set.
int app_signals_start();
// Ends and joins the signal-waiting thread (after the agent's stop or at shutdown).
void app_signals_stop();
// What the signal thread does on SIGTERM/SIGINT (tests call it directly).
void app_stop_request(int signo);
// True once SIGTERM/SIGINT asked the agent to stop (app_stopping() is also set by the agent's
// own stop after a failed start-up).
bool app_stop_requested();

// Tests: the signal-waiting thread ended and ready to start again.
void app_signals_reset_for_tests();
