// The message dispatcher: envelope decoding, watchdog feeding, gating and the handlers
// it owns.
#include "mqtt/mqtt_infor_handle.h"

#include "app/command_watchdog.h"
#include "devcontrol/device_init.h"
#include "devcontrol/gpio_control.h"
#include "drivers/tank_common.h"
#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "identity/device_reboot.h"
#include "mqtt/mqtt_init.h"
#include "mqtt/mqtt_verify.h"
#include "platform/gpio.h"
#include "platform/gpio_sim.h"
#include "platform/json.h"
#include "platform/settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

// The calls of fake sudo (it passes "reboot" on to the fake reboot, which logs too).
std::vector<std::vector<std::string>> sudo_calls()
{
    std::vector<std::vector<std::string>> out;
    for (auto &c : fake_calls())
        if (!c.empty() && c[0] == "sudo") out.push_back(c);
    return out;
}

void set_counter(int v) { watchdog_set_count_for_tests(v); }
int counter() { return watchdog_count_for_tests(); }

int dispatch(const std::string &text)
{
    json_ptr doc = json_parse(text);
    EXPECT_TRUE(doc) << text;
    return doc ? device_message_receive(doc.get()) : -100;
}

size_t count_of(const std::string &text, const std::string &what) { return log_count(text, what); }

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_test_log();
        fake_log_begin();
        verified_mode_set(0);
        set_counter(77);
    }
    // A rename or 2011 starts the reboot wait on its own task; it reads the environment
    // that root_ puts back when it goes, so the task ends first.
    void TearDown() override { device_reboot_reset_for_tests(); }
    TempRoot root_;
};

struct envelope_case {
    const char *text;
    int result;
};

// None of these holds the stop off: only control commands that pass their checks do
// (tests/mqtt/command_freshness_test.cpp).
TEST_F(Dispatch, EnvelopeResultsWithoutFeedingTheWatchdog)
{
    const envelope_case cases[] = {
        {R"({"head":[1],"body":{}})", 3},
        {R"({"head":{},"body":{}})", 3},
        {R"({"head":{"message_type":"3"},"body":{}})", 3},
        {R"({"head":{"message_type":null},"body":{}})", 3},
        {R"({"body":{"pwm_ctrl":{}}})", 3},
        {R"([{"head":{"message_type":3}}])", 3},
        {R"({"head":{"message_type":9999},"body":{}})", 0},
        {R"({"head":{"message_type":1e300},"body":{}})", 0},
        {R"({"head":{"message_type":-1e300},"body":{}})", 0},
        {R"({"head":{"message_type":3},"body":"x"})", 1},
        {R"({"head":{"message_type":3},"body":[]})", 1},
        {R"({"head":{"message_type":3}})", 1},
        {R"({"head":{"message_type":2011,"extra":[1,2]},"body":null})", 1},
    };
    for (const envelope_case &c : cases) {
        set_counter(77);
        EXPECT_EQ(c.result, dispatch(c.text)) << c.text;
        EXPECT_EQ(77, counter()) << c.text;
    }
    EXPECT_TRUE(fake_calls().empty()) << "no handler may run for these";
}

TEST_F(Dispatch, UnknownTypeIsSilentAndRemembered)
{
    EXPECT_EQ(0, dispatch(R"({"head":{"message_type":424242},"body":{}})"));
    EXPECT_EQ(424242, last_message_type());
    EXPECT_EQ(77, counter());
    EXPECT_EQ(log_text().find("验证"), std::string::npos);
}

TEST_F(Dispatch, RebootRunsSudoRebootAndLogsOnlyOnSuccess)
{
    // Nothing drives: the reboot follows at once, on the reboot's own task.
    EXPECT_EQ(0, dispatch(R"({"head":{"message_type":2011},"body":{}})"));
    ASSERT_TRUE(poll_until([] { return count_of(log_text(), "重启成功") == 1; })) << log_text();
    ASSERT_EQ(1u, sudo_calls().size());
    EXPECT_EQ((std::vector<std::string>{"sudo", "reboot"}), sudo_calls()[0]);

    fake_set_status("sudo", 1);
    EXPECT_EQ(0, dispatch(R"({"head":{"message_type":2011},"body":{"x":1}})"));
    EXPECT_TRUE(poll_until([] { return count_of(log_text(), "reboot fail") == 1; })) << log_text();
    EXPECT_EQ(2u, sudo_calls().size());
    EXPECT_EQ(1u, count_of(log_text(), "重启成功"));
}

TEST_F(Dispatch, Type2013ReachesItsHandlerWhateverTheBody)
{
    // No body and a string body both reach the switch handler, which refuses them.
    EXPECT_EQ(1, dispatch(R"({"head":{"message_type":2013}})"));
    EXPECT_EQ(1, dispatch(R"({"head":{"message_type":2013},"body":{"verify_status":1}})"));
    EXPECT_EQ(0, verified_mode());
    const std::string log = log_text();
    EXPECT_NE(log.find("2013 body为空"), std::string::npos);
    EXPECT_NE(log.find("2013 必须加密下发，明文拒绝"), std::string::npos);
}

TEST_F(Dispatch, GatedTypesRunWithoutCheckWhenTheSwitchIsOff)
{
    // Drive without "pin_setctrl": nothing is driven, the warning still comes.
    EXPECT_EQ(0, dispatch(R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":5}}})"));
    EXPECT_EQ(1u, count_of(log_text(), "不使用验证"));
    EXPECT_EQ(0u, count_of(log_text(), "验证不通过"));
}

TEST_F(Dispatch, GatedTypesAreRefusedWithoutAValidToken)
{
    verified_mode_set(1);
    EXPECT_EQ(0,
              dispatch(R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":6,"val":1}}})"));
    EXPECT_EQ(
        0,
        dispatch(
            R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":50},"pin_setctrl":{},"token":"abc","token_time":"1"}})"));
    const std::string log = log_text();
    EXPECT_EQ(2u, count_of(log, "验证不通过"));
    EXPECT_EQ(0u, count_of(log, "不使用验证"));
    EXPECT_NE(log.find("JWT验证失败: token或token_time字段缺失"), std::string::npos);
    EXPECT_NE(log.find("JWT验证失败: token已过期"), std::string::npos);
    // Ungated types are not affected by the switch.
    EXPECT_EQ(0, dispatch(R"({"head":{"message_type":2011},"body":{}})"));
    EXPECT_TRUE(poll_until([] { return sudo_calls().size() == 1; }));
    verified_mode_set(0);
}

TEST_F(Dispatch, RenameNeedsBothStrings)
{
    root_.write("/home/orangepi/car/master/Deviceld.txt", "AB0101CDEFGHIJ\n");
    EXPECT_EQ(0, dispatch(R"({"head":{"message_type":2002},"body":{"id":"AB0204CDEFGHIJ"}})"));
    EXPECT_EQ(0, dispatch(R"({"head":{"message_type":2002},"body":{"id":5,"date":"202612201200"}})"));
    EXPECT_EQ("AB0101CDEFGHIJ\n", root_.read("/home/orangepi/car/master/Deviceld.txt"));
    EXPECT_EQ(log_text().find("设备ID"), std::string::npos);

    EXPECT_EQ(0,
              dispatch(R"({"head":{"message_type":2002},"body":{"id":"AB0204CDEFGHIJ","date":"202612201200"}})"));
    EXPECT_NE(root_.read("/home/orangepi/car/master/Deviceld.txt").find("AB0204CDEFGHIJ"), std::string::npos);
    const std::string log = log_text();
    EXPECT_NE(log.find("设备ID: AB0204CDEFGHIJ"), std::string::npos);
    EXPECT_NE(log.find("日期: 202612201200"), std::string::npos);
}

// Strict access: renames, reboots, the access switch and the back end's answers come
// only on the back end's topic; off, every topic is taken alike.
TEST_F(Dispatch, StrictAccessTakesBackEndMessagesOnlyFromTheBackEndsTopic)
{
    root_.write("/home/orangepi/car/master/Deviceld.txt", "AB0101CDEFGHIJ\n");
    device_id_file_init();
    device_mqtt_topic_init();
    auto deliver = [](const char *topic, const std::string &text) {
        mosquitto_message m{};
        std::string t = topic, payload = text;
        m.topic = t.data();
        m.payload = payload.data();
        m.payloadlen = int(payload.size());
        int slot = 0;
        on_message(nullptr, &slot, &m);
    };
    const std::string reboot = R"({"head":{"message_type":2011},"body":{}})";
    ASSERT_EQ(setting_set("RCAGENT_ACCESS_STRICT", "on"), 0);
    for (int type : {2002, 2006, 2011, 2013, 2016, 2028}) {
        deliver("app2dev/AB0101CDEFGHIJ",
                R"({"head":{"message_type":)" + std::to_string(type) + R"(},"body":{}})");
        EXPECT_EQ(1u, count_of(log_text(),
                               "后端消息 " + std::to_string(type) +
                                   " 只接受来自 ser2dev/AB0101CDEFGHIJ，已拒绝 (来自 app2dev/AB0101CDEFGHIJ)"))
            << type;
    }
    // The app's own commands still pass on its topic.
    deliver("app2dev/AB0101CDEFGHIJ",
            R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":50},"pin_setctrl":{}}})");
    EXPECT_EQ(0, counter());
    deliver("ser2dev/AB0101CDEFGHIJ", reboot);
    EXPECT_TRUE(poll_until([] { return sudo_calls().size() == 1; })) << log_text();

    ASSERT_EQ(setting_set("RCAGENT_ACCESS_STRICT", "off"), 0);
    deliver("app2dev/AB0101CDEFGHIJ", reboot);
    EXPECT_TRUE(poll_until([] { return sudo_calls().size() == 2; })) << log_text();
}

TEST_F(Dispatch, OnMessageReadsExactlyThePayloadAndChecksItsArguments)
{
    // The payload is not zero-terminated: only payloadlen bytes may be read.
    const std::string env =
        R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":80},"pin_setctrl":{}}})";
    std::string buffer = env + "}}}garbage";
    mosquitto_message m{};
    char topic[] = "app2dev/x";
    m.topic = topic;
    m.payload = buffer.data();
    m.payloadlen = int(env.size());
    int slot = 0;
    on_message(nullptr, &slot, &m);
    EXPECT_EQ(0, counter());

    set_counter(77);
    // Every cut of the envelope, with the rest of it still in memory behind the cut: a
    // parser that read on would find a whole drive command there. The second buffer ends
    // at the cut, so that the address sanitizer sees any read past it.
    for (size_t cut = 1; cut < env.size(); cut++) {
        m.payload = buffer.data();
        m.payloadlen = int(cut);
        on_message(nullptr, &slot, &m);
        std::unique_ptr<char[]> exact(new char[cut]);
        memcpy(exact.get(), env.data(), cut);
        m.payload = exact.get();
        on_message(nullptr, &slot, &m);
        ASSERT_EQ(77, counter()) << "drove on the first " << cut << " bytes";
    }
    m.payloadlen = 0;
    on_message(nullptr, &slot, &m);
    m.payload = nullptr;
    m.payloadlen = 5;
    on_message(nullptr, &slot, &m);
    EXPECT_EQ(77, counter());

    m.payload = buffer.data();
    m.payloadlen = int(env.size());
    m.topic = nullptr;
    on_message(nullptr, &slot, &m);
    on_message(nullptr, nullptr, &m);
    on_message(nullptr, &slot, nullptr);
    EXPECT_EQ(77, counter());
    EXPECT_EQ(3u, count_of(log_text(), "on_message: 无效参数 (client_t, message 或 topic 为 NULL)"));
}

// Hostile payloads through the text entry: none may crash, and only well-formed
// envelopes feed the watchdog.
TEST_F(Dispatch, HostilePayloadsAreHarmless)
{
    const std::string long_text(100000, 'A');
    std::string deep;
    for (int i = 0; i < 5000; i++) deep += "[";
    const std::string binary("\x00\xff\xfe{\"head\":\x01", 12);
    const std::string cases[] = {
        "",
        "not json",
        binary,
        deep,
        R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1e308,"mode":-1e308,"val":"x"},"pin_setctrl":{}}})",
        R"({"head":{"message_type":4},"body":{"pwm_ctrl":[],"pin_setctrl":{"pin":1e300,"val":-1e300}}})",
        R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":"6","val":true}}})",
        R"({"head":{"message_type":2002},"body":{"id":")" + long_text + R"(","date":"2026/12"}})",
        R"({"head":{"message_type":2006},"body":{"status":1,"only_id":[]}})",
        R"({"head":{"message_type":2016},"body":{"verify_clear_item":{}}})",
        R"({"head":{"message_type":2013},"body":")" + long_text + R"("})",
        R"({"head":{"message_type":6},"body":{"steering":"x"}})",
    };
    for (const std::string &c : cases) device_message_receive_text(c.data(), int(c.size()));
    device_message_receive_text(nullptr, 10);
    device_message_receive_text("{}", -1);
    EXPECT_TRUE(fake_calls().empty());
}

TEST(Routes, EveryTypeAppearsOnceWithAHandler)
{
    std::vector<int> seen;
    for (const message_route_t *r = message_routes(); r->handler; r++) {
        EXPECT_EQ(std::count(seen.begin(), seen.end(), r->message_type), 0) << r->message_type;
        seen.push_back(r->message_type);
    }
    // The gated types are exactly those that move the vehicle or its camera.
    for (const message_route_t *r = message_routes(); r->handler; r++) {
        const bool should_gate = r->message_type == 2 || r->message_type == 3 || r->message_type == 4 ||
                                 r->message_type == 6 || r->message_type == 7;
        EXPECT_EQ(should_gate, r->gated) << r->message_type;
    }
}

} // namespace

// Messages 3 and 4 reach the model's functions with exactly the command's values: the
// simulated board sees the same operations as from calling the functions directly.
class DriveMessages : public Dispatch {
protected:
    void SetUp() override
    {
        Dispatch::SetUp();
        setting_set("RCAGENT_HARDWARE", "sim");
        wpi::wiringPiSetup();
    }
    void TearDown() override
    {
        device_end_close();
        device_bind_for_tests(0);
    }
    // Operations of `fn` on a freshly set-up board for model `id`.
    // The writes `fn` makes on model `id`. Car 0102's software PWM pins 5 and 7 belong to
    // its pin-27 effect, whose own task (started by device_init) writes them at its own
    // pace; those writes are left out so the comparison sees only the drive's writes.
    static std::vector<std::string> ops_of(int id, const std::function<void()> &fn)
    {
        sim_board_reset();
        device_init(id);
        sim_take_ops();
        fn();
        std::vector<std::string> ops = sim_take_ops();
        if (id == 102)
            std::erase_if(ops, [](const std::string &op) {
                return op.rfind("softPwmWrite 5 ", 0) == 0 || op.rfind("softPwmWrite 7 ", 0) == 0;
            });
        return ops;
    }
};

TEST_F(DriveMessages, DriveHandsTheCommandToTheModel)
{
    const auto direct = ops_of(101, [] {
        valt_t v{1, 1, 50};
        device_walk_control(&v);
    });
    ASSERT_FALSE(direct.empty()) << "car 0101 drives nothing for {1,1,50}";
    const auto via = ops_of(101, [] {
        dispatch(
            R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":50},"pin_setctrl":{}}})");
    });
    EXPECT_EQ(direct, via);
    EXPECT_EQ(1u, count_of(log_text(), "不使用验证"));

    // Without "pin_setctrl", or with a field missing or not a number: nothing moves.
    for (const char *body :
         {R"({"pwm_ctrl":{"type":1,"mode":1,"val":50}})", R"({"pwm_ctrl":{"type":1,"mode":1},"pin_setctrl":{}})",
          R"({"pwm_ctrl":{"type":1,"mode":"1","val":50},"pin_setctrl":{}})"}) {
        const auto none =
            ops_of(101, [&] { dispatch(std::string(R"({"head":{"message_type":3},"body":)") + body + "}"); });
        EXPECT_TRUE(none.empty()) << body;
    }
}

TEST_F(DriveMessages, PinValuesAboveZeroBecomeOne)
{
    struct {
        int val_in, val_out;
    } cases[] = {{5, 1}, {1, 1}, {0, 0}, {-3, -3}};
    for (const auto &c : cases) {
        const auto direct = ops_of(101, [&] { device_gpio_control(6, c.val_out); });
        const auto via = ops_of(101, [&] {
            dispatch(R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":6,"val":)" +
                     std::to_string(c.val_in) + "}}}");
        });
        EXPECT_EQ(direct, via) << c.val_in;
    }
    const auto none =
        ops_of(101, [] { dispatch(R"({"head":{"message_type":4},"body":{"pin_setctrl":{"pin":6,"val":1}}})"); });
    EXPECT_TRUE(none.empty());
}

// Huge drive values saturate at the int32 limits on their way to the model, and the
// model copes with those limits (the sanitizer builds see any overflow on the way).
TEST_F(DriveMessages, HugeValuesArriveSaturated)
{
    struct {
        int id, mode;
        const char *val;
        int saturated;
    } cases[] = {
        {204, 1, "1e300", INT_MAX}, {204, 3, "-1e300", INT_MIN}, {204, 4, "12E77777", INT_MAX},
        {101, 1, "1e300", INT_MAX}, {101, 2, "-1e300", INT_MIN}, {202, 1, "1e300", INT_MAX},
    };
    for (const auto &c : cases) {
        const auto direct = ops_of(c.id, [&] {
            valt_t v{2, c.mode, c.saturated};
            device_walk_control(&v);
        });
        const auto via = ops_of(c.id, [&] {
            dispatch(std::string(R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":2,"mode":)") +
                     std::to_string(c.mode) + R"(,"val":)" + c.val + R"(},"pin_setctrl":{}}})");
        });
        EXPECT_EQ(direct, via) << c.id << " " << c.val;
    }
}

// Gated commands of two brokers at once, one with a valid token and one with an
// expired one: each command is decided on its own token, never on the other's verdict
// (run under the tsan preset too).
TEST_F(DriveMessages, AnExpiredTokenNeverPassesWhileAnotherBrokerSendsValidOnes)
{
    const auto valid_ops = ops_of(101, [] { device_gpio_control(6, 1); });
    const auto expired_ops = ops_of(101, [] { device_gpio_control(5, 1); });
    ASSERT_FALSE(valid_ops.empty());
    ASSERT_FALSE(expired_ops.empty());
    for (const auto &op : expired_ops) ASSERT_EQ(std::count(valid_ops.begin(), valid_ops.end(), op), 0) << op;

    sim_board_reset();
    device_init(101);
    device_bind_for_tests(101);
    sim_take_ops();
    verified_mode_set(1);
    const std::string valid_until = std::to_string(time(nullptr) + 3600);
    auto command = [](int pin, const std::string &token, const std::string &until) {
        return R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":)" + std::to_string(pin) +
               R"(,"val":1},"token":")" + token + R"(","token_time":")" + until + "\"}}";
    };
    const std::string good = command(6, "eyJhbGciOiJIUzI1NiJ9.valid-user", valid_until);
    const std::string stale = command(5, "eyJhbGciOiJIUzI1NiJ9.expired-user", "1");
    constexpr int ROUNDS = 20000;
    std::atomic<int> ready{0};
    auto sender = [&](const std::string &text) {
        ready++;
        while (ready.load() < 2) std::this_thread::yield();
        for (int i = 0; i < ROUNDS; i++) device_message_receive_text(text.data(), int(text.size()));
    };
    std::thread a(sender, good);
    std::thread b(sender, stale);
    a.join();
    b.join();
    verified_mode_set(0);
    const auto ops = sim_take_ops();
    for (const auto &op : expired_ops) EXPECT_EQ(std::count(ops.begin(), ops.end(), op), 0) << op;
    EXPECT_GT(std::count(ops.begin(), ops.end(), valid_ops.front()), 0) << "valid commands must still pass";
}

// Larger messages are dropped with one warning before they are copied or parsed.
TEST_F(Dispatch, OversizedMessagesAreDroppedBeforeAnyCopy)
{
    std::string big(MQTT_MAX_MESSAGE_BYTES + 1, ' ');
    const std::string env =
        R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":80},"pin_setctrl":{}}})";
    big.replace(0, env.size(), env); // valid JSON followed by blanks: it would parse
    mosquitto_message m{};
    char topic[] = "app2dev/x";
    m.topic = topic;
    m.payload = big.data();
    int slot = 0;
    for (int len : {MQTT_MAX_MESSAGE_BYTES + 1, MQTT_MAX_MESSAGE_BYTES}) {
        set_counter(77);
        m.payloadlen = len;
        on_message(nullptr, &slot, &m);
        EXPECT_EQ(len > MQTT_MAX_MESSAGE_BYTES ? 77 : 0, counter()) << len;
    }
    EXPECT_EQ(1u, count_of(log_text(), "[WARN] 消息过大，已丢弃: " + std::to_string(MQTT_MAX_MESSAGE_BYTES + 1) +
                                           " 字节 (上限 " + std::to_string(MQTT_MAX_MESSAGE_BYTES) + ")"));
}
