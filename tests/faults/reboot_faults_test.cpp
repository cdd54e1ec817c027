// Reboots and renames against a running agent: a reboot asked for while the car drives
// waits until it has been stopped for 1 s (the commands meanwhile drive and the
// watchdog stops the car on time: neither waits for the reboot), a reboot asked for
// while it stands proceeds at once, a 2002 whose id is no device number changes
// nothing, and a rename to another model's code is written and said at warn.
#include <sstream>

#include "faults/fault_fixture.h"

namespace faults {
namespace {

using e2e::wait_until;

const std::string s_reboot = "{\"head\":{\"message_type\":2011},\"body\":{}}";

int64_t now_ms() { return e2e::mono_us() / 1000; }

class RebootFaults : public FaultTest {
protected:
    int reboots() const
    {
        std::stringstream ss(e2e::read_text(w.dev.root() + "/fake_calls.log"));
        std::string l;
        int n = 0;
        while (std::getline(ss, l)) n += l == "sudo\treboot";
        return n;
    }
    std::string number_file() const
    {
        return e2e::read_text(w.dev.root() + "/home/orangepi/car/master/Deviceld.txt");
    }
};

TEST_F(RebootFaults, ARebootWhileDrivingWaitsUntilTheCarHasStopped)
{
    const model_case &m = car0101();
    ASSERT_TRUE(start_world(m)) << w.where();
    auto app = w.app();
    ASSERT_TRUE(app);
    const int64_t from = trace_now();
    int64_t last_publish = 0, reboot_sent_us = 0;
    for (int i = 0; i < 25; i++) { // 2.5 s of driving, the reboot asked for after 0.5 s
        if (i == 5) {
            reboot_sent_us = trace_now();
            ASSERT_TRUE(app->publish(w.dev.app2dev(), s_reboot));
        }
        ASSERT_TRUE(app->publish(w.dev.app2dev(), e2e::drive_message(1, 1, 80)));
        last_publish = now_ms();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(reboots(), 0) << "rebooted while driving, command " << i;
    }
    ASSERT_TRUE(wait_until([&] { return reboots() == 1; }, 10000)) << w.dev.log();
    const int64_t seen = now_ms();
    EXPECT_GE(seen - last_publish, 1000) << "the reboot came before one quiet second";
    EXPECT_LT(seen - last_publish, 4000);
    // The log thread writes these lines after the reboot may have been seen.
    EXPECT_TRUE(w.dev.wait_log("重启请求 (2011): 等待车辆停止", 5000)) << w.dev.log();
    EXPECT_TRUE(w.dev.wait_log("车辆已停止 1000 ms，重启 (2011)", 5000)) << w.dev.log();

    // Message intake did not wait: the commands after the request drove.
    size_t after = 0;
    for (const trace_line &t : writes(21, 68, from)) after += t.us > reboot_sent_us;
    EXPECT_GE(after, 15u);
    // Nor did the watchdog: its stop came on time after the last live write.
    const std::vector<trace_line> live = writes(21, 68, from);
    ASSERT_FALSE(live.empty());
    const int64_t stop = first_neutral(21, live.back().us);
    ASSERT_GT(stop, 0);
    EXPECT_GE(stop - live.back().us, 400000);
    EXPECT_LE(stop - live.back().us, 520000);
    // At the reboot every output is neutral.
    EXPECT_EQ(not_neutral(state_at(w.dev.trace(), trace_now()), m), "");
}

// What the wait must never hold up: a standing car reboots at once.
TEST_F(RebootFaults, ARebootWhileStoppedProceedsAtOnce)
{
    ASSERT_TRUE(start_world(car0101())) << w.where();
    auto app = w.app();
    ASSERT_TRUE(app);
    const int64_t sent = now_ms();
    ASSERT_TRUE(app->publish(w.dev.app2dev(), s_reboot));
    ASSERT_TRUE(wait_until([&] { return reboots() == 1; }, 10000)) << w.dev.log();
    EXPECT_LT(now_ms() - sent, 1000) << "a standing car's reboot waited";
}

TEST_F(RebootFaults, ARenameNeedsADeviceNumberAndSaysAModelChange)
{
    ASSERT_TRUE(start_world(car0101())) << w.where();
    auto app = w.app();
    ASSERT_TRUE(app);
    const std::string before = number_file();
    ASSERT_TRUE(app->publish(
        w.dev.app2dev(),
        R"({"head":{"message_type":2002},"body":{"id":"not-a-number\n../../x","date":"202503071015"}})"));
    ASSERT_TRUE(w.dev.wait_log("设备改名被拒绝: 设备号无效", 5000)) << w.dev.log();
    EXPECT_EQ(number_file(), before);
    EXPECT_EQ(reboots(), 0);

    const std::string tank = "XX0204XXXXXXXX";
    ASSERT_TRUE(app->publish(w.dev.app2dev(), R"({"head":{"message_type":2002},"body":{"id":")" + tank +
                                                  R"(","date":"202503071016"}})"));
    ASSERT_TRUE(wait_until([&] { return reboots() == 1; }, 10000)) << w.dev.log();
    EXPECT_EQ(number_file(), tank);
    // Logged before the reboot runs, written by the log thread maybe after it.
    EXPECT_TRUE(w.dev.wait_log("[WARN] 设备改名为另一型号: 0101 -> 0204", 5000)) << w.dev.log();
}

} // namespace
} // namespace faults
