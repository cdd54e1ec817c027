// Cars 0102 and 0107: direct drive curves, steering-wheel goals, the 25 ms ramp, the
// recentring and the two timeouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "devcontrol/device_init.h"
#include "drivers/car0102_control.h"
#include "drivers/car0102_pin27_common.h"
#include "drivers/car0107_control.h"
#include "drivers/driver_test_support.h"

namespace {

void setup_model(int id)
{
    sim_board_reset();
    device_init(id);
    if (id == 102) car0102_pin27_thread_close(); // keep the light effect off pins 5 and 7
    sim_take_ops();
}

void wheel(void (*recv)(valt_t *), int mode, int val)
{
    valt_t v{0, mode, val};
    recv(&v);
}

void direct(void (*drive)(valt_t *), int mode, int val)
{
    valt_t v{0, mode, val};
    drive(&v);
}

// Runs `n` ticks and returns the pin 21 and pin 2 values written by each, and whether
// the wheel was still in control after each (the steering thread sleeps once it is not).
struct tick_writes {
    std::vector<int> pin21;
    std::vector<int> pin2;
    std::vector<bool> in_control;
};
tick_writes ticks(bool (*tick)(), int n)
{
    tick_writes out;
    for (int i = 0; i < n; ++i) {
        out.in_control.push_back(tick());
        int v21 = -1, v2 = -1;
        for (const std::string &op : take_ops_on({21, 2})) {
            const trace_line t = parse_trace_entry(op);
            (t.is("pwmWrite", 21) ? v21 : v2) = static_cast<int>(t.args.back());
        }
        out.pin21.push_back(v21);
        out.pin2.push_back(v2);
    }
    return out;
}

const std::vector<int> k_0102_left = {81, 82, 82, 83, 83, 84, 85, 85, 86, 86, 87, 87, 88,
                                      88, 89, 89, 90, 91, 91, 92, 92, 93, 93, 94, 95};
const std::vector<int> k_0102_right = {68, 67, 67, 66, 66, 65, 65, 64, 63, 63, 62, 62, 61,
                                       61, 60, 60, 59, 58, 58, 57, 57, 56, 56, 55, 55};

} // namespace

TEST(Car0102Direct, ForwardAndBackBandsWithDirectionOutput)
{
    setup_model(102);
    struct band {
        int mode;
        int val;
        ops_t expected;
    };
    const ops_t high = {"digitalWrite 26 1"};
    auto with = [](ops_t head, const std::string &tail) {
        head.push_back(tail);
        return head;
    };
    const band bands[] = {
        {1, 0, {"digitalWrite 26 1", "digitalWrite 26 0", "pwmWrite 21 0"}},
        {1, -4, with(high, "pwmWrite 21 1000")},
        {1, 49, with(high, "pwmWrite 21 1000")},
        {1, 50, with(high, "pwmWrite 21 450")},
        {1, 61, with(high, "pwmWrite 21 400")},
        {1, 90, with(high, "pwmWrite 21 350")},
        {1, 110, with(high, "pwmWrite 21 300")},
        {1, 130, with(high, "pwmWrite 21 250")},
        {1, 150, with(high, "pwmWrite 21 200")},
        {1, 160, with(high, "pwmWrite 21 150")},
        {1, 170, with(high, "pwmWrite 21 100")},
        {1, 190, with(high, "pwmWrite 21 50")},
        {1, 200, with(high, "pwmWrite 21 0")},
        {1, 210, high}, // above 200: pin 21 keeps its value
        {2, 49, {"digitalWrite 26 0", "pwmWrite 21 0"}},
        {2, 50, {"digitalWrite 26 0", "pwmWrite 21 300"}},
        {2, 111, {"digitalWrite 26 0", "pwmWrite 21 325"}},
        {2, 140, {"digitalWrite 26 0", "pwmWrite 21 375"}},
        {2, 141, {"digitalWrite 26 0", "pwmWrite 21 400"}},
        {2, 190, {"digitalWrite 26 0", "pwmWrite 21 475"}},
        {2, 200, {"digitalWrite 26 0", "pwmWrite 21 600"}},
        {2, 201, {"digitalWrite 26 0"}},
        {5, 100, {}},
    };
    for (const band &b : bands) {
        direct(car0102_speed_change, b.mode, b.val);
        EXPECT_EQ(take_ops_on(), b.expected) << "mode " << b.mode << " val " << b.val;
    }
    EXPECT_EQ(car0102_control_source(), 1);
}

TEST(Car0102Direct, SteeringServoLists)
{
    setup_model(102);
    for (int val = 45; val <= 69; ++val) {
        direct(car0102_speed_change, 3, val);
        direct(car0102_speed_change, 4, val);
        EXPECT_EQ(take_values("pwmWrite", 2), (std::vector<int>{k_0102_left[val - 45], k_0102_right[val - 45]}))
            << "val " << val;
    }
    for (auto [mode, val, value] : {std::tuple{3, 44, 75}, {3, 70, 100}, {4, 44, 75}, {4, 70, 50}}) {
        direct(car0102_speed_change, mode, val);
        EXPECT_EQ(take_values("pwmWrite", 2), std::vector<int>{value});
    }
    EXPECT_EQ(car0102_servo_value(90), 75);
    EXPECT_EQ(car0102_servo_value(53), 54);
    EXPECT_EQ(car0102_servo_value(127), 95);
}

TEST(Car0107Direct, CurvesLikeCar0101)
{
    setup_model(107);
    const std::tuple<int, int, int, int> cases[] = {
        // mode, val, pin, value
        {1, 49, 21, 75}, {1, 50, 21, 78}, {1, 61, 21, 79},  {1, 150, 21, 87}, {2, 49, 21, 75},
        {2, 60, 21, 70}, {2, 70, 21, 69}, {2, 150, 21, 61}, {3, 45, 2, 86},   {3, 69, 2, 99},
        {3, 70, 2, 100}, {4, 45, 2, 66},  {4, 69, 2, 53},   {4, 70, 2, 44},
    };
    for (auto [mode, val, pin, value] : cases) {
        direct(car0107_control_change, mode, val);
        EXPECT_EQ(take_ops_on(), ops_t{"pwmWrite " + std::to_string(pin) + " " + std::to_string(value)})
            << "mode " << mode << " val " << val;
    }
}

// Far negative amounts take the lowest band; the band arithmetic must not overflow on
// the way there (UBSan, asan preset).
TEST(Car0107Direct, FarNegativeAmountsRest)
{
    setup_model(107);
    for (int val : {INT_MIN, INT_MIN + 69, -715827883, -1}) {
        for (auto [mode, pin] : {std::pair{1, 21}, {2, 21}, {3, 2}, {4, 2}}) {
            direct(car0107_control_change, mode, val);
            EXPECT_EQ(take_ops_on(), ops_t{"pwmWrite " + std::to_string(pin) + " 75"})
                << "mode " << mode << " val " << val;
        }
    }
}

TEST(Car0107Wheel, SpeedRampsToTheGoal)
{
    setup_model(107);
    wheel(car0107_control_steering_change_process, 1, 150); // goal 110
    EXPECT_TRUE(take_ops_on().empty());
    const tick_writes w = ticks(car0107_steering_smooth_all, 30);
    // Speed 5, 10, 15 show 78; from 20 on 79; 82 at speed 95, 83 from speed 100 and
    // held once the speed has settled at 110.
    EXPECT_EQ(std::vector<int>(w.pin21.begin(), w.pin21.begin() + 4), (std::vector<int>{78, 78, 78, 79}));
    EXPECT_TRUE(std::is_sorted(w.pin21.begin(), w.pin21.end()));
    EXPECT_EQ(w.pin21[18], 82);
    for (int i = 19; i < 30; ++i) EXPECT_EQ(w.pin21[i], 83) << "tick " << i + 1;
    // No steering goal: the servo is held at the centre.
    for (int v : w.pin2) EXPECT_EQ(v, 75);
}

TEST(Car0107Wheel, BackGoalsAndRelease)
{
    setup_model(107);
    wheel(car0107_control_steering_change_process, 2, 200); // goal 120, effective 72
    tick_writes w = ticks(car0107_steering_smooth_all, 40);
    EXPECT_EQ(w.pin21[0], 70);
    EXPECT_EQ(w.pin21.back(), 67); // settled at speed 72

    // val below 50 stops at once.
    wheel(car0107_control_steering_change_process, 1, 49);
    EXPECT_EQ(take_ops_on(), (ops_t{"pwmWrite 21 75", "pwmWrite 2 75"}));
    w = ticks(car0107_steering_smooth_all, 3);
    EXPECT_EQ(w.pin21, (std::vector<int>{75, 75, 75}));
}

TEST(Car0102Wheel, RampsCircleTheEffectiveGoal)
{
    setup_model(102);
    // Back at 200: effective goal 72, approached in steps of +5 / -6 until it is hit.
    wheel(car0102_control_steering_change_process, 2, 200);
    tick_writes w = ticks(car0102_steering_smooth_all, 40);
    EXPECT_EQ(w.pin21[0], 2 * (5 + 50));
    EXPECT_EQ(*std::max_element(w.pin21.begin(), w.pin21.end()), 2 * (75 + 50));
    EXPECT_EQ(w.pin21.back(), 2 * (72 + 50));

    // Above 200 the back goal is 80, effective 48.
    wheel(car0102_control_steering_change_process, 2, 201);
    w = ticks(car0102_steering_smooth_all, 40);
    EXPECT_EQ(w.pin21.back(), 2 * (48 + 50));

    // Forward: direction output high, 1000 - 5 x speed.
    wheel(car0102_control_steering_change_process, 1, 60); // goal 20
    sim_take_ops();
    car0102_steering_smooth_all();
    const ops_t first = take_ops_on({26, 21});
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0], "digitalWrite 26 1");
    w = ticks(car0102_steering_smooth_all, 20);
    EXPECT_EQ(w.pin21.back(), 1000 - 5 * 20);
}

TEST(Car0102Wheel, LowValueStopsAtOnce)
{
    setup_model(102);
    wheel(car0102_control_steering_change_process, 1, 70); // goal 30
    ticks(car0102_steering_smooth_all, 10);
    // A val below 50 stops at once, and the ticks keep the drive at rest.
    wheel(car0102_control_steering_change_process, 1, 0);
    EXPECT_EQ(take_ops_on({26, 21}), (ops_t{"digitalWrite 26 0", "pwmWrite 21 0"}));
    const tick_writes w = ticks(car0102_steering_smooth_all, 2);
    EXPECT_EQ(w.pin21, (std::vector<int>{0, 0}));
}

// A wheel amount below 50 stops at once, also far below: the speed goals (3 x val for
// going back) are only computed for amounts that use them.
TEST(CarWheel, FarNegativeAmountsStopAtOnce)
{
    const struct {
        int id;
        void (*recv)(valt_t *);
        ops_t rest;
    } models[] = {
        {102, car0102_control_steering_change_process, {"digitalWrite 26 0", "pwmWrite 21 0"}},
        {107, car0107_control_steering_change_process, {"pwmWrite 21 75", "pwmWrite 2 75"}},
    };
    for (const auto &m : models) {
        for (int val : {INT_MIN, -715827883, -715827882, INT_MIN + 39}) {
            for (int mode : {1, 2}) {
                SCOPED_TRACE(::testing::Message() << m.id << " mode " << mode << " val " << val);
                setup_model(m.id);
                wheel(m.recv, mode, 150);
                wheel(m.recv, mode, val);
                EXPECT_EQ(m.id == 102 ? take_ops_on({26, 21}) : take_ops_on(), m.rest);
            }
        }
    }
}

TEST(CarWheel, SteeringGoalRecentresAfter60Ticks)
{
    setup_model(107);
    wheel(car0107_control_steering_change_process, 3, 90);
    const tick_writes w = ticks(car0107_steering_smooth_all, 61);
    for (int i = 0; i < 59; ++i) EXPECT_EQ(w.pin2[i], 85) << "tick " << i + 1; // angle 108
    EXPECT_EQ(w.pin2[59], 75);
    EXPECT_EQ(w.pin2[60], 75);

    // Car 0102's S' over the +-37 degree range; release centres at once.
    setup_model(102);
    wheel(car0102_control_steering_change_process, 3, 180);
    EXPECT_EQ(ticks(car0102_steering_smooth_all, 1).pin2, std::vector<int>{95});
    wheel(car0102_control_steering_change_process, 4, 250); // limited to 180
    // 127 -> 53 is 74 degrees: two steps of at most 60.
    EXPECT_EQ(ticks(car0102_steering_smooth_all, 2).pin2, (std::vector<int>{62, 54}));
    wheel(car0102_control_steering_change_process, 4, 0);
    EXPECT_EQ(take_ops_on({2}), ops_t{"pwmWrite 2 75"});
    EXPECT_EQ(ticks(car0102_steering_smooth_all, 1).pin2, std::vector<int>{75});
}

TEST(CarWheel, BothTimeoutsEndControlOnTheSameTick)
{
    setup_model(107);
    wheel(car0107_control_steering_change_process, 1, 150);
    tick_writes w = ticks(car0107_steering_smooth_all, 199);
    EXPECT_EQ(w.pin21.back(), 83);
    EXPECT_EQ(car0107_control_source(), 2);
    EXPECT_EQ(w.in_control, std::vector<bool>(199, true));
    // Tick 200: the drive goes to rest and the control source returns to 0.
    EXPECT_FALSE(car0107_steering_smooth_all());
    EXPECT_EQ(take_ops_on(), (ops_t{"pwmWrite 21 75", "pwmWrite 2 75"}));
    EXPECT_EQ(car0107_control_source(), 0);
    EXPECT_FALSE(car0107_steering_smooth_all());
    EXPECT_TRUE(take_ops_on().empty());

    // A message with another mode still refreshes both timeouts.
    wheel(car0107_control_steering_change_process, 9, 0);
    EXPECT_EQ(car0107_control_source(), 2);
}

TEST(CarWheel, DirectCommandOrStopEndsWheelControl)
{
    setup_model(102);
    wheel(car0102_control_steering_change_process, 1, 150);
    ticks(car0102_steering_smooth_all, 3);
    direct(car0102_speed_change, 3, 50);
    EXPECT_EQ(car0102_control_source(), 1);
    sim_take_ops();
    EXPECT_FALSE(car0102_steering_smooth_all()) << "a direct command ends the wheel's control";
    EXPECT_TRUE(take_ops_on().empty());
    car0102_speed_stop();
    EXPECT_EQ(take_ops_on(), (ops_t{"pwmWrite 21 0", "pwmWrite 2 75"}));

    setup_model(107);
    wheel(car0107_control_steering_change_process, 1, 150);
    car0107_middle_pwm();
    EXPECT_EQ(take_ops_on(), (ops_t{"pwmWrite 21 75", "pwmWrite 2 75"}));
    EXPECT_EQ(car0107_control_source(), 0);
    car0107_steering_smooth_all();
    EXPECT_TRUE(take_ops_on().empty());
}
