// The modules' registered state: one call renews every kind of it, threads end before
// any value is put back, and an object that is gone is left out.
#include "platform/module_state.h"

#include "platform/bg_task.h"
#include "platform/tick_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

struct counters_t {
    int hits = 0;
    std::string last = "none";
};

// Made at static construction, as a module's state is.
module_state<counters_t> s_counters;
module_atomic<int> s_level{7};
bg_task s_worker;
tick_counter s_ticks{3, 100, 1000};

int s_renewed = 0;
int s_ended_before_renew = -1; // s_worker's state when the renewal's second pass ran
module_renewal s_own_renewal{nullptr, [] {
                                 ++s_renewed;
                                 s_ended_before_renew = s_worker.running() ? 0 : 1;
                             }};

template <class F> bool eventually(F done)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(ModuleState, OneCallRenewsEveryKindOfState)
{
    s_counters.with([](counters_t &c) {
        c.hits = 5;
        c.last = "fire";
    });
    s_level = 42;
    s_ticks = 90;
    s_worker.fail_starts_for_tests(true);
    const int renewed = s_renewed;

    renew_module_states_for_tests();

    const counters_t c = s_counters.copy();
    EXPECT_EQ(0, c.hits);
    EXPECT_EQ("none", c.last);
    EXPECT_EQ(7, s_level.load()) << "back to its initial value, not to 0";
    EXPECT_EQ(3, s_ticks.load()) << "back to its initial value";
    EXPECT_EQ(renewed + 1, s_renewed) << "a module's own renewal runs once";
    std::atomic<bool> ran{false};
    EXPECT_EQ(bg_start::started, s_worker.start([&](const std::stop_token &) { ran = true; }))
        << "a task may start again, and a failing start is cleared";
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
    s_worker.stop();
}

TEST(ModuleState, ThreadsEndBeforeAnyValueIsRenewed)
{
    // A task that keeps writing the module's state until stopped: had the values been
    // put back before it ended, its next write would survive the renewal.
    std::atomic<bool> writing{false};
    ASSERT_EQ(bg_start::started, s_worker.start([&](const std::stop_token &st) {
        while (!st.stop_requested()) {
            s_counters.with([](counters_t &c) { ++c.hits; });
            s_level = 99;
            writing = true;
            std::this_thread::yield();
        }
        // The last word of a task that ends: written before it returns.
        s_counters.with([](counters_t &c) { c.last = "ended"; });
    }));
    ASSERT_TRUE(eventually([&] { return writing.load(); }));

    renew_module_states_for_tests();

    EXPECT_EQ(1, s_ended_before_renew) << "the task still ran when the values were renewed";
    const counters_t c = s_counters.copy();
    EXPECT_EQ(0, c.hits);
    EXPECT_EQ("none", c.last);
    EXPECT_EQ(7, s_level.load());
    EXPECT_FALSE(s_worker.running());
}

TEST(ModuleState, AnObjectThatIsGoneIsLeftOutAndOneMadeLaterIsIn)
{
    auto later = std::make_unique<module_atomic<int>>(1);
    *later = 5;
    {
        module_state<counters_t> gone;
        gone.with([](counters_t &c) { c.hits = 1; });
    }
    renew_module_states_for_tests(); // would touch `gone` if it were still listed
    EXPECT_EQ(1, later->load());
    later.reset();
    renew_module_states_for_tests();
}

} // namespace
