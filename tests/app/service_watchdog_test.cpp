// The service manager's watchdog pings come from the command watchdog's thread only
// while its loop runs: a stalled tick stops them.
#include "app/command_watchdog.h"
#include "app/pthread_open.h"
#include "devcontrol/device_init.h"
#include "devcontrol/model_registry.h"
#include "platform/settings.h"
#include "platform/stop_flag.h"
#include "support/notify_socket.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// A model whose watchdog tick hangs while `s_stalled` is set, as a stuck stop would.
std::atomic<bool> s_stalled{false};
void hanging_tick(int, int &)
{
    while (s_stalled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
void no_stop() {}
const device_model_t s_hanging = {.id = 992,
                                  .name = "hang0992",
                                  .code = "0992",
                                  .label = "x",
                                  .stop_fn = no_stop,
                                  .pin_default_fn = no_stop,
                                  .pwm_default_fn = no_stop,
                                  .watchdog_tick_fn = hanging_tick};
const device_model_t *const s_models[] = {&s_hanging};

class ServiceWatchdog : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_test_log();
        app_stop_set(false);
        ASSERT_TRUE(sock_.open(root_.dir() + "/notify.sock"));
        setenv("NOTIFY_SOCKET", sock_.path().c_str(), 1);
    }
    void TearDown() override
    {
        app_stop_set(true);
        if (watchdog_.joinable()) watchdog_.join();
        unsetenv("NOTIFY_SOCKET");
        device_bind_for_tests(0);
        model_registry_use_for_tests({});
    }
    void start_watchdog_thread()
    {
        watchdog_ = std::thread([] { thread_exit_time(nullptr); });
    }
    // Pings in [from, from + ms).
    size_t pings_in(int64_t from, int ms)
    {
        size_t n = 0;
        for (int64_t t : sock_.times_of("WATCHDOG=1"))
            if (t >= from && t < from + int64_t(ms) * 1000) n++;
        return n;
    }
    TempRoot root_;
    notify_test::socket_listener sock_;
    std::thread watchdog_;
};

TEST_F(ServiceWatchdog, PingsFollowTheTicksAndStopWhileATickIsStalled)
{
    model_registry_use_for_tests(s_models);
    device_bind_for_tests(992); // the plain 100 ms watchdog loop, with a tick that can hang
    start_watchdog_thread();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const int64_t t_running = notify_test::mono_us() - 900 * 1000;
    // One ping per 100 ms tick: nine in 900 ms, with room for a loaded machine.
    EXPECT_GE(pings_in(t_running, 900), 4u);
    EXPECT_LE(pings_in(t_running, 900), 10u);

    // A tick that cannot finish (its model's work hangs, as a stuck stop would).
    size_t during = 0;
    {
        s_stalled = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the loop reaches the tick
        const int64_t t_stalled = notify_test::mono_us();
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        during = pings_in(t_stalled, 800);
        s_stalled = false;
    }
    EXPECT_EQ(0u, during) << "pings went on while the control loop was stalled";
    const int64_t t_resumed = notify_test::mono_us();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_GE(pings_in(t_resumed, 600), 2u) << "pings did not resume with the loop";
}

// On car 0105 the serial port's waits run beside the watchdog, which goes on ticking
// and pinging (10 s between port retries must not get the agent killed).
TEST_F(ServiceWatchdog, TheSerialPortWaitOfCar0105KeepsPinging)
{
    ASSERT_EQ(0, setting_set("RCAGENT_SERIAL_PORT", (root_.dir() + "/no-such-tty").c_str()));
    device_bind_for_tests(105);
    start_watchdog_thread();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_GE(pings_in(notify_test::mono_us() - 900 * 1000, 900), 4u);
}

} // namespace
