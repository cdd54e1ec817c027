// Worker threads: the clocks, the camera thread's model check, thread start/join and
// every loop's end on the stop.
#include "app/pthread_open.h"

#include "devcontrol/device_init.h"
#include "drivers/tank_common.h"
#include "identity/http_config_mqtt.h"
#include "mqtt/mqtt_init.h"
#include "mqtt/mqtt_verify.h"
#include "platform/settings.h"
#include "platform/stop_flag.h"
#include "platform/tick_clock.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

class Workers : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_test_log();
        app_stop_set(false);
    }
    TempRoot root_;
};

TEST_F(Workers, ThePositioningTagHasNoCameraThread)
{
    device_bind_for_tests(403);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, thread_open_browser(nullptr));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << "it waited";
    EXPECT_EQ(log_text().find("开始检测go_video可执行文件是否存在"), std::string::npos);
    device_bind_for_tests(0);
}

std::atomic<int64_t> s_fake_us{0};
int64_t fake_us() { return s_fake_us.load(); }

// The 5 ms counters read off the clock count what a thread adding 1 after every 5 ms
// would: nothing before the clock thread starts, one per whole tick, held at the
// ceiling, and counting again from a value set while they run.
TEST_F(Workers, ClocksCountFiveMillisecondTicksAndSaturate)
{
    device_back_clock_stop(); // an earlier test may have started the clock
    verify_count_stop();
    tick_clock_set_source(fake_us);
    s_fake_us = 1000000;
    {
        verify_count_set(6000);
    }
    device_back_count_set(0);
    s_fake_us += 60000000; // before the start nothing counts
    EXPECT_EQ(6000, verify_count());
    EXPECT_EQ(0, device_back_count());
    clock_start();

    struct {
        int64_t at_us; // since the start
        int verify, back;
    } steps[] = {
        {0, 6000, 0},
        {4999, 6000, 0},
        {5000, 6001, 1},
        {9999, 6001, 1},
        {10000, 6002, 2},
        {24995000, 10999, 4999},
        {25000000, 11000, 5000},
        {25005000, 11001, 5000},
        {70000000, 20000, 5000},
        {70005000, 20000, 5000},
        {3600000000, 20000, 5000},
    };
    const int64_t start = s_fake_us;
    for (const auto &c : steps) {
        s_fake_us = start + c.at_us;
        EXPECT_EQ(c.verify, verify_count()) << c.at_us;
        EXPECT_EQ(c.back, device_back_count()) << c.at_us;
    }
    // Set while running (a recoil, a confirmation request): from that value on.
    device_back_count_set(0);
    {
        verify_count_set(12001);
    }
    s_fake_us += 4999;
    EXPECT_EQ(0, device_back_count());
    EXPECT_EQ(12001, verify_count());
    s_fake_us += 1;
    EXPECT_EQ(1, device_back_count());
    EXPECT_EQ(12002, verify_count());

    device_back_clock_stop();
    verify_count_stop();
    tick_clock_set_source(nullptr);
}

std::atomic<int> s_ran{0};
void *mark(void *)
{
    s_ran++;
    return nullptr;
}
void *wait_for_stop(void *)
{
    while (!app_stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s_ran++;
    return nullptr;
}

TEST_F(Workers, StartRunsSevenThreadsAndCloseJoinsThem)
{
    s_ran = 0;
    ASSERT_EQ(0, thread_start_init(mark, mark, wait_for_stop, mark, mark, wait_for_stop, mark));
    app_stop_set(true);
    thread_end_close();
    EXPECT_EQ(7, s_ran.load());
    thread_end_close(); // nothing left to join
}

TEST_F(Workers, AFailingCreationIsReportedWithItsPosition)
{
    s_ran = 0;
    EXPECT_EQ(3, thread_start_init(mark, mark, nullptr, mark, mark, mark, mark));
    thread_end_close();
    EXPECT_EQ(2, s_ran.load());
    EXPECT_NE(log_text().find("创建线程 2 失败"), std::string::npos);
}

// A failed creation ends start-up and with it the process: threads that loop until a
// stop must be ended and joined by then, not left running while exit() tears down.
TEST_F(Workers, AFailingCreationEndsTheThreadsAlreadyRunning)
{
    for (int failing = 2; failing <= 7; failing++) {
        SCOPED_TRACE(failing);
        app_stop_set(false);
        s_ran = 0;
        thread_fn_t fns[7];
        for (int i = 0; i < 7; i++) fns[i] = i + 1 == failing ? nullptr : wait_for_stop;
        EXPECT_EQ(failing, thread_start_init(fns[0], fns[1], fns[2], fns[3], fns[4], fns[5], fns[6]));
        EXPECT_EQ(failing - 1, s_ran.load()); // all ended before the call returned
        app_stop_set(true);
        thread_end_close();
    }
    app_stop_set(false);
}

// The real worker threads end when the agent's stop is set, so shutdown never hangs.
TEST_F(Workers, EveryWorkerLoopEndsOnStop)
{
    setting_set("RCAGENT_STARTUP_WAIT_SCALE", "0");
    mqtt_cam_config_t cfg = cam_config_copy();
    cfg.mqtt_server_count = 0;
    cam_config_set(cfg);
    ASSERT_EQ(0, init_worker_threads());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    app_stop_set(true);
    auto t0 = std::chrono::steady_clock::now();
    thread_end_close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    mqtt_close_all();
    device_back_clock_stop();
    verify_count_stop();
}

} // namespace
