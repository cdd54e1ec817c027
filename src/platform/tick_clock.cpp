#include "platform/tick_clock.h"

#include <algorithm>
#include <atomic>
#include <ctime>

namespace {

int64_t monotonic_now_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::atomic<int64_t (*)()> s_now_us{monotonic_now_us};

} // namespace

int64_t tick_clock_now_us() { return s_now_us.load()(); }

void tick_clock_set_source(int64_t (*now_us)()) { s_now_us = now_us ? now_us : monotonic_now_us; }

void tick_counter::store(int v)
{
    std::lock_guard<std::mutex> g(mutex_);
    value_ = v;
    if (running_) origin_us_ = tick_clock_now_us();
}

int tick_counter::load() const
{
    std::lock_guard<std::mutex> g(mutex_);
    if (!running_) return std::min(value_, ceiling_);
    const int64_t ticks = std::max<int64_t>(0, tick_clock_now_us() - origin_us_) / tick_us_;
    return int(std::min<int64_t>(int64_t(value_) + ticks, ceiling_));
}

void tick_counter::start()
{
    std::lock_guard<std::mutex> g(mutex_);
    if (running_) return;
    running_ = true;
    origin_us_ = tick_clock_now_us();
}

void tick_counter::stop()
{
    const int v = load();
    std::lock_guard<std::mutex> g(mutex_);
    running_ = false;
    value_ = v;
}

void tick_counter::renew()
{
    std::lock_guard<std::mutex> g(mutex_);
    running_ = false;
    value_ = initial_;
}
