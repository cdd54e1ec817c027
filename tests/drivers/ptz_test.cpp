// Pan-tilt heads: register values, start-up, button steps, joystick shaping and speeds,
// the motion task and its close, read from the simulated board.
#include <gtest/gtest.h>

#include <cmath>

#include "devcontrol/device_init.h"
#include "devcontrol/gpio_control.h"
#include "drivers/driver_test_support.h"
#include "drivers/ptz_driver.h"
#include "drivers/tank_common.h"
#include "mqtt/mqtt_infor_handle.h"
#include "platform/gpio.h"
#include "platform/json.h"

namespace {

// Model set up without its task; the tests drive the ticks.
void setup(int id)
{
    sim_board_reset();
    device_bind_for_tests(id);
    // ASSERT_EQ returns from the enclosing function on failure, so this helper has to return void.
    ASSERT_EQ(ptz_driver_setup(), 0);
    // Start-up writes are recorded too; taking them here leaves a test with only the writes its
    // own ticks and commands cause.
    sim_take_ops();
}

// The type field stays 0. Mode 3 adds 10 degrees to the pan target and 4 subtracts 10; mode 2
// raises the tilt target by 10 and 1 lowers it. val 0 is the stop.
void press(int mode, int val = 1)
{
    valt_t v{0, mode, val};
    ptz_driver_change(&v);
}

void ticks(int n)
{
    for (int i = 0; i < n; ++i) ptz_driver_tick();
}

json_ptr parse(const char *text) { return json_parse(std::string(text)); }

} // namespace

TEST(PtzCommon, RegisterValues)
{
    // Half a degree outside 0 to 270 still gives the end values 25 and 128. NaN has its own row
    // because every ordered comparison with it is false, so range checks alone may not catch it;
    // it must give 25.
    const std::pair<float, int> cases[] = {{0, 25},     {90, 59},      {135, 76}, {270, 128},
                                           {-0.5f, 25}, {270.5f, 128}, {70, 52},  {NAN, 25}};
    for (auto [angle, value] : cases) EXPECT_EQ(ptz_angle_to_register(angle), value) << angle << " degrees";
}

TEST(PtzCommon, StickShaping)
{
    // The dead zone of 0.014 is subtracted and the rest rescaled by 0.986, so a full stick still
    // gives 1. Small deflections get an extra gain and offset: 0.1 becomes 0.086 / 0.986 = 0.0872,
    // then 0.0872 * 1.28 + 0.012 = 0.1236. At 0.25 only the rescaling applies. Negative input
    // mirrors positive.
    const std::pair<float, float> cases[] = {
        {0.0f, 0.0f},
        {0.0139f, 0.0f},
        {-0.0139f, 0.0f},
        {0.1f, 0.086f / 0.986f * 1.28f + 0.012f},
        {-0.1f, -(0.086f / 0.986f * 1.28f + 0.012f)},
        {0.25f, 0.236f / 0.986f},
        {1.0f, 1.0f},
        {-1.0f, -1.0f},
    };
    for (auto [s, shaped] : cases) EXPECT_NEAR(ptz_shape_stick(s), shaped, 1e-6f) << "stick " << s;
    // The same two points as plain decimals, so the expectation does not rest on the formula
    // alone.
    EXPECT_NEAR(ptz_shape_stick(0.1f), 0.124f, 0.0005f);
    EXPECT_NEAR(ptz_shape_stick(0.25f), 0.239f, 0.0005f);
}

TEST(PtzCommon, ParseFloatItem)
{
    // Numbers and strings that are numeric to their last character are accepted, leading blanks
    // included. Trailing text, an empty string, a boolean, a missing key and anything not finite
    // are refused; 1e999 is well formed but overflows.
    json_ptr obj = parse(R"({"num":0.5,"str":"0.5","neg":"-1.25","trail":"0.5a","empty":"",)"
                         R"("flag":true,"nan":"nan","inf":"inf","huge":"1e999","sp":" 2"})");
    struct item {
        const char *key;
        bool ok;
        float value;
    };
    const item items[] = {
        {"num", true, 0.5f}, {"str", true, 0.5f}, {"neg", true, -1.25f}, {"sp", true, 2.0f},
        {"trail", false, 0}, {"empty", false, 0}, {"flag", false, 0},    {"missing", false, 0},
        {"nan", false, 0},   {"inf", false, 0},   {"huge", false, 0},
    };
    for (const item &i : items) {
        // No row expects -7, so a failed parse that still wrote to the output shows up.
        float out = -7.0f;
        EXPECT_EQ(ptz_parse_float_item(obj.get(), i.key, &out), i.ok) << i.key;
        EXPECT_FLOAT_EQ(out, i.ok ? i.value : -7.0f) << i.key << ": a failure must leave the output alone";
    }
}

TEST(PtzDriver, StartAnglesAndRegisters)
{
    struct start_case {
        int id;
        float pan, tilt;
    };
    for (const start_case &c : {start_case{401, 135, 90}, start_case{404, 135, 70}, start_case{405, 135, 70}}) {
        sim_board_reset();
        device_bind_for_tests(c.id);
        ASSERT_EQ(ptz_driver_setup(), 0);
        // Comparing with a one-element vector also proves that set-up writes the pan register
        // exactly once. take_values drains the tilt writes along with the rest, which is why tilt
        // is read from the pin state below.
        EXPECT_EQ(take_values("pwmWrite", 2), std::vector<int>{ptz_angle_to_register(c.pan)}) << c.id;
        EXPECT_FLOAT_EQ(ptz_pan_state().position, c.pan);
        EXPECT_FLOAT_EQ(ptz_tilt_state().position, c.tilt);
        EXPECT_EQ(sim_pin(21).pwm_value, ptz_angle_to_register(c.tilt)) << c.id;
        for (int pin : {2, 21}) {
            EXPECT_EQ(sim_pin(pin).mode, wpi::PWM_OUTPUT);
            EXPECT_EQ(sim_pin(pin).pwm_clock, 480);
            EXPECT_EQ(sim_pin(pin).pwm_range, 1024u);
        }
    }
    // A literal value, independent of ptz_angle_to_register, which both sides of the checks above
    // depend on.
    EXPECT_EQ(sim_pin(2).pwm_value, 76); // 135 degrees
}

TEST(PtzDriver, ModelsWithServoPowerAndWithoutRow)
{
    scoped_test_log log;
    sim_board_reset();
    device_bind_for_tests(406);
    ASSERT_EQ(ptz_driver_setup(), 0);
    EXPECT_EQ(sim_pin(6).mode, wpi::OUTPUT);
    EXPECT_EQ(sim_pin(6).level, 1);

    sim_board_reset();
    device_bind_for_tests(301);
    EXPECT_EQ(ptz_driver_setup(), -1);
    // Commands after a failed set-up must be harmless. The operations were not taken after that
    // set-up, so the empty check below covers its writes as well.
    press(3);
    ptz_driver_stop();
    ticks(5);
    EXPECT_TRUE(take_ops_on().empty()) << "no row: commands change only memory";
    const std::string text = log_text();
    EXPECT_NE(text.find("PTZ0406 init: gpio6 set HIGH"), std::string::npos);
    EXPECT_NE(text.find("PTZ config not found for device 301"), std::string::npos);
}

TEST(PtzDriver, ButtonTargetsStayWithinLimits)
{
    setup(401);
    // Five steps of 10: 135 + 50 = 185, one step short of the maximum of 195.
    for (int i = 0; i < 5; ++i) press(3);
    EXPECT_FLOAT_EQ(ptz_pan_state().target, 185);
    press(3, 1);
    EXPECT_FLOAT_EQ(ptz_pan_state().target, 195) << "capped at the pan maximum, not 195 + 10";
    // A larger val does not get past the limit either.
    press(3, 40);
    EXPECT_FLOAT_EQ(ptz_pan_state().target, 195);
    // 195 - 11 * 10 = 85; of the two presses that follow, the first reaches 75 and the second
    // would give 65 without the limit.
    for (int i = 0; i < 11; ++i) press(4);
    EXPECT_FLOAT_EQ(ptz_pan_state().target, 85);
    press(4);
    press(4);
    EXPECT_FLOAT_EQ(ptz_pan_state().target, 75) << "the pan minimum";

    press(2); // tilt up from 90
    EXPECT_FLOAT_EQ(ptz_tilt_state().target, 100);
    // 100 - 12 * 10 would be -20; the tilt minimum holds it at 0.
    for (int i = 0; i < 12; ++i) press(1);
    EXPECT_FLOAT_EQ(ptz_tilt_state().target, 0);
    press(9);
    EXPECT_FLOAT_EQ(ptz_tilt_state().target, 0) << "other modes do nothing";
    // No tick has run in this test, so the positions are still the start angles 135 and 90.
    press(1, 0); // val 0 stops: targets back to the positions
    EXPECT_FLOAT_EQ(ptz_pan_state().target, 135);
    EXPECT_FLOAT_EQ(ptz_tilt_state().target, 90);
}

TEST(PtzDriver, ButtonStepEndsExactlyOnTarget)
{
    setup(401);
    // Too short a move to reach full speed: getting to 120 deg/s takes 120 * 120 / (2 * 300) = 24
    // degrees, while half of this move is 5. The peak is near sqrt(300 * 10) = 55 deg/s.
    press(3); // pan 135 -> 145 at 120 deg/s, 300 deg/s^2
    // The profile brakes late by up to one tick, so it overshoots a little (under a
    // degree here), swings back and settles.
    int tick = 0;
    for (; tick < 200; ++tick) {
        ptz_driver_tick();
        const ptz_axis_t pan = ptz_pan_state();
        ASSERT_GT(pan.position, 135.0f) << "tick " << tick;
        ASSERT_LT(pan.position, 146.0f) << "tick " << tick;
        ASSERT_LE(std::fabs(pan.velocity), 120.0f);
        // Exact float comparison is intended: the loop ends early only when the axis has been set
        // onto its target with zero speed. Otherwise tick runs to 200 and the check below fails.
        if (pan.velocity == 0.0f && pan.position == 145.0f) break;
    }
    EXPECT_LT(tick, 100) << "did not settle within a second";
    EXPECT_EQ(ptz_pan_state().position, 145.0f) << "snapped exactly onto the target";
    EXPECT_EQ(sim_pin(2).pwm_value, ptz_angle_to_register(145));
    EXPECT_FLOAT_EQ(ptz_tilt_state().position, 90) << "the other axis stays";

    // Each tick writes pan to pin 2, then tilt to pin 21.
    ptz_driver_tick();
    // This take also drains the writes of the whole loop, so the next comparison sees a single
    // tick. Called directly, a tick writes both registers even at rest; 80 is pan 145 and 59 is
    // tilt 90.
    EXPECT_EQ(take_ops_on({2, 21}).size() >= 2, true);
    ptz_driver_tick();
    EXPECT_EQ(take_ops_on(), (ops_t{"pwmWrite 2 80", "pwmWrite 21 59"}));
}

TEST(PtzDriver, JoystickDrivesPanToItsMinimumAtTheShapedSpeed)
{
    setup(401);
    ptz_driver_set_joystick(1, 0, 1);
    EXPECT_TRUE(ptz_joystick_active());
    // Long enough to reach a constant speed, yet clear of the limit: at 0.768 degrees per tick, 61
    // ticks cover at most 46.8 of the 60 degrees between 135 and 75.
    ticks(60);
    const float before = ptz_pan_state().position;
    ptz_driver_tick();
    const float per_tick = ptz_pan_state().position - before;
    EXPECT_NEAR(per_tick, -120.0f * 0.64f * 0.01f, 1e-3f) << "pan at -76.8 deg/s";
    EXPECT_FLOAT_EQ(ptz_tilt_state().position, 90);
    // At that speed 200 ticks would cover about 153 degrees, far past the minimum, so position and
    // target must both stop at 75.
    ticks(200);
    EXPECT_FLOAT_EQ(ptz_pan_state().position, 75);
    EXPECT_FLOAT_EQ(ptz_pan_state().target, 75);
    EXPECT_EQ(sim_pin(2).pwm_value, ptz_angle_to_register(75));

    // Stick back: pan moves the other way, y positive lowers the tilt.
    ptz_driver_set_joystick(-0.5f, 0.5f, 1);
    ticks(50);
    EXPECT_GT(ptz_pan_state().position, 75);
    EXPECT_LT(ptz_tilt_state().position, 90);
}

TEST(PtzDriver, JoystickHoldsAndScales)
{
    setup(401);
    ptz_driver_set_joystick(0.01f, 0.01f, 1); // inside the dead zone
    ticks(30);
    EXPECT_FLOAT_EQ(ptz_pan_state().position, 135);
    EXPECT_FLOAT_EQ(ptz_tilt_state().position, 90);
    ptz_driver_set_joystick(1, 1, -1); // r below 0 holds
    ticks(30);
    EXPECT_FLOAT_EQ(ptz_pan_state().position, 135);

    // r = 1.7 moves exactly like r = 1.
    ptz_driver_set_joystick(0.3f, -0.2f, 1.7f);
    ticks(40);
    // Copies are taken because the next set-up puts the axes back to their start angles.
    const ptz_axis_t pan17 = ptz_pan_state(), tilt17 = ptz_tilt_state();
    setup(401);
    ptz_driver_set_joystick(0.3f, -0.2f, 1.0f);
    ticks(40);
    // Exact equality works because both runs start at rest from 135 and 90 and should do the same
    // arithmetic once r is limited to 1.
    EXPECT_EQ(ptz_pan_state().position, pan17.position);
    EXPECT_EQ(ptz_tilt_state().position, tilt17.position);

    // The watchdog's stop clears the speeds; they build up again from the stick values.
    ptz_driver_stop();
    float p = ptz_pan_state().position;
    ptz_driver_tick();
    // With the speed cleared, the first tick moves less than the average of the 30 after it; a
    // speed kept through the stop would make them about equal.
    const float first = std::fabs(ptz_pan_state().position - p);
    p = ptz_pan_state().position;
    ticks(30);
    const float later = std::fabs(ptz_pan_state().position - p) / 30;
    EXPECT_LT(first, later);
    EXPECT_TRUE(ptz_joystick_active()) << "the stop leaves joystick mode on";

    press(2); // a button command leaves joystick mode
    EXPECT_FALSE(ptz_joystick_active());
}

TEST(PtzDriver, JoystickJson)
{
    scoped_test_log log;
    setup(401);
    json_ptr good = parse(R"({"x":"0.5","y":0,"r":"1"})");
    ptz_driver_set_joystick_json(good.get());
    ticks(20);
    const float moved = ptz_pan_state().position;
    EXPECT_LT(moved, 135) << "string numbers are accepted";

    // Each text spoils only x, so each logs x:0 y:1 r:1, counted as three below. A refused message
    // must change none of the stick values.
    const char *bad[] = {R"({"x":"0.5a","y":0,"r":1})", R"({"x":"","y":0,"r":1})", R"({"y":0,"r":1,"x":[1]})"};
    for (const char *text : bad) {
        json_ptr j = parse(text);
        ptz_driver_set_joystick_json(j.get());
    }
    json_ptr missing = parse(R"({"x":1})");
    ptz_driver_set_joystick_json(missing.get());
    json_ptr array = parse("[1,2,3]");
    ptz_driver_set_joystick_json(array.get());
    ptz_driver_set_joystick_json(nullptr);

    // The previous stick values stay in force.
    const float p = ptz_pan_state().position;
    ticks(10);
    // Pan keeps falling, so neither the refused messages nor the null pointer stopped the motion
    // or replaced the stick.
    EXPECT_LT(ptz_pan_state().position, p);

    const std::string text = log_text();
    EXPECT_EQ(log_count(text, "ptz joystick parse fail x:0 y:1 r:1"), 3u);
    EXPECT_NE(text.find("ptz joystick parse fail x:1 y:0 r:0"), std::string::npos);
    EXPECT_NE(text.find("ptz joystick json invalid"), std::string::npos);
}

TEST(PtzDriver, MessageSevenThroughTheDispatcher)
{
    scoped_test_log log;
    setup(404);
    // Without joystick_ctrl the dispatcher still returns 0; the refusal shows only in the log and
    // in joystick mode staying off.
    json_ptr without = parse(R"({"head":{"message_type":7},"body":{"pwm_ctrl":{}}})");
    EXPECT_EQ(device_message_receive(without.get()), 0);
    EXPECT_FALSE(ptz_joystick_active());
    json_ptr with = parse(R"({"head":{"message_type":7},"body":{"joystick_ctrl":{"x":0,"y":1,"r":1}}})");
    EXPECT_EQ(device_message_receive(with.get()), 0);
    EXPECT_TRUE(ptz_joystick_active());
    ticks(20);
    EXPECT_LT(ptz_tilt_state().position, 70);
    const std::string text = log_text();
    EXPECT_NE(text.find("joystick_ctrl invalid"), std::string::npos);
    // Equal first and last positions mean the text occurs at most once, though two messages were
    // sent.
    EXPECT_EQ(text.find("不使用验证"), text.rfind("不使用验证")) << "the refused message skips the access step";
}

TEST(PtzDriver, TaskRunsFromStartUpAndEndsWithTheCloseFunction)
{
    scoped_test_log log;
    sim_board_reset();
    device_init(401);
    ASSERT_TRUE(ptz_motion_running());
    valt_t right{0, 3, 1};
    device_walk_control(&right);
    // The task moves the head on its own thread, so the result is polled for instead of read once.
    EXPECT_TRUE(eventually([] { return sim_pin(2).pwm_value == ptz_angle_to_register(145); }))
        << "the task did not bring pan to 145";
    device_end_close();
    EXPECT_FALSE(ptz_motion_running());
    // Drops what was written up to the close; at 10 ms per tick, the 50 ms wait would reveal a
    // task that still runs.
    sim_take_ops();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(take_ops_on().empty()) << "the task still writes after the close";
    const std::string text = log_text();
    EXPECT_NE(text.find("PTZ_pwm_thread_init start"), std::string::npos);
    EXPECT_NE(text.find("PTZ_thread_init 401 success"), std::string::npos);
    EXPECT_NE(text.find("PTZ driver task start (device 401)"), std::string::npos);
}

// At rest the task rewrites no register (their values stand) and sleeps; a command wakes
// it at once, and once the head stands again it is quiet again.
TEST(PtzDriver, TaskIsQuietAtRestAndWakesForACommand)
{
    scoped_test_log log;
    sim_board_reset();
    device_init(401);
    ASSERT_TRUE(ptz_motion_running());
    // Drains first, then watches a 60 ms window, about six ticks. The head may still be settling,
    // so callers retry it through eventually.
    const auto quiet = [] {
        sim_take_ops();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        return take_ops_on({2, 21}).empty();
    };
    EXPECT_TRUE(eventually(quiet)) << "writes go on at rest";
    valt_t right{0, 3, 1};
    device_walk_control(&right);
    // One register value spans roughly 2.6 degrees, so this can become true before the head has
    // settled. The quiet check that follows waits for the rest, and the register is then read
    // again.
    EXPECT_TRUE(eventually([] { return sim_pin(2).pwm_value == ptz_angle_to_register(145); }))
        << "the command did not wake the task";
    EXPECT_TRUE(eventually(quiet)) << "writes go on after the move";
    EXPECT_EQ(sim_pin(2).pwm_value, ptz_angle_to_register(145));
    // Mode 1 lowers the tilt by 10, from 90 to 80.
    valt_t up{0, 1, 1};
    device_walk_control(&up);
    EXPECT_TRUE(eventually([] { return sim_pin(21).pwm_value == ptz_angle_to_register(80); }))
        << "a second command did not wake it";
    // Ends the task here, since other tests drive the ticks themselves and need the axes to
    // themselves.
    device_end_close();
    EXPECT_FALSE(ptz_motion_running());
}

TEST(PtzDriver, PinCommands)
{
    struct step {
        int id, pin, val;
        ops_t expected;
    };
    // An empty list means no write on any pin. On 0406, pin 6 is the output that start-up sets
    // high, so a command for it must leave it untouched.
    const step steps[] = {
        {401, 27, 1, {"digitalWrite 23 1"}}, // 27 switches output 23 on 0401/0404
        {404, 27, 0, {"digitalWrite 23 0"}}, {404, 5, 1, {"digitalWrite 5 1"}},
        {405, 27, 1, {"digitalWrite 27 1"}}, {406, 6, 1, {}}, // 6 is not an output of 0405/0406
    };
    for (const step &s : steps) {
        sim_board_reset();
        ptz_driver_close(); // no motion task needed here
        device_init(s.id);
        sim_take_ops();
        device_gpio_control(s.pin, s.val);
        EXPECT_EQ(take_ops_on(), s.expected) << s.id << " pin " << s.pin;
    }
}
