// Timing helpers: single nanosleep calls (not resumed after a signal), wall-clock
// milliseconds, a monotonic microsecond clock and the scaled start-up wait.
#include "platform/delay.h"

#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/os_error.h"
#include "platform/settings.h"
#include "platform/stop_flag.h"

namespace {

void sleep_once(time_t sec, long nsec)
{
    if (sec < 0 || nsec < 0) return;
    timespec req{};
    req.tv_sec = sec;
    req.tv_nsec = nsec;
    nanosleep(&req, nullptr);
}

} // namespace

// The callers stay below the stated limits; larger values are split into seconds and a
// remainder so that nanosleep never sees an invalid nanosecond field.
void delay_ms(int ms)
{
    if (ms <= 0) return;
    sleep_once(ms / 1000, static_cast<long>(ms % 1000) * 1000000L);
}

void delay_s(int s)
{
    if (s <= 0) return;
    sleep_once(s, 0);
}

void delay_us(int us)
{
    if (us <= 0) return;
    sleep_once(us / 1000000, static_cast<long>(us % 1000000) * 1000L);
}

uint64_t get_current_time_millis()
{
    timeval tv{};
    if (gettimeofday(&tv, nullptr) != 0) {
        fprintf(stderr, "gettimeofday error: %s\n", os_error_text(errno));
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

uint64_t monotonic_us()
{
    // The epoch is fixed by the first caller; a function-local static is initialised
    // exactly once even when several threads arrive together.
    static const auto s_start = std::chrono::steady_clock::now();
    auto d = std::chrono::steady_clock::now() - s_start;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

void startup_wait_ms(int ms)
{
    if (ms <= 0) return;
    double scale = setting_number("RCAGENT_STARTUP_WAIT_SCALE");
    if (!(scale > 0)) return;
    const auto total = std::chrono::duration<double, std::milli>(ms * scale);
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(total);
    // Small slices so that a stop request ends the wait within ~10 ms.
    while (!app_stopping()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
        delay_us(static_cast<int>(left < 10000 ? left : 10000));
    }
}
