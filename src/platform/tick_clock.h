// A tick counter read off the monotonic clock: the number of whole ticks since it was
// last set, plus the value set, held at its ceiling. It counts what a thread adding 1
// after every tick would count, without anyone waking to add it.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/module_state.h"

// Every counter registers itself: renewing the module states (tests) stops it at its
// initial value.
class tick_counter final : public renewable {
public:
    // Counts `tick_us` ticks from `initial`, held at `ceiling`; still until start().
    tick_counter(int initial, int ceiling, int tick_us)
        : value_(initial), initial_(initial), ceiling_(ceiling), tick_us_(tick_us)
    {
    }
    tick_counter(const tick_counter &) = delete;
    tick_counter &operator=(const tick_counter &) = delete;

    tick_counter &operator=(int v)
    {
        store(v);
        return *this;
    }
    // From now on reads give `v` and then one more after every full tick (values above
    // the ceiling read as the ceiling).
    void store(int v);
    int load() const;
    operator int() const { return load(); }

    // Counting begins (the clock thread's start); before it the value stands still.
    void start();
    // Stands still again at its current value (tests).
    void stop();

    void renew() override;

private:
    mutable std::mutex mutex_;
    bool running_ = false;
    int64_t origin_us_ = 0; // running: when the count was value_
    int value_;
    const int initial_;
    const int ceiling_;
    const int tick_us_;
};

// The monotonic clock in microseconds that every tick_counter reads; tests put a clock
// of their own in its place (nullptr: the real one again).
int64_t tick_clock_now_us();
void tick_clock_set_source(int64_t (*now_us)());
