// Command values far outside any sensible range never reach a servo or speed
// controller as another pulse: every value written to a hardware PWM output stays
// inside the valid values the model's record declares, and the values the drive tables
// give for the app's ordinary commands are written unchanged.
#include "faults/fault_fixture.h"

namespace faults {
namespace {

using e2e::wait_until;

class RangeFaults : public FaultTest {};

std::string drive(int mode, const std::string &val)
{
    return std::string("{\"head\":{\"message_type\":3},\"body\":{\"pwm_ctrl\":{\"type\":1,\"mode\":") +
           std::to_string(mode) + ",\"val\":" + val + "},\"pin_setctrl\":{}}}";
}

TEST_F(RangeFaults, FarOutOfRangeDriveValuesStayInsideThePulseRange)
{
    ASSERT_TRUE(start_world(car0101())) << w.where();
    auto app = w.app();
    ASSERT_TRUE(app);
    // Car 0101: forward is 69 - (val - 70) / 10 and back 79 + (val - 70) / 10, without
    // bounds of their own; throttle (21) 50..100, steering (2) 44..100.
    const char *vals[] = {"1e10", "2147483648", "100000", "1000", "-1e10", "-2147483649", "1e308", "1e400"};
    const int64_t from = trace_now();
    int sent = 0;
    for (const char *val : vals) {
        for (int mode : {1, 2, 3, 4}) {
            ASSERT_TRUE(app->publish(w.dev.app2dev(), drive(mode, val)));
            sent++;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // An in-range command last: written unchanged.
    ASSERT_TRUE(app->publish(w.dev.app2dev(), e2e::drive_message(1, 1, 80)));
    ASSERT_TRUE(wait_until([&] { return !writes(21, 68, from).empty(); }, 10000));
    int checked = 0;
    for (auto &t : w.dev.trace()) {
        if (t.us <= from || t.args.size() < 2) continue;
        if (t.op == "pwmWrite") {
            checked++;
            const long lo = t.args[0] == 2 ? 44 : 50;
            EXPECT_GE(t.args[1], lo) << describe(t);
            EXPECT_LE(t.args[1], 100) << describe(t);
        } else if (t.op == "softPwmWrite") {
            EXPECT_GE(t.args[1], 0) << describe(t);
            EXPECT_LE(t.args[1], 100) << describe(t);
        }
    }
    EXPECT_GE(checked, sent) << "the commands did not all reach the outputs";
    // The huge forward and back values hit the pulse range's ends, never "no pulse" or a
    // constant-high line.
    EXPECT_FALSE(writes(21, 50, from).empty()) << "forward 1e10 should be held at 50";
    EXPECT_FALSE(writes(21, 100, from).empty()) << "back 1e10 should be held at 100";
    EXPECT_TRUE(writes(21, 0, from).empty());
    EXPECT_TRUE(writes(21, 1000, from).empty());
}

// What the limit must never change: every value the tables give for the app's ordinary
// range drives exactly as before, the ends of the range included.
TEST_F(RangeFaults, OrdinaryValuesDriveExactlyAsBefore)
{
    ASSERT_TRUE(start_world(car0101())) << w.where();
    auto app = w.app();
    ASSERT_TRUE(app);
    struct {
        int mode, val;
        long pin, written;
    } cases[] = {
        {1, 50, 21, 70}, {1, 80, 21, 68}, {1, 100, 21, 66}, {1, 255, 21, 51}, {2, 55, 21, 78}, {2, 255, 21, 97},
        {3, 50, 2, 88},  {3, 69, 2, 99},  {3, 70, 2, 100},  {4, 69, 2, 53},   {4, 70, 2, 44},
    };
    for (const auto &c : cases) {
        const int64_t from = trace_now();
        ASSERT_TRUE(app->publish(w.dev.app2dev(), drive(c.mode, std::to_string(c.val))));
        EXPECT_TRUE(wait_until([&] { return !writes(c.pin, c.written, from).empty(); }, 5000))
            << "mode " << c.mode << " val " << c.val << " should write " << c.written << " on " << c.pin;
        for (auto &t : w.dev.ops("pwmWrite", c.pin)) {
            if (t.us <= from || t.args.size() < 2 || t.args[1] == 75) continue;
            EXPECT_EQ(t.args[1], c.written) << describe(t);
        }
    }
}

} // namespace
} // namespace faults
