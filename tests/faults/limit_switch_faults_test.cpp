// Car 0103's front limit switch (input 18), whole agent: it cuts output 7 whenever it
// closes while output 7 is on, also after long idle spells in which the fast input
// poll slept (it sleeps while output 7 is off and the command that turns it on wakes
// it), and it never cuts output 7 while it stays open. A drive stream keeps the
// failsafe from stopping anything, so every cut seen is the switch's.
#include "faults/fault_fixture.h"

#include <cstdio>

namespace faults {
namespace {

using e2e::wait_until;

const model_case &car0103()
{
    // Throttle on pin 2; only the start and the stream's feeding of the watchdog matter.
    static const model_case m{"car0103", "0103", 1, 1, 2, 80, 100, 90, 0, 0, 0, false, {}};
    return m;
}

class LimitSwitchFaults : public FaultTest {
protected:
    // The front switch open (1) or closed (0), the battery channels as prepared.
    void set_switch(int level)
    {
        char text[96];
        std::snprintf(text, sizeof text, "adc 0 = 4.800\nadc 1 = 4.900\npin 18 = %d\n", level);
        ASSERT_TRUE(e2e::write_text(w.dev.inputs_path(), text));
    }
    // Trace times of "digitalWrite 7 <value>" after `from_us`.
    std::vector<int64_t> out7(long value, int64_t from_us) const
    {
        std::vector<int64_t> at;
        for (auto &t : w.dev.ops("digitalWrite", 7))
            if (t.us > from_us && t.args.size() >= 2 && t.args[1] == value) at.push_back(t.us);
        return at;
    }
};

TEST_F(LimitSwitchFaults, TheFrontSwitchCutsOutput7WhenItClosesAndOnlyThen)
{
    ASSERT_TRUE(start_world(car0103())) << w.where();
    auto app = w.app(), feed = w.app();
    ASSERT_TRUE(app && feed);
    set_switch(1);
    app_stream stream(*feed, car0103(), w.dev.app2dev());
    stream.start(80, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000)); // start-up writes over

    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "first command" : "after an idle spell");
        // Open switch: output 7 turns on and stays on.
        int64_t from = trace_now();
        ASSERT_TRUE(app->publish(w.dev.app2dev(), pin_message(7, 1)));
        ASSERT_TRUE(wait_until([&] { return !out7(1, from).empty(); }, 5000)) << "output 7 never turned on";
        const int64_t on = out7(1, from).front();
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        EXPECT_TRUE(out7(0, on).empty()) << "output 7 was cut with the switch open";

        // The switch closes: the poll cuts output 7 without any command for it.
        from = trace_now();
        set_switch(0);
        EXPECT_TRUE(wait_until([&] { return !out7(0, from).empty(); }, 3000)) << "the closed switch did not cut";

        // Closed: a command to turn it on again is refused.
        from = trace_now();
        ASSERT_TRUE(app->publish(w.dev.app2dev(), pin_message(7, 1)));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(out7(1, from).empty()) << "output 7 turned on against the closed switch";

        // Open again, and an idle spell with output 7 off: the poll sleeps.
        set_switch(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    stream.stop();
}

} // namespace
} // namespace faults
