// The service manager's stop: SIGTERM and SIGINT stop the vehicle and every loop.
#include "app/app_signals.h"

#include "app/command_watchdog.h"
#include "platform/stop_flag.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace {

// The signals are blocked before any other thread (the logger's) exists, as app_main
// does, so they can only reach the waiting thread.
class Signals : public ::testing::Test {
protected:
    void SetUp() override
    {
        app_stop_set(false);
        ASSERT_EQ(0, app_signals_start());
        start_test_log();
    }
    void TearDown() override { app_signals_stop(); }
    static bool wait_stop()
    {
        for (int i = 0; i < 200 && !app_stopping(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return app_stopping();
    }
    TempRoot root_;
};

TEST_F(Signals, SigtermStopsTheVehicleAndEveryLoop)
{
    watchdog_feed(); // a message came: the count starts again
    ASSERT_EQ(0, kill(getpid(), SIGTERM));
    EXPECT_TRUE(wait_stop());
    // The flag is raised before the watchdog's stop runs: after the join it has run.
    app_signals_stop();
    EXPECT_EQ(6, watchdog_count_for_tests()) << "the vehicle is stopped as the watchdog would";
    EXPECT_NE(log_text().find("收到信号 15"), std::string::npos);
}

TEST_F(Signals, SigintToo)
{
    ASSERT_EQ(0, kill(getpid(), SIGINT));
    EXPECT_TRUE(wait_stop());
}

} // namespace
