// Steering table, the steering thread's step and message 6.
#include <gtest/gtest.h>

#include "devcontrol/device_init.h"
#include "devcontrol/steering_control.h"
#include "drivers/car0102_control.h"
#include "drivers/car0102_pin27_common.h"
#include "drivers/car0107_control.h"
#include "drivers/driver_test_support.h"
#include "platform/json.h"
#include "support/test_support.h"

namespace {

// Closing the pin-27 task of model 102 keeps its own writes out of the recorded operations. The
// take comes last, so a test sees only what its own calls cause.
void setup_model(int id)
{
    sim_board_reset();
    device_init(id);
    if (id == 102) car0102_pin27_thread_close();
    sim_take_ops();
}

// The ASSERT leaves only this helper: after a body that doesn't parse, the calling test still goes
// on.
void message6(const std::string &body)
{
    json_ptr doc = json_parse(body);
    ASSERT_TRUE(doc);
    steering_mqtt_recv(doc.get());
}

} // namespace

TEST(SteeringControl, ModelWithoutWheelEndsTheThread)
{
    scoped_test_log log_guard;
    setup_model(101);
    EXPECT_FALSE(steering_control_process()); // the thread ends on it
    message6(R"({"pwm_ctrl":{"type":0,"mode":3,"val":90},"pin_setctrl":{}})");
    EXPECT_TRUE(take_ops_on().empty());
    const std::string log = log_text();
    const std::string line = "当前设备无方向盘控制，线程退出";
    // The second search starts one past the first hit, so the line must appear exactly once
    // although both the thread's step and a message ran.
    ASSERT_NE(log.find(line), std::string::npos);
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);
}

TEST(SteeringControl, MessageSetsGoalsAndTheThreadTicks)
{
    setup_model(107);
    message6(R"({"pwm_ctrl":{"type":0,"mode":3,"val":90},"pin_setctrl":{}})");
    EXPECT_EQ(car0107_control_source(), 2);
    EXPECT_TRUE(steering_control_process());
    EXPECT_EQ(take_values("pwmWrite", 2), std::vector<int>{85}); // angle 108

    message6(R"({"pwm_ctrl":{"type":0,"mode":1,"val":100},"pin_setctrl":{}})"); // goal 60
    // Only the last write is compared, so the steps of the ramp on the way to the goal are left
    // open.
    for (int i = 0; i < 14; ++i) steering_control_process();
    const std::vector<int> speeds = take_values("pwmWrite", 21);
    ASSERT_FALSE(speeds.empty());
    EXPECT_EQ(speeds.back(), 80); // speed settled at 60
}

TEST(SteeringControl, IncompleteMessagesDoNothing)
{
    setup_model(102);
    // In order: no pin_setctrl, no pwm_ctrl, no val, no type, and a mode given as a string instead
    // of a number.
    const char *bodies[] = {
        R"({"pwm_ctrl":{"type":0,"mode":3,"val":90}})",
        R"({"pin_setctrl":{}})",
        R"({"pwm_ctrl":{"type":0,"mode":3},"pin_setctrl":{}})",
        R"({"pwm_ctrl":{"mode":3,"val":90},"pin_setctrl":{}})",
        R"({"pwm_ctrl":{"type":0,"mode":"3","val":90},"pin_setctrl":{}})",
    };
    for (const char *body : bodies) {
        message6(body);
        EXPECT_EQ(car0102_control_source(), 0) << body;
    }
    // The complete message shows that this model does react, so the zeros above come from refused
    // messages.
    message6(R"({"pwm_ctrl":{"type":0,"mode":3,"val":90},"pin_setctrl":{}})");
    EXPECT_EQ(car0102_control_source(), 2);
}
