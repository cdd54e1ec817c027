#include "platform/delay.h"
#include "platform/gpio.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <climits>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "modules/logger/mylog.h"
#include "platform/gpio_sim.h"
#include "platform/settings.h"
#include "support/test_support.h"

namespace {

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Starts the simulated board with the given trace and inputs files ("" for none).
void start_sim(const std::string &trace, const std::string &inputs)
{
    sim_board_reset();
    ASSERT_EQ(setting_set("RCAGENT_HARDWARE", "sim"), 0);
    ASSERT_EQ(setting_set("RCAGENT_SIM_TRACE", trace.c_str()), 0);
    ASSERT_EQ(setting_set("RCAGENT_SIM_INPUTS", inputs.c_str()), 0);
    ASSERT_EQ(wpi::wiringPiSetup(), 0);
    ASSERT_STREQ(wpi::backend_name(), "sim");
}

TEST(SimBoard, TracesEveryCallButReadsInCallOrder)
{
    TempRoot root;
    const std::string trace = root.dir() + "/trace.txt";
    start_sim(trace, "");
    wpi::pinMode(5, wpi::OUTPUT);
    wpi::pullUpDnControl(6, wpi::PUD_UP);
    wpi::digitalWrite(5, 1);
    EXPECT_EQ(wpi::digitalRead(6), 1);
    wpi::pwmSetClock(21, 480);
    wpi::pwmSetRange(21, 1000);
    wpi::pwmWrite(21, 75);
    EXPECT_EQ(wpi::softPwmCreate(7, 0, 100), 0);
    wpi::softPwmWrite(7, 40);
    // The widest arguments, straight to the board (the layer above clamps them).
    sim_pinMode(-1, INT_MAX);
    sim_digitalWrite(9, INT_MIN);
    sim_pwmSetRange(9, UINT_MAX);
    sim_softPwmCreate(INT_MIN, INT_MIN, INT_MIN);

    const std::vector<std::string> want = {
        "wiringPiSetup",
        "pinMode 5 1",
        "pullUpDnControl 6 2",
        "digitalWrite 5 1",
        "pwmSetClock 21 480",
        "pwmSetRange 21 1000",
        "pwmWrite 21 75",
        "softPwmCreate 7 0 100",
        "softPwmWrite 7 40",
        "pinMode -1 2147483647",
        "digitalWrite 9 -2147483648",
        "pwmSetRange 9 4294967295",
        "softPwmCreate -2147483648 -2147483648 -2147483648",
    };
    const std::regex line_re(R"(^(\d+) (\S.*)$)");
    const std::regex clock_re(R"(^(\d+) clock (\d+)$)");
    std::vector<std::string> ops;
    unsigned long long last = 0;
    int clock_lines = 0;
    for (const auto &l : lines_of(read_file(trace))) {
        std::smatch m;
        if (std::regex_match(l, m, clock_re)) {
            // The trace's clock against CLOCK_MONOTONIC: the pair was taken just now.
            clock_lines++;
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            const long long now_us = (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
            const long long offset = std::stoll(m[2].str()) - std::stoll(m[1].str());
            const long long trace_now = (long long)monotonic_us();
            EXPECT_NEAR(double(now_us - offset), double(trace_now), 1e6) << l;
            continue;
        }
        ASSERT_TRUE(std::regex_match(l, m, line_re)) << l;
        unsigned long long t = std::stoull(m[1].str());
        EXPECT_GE(t, last) << l;
        last = t;
        ops.push_back(m[2].str());
    }
    EXPECT_EQ(clock_lines, 1);
    EXPECT_EQ(ops, want);
    EXPECT_EQ(sim_take_ops(), want);
    EXPECT_TRUE(sim_take_ops().empty());

    sim_pin_state p21 = sim_pin(21), p7 = sim_pin(7), p5 = sim_pin(5);
    EXPECT_EQ(p21.pwm_clock, 480);
    EXPECT_EQ(p21.pwm_range, 1000u);
    EXPECT_EQ(p21.pwm_value, 75);
    EXPECT_EQ(p7.soft_range, 100);
    EXPECT_EQ(p7.soft_duty, 40);
    EXPECT_EQ(p5.mode, wpi::OUTPUT);
    EXPECT_EQ(p5.level, 1);
    EXPECT_EQ(sim_pin(6).pull, wpi::PUD_UP);
    EXPECT_EQ(sim_pin(8).mode, -1);
}

TEST(SimBoard, ConcurrentCallsNeverTearTraceLines)
{
    TempRoot root;
    const std::string trace = root.dir() + "/trace.txt";
    start_sim(trace, "");
    constexpr int THREADS = 8, EACH = 2000;
    std::vector<std::thread> ts;
    for (int t = 0; t < THREADS; t++) {
        ts.emplace_back([t] {
            for (int i = 0; i < EACH; i++) {
                if (i % 2)
                    wpi::pwmWrite(t, i);
                else
                    wpi::softPwmCreate(t, i, 100 + t);
            }
        });
    }
    for (auto &t : ts) t.join();
    const std::regex pwm_re(R"(^\d+ pwmWrite (\d+) (\d+)$)");
    const std::regex soft_re(R"(^\d+ softPwmCreate (\d+) (\d+) (\d+)$)");
    std::set<std::pair<int, int>> seen;
    size_t lines = 0;
    for (const auto &l : lines_of(read_file(trace))) {
        lines++;
        if (l.find("wiringPiSetup") != std::string::npos || l.find(" clock ") != std::string::npos) continue;
        std::smatch m;
        if (std::regex_match(l, m, pwm_re)) {
            seen.insert({std::stoi(m[1]), std::stoi(m[2])});
        } else if (std::regex_match(l, m, soft_re)) {
            EXPECT_EQ(std::stoi(m[3]), 100 + std::stoi(m[1])) << l;
            seen.insert({std::stoi(m[1]), std::stoi(m[2])});
        } else {
            ADD_FAILURE() << "torn line: " << l;
        }
    }
    EXPECT_EQ(lines, static_cast<size_t>(THREADS * EACH + 2)); // with the setup and clock lines
    EXPECT_EQ(seen.size(), static_cast<size_t>(THREADS * EACH));
    EXPECT_EQ(sim_take_ops().size(), static_cast<size_t>(THREADS * EACH + 1));
}

TEST(SimBoard, InputsFromFileAndCalls)
{
    TempRoot root;
    start_test_log();
    const std::string inputs = root.dir() + "/inputs.txt";
    write_file(inputs,
               "# switch inputs and battery\n"
               "pin 11 = 0\n"
               "  pin 12=1   # comment after a value\n"
               "\n"
               "adc 0 = 3.25\n"
               "adc 1=0.5\n"
               "pin 13 = 2\n"  // not a level
               "adc 9 = 1.0\n" // no such channel
               "pin x = 0\n");
    start_sim("", inputs);

    const std::map<int, int> pins = {{11, 0}, {12, 1}, {13, 1}, {14, 1}};
    for (const auto &[pin, level] : pins) EXPECT_EQ(wpi::digitalRead(pin), level) << "pin " << pin;
    EXPECT_DOUBLE_EQ(sim_adc_volts(0), 3.25);
    EXPECT_DOUBLE_EQ(sim_adc_volts(1), 0.5);
    EXPECT_DOUBLE_EQ(sim_adc_volts(2), 0.0);
    std::string log = log_text();
    for (int bad_line : {7, 8, 9})
        EXPECT_NE(log.find("line " + std::to_string(bad_line) + " ignored"), std::string::npos) << bad_line;

    // A value set by a call wins over the file.
    sim_set_input(12, 0);
    sim_set_adc(0, 7.5);
    EXPECT_EQ(wpi::digitalRead(12), 0);
    EXPECT_DOUBLE_EQ(sim_adc_volts(0), 7.5);

    // The file changes: its new content is seen after at most the check interval.
    write_file(inputs, "pin 14 = 0\nadc 1 = 1.75\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(wpi::digitalRead(14), 0);
    EXPECT_EQ(wpi::digitalRead(11), 1) << "pin no longer in the file reads pulled up";
    EXPECT_DOUBLE_EQ(sim_adc_volts(1), 1.75);
    EXPECT_EQ(sim_input(14), 0);
    EXPECT_TRUE(sim_take_ops() == std::vector<std::string>{"wiringPiSetup"}) << "reads are not recorded";
    my_log_close();
}

TEST(SimBoard, OperationRecordStaysBoundedAndKeepsTheNewest)
{
    start_sim("", "");
    const int total = static_cast<int>(SIM_OPS_LIMIT) + 1000;
    for (int i = 0; i < total; i++) wpi::pwmWrite(21, i);
    std::vector<std::string> ops = sim_take_ops();
    EXPECT_LE(ops.size(), SIM_OPS_LIMIT);
    EXPECT_GE(ops.size(), SIM_OPS_LIMIT / 2);
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.back(), "pwmWrite 21 " + std::to_string(total - 1));
    // What is kept is the unbroken tail of the calls.
    const int first = total - static_cast<int>(ops.size());
    for (size_t i = 0; i < ops.size(); i++)
        ASSERT_EQ(ops[i], "pwmWrite 21 " + std::to_string(first + static_cast<int>(i)));
}

TEST(SimBoard, ResetForgetsEverything)
{
    start_sim("", "");
    wpi::pwmWrite(21, 80);
    sim_set_input(3, 0);
    sim_board_reset();
    EXPECT_EQ(sim_pin(21).pwm_value, 0);
    EXPECT_EQ(wpi::digitalRead(3), 1);
    EXPECT_TRUE(sim_take_ops().empty());
}

// Backend choice by RCAGENT_HARDWARE and the library it finds.
TEST(GpioBackend, SelectionAndLoaderErrors)
{
    TempRoot root;
    const std::string calls = root.dir() + "/wpi_calls.txt";
    setenv("FAKE_WIRINGPI_LOG", calls.c_str(), 1);
    struct {
        const char *hardware;
        std::string library;
        const char *setup_rc; // what the library's own setup returns
        bool log_up;
        int want_rc;
        const char *want_backend; // null: not checked (setup failed)
        const char *want_text;    // expected in the log (log up) or on stderr
    } cases[] = {
        {"sim", RCAGENT_FAKE_WIRINGPI, "0", false, 0, "sim", ""},
        {"auto", RCAGENT_FAKE_WIRINGPI, "0", false, 0, "board", ""},
        {"board", RCAGENT_FAKE_WIRINGPI, "3", false, 3, "board", ""},
        {"auto", root.dir() + "/missing.so", "0", true, 0, "sim", "using the simulated board"},
        {"auto", root.dir() + "/missing.so", "0", false, 0, "sim", "using the simulated board"},
        {"board", root.dir() + "/missing.so", "0", false, -1, nullptr, "missing.so cannot be loaded"},
        {"board", root.dir() + "/missing.so", "0", true, -1, nullptr, "missing.so cannot be loaded"},
        // The failure names the setting and how to ask for the simulated board.
        {"board", root.dir() + "/missing.so", "0", true, -1, nullptr,
         "(RCAGENT_HARDWARE=board; RCAGENT_WIRINGPI_LIB"},
        {"board", root.dir() + "/missing.so", "0", false, -1, nullptr,
         "RCAGENT_HARDWARE=sim runs the simulated board"},
        {"board", RCAGENT_FAKE_WIRINGPI_NOSOFTPWM, "0", false, -1, nullptr, "symbol softPwmWrite missing"},
        {"board", RCAGENT_FAKE_WIRINGPI, "-1", true, -1, nullptr, "wiringPi setup failed"},
    };
    for (const auto &c : cases) {
        const std::string what = std::string(c.hardware) + " " + c.library + " rc " + c.setup_rc;
        if (c.log_up) start_test_log();
        setenv("FAKE_WIRINGPI_SETUP_RC", c.setup_rc, 1);
        ASSERT_EQ(setting_set("RCAGENT_HARDWARE", c.hardware), 0);
        ASSERT_EQ(setting_set("RCAGENT_WIRINGPI_LIB", c.library.c_str()), 0);
        testing::internal::CaptureStderr();
        int rc = wpi::wiringPiSetup();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.want_rc) << what;
        if (c.want_backend) {
            EXPECT_STREQ(wpi::backend_name(), c.want_backend) << what;
        }
        if (c.log_up) {
            EXPECT_NE(log_text().find(c.want_text), std::string::npos) << what;
            my_log_close();
        } else {
            EXPECT_NE(err.find(c.want_text), std::string::npos) << what << ": " << err;
        }
    }
}

// Without RCAGENT_HARDWARE the board is asked for: no silent simulator on a vehicle.
TEST(GpioBackend, TheDefaultIsTheBoard)
{
    TempRoot root;
    unsetenv("RCAGENT_HARDWARE");
    setenv("RCAGENT_WIRINGPI_LIB", (root.dir() + "/missing.so").c_str(), 1);
    ASSERT_EQ(settings_load(), 0);
    EXPECT_EQ(setting_str("RCAGENT_HARDWARE"), "board");
    testing::internal::CaptureStderr();
    EXPECT_EQ(wpi::wiringPiSetup(), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("missing.so cannot be loaded"), std::string::npos) << err;
    unsetenv("RCAGENT_WIRINGPI_LIB");
    setenv("RCAGENT_HARDWARE", "sim", 1);
    settings_load();
}

// Every value written to a PWM output is clamped to the range it was set up with;
// values inside the range, and outputs set up with no range, are written as given.
TEST(GpioRange, WritesAreClampedToTheOutputsRange)
{
    start_sim("", "");
    wpi::pwmSetRange(21, 1000);
    wpi::pwmSetRange(2, 1024);
    wpi::softPwmCreate(5, 0, 100);
    wpi::softPwmCreate(26, 0, 29);
    sim_take_ops();
    struct {
        bool soft;
        int pin, value, written;
    } cases[] = {
        {false, 21, 75, 75},
        {false, 21, 1000, 1000},
        {false, 21, 1001, 1000},
        {false, 21, -214748288, 0},
        {false, 21, 2147483647, 1000},
        {false, 2, 1024, 1024},
        {false, 2, 5000, 1024},
        {false, 2, 0, 0},
        {true, 5, 50, 50},
        {true, 5, 100, 100},
        {true, 5, 101, 100},
        {true, 5, -1, 0},
        {true, 26, 35, 29},
        {true, 26, 29, 29},
        {true, 26, 12, 12},
        {false, 9, 4000, 4000}, // no range set up for this output
    };
    for (const auto &c : cases) {
        if (c.soft)
            wpi::softPwmWrite(c.pin, c.value);
        else
            wpi::pwmWrite(c.pin, c.value);
        const std::string want = std::string(c.soft ? "softPwmWrite " : "pwmWrite ") + std::to_string(c.pin) +
                                 " " + std::to_string(c.written);
        EXPECT_EQ(sim_take_ops(), std::vector<std::string>{want}) << c.pin << " <- " << c.value;
    }
}

TEST(GpioBackend, BoardCallsReachTheLibrary)
{
    TempRoot root;
    const std::string calls = root.dir() + "/wpi_calls.txt";
    setenv("FAKE_WIRINGPI_LOG", calls.c_str(), 1);
    setenv("FAKE_WIRINGPI_SETUP_RC", "0", 1);
    sim_board_reset();
    ASSERT_EQ(setting_set("RCAGENT_HARDWARE", "board"), 0);
    ASSERT_EQ(setting_set("RCAGENT_WIRINGPI_LIB", RCAGENT_FAKE_WIRINGPI), 0);
    ASSERT_EQ(wpi::wiringPiSetup(), 0);
    ASSERT_STREQ(wpi::backend_name(), "board");
    wpi::pinMode(21, wpi::PWM_OUTPUT);
    wpi::pullUpDnControl(4, wpi::PUD_UP);
    wpi::digitalWrite(9, 1);
    EXPECT_EQ(wpi::digitalRead(7), 1);
    EXPECT_EQ(wpi::digitalRead(8), 0);
    wpi::pwmSetClock(21, 480);
    wpi::pwmSetRange(2, 1024);
    wpi::pwmWrite(21, 75);
    EXPECT_EQ(wpi::softPwmCreate(5, 0, 29), 0);
    wpi::softPwmWrite(5, 12);
    EXPECT_EQ(
        lines_of(read_file(calls)),
        (std::vector<std::string>{"wiringPiSetup", "pinMode 21 2", "pullUpDnControl 4 2", "digitalWrite 9 1",
                                  "digitalRead 7", "digitalRead 8", "pwmSetClock 21 480", "pwmSetRange 2 1024",
                                  "pwmWrite 21 75", "softPwmCreate 5 0 29", "softPwmWrite 5 12"}));
    EXPECT_TRUE(sim_take_ops().empty()) << "board calls must not reach the simulated board";
}

} // namespace

// A limit holds a hardware PWM output's writes inside its valid values, before the
// output's range applies; other outputs and software PWM are not touched by it.
TEST(GpioRange, LimitsHoldWritesInsideTheOutputsValidValues)
{
    start_sim("", "");
    wpi::pwmSetRange(21, 1000);
    wpi::pwmSetRange(2, 1000);
    wpi::pwmSetLimit(21, 50, 100);
    wpi::pwmSetLimit(2, 0, 0);
    wpi::pwmSetLimit(9, 100, 50); // refused: no limit on 9
    wpi::softPwmCreate(5, 0, 100);
    sim_take_ops();
    struct {
        bool soft;
        int pin, value, written;
    } cases[] = {
        {false, 21, 75, 75},   {false, 21, 50, 50},
        {false, 21, 100, 100}, {false, 21, 49, 50},
        {false, 21, 0, 50},    {false, 21, -2147483647 - 1, 50},
        {false, 21, 101, 100}, {false, 21, 2147483647, 100},
        {false, 2, 75, 0},     {false, 9, 4000, 4000},
        {true, 5, 30, 30},
    };
    for (const auto &c : cases) {
        if (c.soft)
            wpi::softPwmWrite(c.pin, c.value);
        else
            wpi::pwmWrite(c.pin, c.value);
        const std::string want = std::string(c.soft ? "softPwmWrite " : "pwmWrite ") + std::to_string(c.pin) +
                                 " " + std::to_string(c.written);
        EXPECT_EQ(sim_take_ops(), std::vector<std::string>{want}) << c.pin << " <- " << c.value;
    }
    wpi::gpio_ranges_reset_for_tests();
    wpi::pwmWrite(21, 1000);
    EXPECT_EQ(sim_take_ops(), std::vector<std::string>{"pwmWrite 21 1000"}) << "a limit left after the reset";
}
