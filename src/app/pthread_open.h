// The seven worker threads and the command watchdog, and the clocks and counters they
// share with the rest of the agent.
#pragma once

#include <atomic>
#include <mutex>

// Watchdog counter: 100 ms ticks since the last accepted message; 6 = stopped for
// silence. Reset by the dispatcher, counted by the watchdog, both under the mutex.
extern std::mutex g_exit_count_mutex;
extern int g_devcontrol_exit_count;

// 100 ms heartbeat tick count (reset by the heartbeat every 30 ticks).
extern std::atomic<int> g_heartbeat_count;

// 5 ms clocks: the verification clock (under g_verify_mutex, starts at 6000, saturates
// at 20000) and the recoil clock (no lock, saturates at 5000).
extern std::mutex g_verify_mutex;
extern int g_verify_count;
extern std::atomic<int> g_device_delay_back_count;

// Set by SIGTERM/SIGINT or a test: every loop of the agent ends when it sees it.
extern std::atomic<bool> g_app_stop;
