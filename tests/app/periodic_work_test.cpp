// The periodic work table: every worker loop is a row with its period and budget, and
// an overrun is logged by name once per burst, not once per tick.
#include "app/periodic_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/stop_flag.h"
#include "support/test_support.h"

namespace {

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// Ticks 1-3 and 6-7 take 80 ms (over a 25 ms budget), the others none; the tenth ends it.
std::atomic<int> s_ticks{0};
bool uneven_tick()
{
    const int n = ++s_ticks;
    if ((n >= 1 && n <= 3) || (n >= 6 && n <= 7)) std::this_thread::sleep_for(std::chrono::milliseconds(80));
    return n < 10;
}

TEST(PeriodicWork, AnOverrunIsLoggedOncePerBurstByName)
{
    TempRoot root;
    start_test_log();
    const periodic_work_t row = {"probe", 1, 25, false, uneven_tick};
    periodic_run(row);
    EXPECT_EQ(s_ticks.load(), 10) << "the tick's false ends the loop";
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, "periodic work probe over budget:"), 2u) << log;
    EXPECT_EQ(count_of(log, "(budget 25 ms)"), 2u);
}

TEST(PeriodicWork, EveryWorkerLoopIsARow)
{
    for (const char *name : {"watchdog", "heartbeat", "camera", "clock", "steering"}) {
        const periodic_work_t *w = periodic_work_row(name);
        ASSERT_NE(w, nullptr) << name;
        EXPECT_NE(w->tick, nullptr) << name;
        EXPECT_GT(w->budget_ms, 0) << name;
    }
    EXPECT_EQ(periodic_work_row("nothing"), nullptr);
    // The stop ends a loop at once, before its tick.
    g_app_stop = true;
    s_ticks = 0;
    periodic_run({"probe", 1, 10, true, uneven_tick});
    EXPECT_EQ(s_ticks.load(), 0);
    g_app_stop = false;
}

} // namespace
