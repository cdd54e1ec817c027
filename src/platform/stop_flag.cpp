/*
 * Keeps one process-wide stop flag that loops can read as an atomic, sleep on through a condition
 * variable, or poll as an eventfd. The free functions forward to that single instance, and store()
 * changes value and descriptor under one mutex so they agree.
 */
#include "platform/stop_flag.h"

#include "platform/module_state.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace {

stop_flag s_app_stop; // locks itself

} // namespace

// Tests: set while the threads end (every loop watches it), cleared for the next case.
static module_renewal s_renewal_app_stop{[] { s_app_stop = true; }, [] { s_app_stop = false; }};

bool app_stopping() { return s_app_stop.load(); }

void app_stop_set(bool v) { s_app_stop.store(v); }

bool app_stop_wait_ms(int ms, const std::function<bool()> &ready) { return s_app_stop.wait_ms(ms, ready); }

void app_stop_wake() { s_app_stop.wake(); }

int app_stop_fd() { return s_app_stop.fd(); }

const std::atomic<bool> &app_stop_atomic() { return s_app_stop.atomic(); }

bool sleep_unless_stopped(int ms) { return !s_app_stop.wait_ms(ms); }

// Non-blocking, so the read in store() cannot hang while holding the mutex.
stop_flag::stop_flag() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

stop_flag::~stop_flag() = default;

void stop_flag::store(bool v)
{
    {
        // Without the lock, a change could fall between a waiter's check and its sleep, and the
        // notify would be lost.
        std::lock_guard<std::mutex> g(mutex_);
        // A repeated value stops here: true twice leaves the eventfd counter at 1.
        if (value_.exchange(v) == v) return;
        if (fd_) {
            uint64_t n = 1;
            if (v) {
                [[maybe_unused]] ssize_t w = write(fd_.get(), &n, sizeof n);
            } else {
                [[maybe_unused]] ssize_t r = read(fd_.get(), &n, sizeof n); // drain
            }
        }
    }
    cv_.notify_all();
}

void stop_flag::wake()
{
    {
        std::lock_guard<std::mutex> g(mutex_);
    } // a waiter is either before its check or waiting
    cv_.notify_all();
}

bool stop_flag::wait_ms(int ms)
{
    std::unique_lock<std::mutex> g(mutex_);
    // A negative time counts as 0, which just reports the flag.
    return cv_.wait_for(g, std::chrono::milliseconds(ms < 0 ? 0 : ms), [this] { return value_.load(); });
}
