// The automatic program's lifecycle: every transition of the table, then the event
// sequences the module meets (stop owed only after passes, resume, close is final),
// then the module's task reaching `closed` when the process ends without a close.
#include "selfcontrol/self_control_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "drivers/driver_test_support.h"
#include "platform/stop_flag.h"
#include "selfcontrol/self_devicecontrol.h"

namespace {

using S = sc_state;
using E = sc_event;

const char *name(S s)
{
    static const char *names[] = {"idle", "starting", "running", "stopping", "paused", "closed"};
    return names[static_cast<int>(s)];
}

const char *name(E e)
{
    static const char *names[] = {"switch_on", "switch_off", "tick", "close"};
    return names[static_cast<int>(e)];
}

TEST(SelfControlState, EveryTransition)
{
    struct row {
        S from;
        E event;
        S to;
        unsigned actions;
    };
    const row rows[] = {
        {S::idle, E::switch_on, S::starting, SC_START_TASK | SC_RESET_CLOCK},
        {S::idle, E::switch_off, S::idle, SC_NONE},
        {S::idle, E::tick, S::idle, SC_IDLE},
        {S::idle, E::close, S::closed, SC_END_TASK},

        {S::starting, E::switch_on, S::starting, SC_RESET_CLOCK},
        {S::starting, E::switch_off, S::paused, SC_NONE}, // no pass ran: no stop owed
        {S::starting, E::tick, S::running, SC_RUN_PASS},
        {S::starting, E::close, S::closed, SC_END_TASK},

        {S::running, E::switch_on, S::running, SC_RESET_CLOCK},
        {S::running, E::switch_off, S::stopping, SC_NONE},
        {S::running, E::tick, S::running, SC_RUN_PASS},
        {S::running, E::close, S::closed, SC_END_TASK},

        {S::stopping, E::switch_on, S::running, SC_RESET_CLOCK},
        {S::stopping, E::switch_off, S::stopping, SC_NONE},
        {S::stopping, E::tick, S::paused, SC_STOP_VEHICLE | SC_IDLE},
        {S::stopping, E::close, S::closed, SC_END_TASK},

        {S::paused, E::switch_on, S::starting, SC_RESET_CLOCK}, // the thread runs already
        {S::paused, E::switch_off, S::paused, SC_NONE},
        {S::paused, E::tick, S::paused, SC_IDLE},
        {S::paused, E::close, S::closed, SC_END_TASK},

        {S::closed, E::switch_on, S::closed, SC_REFUSE},
        {S::closed, E::switch_off, S::closed, SC_NONE},
        {S::closed, E::tick, S::closed, SC_END_TASK},
        {S::closed, E::close, S::closed, SC_NONE},
    };
    for (const row &r : rows) {
        const sc_step step = self_control_next(r.from, r.event);
        EXPECT_EQ(step.next, r.to) << name(r.from) << " + " << name(r.event) << " went to " << name(step.next);
        EXPECT_EQ(step.actions, r.actions) << name(r.from) << " + " << name(r.event);
    }
}

TEST(SelfControlState, TheSwitchIsOnOnlyWhileStartingOrRunning)
{
    for (S s : {S::idle, S::starting, S::running, S::stopping, S::paused, S::closed})
        EXPECT_EQ(self_control_state_on(s), s == S::starting || s == S::running) << name(s);
}

// What the task does over a run of events: the actions of each tick, in order.
std::vector<unsigned> ticks_of(const std::vector<E> &events)
{
    S s = S::idle;
    std::vector<unsigned> out;
    for (E e : events) {
        const sc_step step = self_control_next(s, e);
        if (e == E::tick) out.push_back(step.actions);
        s = step.next;
    }
    return out;
}

TEST(SelfControlState, OneStopFollowsEveryRunOfPassesAndNoneWithoutThem)
{
    const unsigned PASS = SC_RUN_PASS;
    const unsigned STOP = SC_STOP_VEHICLE | SC_IDLE;
    const unsigned IDLE = SC_IDLE;
    struct row {
        const char *what;
        std::vector<E> events;
        std::vector<unsigned> ticks;
    };
    const row rows[] = {
        {"off after passes: one stop, then idle",
         {E::switch_on, E::tick, E::tick, E::switch_off, E::tick, E::tick},
         {PASS, PASS, STOP, IDLE}},
        {"off before the first pass: no stop", {E::switch_on, E::switch_off, E::tick, E::tick}, {IDLE, IDLE}},
        {"on again before the task saw the off: it goes on, the next off stops",
         {E::switch_on, E::tick, E::switch_off, E::switch_on, E::tick, E::switch_off, E::tick},
         {PASS, PASS, STOP}},
        {"resume after a pause, then the manual off",
         {E::switch_on, E::tick, E::switch_off, E::tick, E::switch_on, E::tick, E::switch_off, E::tick},
         {PASS, STOP, PASS, STOP}},
        {"close ends the task, a switch-on after it starts nothing",
         {E::switch_on, E::tick, E::close, E::switch_on, E::tick},
         {PASS, SC_END_TASK}},
    };
    for (const row &r : rows) EXPECT_EQ(ticks_of(r.events), r.ticks) << r.what;
}

// the agent's stop ends the task loop without a close: the program is then closed as well, so
// the watchdog no longer leaves the vehicle to it.
TEST(SelfControlState, TheTaskEndingWithTheProcessClosesTheProgram)
{
    scoped_test_log log;
    cJSON *body = cJSON_Parse(R"({"switch_status":1,"interval":0,"id_run":[1],"run_cool":[100000]})");
    receive_self_contorl_mqtt(body);
    cJSON_Delete(body);
    ASSERT_EQ(get_self_control_index(), 1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (self_control_state() != S::running && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(self_control_state(), S::running) << "the task ran no pass";
    app_stop_set(true);
    while (self_control_state() != S::closed && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(self_control_state(), S::closed);
    EXPECT_EQ(get_self_control_index(), 0);
    self_control_program_t p{};
    EXPECT_FALSE(self_control_program(&p)) << "program freed";
    app_stop_set(false);
    self_control_thread_close();
}

} // namespace
