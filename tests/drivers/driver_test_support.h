// Driver tests: reading the simulated board's recorded writes, a log that is closed
// again before the process exits (the logger's thread must not outlive its sink), and
// the join of a thread that runs until the agent stops.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "modules/logger/mylog.h"
#include "platform/gpio_sim.h"
#include "platform/stop_flag.h"
#include "support/pin_trace.h"
#include "support/test_support.h"

// Takes the recorded operations, keeping only those whose first argument (the pin) is
// one of `pins` (all when empty).
inline std::vector<std::string> take_ops_on(std::initializer_list<int> pins = {})
{
    std::vector<std::string> kept;
    for (const std::string &op : sim_take_ops()) {
        const long pin = parse_trace_entry(op).pin();
        bool keep = pins.size() == 0;
        for (int p : pins) keep = keep || p == pin;
        if (keep) kept.push_back(op);
    }
    return kept;
}

// Takes the recorded operations and returns the values written with `op` to `pin`, in order.
inline std::vector<int> take_values(const std::string &op, int pin)
{
    std::vector<int> values;
    for (const std::string &entry : sim_take_ops()) {
        const trace_line t = parse_trace_entry(entry);
        if (t.is(op, pin)) values.push_back(static_cast<int>(t.value()));
    }
    return values;
}

// Takes the recorded operations, keeping those of operation `name` on one of `pins`.
inline std::vector<std::string> take_ops_named(const std::string &name, std::initializer_list<int> pins)
{
    std::vector<std::string> kept;
    for (const std::string &op : sim_take_ops()) {
        const trace_line t = parse_trace_entry(op);
        for (int p : pins)
            if (t.is(name, p)) kept.push_back(op);
    }
    return kept;
}

using ops_t = std::vector<std::string>;

// A temporary root with the log started in it; closes the log at the end of the test.
class scoped_test_log {
public:
    scoped_test_log() { start_test_log(); }
    ~scoped_test_log() { my_log_close(); }
    scoped_test_log(const scoped_test_log &) = delete;
    scoped_test_log &operator=(const scoped_test_log &) = delete;
    const TempRoot &root() const { return root_; }

private:
    TempRoot root_; // constructed first, removed last
};

// Polls `done` for up to `ms` milliseconds (background tasks of the drivers).
template <typename F> bool eventually(F done, int ms = 3000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// Joins a thread that runs until the agent stops, on every way out of the test (a failed
// assertion included): sets the stop flag, then joins, so the thread never outlives it.
class stop_and_join {
public:
    explicit stop_and_join(std::thread &t) : t_(t) {}
    ~stop_and_join()
    {
        app_stop_set(true);
        if (t_.joinable()) t_.join();
    }
    stop_and_join(const stop_and_join &) = delete;
    stop_and_join &operator=(const stop_and_join &) = delete;

private:
    std::thread &t_;
};
