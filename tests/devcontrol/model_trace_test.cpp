// One scripted drive per model through the dispatcher, the watchdog and the shutdown,
// dumped as text: the simulated board's operations, the bytes on the serial port and the
// log records each step shows first. The dump must equal the model's file in
// model_traces/, so a change meant to keep behaviour keeps every model's dump byte for
// byte.
//
// Background loops do not run here (their tasks cannot start); the test calls their
// ticks itself after every step, on fixed clocks, so the dump never depends on timing.
// MODEL_TRACES_UPDATE=1 writes the dumps instead (for a change of behaviour, which
// the commit then names).
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "app/command_watchdog.h"
#include "devcontrol/device_init.h"
#include "devcontrol/gpio_control.h"
#include "devcontrol/model_registry.h"
#include "devcontrol/steering_control.h"
#include "drivers/car0102_pin27_common.h"
#include "drivers/car0105_control.h"
#include "drivers/ptz_driver.h"
#include "drivers/tank_common.h"
#include "drivers/tank_limits.h"
#include "mqtt/mqtt_infor_handle.h"
#include "mqtt/mqtt_publish_hook.h"
#include "platform/gpio_sim.h"
#include "platform/json.h"
#include "platform/settings.h"
#include "platform/tick_clock.h"
#include "support/pty_pair.h"
#include "support/test_support.h"

namespace {

int64_t s_now_ms = 1000000;
int64_t fake_ms() { return s_now_ms; }
int64_t fake_us() { return s_now_ms * 1000; }
uint64_t fake_ms_u() { return static_cast<uint64_t>(s_now_ms); }

std::string s_published; // what the services published during a step
int capture_publish(const char *topic, const char *payload, int)
{
    s_published += std::string("publish ") + topic + " " + payload + "\n";
    return 0;
}

const std::string TRACE_DIR = std::string(RCAGENT_SOURCE_DIR) + "/tests/devcontrol/model_traces/";

class ModelTrace : public ::testing::TestWithParam<const device_model_t *> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        ASSERT_EQ(setting_set("RCAGENT_SERIAL_PORT", pty.path().c_str()), 0);
        ASSERT_EQ(setenv("ARM0502_SERIAL", pty.path().c_str(), 1), 0);
        start_test_log();
        log_seen = log_text().size();
        watchdog_set_clock(fake_ms);
        tick_clock_set_source(fake_us);
        device_shot_set_clock(fake_ms_u);
        tank_limit_fail_starts_for_tests(true);
        ptz_motion_fail_starts_for_tests(true);
        tank_recoil_fail_starts_for_tests(true);
        mqtt_set_publish_hook(capture_publish);
        s_published.clear();
    }
    void TearDown() override
    {
        mqtt_set_publish_hook(nullptr);
        tick_clock_set_source(nullptr);
        device_shot_set_clock(nullptr);
        unsetenv("ARM0502_SERIAL");
    }

    // What the step left: board operations, serial bytes, publications, log lines.
    void record(const std::string &step)
    {
        settle_startup_task();
        dump += "== " + step + "\n";
        for (const std::string &op : sim_take_ops()) dump += op + "\n";
        const std::string bytes = serial_bytes();
        if (!bytes.empty()) dump += "serial" + bytes + "\n";
        dump += s_published;
        s_published.clear();
        const std::string log = log_text();
        std::string fresh = log.size() > log_seen ? log.substr(log_seen) : "";
        log_seen = log.size();
        // "date time [LEVEL] message": the time stamp goes.
        for (size_t at = 0; at < fresh.size();) {
            size_t end = fresh.find('\n', at);
            if (end == std::string::npos) end = fresh.size();
            const std::string line = fresh.substr(at, end - at);
            const size_t bracket = line.find('[');
            std::string text = bracket == std::string::npos ? line : line.substr(bracket);
            // The pseudo-terminal's name differs from run to run.
            for (size_t p = text.find(pty.path()); p != std::string::npos; p = text.find(pty.path()))
                text.replace(p, pty.path().size(), "PORT");
            // The log folds repeats by time: each record is kept once, where it first shows.
            const size_t fold = text.find(" (repeated ");
            if (fold != std::string::npos) text.resize(fold);
            if (!line.empty() && logged.insert(text).second) dump += "log " + text + "\n";
            at = end + 1;
        }
    }

    // Everything waiting on the port's far side, as hex.
    std::string serial_bytes()
    {
        std::string out;
        pollfd p{pty.master(), POLLIN, 0};
        unsigned char buf[256];
        while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
            const ssize_t n = read(pty.master(), buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) {
                char h[4];
                snprintf(h, sizeof h, " %02X", buf[i]);
                out += h;
            }
        }
        return out;
    }

    // A model's start-up task (car 0102's light effect) plays on its own thread: wait
    // until it is idle again.
    void settle_startup_task() const
    {
        if (!has_startup_task) return;
        bool ready = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int state = car0102_pin27_state(&ready); !ready || state != 1; state = car0102_pin27_state(&ready)) {
            if (std::chrono::steady_clock::now() > until) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The background loops' ticks, as their threads would run them meanwhile.
    static void background_ticks()
    {
        for (int i = 0; i < 20; ++i) ptz_driver_tick();
        // The recoil task runs only once a fire command started it.
        if (tank_shot_index() != 0)
            for (int i = 0; i < 4; ++i) tank_shot_task_tick();
        for (int i = 0; i < 4; ++i) steering_control_process();
        device_fast_read();
    }

    void message(const std::string &text)
    {
        s_now_ms += 20;
        json_ptr doc = json_parse(text);
        ASSERT_TRUE(doc) << text;
        device_message_receive(doc.get());
        background_ticks();
        record(text);
    }

    TempRoot root; // the log of this case alone
    pty_pair pty;
    bool has_startup_task = false;
    size_t log_seen = 0;
    std::set<std::string> logged; // log records already in the dump
    std::string dump;
};

std::string drive(int type, int mode, int val)
{
    return R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":)" + std::to_string(type) + R"(,"mode":)" +
           std::to_string(mode) + R"(,"val":)" + std::to_string(val) + R"(},"pin_setctrl":{}}})";
}

std::string pin(int p, int val)
{
    return R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":)" + std::to_string(p) +
           R"(,"val":)" + std::to_string(val) + R"(}}})";
}

std::string wheel(int type, int mode, int val)
{
    return R"({"head":{"message_type":6},"body":{"pwm_ctrl":{"type":)" + std::to_string(type) + R"(,"mode":)" +
           std::to_string(mode) + R"(,"val":)" + std::to_string(val) + R"(},"pin_setctrl":{}}})";
}

std::string joystick(const char *x, const char *y, const char *r)
{
    return std::string(R"({"head":{"message_type":7},"body":{"joystick_ctrl":{"x":)") + x + R"(,"y":)" + y +
           R"(,"r":)" + r + "}}}";
}

TEST_P(ModelTrace, ScriptedDriveMatchesItsDump)
{
    const device_model_t &m = *GetParam();
    has_startup_task = m.startup_fn != nullptr;
    device_init(m.id);
    // The serial models' ports as their supervision opens them.
    if (m.id == 105) car0105_serial_init();
    watchdog_arm();
    background_ticks();
    record("init");

    const int drives[][3] = {{1, 1, 80}, {1, 1, 49},    {1, 1, 50},  {2, 1, 100}, {1, 1, 0},  {1, 2, 80},
                             {3, 2, 30}, {1, 2, 0},     {0, 3, 60},  {0, 3, 44},  {0, 3, 0},  {0, 4, 90},
                             {0, 4, 45}, {0, 4, 0},     {0, 5, 50},  {0, 10, 0},  {0, 11, 3}, {300, 21, 1500},
                             {0, 23, 0}, {0, 26, 2600}, {1, 1, 200}, {1, 1, 0}};
    for (const auto &d : drives) message(drive(d[0], d[1], d[2]));

    for (int p : {5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26, 27, 253, 254}) {
        message(pin(p, 1));
        message(pin(p, 0));
    }

    for (const auto &w : {std::array<int, 3>{0, 1, 80}, {0, 3, 70}, {0, 4, 30}, {0, 2, 60}, {0, 1, 0}})
        message(wheel(w[0], w[1], w[2]));

    message(joystick("1", "0", "1"));
    message(joystick("0.3", "-0.6", "0.5"));
    message(joystick("\"0.5\"", "0", "1"));
    message(joystick("0.01", "0.01", "1"));
    message(drive(0, 1, 50));

    // Silence: the watchdog counts, stops from its fifth tick, and goes on.
    for (int tick = 1; tick <= 7; ++tick) {
        s_now_ms += 100;
        watchdog_tick();
        background_ticks();
        record("watchdog tick " + std::to_string(tick));
    }
    // A long silence (a model's own 20 s timer): only the ticks that do something new.
    std::string before_tick;
    for (int tick = 8; tick <= 210; ++tick) {
        s_now_ms += 100;
        watchdog_tick();
        background_ticks();
        const size_t mark = dump.size();
        record("watchdog tick " + std::to_string(tick));
        std::string body = dump.substr(dump.find('\n', mark) + 1);
        if (body == before_tick) dump.resize(mark);
        before_tick = body;
    }

    device_final_stop();
    record("final stop");
    device_end_close();
    has_startup_task = false; // closed
    record("close");

    const std::string path = TRACE_DIR + m.name + ".txt";
    const char *update = getenv("MODEL_TRACES_UPDATE");
    if (update && std::string(update) == "1") {
        write_file(path, dump);
        return;
    }
    EXPECT_EQ(read_file(path), dump) << "the scripted drive of " << m.name << " changed; its dump is " << path;
}

INSTANTIATE_TEST_SUITE_P(EveryModel, ModelTrace,
                         ::testing::ValuesIn(model_registry().begin(), model_registry().end()),
                         [](const ::testing::TestParamInfo<const device_model_t *> &info) {
                             return std::string(info.param->name);
                         });

} // namespace
