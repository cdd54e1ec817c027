// The agent's stop flag: an atomic boolean that also wakes everyone waiting for it, so
// loops can sleep for their whole period and still end at once on a stop. Also the one
// flag every loop of the agent watches, and the sleep that ends on it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/unique_fd.h"

class stop_flag {
public:
    stop_flag();
    ~stop_flag();
    stop_flag(const stop_flag &) = delete;
    stop_flag &operator=(const stop_flag &) = delete;

    // Setting true wakes every waiter and makes fd() readable; false (tests) re-arms it.
    stop_flag &operator=(bool v)
    {
        store(v);
        return *this;
    }
    void store(bool v);
    bool load() const { return value_.load(); }
    operator bool() const { return load(); }
    // The flag itself, for code that only reads an atomic (the process runner's cancel).
    const std::atomic<bool> &atomic() const { return value_; }

    // Sleeps `ms` or until the flag is set; true when it is set.
    bool wait_ms(int ms);
    // Sleeps `ms` or until the flag is set or `ready()` holds (checked whenever wake() is
    // called); true unless the time ran out.
    template <class Pred> bool wait_ms(int ms, Pred ready)
    {
        std::unique_lock<std::mutex> g(mutex_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms < 0 ? 0 : ms),
                            [&] { return value_.load() || ready(); });
    }
    // Wakes the waiters of wait_ms(ms, ready) after a change that may make ready() hold.
    void wake();
    // An event descriptor, readable while the flag is set (for poll with other
    // descriptors); -1 when it could not be made (callers then poll with a time-out).
    int fd() const { return fd_.get(); }

private:
    std::atomic<bool> value_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    unique_fd fd_;
};

// The agent's stop, set by SIGTERM/SIGINT or a test: every loop of the agent ends when
// it sees it, and every sleep_unless_stopped ends at once. The flag is this module's.
bool app_stopping();
// Sets the stop (true) or re-arms it (false: tests, a start-up after a stop).
void app_stop_set(bool v = true);
// Sleeps `ms` or until the stop is set or `ready()` holds (checked at every
// app_stop_wake()); true unless the time ran out.
bool app_stop_wait_ms(int ms, const std::function<bool()> &ready);
// Wakes the waiters of app_stop_wait_ms after a change that may make their ready() hold.
void app_stop_wake();
// An event descriptor, readable while the stop is set; -1 when it could not be made.
int app_stop_fd();
// The flag itself, for code that only reads an atomic (the process runner's cancel).
const std::atomic<bool> &app_stop_atomic();

// Sleeps `ms`; false as soon as the stop is set (it wakes the sleep at once).
bool sleep_unless_stopped(int ms);
