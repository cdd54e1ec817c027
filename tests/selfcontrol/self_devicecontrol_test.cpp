// Automatic programs: the 2025/2026 messages and their answers, the step timing on the
// 20 ms clock, the task thread, and the switch-off by manual commands. The vehicle is a
// ship 0301 on the simulated board.
#include "selfcontrol/self_devicecontrol.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "app/command_watchdog.h"
#include "devcontrol/device_init.h"
#include "drivers/driver_test_support.h"
#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "mqtt/mqtt_infor_handle.h"
#include "mqtt/publish_capture.h"
#include "platform/json.h"

namespace {

const char *NUMBER = "AB0301CDEFGHIJ";

// Writes of one drive command {0, 1, 60} on ship 0301, and of its stop.
const ops_t DRIVE_60 = {"pwmWrite 21 85", "pwmWrite 2 71"};

class SelfControlTest : public ::testing::Test {
protected:
    scoped_test_log log;

    void SetUp() override
    {
        log.root().write("/home/orangepi/car/master/Deviceld.txt", std::string(NUMBER) + "\n");
        log.root().write("/home/orangepi/car/master/version.conf", "1.0.0\n");
        sim_board_reset();
        device_id_file_init();
        device_mqtt_topic_init(); // model 301 set up
        ASSERT_EQ(device_type(), 301);
        capture_begin();
        self_control_set_thread_enabled(false); // the tests run the passes
        sim_take_ops();                         // the set-up's writes
    }
    void TearDown() override
    {
        self_control_thread_close();
        mqtt_set_publish_hook(nullptr);
    }

    static json_ptr parse(const std::string &text) { return json_parse(text); }
    static void msg2025(const std::string &body)
    {
        json_ptr b = parse(body);
        receive_self_contorl_mqtt(b.get());
    }
    static void msg2026(const std::string &body)
    {
        json_ptr b = parse(body);
        receive_self_contorl_date_mqtt(b.get());
    }
    // Advances the program clock by `ms` (20 ms ticks) running one pass after each tick;
    // returns the writes of the passes.
    static ops_t run_ms(int ms)
    {
        sim_take_ops();
        for (int t = 0; t < ms; t += SELF_CONTROL_TICK_MS) {
            set_self_control_time_countfuntion();
            self_device_control_task();
        }
        return take_ops_on({21, 2, 5});
    }
    static int count_of(const ops_t &ops, const ops_t &group)
    {
        int n = 0;
        for (size_t i = 0; i + group.size() <= ops.size(); ++i)
            if (std::equal(group.begin(), group.end(), ops.begin() + long(i))) ++n;
        return n;
    }
};

// The stop of ship 0301 as device_stop issues it (pins 21/2, then software PWM 5).
bool has_stop(const ops_t &ops)
{
    for (size_t i = 0; i + 1 < ops.size(); ++i)
        if (ops[i] == "pwmWrite 21 75" && ops[i + 1] == "pwmWrite 2 75") return true;
    return false;
}

} // namespace

TEST_F(SelfControlTest, SwitchMessagesAndAnswers)
{
    msg2025(
        R"({"switch_status":1,"interval":3000,"id_run":[4,5,6],"run_cool":[10,20,30],"timed_run":[100,200,300]})");
    EXPECT_EQ(get_self_control_index(), 1);
    auto published = take_published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].topic, NUMBER);
    EXPECT_EQ(published[0].payload,
              R"({"body":{"cmd":"device_mycontrol","switch_reply_status":1},"head":{"message_type":3018}})");
    self_control_program_t p{};
    ASSERT_TRUE(self_control_program(&p));
    EXPECT_EQ(p.last_step, 2);
    EXPECT_EQ(p.id_run[2], 6);
    EXPECT_EQ(p.run_cool[1], 20);
    EXPECT_EQ(p.timed_run[0], 100);
    EXPECT_EQ(self_control_interval(), 3000);

    msg2025(R"({"switch_status":0})");
    EXPECT_EQ(get_self_control_index(), 0);
    EXPECT_TRUE(take_published().empty()) << "switching off is not answered";

    // Another value only takes the parameters; keys ignore case.
    msg2025(R"({"SWITCH_STATUS":2,"Interval":500,"id_run":[9]})");
    EXPECT_EQ(get_self_control_index(), 0);
    published = take_published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_NE(published[0].payload.find(R"("switch_reply_status":0)"), std::string::npos);
    ASSERT_TRUE(self_control_program(&p));
    EXPECT_EQ(p.last_step, 0);
    EXPECT_EQ(p.id_run[0], 9);
    EXPECT_EQ(p.id_run[1], 5) << "elements beyond the new list keep their values";
    EXPECT_EQ(p.run_cool[2], 30) << "a missing array keeps the old values";
    EXPECT_EQ(self_control_interval(), 500);

    // Refused: nothing changes, no answer.
    msg2025(R"({"switch_status":"1"})");
    msg2025(R"({"interval":1})");
    receive_self_contorl_mqtt(nullptr);
    EXPECT_EQ(get_self_control_index(), 0);
    EXPECT_TRUE(take_published().empty());
    const std::string text = log_text();
    EXPECT_NE(text.find("open device auto"), std::string::npos);
    EXPECT_NE(text.find("close device auto"), std::string::npos);
    EXPECT_NE(text.find("Invalid switch_status!"), std::string::npos);
    EXPECT_NE(text.find("JSON error!"), std::string::npos);
}

TEST_F(SelfControlTest, StepListEdges)
{
    // Before the first switch-on there is no program to take parameters.
    msg2025(R"({"switch_status":3,"id_run":[1,2]})");
    self_control_program_t p{};
    EXPECT_FALSE(self_control_program(&p));
    EXPECT_TRUE(take_published().empty());
    EXPECT_NE(log_text().find("switch_status 3 before the first switch-on, ignored"), std::string::npos);

    // 150 step ids: the first 100; non-numbers read as 0; an empty list keeps step 0.
    std::string ids;
    for (int i = 0; i < 150; ++i) ids += (i ? "," : "") + std::to_string(i % 90);
    msg2025(R"({"switch_status":1,"interval":0,"id_run":[)" + ids + R"(],"run_cool":["x",7,true]})");
    ASSERT_TRUE(self_control_program(&p));
    EXPECT_EQ(p.last_step, 99);
    EXPECT_EQ(p.id_run[99], 9);
    EXPECT_EQ(p.run_cool[0], 0);
    EXPECT_EQ(p.run_cool[1], 7);
    EXPECT_EQ(p.run_cool[2], 0);
    msg2025(R"({"switch_status":1,"id_run":[]})");
    ASSERT_TRUE(self_control_program(&p));
    EXPECT_EQ(p.last_step, 0);
    EXPECT_EQ(self_control_interval(), 0) << "a missing interval keeps the old one";
    EXPECT_NE(log_text().find("interval missing or not a number, kept 0 ms"), std::string::npos);

    msg2025(R"({"switch_status":1,"interval":10,"id_run":[100,-1]})");
    EXPECT_NE(log_text().find("step 0 action id 100 outside 0..99"), std::string::npos);
    EXPECT_NE(log_text().find("step 1 action id -1 outside 0..99"), std::string::npos);
}

TEST_F(SelfControlTest, ActionLibrary)
{
    const std::string config =
        R"({"switch_status":1,"config":[{"action_id":3,"action":[{"combination":1,"speed":60},{"combination":5,"speed":1}]},)"
        R"({"action_id":7,"action":[{"combination":2,"speed":80}]}]})";
    msg2026(config);
    msg2026(config);
    automatic_action_t a3 = self_control_action(3);
    EXPECT_EQ(a3.count, 2) << "the same configuration twice stores it once";
    EXPECT_EQ(a3.combination[0], 1);
    EXPECT_EQ(a3.speed[0], 60);
    EXPECT_EQ(a3.combination[1], 5);
    EXPECT_EQ(a3.speed[1], 1);
    EXPECT_EQ(self_control_action(7).count, 1);

    msg2026(R"({"switch_status":0})"); // clears the last entry's action, 7
    EXPECT_EQ(self_control_action(7).count, 0);
    EXPECT_EQ(self_control_action(7).speed[0], 0);
    EXPECT_EQ(self_control_action(3).count, 2);

    // Refused entries and commands; keys inside "config" are case-sensitive.
    msg2026(
        R"({"switch_status":1,"config":[{"action_id":100,"action":[{"combination":1,"speed":60}]},)"
        R"({"action_id":"4","action":[{"combination":1,"speed":60}]},)"
        R"({"Action_id":5,"action":[{"combination":1,"speed":60}]},)"
        R"({"action_id":6,"action":[{"combination":1},{"combination":"2","speed":70},{"combination":3,"speed":90}]}]})");
    EXPECT_EQ(self_control_action(4).count, 0);
    EXPECT_EQ(self_control_action(5).count, 0);
    automatic_action_t a6 = self_control_action(6);
    EXPECT_EQ(a6.count, 1);
    EXPECT_EQ(a6.combination[0], 3);
    EXPECT_EQ(a6.speed[0], 90);
    const std::string text = log_text();
    EXPECT_NE(text.find("action id 100 outside 0..99, skipped"), std::string::npos);
    EXPECT_NE(text.find("config entry 1 without a numeric action_id, skipped"), std::string::npos);

    // A missing switch, or a configuration that is not an array, changes nothing.
    msg2026(R"({"config":[]})");
    msg2026(R"({"switch_status":1,"config":{"action_id":6}})");
    EXPECT_EQ(self_control_action(6).count, 1);
    receive_self_contorl_date_mqtt(nullptr);
    EXPECT_NE(log_text().find("JSON error!"), std::string::npos);
}

// A switch_status that is not a number reads as 0: it clears the last stored action,
// whatever text "1" or other value it holds.
TEST_F(SelfControlTest, NonNumericSwitchStatusOf2026ReadsAsZero)
{
    for (const char *status : {R"("1")", R"("0")", "null", "true", "[1]", "{}"}) {
        SCOPED_TRACE(status);
        msg2026(R"({"switch_status":1,"config":[{"action_id":4,"action":[{"combination":1,"speed":60}]}]})");
        ASSERT_EQ(self_control_action(4).count, 1);
        msg2026(std::string(R"({"switch_status":)") + status + "}");
        EXPECT_EQ(self_control_action(4).count, 0);
        EXPECT_EQ(self_control_action(4).speed[0], 0);
    }
}

TEST_F(SelfControlTest, StepRunsInsideItsWindowThenStopsOnce)
{
    msg2026(
        R"({"switch_status":1,"config":[{"action_id":2,"action":[{"combination":1,"speed":60},{"combination":5,"speed":1}]}]})");
    msg2025(R"({"switch_status":1,"interval":400,"id_run":[2],"run_cool":[200],"timed_run":[500]})");

    EXPECT_TRUE(run_ms(200).empty()) << "rest: t <= 200 ms";
    const ops_t window = run_ms(500); // 220 .. 700 ms
    EXPECT_EQ(count_of(window, {"pwmWrite 21 85", "pwmWrite 2 71", "softPwmWrite 5 35"}), 25)
        << "drive then pin command once per pass of the window";
    EXPECT_FALSE(has_stop(window));
    const ops_t after = run_ms(20); // 720 ms: over
    EXPECT_TRUE(has_stop(after));
    EXPECT_EQ(count_of(after, DRIVE_60), 0);
    EXPECT_EQ(self_control_step_index(), 1);
    EXPECT_EQ(self_control_time_count(), 0) << "the clock restarts for the next step";

    // All steps done: the interval, then step 0 again.
    EXPECT_TRUE(run_ms(380).empty());
    run_ms(20); // 400 ms: restart
    EXPECT_EQ(self_control_step_index(), 0);
    EXPECT_TRUE(run_ms(200).empty());
    EXPECT_EQ(count_of(run_ms(20), DRIVE_60), 1);
}

TEST_F(SelfControlTest, StepWithoutRestAndStepsWithoutAction)
{
    msg2026(R"({"switch_status":1,"config":[{"action_id":0,"action":[{"combination":1,"speed":60}]}]})");
    // Step 0: no rest, 1000 ms of action. Step 1: an id outside the library: no action,
    // but its stop still comes.
    msg2025(R"({"switch_status":1,"interval":0,"id_run":[0,150],"run_cool":[0,0],"timed_run":[1000,100]})");
    self_device_control_task(); // t = 0: rest
    EXPECT_TRUE(take_ops_on({21, 2}).empty());
    EXPECT_EQ(count_of(run_ms(1000), DRIVE_60), 50) << "from t = 20 to t = 1000 ms";
    EXPECT_TRUE(has_stop(run_ms(20)));
    const ops_t second = run_ms(120);
    EXPECT_EQ(count_of(second, DRIVE_60), 0);
    EXPECT_TRUE(has_stop(second));
}

TEST_F(SelfControlTest, ClockSaturatesAndHugeTimesNeverEnd)
{
    msg2025(R"({"switch_status":1,"interval":0,"id_run":[1],"run_cool":[2147483647],"timed_run":[2147483647]})");
    for (int i = 0; i < 30005; ++i) set_self_control_time_countfuntion();
    EXPECT_EQ(self_control_time_count(), SELF_CONTROL_CLOCK_MAX);
    self_device_control_task();
    EXPECT_EQ(self_control_step_index(), 0) << "the sum of the times must not wrap";
    EXPECT_TRUE(take_ops_on({21, 2}).empty());

    // 600 000 ms is reached by the saturated clock; 600 020 ms and more are not.
    msg2025(R"({"switch_status":1,"run_cool":[0],"timed_run":[600020]})"); // resets the clock
    for (int i = 0; i < 30005; ++i) set_self_control_time_countfuntion();
    self_device_control_task();
    EXPECT_EQ(self_control_step_index(), 0);
    msg2025(R"({"switch_status":1,"run_cool":[0],"timed_run":[600019]})");
    for (int i = 0; i < 30005; ++i) set_self_control_time_countfuntion();
    self_device_control_task();
    EXPECT_EQ(self_control_step_index(), 1);
}

TEST_F(SelfControlTest, SwitchOffKeepsTheStepAndSwitchOnRestartsTheClock)
{
    msg2026(R"({"switch_status":1,"config":[{"action_id":1,"action":[{"combination":1,"speed":60}]}]})");
    msg2025(R"({"switch_status":1,"interval":0,"id_run":[1,1],"run_cool":[0,100],"timed_run":[40,200]})");
    run_ms(80); // step 0 done
    EXPECT_EQ(self_control_step_index(), 1);
    run_ms(120); // into step 1's window
    msg2025(R"({"switch_status":0})");
    // A switch-on without "id_run" would make step 0 the last step again.
    msg2025(R"({"switch_status":1,"id_run":[1,1]})");
    EXPECT_EQ(self_control_time_count(), 0);
    EXPECT_EQ(self_control_step_index(), 1) << "resumes at the step it had reached";
    EXPECT_TRUE(run_ms(100).empty()) << "step 1 rests again from the switch-on";
}

TEST_F(SelfControlTest, ManualCommandsSwitchTheProgramOff)
{
    const char *manual[] = {
        R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":60},"pin_setctrl":{}}})",
        R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":5,"val":1}}})",
        R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1},"pin_setctrl":{}}})", // not driven, still off
    };
    for (const char *text : manual) {
        json_ptr on = parse(R"({"head":{"message_type":2025},"body":{"switch_status":1,"id_run":[0]}})");
        device_message_receive(on.get());
        ASSERT_EQ(get_self_control_index(), 1);
        json_ptr doc = parse(text);
        device_message_receive(doc.get());
        EXPECT_EQ(get_self_control_index(), 0) << text;
    }
    json_ptr lib = parse(
        R"({"head":{"message_type":2026},"body":{"switch_status":1,"config":[{"action_id":8,"action":[{"combination":1,"speed":60}]}]}})");
    device_message_receive(lib.get());
    EXPECT_EQ(self_control_action(8).count, 1);
}

TEST_F(SelfControlTest, WatchdogDrivesTheClockInsteadOfStopping)
{
    msg2025(R"({"switch_status":1,"id_run":[0],"run_cool":[100000],"timed_run":[0]})");
    watchdog_set_count_for_tests(0);
    sim_take_ops();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(watchdog_pass());
    EXPECT_EQ(self_control_time_count(), 10);
    EXPECT_EQ(watchdog_count_for_tests(), 0);
    EXPECT_FALSE(has_stop(take_ops_on({21, 2})));

    set_self_control_index(0); // back to the watchdog: stops after five silent ticks
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(watchdog_pass());
    EXPECT_EQ(self_control_time_count(), 10);
    EXPECT_TRUE(has_stop(take_ops_on({21, 2})));
}

TEST_F(SelfControlTest, LibraryRequestGoesOutOnce)
{
    mqtt_set_publish_hook([](const char *, const char *, int) { return 0; }); // no broker took it
    EXPECT_EQ(get_device_self_control_configuration_initialization(), -1);
    capture_begin();
    EXPECT_EQ(get_device_self_control_configuration_initialization(), 0);
    EXPECT_EQ(get_device_self_control_configuration_initialization(), -1);
    EXPECT_EQ(get_device_self_control_configuration_initialization(), -1);
    auto published = take_published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].topic, NUMBER);
    EXPECT_EQ(published[0].payload,
              R"({"body":{"cmd":"device_control_demand_date","status":1},"head":{"message_type":3019}})");
}

TEST_F(SelfControlTest, TaskThreadStopsOnceWhenSwitchedOffAndEndsAtClose)
{
    self_control_set_thread_enabled(true);
    msg2026(R"({"switch_status":1,"config":[{"action_id":1,"action":[{"combination":1,"speed":60}]}]})");
    msg2025(R"({"switch_status":1,"interval":0,"id_run":[1],"run_cool":[0],"timed_run":[100000]})");
    set_self_control_time_countfuntion(); // t = 20 ms: inside the window
    EXPECT_TRUE(eventually([] { return sim_pin(21).pwm_value == 85; })) << "the task did not run the action";
    set_self_control_index(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const ops_t ops = take_ops_on({21, 2});
    int stops = 0;
    for (size_t i = 0; i + 1 < ops.size(); ++i)
        stops += ops[i] == "pwmWrite 21 75" && ops[i + 1] == "pwmWrite 2 75";
    EXPECT_EQ(stops, 1) << "one stop after the switch-off";
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.back(), "pwmWrite 2 75") << "nothing driven after the stop";

    self_control_thread_close(); // switch off: the idle task ends too
    self_control_program_t p{};
    EXPECT_FALSE(self_control_program(&p)) << "program freed";
    msg2025(R"({"switch_status":1})");
    EXPECT_EQ(get_self_control_index(), 0) << "no switch-on after the close";
}
