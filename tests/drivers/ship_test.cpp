// Ships 0301 and 0302: curves, mixing, direction patterns and the steering-wheel timeout,
// read from the simulated board.
#include <gtest/gtest.h>

#include <climits>

#include "devcontrol/device_init.h"
#include "devcontrol/gpio_control.h"
#include "devcontrol/steering_control.h"
#include "drivers/driver_test_support.h"
#include "drivers/ship0301_control.h"
#include "drivers/ship0302_control.h"
#include "platform/gpio.h"
#include "platform/json.h"

namespace {

struct command {
    valt_t v;
    int pin21;
    int pin2;
};

// Sends the commands in order (state carries over) and checks both writes of each.
void run_0301(const std::vector<command> &commands)
{
    sim_board_reset();
    for (const command &c : commands) {
        valt_t v = c.v;
        ship0301_change(&v);
        EXPECT_EQ(take_ops_on(),
                  (ops_t{"pwmWrite 21 " + std::to_string(c.pin21), "pwmWrite 2 " + std::to_string(c.pin2)}))
            << "command {" << c.v.type << ", " << c.v.mode << ", " << c.v.val << "}";
    }
}

// The four software PWM duties of the motors, in pattern order 12 14 20 11.
ops_t motors(int p12, int p14, int p20, int p11)
{
    return {"softPwmWrite 12 " + std::to_string(p12), "softPwmWrite 14 " + std::to_string(p14),
            "softPwmWrite 20 " + std::to_string(p20), "softPwmWrite 11 " + std::to_string(p11)};
}

ops_t with_enable(int level, ops_t ops)
{
    ops.insert(ops.begin(), "digitalWrite 18 " + std::to_string(level));
    return ops;
}

} // namespace

TEST(Ship0301, CurvesAndGrades)
{
    struct curve_case {
        int (*curve)(int);
        const char *name;
        std::vector<std::pair<int, int>> points; // x -> value
    };
    constexpr int MAX = INT_MAX;
    constexpr int MIN = INT_MIN;
    // Every band edge, the first saturated value and the int extremes.
    const curve_case cases[] = {
        {ship0301_curve_left_forward,
         "left forward",
         {{MIN, 75},
          {49, 75},
          {50, 85},
          {60, 85},
          {61, 86},
          {70, 86},
          {79, 86},
          {80, 87},
          {100, 89},
          {159, 94},
          {160, 95},
          {300, 95},
          {MAX, 95}}},
        {ship0301_curve_left_back,
         "left back",
         {{MIN, 75},
          {49, 75},
          {50, 71},
          {60, 71},
          {61, 70},
          {70, 70},
          {79, 70},
          {80, 69},
          {200, 57},
          {219, 56},
          {220, 55},
          {300, 55},
          {MAX, 55}}},
        {ship0301_curve_right_forward,
         "right forward",
         {{MIN, 75},
          {35, 75},
          {49, 75},
          {50, 71},
          {60, 71},
          {61, 70},
          {80, 69},
          {100, 67},
          {219, 56},
          {220, 55},
          {MAX, 55}}},
        {ship0301_curve_right_back,
         "right back",
         {{MIN, 75},
          {49, 75},
          {50, 80},
          {55, 80},
          {60, 80},
          {61, 81},
          {65, 81},
          {70, 81},
          {80, 82},
          {200, 94},
          {209, 94},
          {210, 95},
          {300, 95},
          {MAX, 95}}},
    };
    for (const curve_case &c : cases)
        for (auto [x, value] : c.points) EXPECT_EQ(c.curve(x), value) << c.name << "(" << x << ")";

    const std::pair<int, int> grades[] = {{1, 40}, {2, 10}, {3, 20}, {4, 30}, {5, 50}, {0, 40}, {-3, 40}, {9, 40}};
    for (auto [type, grade] : grades) EXPECT_EQ(ship0301_change_grading(type), grade) << "type " << type;

    // The single-motor operations write their own pin.
    sim_board_reset();
    EXPECT_EQ(ship0301_mode_lift_flont(100), 89);
    EXPECT_EQ(ship0301_mode_right_back(200), 94);
    EXPECT_EQ(take_ops_on(), (ops_t{"pwmWrite 21 89", "pwmWrite 2 94"}));
}

TEST(Ship0301, ThrottleTurnMixing)
{
    run_0301({
        {{1, 1, 100}, 89, 67}, // forward alone: the throttle curves
        {{3, 1, 60}, 85, 71},
        {{3, 4, 50}, 87, 75}, // + right, grade 20: left forward(80), right forward(35)
        {{3, 3, 0}, 85, 71},  // steering release: back to the stored throttle
        {{3, 7, 9}, 85, 71},  // other mode: recomputed from the state
        {{1, 3, 50}, 85, 67}, // forward + left, grade 40: left forward(55), right forward(100)
    });
}

TEST(Ship0301, TurnsOnTheSpotAndBack)
{
    run_0301({
        {{1, 3, 50}, 75, 67}, // left alone, grade 40: right forward(100)
        {{1, 3, 0}, 75, 75},  // released: both neutral
        {{2, 4, 30}, 85, 75}, // right alone, grade 10: left forward(50)
        {{2, 4, 0}, 75, 75},
        {{1, 2, 200}, 57, 94}, // back
        {{1, 2, 300}, 55, 95}, // back, saturated
        {{5, 3, 60}, 70, 86},  // back + left, grade 50: left back(65), right back(120)
        {{1, 2, 0}, 75, 66},   // throttle released, left held: right forward(110) alone
    });
}

TEST(Ship0301, HugeValuesSaturate)
{
    run_0301({
        {{5, 4, 2147483647}, 95, 75},      // the outer motor's sum must not wrap to a negative value
        {{5, 1, 2147483647}, 95, 70},      // forward + right: left forward(huge), right forward(65)
        {{5, 2, -2147483647 - 1}, 55, 81}, // back + right: left back(huge), right back(65)
    });
}

TEST(Ship0301, StopKeepsTheDirections)
{
    sim_board_reset();
    valt_t fwd{1, 1, 100};
    ship0301_change(&fwd);
    ship0301_stop();
    valt_t other{1, 0, 0};
    ship0301_change(&other); // recombines the stored forward
    EXPECT_EQ(take_ops_on(), (ops_t{"pwmWrite 21 89", "pwmWrite 2 67", "pwmWrite 21 75", "pwmWrite 2 75",
                                    "pwmWrite 21 89", "pwmWrite 2 67"}));
}

TEST(Ship0302, InitSetsUpTheMotorOutputs)
{
    sim_board_reset();
    device_init(302);
    for (int pin : {11, 12, 14, 17, 20}) {
        EXPECT_EQ(sim_pin(pin).soft_range, 29) << "pin " << pin;
        EXPECT_EQ(sim_pin(pin).soft_duty, 0) << "pin " << pin;
    }
    EXPECT_EQ(sim_pin(18).mode, wpi::OUTPUT);
    EXPECT_EQ(sim_pin(18).level, 0);
    EXPECT_EQ(sim_pin(21).pwm_range, 1000u);
    EXPECT_EQ(sim_pin(2).pwm_clock, 480);

    // The stop clears the hardware and all five software outputs, pin 18 untouched.
    sim_take_ops();
    ship0302_stop();
    EXPECT_EQ(take_ops_on(), (ops_t{"pwmWrite 21 0", "pwmWrite 2 0", "softPwmWrite 11 0", "softPwmWrite 12 0",
                                    "softPwmWrite 14 0", "softPwmWrite 17 0", "softPwmWrite 20 0"}));
}

TEST(Ship0302, PatternIndex)
{
    const int expected[3][3] = {{0, 3, 4}, {1, 5, 6}, {2, 7, 8}}; // [throttle][steering]
    for (int f = 0; f < 3; ++f)
        for (int s = 0; s < 3; ++s)
            EXPECT_EQ(ship0302_pattern_index(f, s), expected[f][s]) << "throttle " << f << " steering " << s;
}

TEST(Ship0302, DrivePatterns)
{
    struct step {
        valt_t v;
        ops_t expected;
    };
    const step steps[] = {
        {{0, 1, 80}, with_enable(1, motors(29, 1, 29, 1))}, // forward straight
        {{0, 3, 60}, with_enable(1, motors(0, 0, 29, 1))},  // forward + left: right motor only
        {{0, 1, 0}, motors(0, 0, 29, 1)},                   // throttle released, left held: 3
        {{0, 4, 60}, with_enable(1, motors(29, 1, 0, 0))},  // right alone: 4
        {{0, 2, 50}, with_enable(1, motors(0, 20, 0, 0))},  // back + right: 8
        {{0, 3, 50}, with_enable(1, motors(0, 0, 0, 20))},  // back + left: 7
        {{0, 3, 0}, motors(0, 20, 0, 20)},                  // back straight: 2
        {{0, 9, 1}, motors(0, 20, 0, 20)},                  // other mode: re-applied
        {{0, 2, 0}, with_enable(0, motors(0, 0, 0, 0))},    // nothing held: stop pattern
    };
    sim_board_reset();
    for (const step &s : steps) {
        valt_t v = s.v;
        ship0302_change(&v);
        EXPECT_EQ(take_ops_on(), s.expected) << "mode " << s.v.mode << " val " << s.v.val;
    }
    EXPECT_EQ(ship0302_control_source(), 1);
}

TEST(Ship0302, SteeringWheelHoldsForTwoHundredTicksThenStops)
{
    sim_board_reset();
    valt_t fwd{0, 1, 100};
    ship0302_control_steering_change_process(&fwd);
    EXPECT_EQ(take_ops_on(), with_enable(1, motors(29, 1, 29, 1)));
    EXPECT_EQ(ship0302_control_source(), 2);

    // The watchdog's stop clears the outputs; the next tick restores the pattern.
    ship0302_stop();
    sim_take_ops();
    for (int tick = 1; tick < 200; ++tick) {
        ASSERT_TRUE(ship0302_steering_smooth_all()) << "tick " << tick;
        ASSERT_EQ(take_ops_on(), motors(29, 1, 29, 1)) << "tick " << tick;
    }
    EXPECT_FALSE(ship0302_steering_smooth_all()); // tick 200: expired
    EXPECT_EQ(take_ops_on(), with_enable(0, motors(0, 0, 0, 0)));
    EXPECT_EQ(ship0302_control_source(), 0);
    EXPECT_FALSE(ship0302_steering_smooth_all()); // nothing more once expired
    EXPECT_TRUE(take_ops_on().empty());
}

TEST(Ship0302, MessageThreeEndsTheSteeringWheelSource)
{
    sim_board_reset();
    valt_t left{0, 3, 70};
    ship0302_control_steering_change_process(&left);
    valt_t back{0, 2, 60};
    ship0302_change(&back); // message-3 state: back only
    sim_take_ops();
    for (int tick = 0; tick < 300; ++tick) ship0302_steering_smooth_all();
    EXPECT_TRUE(take_ops_on().empty()) << "the steering-wheel state was re-applied after message 3";
    EXPECT_EQ(sim_pin(14).soft_duty, 20);
    EXPECT_EQ(sim_pin(11).soft_duty, 20);

    ship0302_control_steering_change_process(nullptr); // ignored
    EXPECT_EQ(ship0302_control_source(), 1);
}

TEST(Ship0302, SteeringMessageThroughTheSteeringTable)
{
    sim_board_reset();
    device_init(302);
    sim_take_ops();
    json_ptr body = json_parse(std::string(R"({"pwm_ctrl":{"type":0,"mode":4,"val":90},"pin_setctrl":{}})"));
    steering_mqtt_recv(body.get());
    EXPECT_EQ(take_ops_on(), with_enable(1, motors(29, 1, 0, 0)));
    EXPECT_TRUE(steering_control_process());
    EXPECT_EQ(take_ops_on(), motors(29, 1, 0, 0));
}

TEST(Ships, PinCommandsOnSoftwarePwm)
{
    struct step {
        int pin, val;
        ops_t expected;
    };
    const step steps[] = {
        {27, 1, {"softPwmWrite 26 35"}},
        {27, 0, {"softPwmWrite 26 0", "softPwmWrite 27 0"}},
        {5, 1, {"softPwmWrite 5 35"}},
        {5, 0, {"softPwmWrite 5 0"}},
        {6, 1, {"digitalWrite 6 1"}}, // a digital output
        {11, 1, {}},                  // not one of the model's software PWM pins
        {24, 2, {}},                  // values other than 0/1 do nothing
    };
    for (int id : {301, 302}) {
        sim_board_reset();
        device_init(id);
        sim_take_ops();
        for (const step &s : steps) {
            device_gpio_control(s.pin, s.val);
            EXPECT_EQ(take_ops_on(), s.expected) << id << " pin " << s.pin << " val " << s.val;
        }
    }
}
