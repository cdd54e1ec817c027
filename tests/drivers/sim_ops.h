// Reading the simulated board's recorded writes in driver tests.
#pragma once

#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gpio_sim.h"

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
