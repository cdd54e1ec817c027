// Driver tests: reading the simulated board's recorded writes, and a log that is closed
// again before the process exits (the logger's thread must not outlive its sink).
#pragma once

#include <chrono>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "modules/logger/mylog.h"
#include "platform/gpio_sim.h"
#include "support/test_support.h"

// Takes the recorded operations, keeping only those whose first argument (the pin) is
// one of `pins` (all when empty).
inline std::vector<std::string> take_ops_on(std::initializer_list<int> pins = {})
{
    std::vector<std::string> kept;
    for (const std::string &op : sim_take_ops()) {
        std::istringstream in(op);
        std::string name;
        int pin = -1;
        in >> name >> pin;
        bool keep = pins.size() == 0;
        for (int p : pins)
            keep = keep || p == pin;
        if (keep)
            kept.push_back(op);
    }
    return kept;
}

// Takes the recorded operations and returns the values written with `op` to `pin`, in order.
inline std::vector<int> take_values(const std::string &op, int pin)
{
    std::vector<int> values;
    for (const std::string &line : sim_take_ops()) {
        std::istringstream in(line);
        std::string name;
        int p = -1, value = 0;
        in >> name >> p >> value;
        if (name == op && p == pin)
            values.push_back(value);
    }
    return values;
}

// Takes the recorded operations, keeping those of operation `name` on one of `pins`.
inline std::vector<std::string> take_ops_named(const std::string &name, std::initializer_list<int> pins)
{
    std::vector<std::string> kept;
    for (const std::string &op : sim_take_ops()) {
        std::istringstream in(op);
        std::string n;
        int pin = -1;
        in >> n >> pin;
        for (int p : pins)
            if (n == name && p == pin)
                kept.push_back(op);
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
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}
