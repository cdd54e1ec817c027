// The worker threads and the command watchdog, and the clocks and counters they share.
#include "app/pthread_open.h"

std::mutex g_exit_count_mutex;
int g_devcontrol_exit_count = 0;

std::atomic<int> g_heartbeat_count{0};

std::mutex g_verify_mutex;
int g_verify_count = 6000;
std::atomic<int> g_device_delay_back_count{0};

std::atomic<bool> g_app_stop{false};
