// Reboots wait for a stopped vehicle: no control command and no automatic program for
// 1 s, then the stop and "sudo reboot"; a vehicle still driven at the bound is not
// rebooted. And what must never be held up: a request while stopped reboots at once,
// and the request itself never waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "identity/device_reboot.h"
#include "platform/settings.h"
#include "selfcontrol/self_devicecontrol.h"
#include "support/test_support.h"

namespace {

std::atomic<int64_t> s_now{0};
int64_t fake_now() { return s_now.load(); }

size_t reboots()
{
    size_t n = 0;
    for (auto &c : fake_calls())
        if (c.size() == 2 && c[0] == "sudo" && c[1] == "reboot") n++;
    return n;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

class RebootWait : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_test_log();
        fake_log_begin();
        s_now = 100000;
        device_reboot_set_clock(fake_now);
    }
    // Moves the clock to `t` and looks once (the request's own task looks too).
    bool at(int64_t t)
    {
        s_now = t;
        return device_reboot_tick(t);
    }
    TempRoot root_;
};

TEST_F(RebootWait, RequestWhileStoppedRebootsAtOnce)
{
    device_reboot_request("2011");
    // The request's own task: no tick of ours, the real sleep of the task only.
    ASSERT_TRUE(poll_until([] { return count_of(log_text(), "重启成功") == 1; }, 3000)) << log_text();
    EXPECT_EQ(reboots(), 1u);
    EXPECT_FALSE(device_reboot_pending());
    const std::string log = log_text();
    EXPECT_NE(log.find("重启请求 (2011): 等待车辆停止"), std::string::npos) << log;
    EXPECT_NE(log.find("车辆已停止 1000 ms，重启 (2011)"), std::string::npos) << log;
}

TEST_F(RebootWait, WaitsForOneQuietSecondAfterTheLastControlCommand)
{
    device_reboot_note_control(); // driving at 100000
    const auto before = std::chrono::steady_clock::now();
    device_reboot_request("2011");
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200)) << "the request waited";
    EXPECT_TRUE(at(100500));
    EXPECT_TRUE(at(100999));
    device_reboot_note_control(); // still driving at 100999
    EXPECT_TRUE(at(101500));
    EXPECT_TRUE(at(101998));
    EXPECT_TRUE(device_reboot_pending());
    EXPECT_EQ(reboots(), 0u);
    s_now = 101999;
    device_reboot_tick(101999);
    EXPECT_TRUE(poll_until([] { return reboots() == 1; }, 3000));
    EXPECT_FALSE(device_reboot_pending());
}

TEST_F(RebootWait, AnAutomaticProgramHoldsTheRebootUntilItHasEnded)
{
    self_control_set_thread_enabled(false);
    set_self_control_index(1);
    device_reboot_request("设备改名");
    EXPECT_TRUE(at(103000)); // running, long after any control command
    EXPECT_TRUE(at(104000));
    set_self_control_index(0);
    EXPECT_TRUE(at(104999));
    EXPECT_EQ(reboots(), 0u);
    at(105000);
    EXPECT_TRUE(poll_until([] { return reboots() == 1; }, 3000));
}

TEST_F(RebootWait, AVehicleStillDrivenAtTheBoundIsNotRebooted)
{
    setenv("RCAGENT_REBOOT_WAIT_S", "2", 1);
    ASSERT_EQ(settings_load(), 0);
    // Driving already when the request comes: the request's own task must find the
    // vehicle moving on its first look, however late that look is.
    device_reboot_note_control();
    device_reboot_request("2011");
    device_reboot_request("设备改名"); // joins the waiting one
    for (int64_t t = 100000; t < 102000; t += 100) {
        s_now = t;
        device_reboot_note_control();
        EXPECT_TRUE(device_reboot_tick(t)) << t;
    }
    s_now = 102000;
    device_reboot_note_control();
    device_reboot_tick(102000);
    EXPECT_FALSE(device_reboot_pending());
    // Quiet afterwards: the abandoned request does not come back.
    s_now = 110000;
    EXPECT_FALSE(device_reboot_tick(110000));
    EXPECT_EQ(reboots(), 0u);
    const std::string log = log_text();
    EXPECT_NE(log.find("车辆 2 s 内未停止，不重启: 2011, 设备改名"), std::string::npos) << log;
    EXPECT_NE(log.find("重启请求已在等待车辆停止，合并: 设备改名"), std::string::npos) << log;
}

// A request that comes while the task is still finishing the last reboot is kept.
TEST_F(RebootWait, ARequestWhileTheLastRebootEndsIsNotLost)
{
    for (size_t i = 0; i < 10; i++) {
        device_reboot_request("2011");
        ASSERT_TRUE(poll_until([i] { return count_of(log_text(), "车辆已停止") == 2 * i + 1; }, 3000));
        device_reboot_request("2011"); // the first one's sudo may still run
        ASSERT_TRUE(poll_until([i] { return reboots() == 2 * i + 2; }, 3000)) << "round " << i << "\n"
                                                                              << log_text();
        ASSERT_TRUE(poll_until([] { return !device_reboot_pending(); }, 3000));
    }
}

TEST_F(RebootWait, ShutdownDropsAWaitingRequest)
{
    device_reboot_note_control();
    device_reboot_request("2011");
    device_reboot_close();
    EXPECT_FALSE(device_reboot_pending());
    s_now = 200000;
    EXPECT_FALSE(device_reboot_tick(200000));
    EXPECT_EQ(reboots(), 0u);
    // Closed: a later request is refused with its line, nothing waits.
    device_reboot_request("2011");
    EXPECT_FALSE(device_reboot_pending());
    EXPECT_NE(log_text().find("重启等待任务无法启动，不重启: 2011"), std::string::npos);
}

} // namespace
