// The watchdog thread's first step reaches the serial supervision of exactly the
// serial models: each run function leaves its own trace when no port is there.
#include <gtest/gtest.h>

#include "devcontrol/device_init.h"
#include "drivers/arm0502_control.h"
#include "drivers/car0105_control.h"
#include "modules/logger/mylog.h"
#include "platform/settings.h"
#include "support/test_support.h"

TEST(SerialExitRun, EachSerialModelRunsItsOwnSupervision)
{
    struct run_case {
        int id;
        const char *line; // null: returns without a serial attempt
    };
    const run_case cases[] = {
        {105, "[ERROR] 达到最大重试次数 (500 次)"},
        {403, "[ERROR] Error: Port not open."},
        {502, "[WARN] arm0502: serial_run could not open port"},
        {101, nullptr},
        {0, nullptr},
    };
    unsetenv("ARM0502_SERIAL");
    car0105_set_retry_sleep([](int) {});
    arm0502_set_retry_sleep([](int) {});
    for (const run_case &c : cases) {
        TempRoot root; // a fresh log per case
        ASSERT_EQ(setting_set("RCAGENT_SERIAL_PORT", root.path("/dev/ttyUSB0").c_str()), 0);
        start_test_log();
        testing::internal::CaptureStderr();
        device_bind_for_tests(c.id);
        device_serial_exit_run();
        testing::internal::GetCapturedStderr();
        std::string text = log_text();
        my_log_close();
        for (const char *line : {"[ERROR] 达到最大重试次数 (500 次)", "[ERROR] Error: Port not open.",
                                 "[WARN] arm0502: serial_run could not open port"}) {
            bool expected = c.line && std::string(c.line) == line;
            EXPECT_EQ(text.find(line) != std::string::npos, expected) << c.id << ": " << line;
        }
    }
    car0105_set_retry_sleep(nullptr);
    arm0502_set_retry_sleep(nullptr);
    device_bind_for_tests(0);
}
