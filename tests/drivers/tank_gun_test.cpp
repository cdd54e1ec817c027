// Tank guns: recoil task and window, fire release, the 0204 firing cycle with its shot
// switch and counters, one start of each task under racing first commands, and close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "devcontrol/device_init.h"
#include "devcontrol/gpio_control.h"
#include "devcontrol/model_registry.h"
#include "drivers/driver_test_support.h"
#include "drivers/tank_common.h"
#include "drivers/tank_limits.h"
#include "platform/tick_clock.h"
#include "support/test_support.h"

namespace {

void setup_model(int id)
{
    sim_board_reset();
    device_init(id);
    sim_take_ops();
}

// Runs the close function on its own thread: true when it returned within 3 s.
bool close_returns()
{
    auto closed = std::async(std::launch::async, [] { device_poilthread_close(); });
    return closed.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A pin command's gun part, as message 4 gives it: the record's gun command.
void gun_command(int id, int pin, int val)
{
    const device_model_t *m = model_find(id);
    if (m != nullptr && m->gun_command_fn != nullptr) m->gun_command_fn(pin, val);
}

std::atomic<int64_t> s_fake_us{0};
int64_t fake_us() { return s_fake_us.load(); }

// Tests that tick the recoil task themselves keep its real thread from starting: the
// commands that start the gun motor would start it.
struct no_task_thread {
    no_task_thread() { tank_recoil_fail_starts_for_tests(true); }
    ~no_task_thread() { tank_recoil_fail_starts_for_tests(false); }
};

} // namespace

// The recoil's windows in time with the 5 ms clock running (read off a stand-in clock):
// driving back until 150 ms after the fire command, released from 155 ms, the next
// recoil allowed only after 5 s (tank 0202: 30, 59 and 1000 ticks).
TEST(TankGun, RecoilWindowsFollowTheFiveMillisecondClock)
{
    scoped_test_log log_guard;
    tank_limit_task_close();
    setup_model(202);
    device_back_clock_stop();
    tick_clock_set_source(fake_us);
    s_fake_us = 1000000;
    device_back_count_set(5000);
    device_back_clock_start();
    gun_command(202, 27, 1);
    const int64_t t0 = s_fake_us;
    const auto back = [] { return sim_pin(2).pwm_value == 67; };
    const auto released = [] { return sim_pin(2).pwm_value == 75; };
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    ASSERT_TRUE(eventually(back));
    s_fake_us = t0 + 150000; // tick 30: still back
    settle();
    EXPECT_TRUE(back());
    s_fake_us = t0 + 155000; // tick 31: released
    EXPECT_TRUE(eventually(released));
    s_fake_us = t0 + 5000000; // tick 1000: not ready yet
    settle();
    EXPECT_EQ(tank_shot_index(), 2);
    s_fake_us = t0 + 5005000; // tick 1001
    EXPECT_TRUE(eventually([] { return tank_shot_index() == 1; }));
    EXPECT_TRUE(close_returns());
    device_back_clock_stop();
    tick_clock_set_source(nullptr);
}

// The task's pass that ends a recoil window reads the clock; a fire command that starts
// a new recoil right then (here: while the clock is read) must not be marked ready by
// that pass, or a second recoil could start inside the first one's window.
TEST(TankGun, ReadyMarkDoesNotOverwriteARecoilStartedMeanwhile)
{
    no_task_thread ticked_here;
    tank_limit_task_close();
    setup_model(202);
    EXPECT_EQ(tank_gun_limit_start(), -1); // 0202 has no recoil task: none starts
    tank_shot_index_set_for_tests(1);      // ready
    static std::atomic<bool> fire_while_reading{false};
    device_back_clock_stop();
    tick_clock_set_source([]() -> int64_t {
        if (fire_while_reading.exchange(false))
            tank_shot_index_set_for_tests(2); // what the fire stores after the clock
        return s_fake_us.load();
    });
    s_fake_us = 1000000;
    device_back_count_set(5000); // the last recoil long over
    device_back_clock_start();

    fire_while_reading = true;
    tank_shot_task_tick();
    EXPECT_FALSE(fire_while_reading.load()) << "the pass did not read the clock";
    EXPECT_EQ(tank_shot_index(), 2) << "a pass that read the clock before the fire marked it ready";

    // Without a fire in between the pass marks the gun ready as before.
    tank_shot_index_set_for_tests(2);
    tank_shot_task_tick();
    EXPECT_EQ(tank_shot_index(), 1);
    device_back_clock_stop();
    tick_clock_set_source(nullptr);
}

TEST(TankGun, FirstFireStartsTaskAndOneRecoilPerBurst)
{
    scoped_test_log log_guard;
    tank_limit_task_close(); // no limit task: the converter is not needed here
    setup_model(202);
    device_back_count_set(5000); // the 5 ms clock saturated long ago
    EXPECT_EQ(tank_shot_index(), 0);

    gun_command(202, 27, 1);
    EXPECT_EQ(tank_shot_index(), 2);
    EXPECT_EQ(device_back_count(), 0);
    // Tick 0..30: driving back at 90 (tank 0202 back alone: pin 2 = A-down(100) = 67).
    EXPECT_TRUE(eventually([] { return sim_pin(2).pwm_value == 67 && sim_pin(21).pwm_value == 75; }));

    // Ticks 31..59: throttle released.
    device_back_count_set(45);
    EXPECT_TRUE(eventually([] { return sim_pin(2).pwm_value == 75; }));

    // Another fire command within the same burst starts no second recoil.
    device_back_count_set(500);
    gun_command(202, 27, 1);
    EXPECT_EQ(device_back_count(), 500);

    // Five seconds after the start the next recoil may come, but only in a new burst.
    device_back_count_set(1001);
    EXPECT_TRUE(eventually([] { return tank_shot_index() == 1; }));
    gun_command(202, 27, 1);
    EXPECT_EQ(device_back_count(), 1001);
    set_tank_shot_index_cool(0); // the burst timer ended the burst
    gun_command(202, 27, 1);
    EXPECT_EQ(device_back_count(), 0);
    EXPECT_EQ(tank_shot_index(), 2);

    EXPECT_TRUE(close_returns());
    EXPECT_EQ(count_of(log_text(), "线程池打开"), 1u);
}

TEST(TankGun, FailedRecoilStartIsRetriedByTheNextFire)
{
    scoped_test_log log_guard;
    tank_limit_task_close();
    setup_model(203);
    device_back_count_set(5000);
    tank_recoil_fail_starts_for_tests(true);
    gun_command(203, 27, 1);
    EXPECT_EQ(tank_shot_index(), 0); // not stuck at 2: the next fire tries again
    EXPECT_EQ(device_back_count(), 5000);
    EXPECT_NE(log_text().find("[ERROR] tank recoil thread_pool_init failed, retry on next fire"),
              std::string::npos);

    tank_recoil_fail_starts_for_tests(false);
    gun_command(203, 27, 1);
    EXPECT_EQ(tank_shot_index(), 2);
    // Tank 0203 back alone: both tracks, A-down(100) on 21 and A-up(100) on 2.
    EXPECT_TRUE(eventually([] { return sim_pin(21).pwm_value == 67 && sim_pin(2).pwm_value == 83; }));
    EXPECT_TRUE(close_returns());
    EXPECT_EQ(count_of(log_text(), "线程池打开"), 1u);
}

TEST(TankGun, FireReleaseClearsTheStoredThrottle)
{
    // After the release a turn 3 at 100 is a turn on the spot for each model.
    const std::pair<int, ops_t> cases[] = {
        {202, {"pwmWrite 21 65", "pwmWrite 2 75"}},
        {203, {"pwmWrite 21 65", "pwmWrite 2 65"}},
        {204, {"pwmWrite 21 83", "pwmWrite 2 75"}},
    };
    for (const auto &[id, on_the_spot] : cases) {
        setup_model(id);
        valt_t forward{0, 1, 100};
        device_walk_control(&forward);
        sim_take_ops();
        gun_command(id, 27, 0);
        EXPECT_EQ(take_ops_on(), (ops_t{"pwmWrite 21 75", "pwmWrite 2 75"})) << id;
        valt_t turn{0, 3, 100};
        device_walk_control(&turn);
        EXPECT_EQ(take_ops_on(), on_the_spot) << id;
        // Pins other than 27 do nothing here.
        gun_command(id, 26, 0);
        EXPECT_TRUE(take_ops_on().empty());
    }
    EXPECT_EQ(tank_shot_index(), 0);
}

// Only the tanks with a recoil take gun commands; on every other model a fire pin
// command is a pin command alone: no recoil task, no drive, no tank error line.
TEST(TankGun, GunCommandsReachOnlyTheTanksWithARecoil)
{
    no_task_thread ticked_here;
    for (const device_model_t *m : model_registry()) {
        const bool gun = m->id == 202 || m->id == 203 || m->id == 204;
        EXPECT_EQ(m->gun_command_fn != nullptr, gun) << m->name;
    }
    scoped_test_log log_guard;
    for (int id : {101, 206, 403}) {
        setup_model(id);
        gun_command(id, 27, 1);
        gun_command(id, 27, 0);
        EXPECT_TRUE(take_ops_on().empty()) << id;
    }
    EXPECT_EQ(count_of(log_text(), "Error: Device tank stop"), 0u);
}

TEST(TankGun, Tank0204FiringCycleWithShotSwitch)
{
    no_task_thread ticked_here;
    tank_limit_task_close(); // the test sets no turret angle
    setup_model(204);
    tank_shot_index_set_for_tests(1);         // the run-time limit counts as running: this test ticks it
    ASSERT_EQ(device_shot_cooling_init(), 0); // cooling base 5000 loops
    gun_command(204, 5, 1);                   // selects the row; pin 5 is no fire command
    device_back_count_set(5000);

    // Ready once more than 2 x 5000 loops have been counted.
    for (int i = 0; i < 10000; ++i) tank_shot_task_tick();
    EXPECT_EQ(getshot_detection_index(), 0);
    sim_take_ops(); // the idle motor's run-time limit has been writing 27 = 0
    device_gpio_control(27, 1);
    EXPECT_TRUE(take_ops_on().empty()); // not ready: no shot
    tank_shot_task_tick();
    EXPECT_EQ(getshot_detection_index(), 1);
    sim_take_ops();

    device_gpio_control(27, 1);
    EXPECT_EQ(take_ops_on(), (ops_t{"softPwmWrite 26 0", "softPwmWrite 27 100"}));
    EXPECT_EQ(get_backshotstatus(), 1);
    EXPECT_EQ(getshot_detection_index(), 0);
    device_gpio_control(27, 1); // not ready again
    device_gpio_control(26, 1); // gun running: no feed
    device_gpio_control(26, 0); // gun running: the motor keeps running
    EXPECT_EQ(take_ops_on(), ops_t{"softPwmWrite 26 0"});

    for (int i = 0; i < 100; ++i) tank_shot_task_tick();
    EXPECT_TRUE(take_ops_on().empty());

    // The shot switch closes: motor off, recoil back at 90 (pin 2 first on tank 0204).
    sim_set_input(12, 0);
    tank_shot_task_tick();
    EXPECT_EQ(take_ops_on(), (ops_t{"softPwmWrite 27 0", "pwmWrite 2 67", "pwmWrite 21 75"}));
    EXPECT_EQ(get_backshotstatus(), 0);
    sim_set_input(12, 1);

    device_back_count_set(40);
    tank_shot_task_tick();
    EXPECT_EQ(take_ops_on(), (ops_t{"pwmWrite 21 75", "pwmWrite 2 75"}));
    device_back_count_set(1001);
    tank_shot_task_tick();
    EXPECT_EQ(tank_shot_index(), 1);
    device_back_count_set(0); // recoil request over: no drive even early in the window
    tank_shot_task_tick();
    EXPECT_TRUE(take_ops_on().empty());
}

TEST(TankGun, Tank0204MotorRunTimeLimit)
{
    no_task_thread ticked_here;
    tank_limit_task_close();
    setup_model(204);
    tank_shot_index_set_for_tests(1); // the run-time limit counts as running: this test ticks it
    const int base = 1;
    tankshot_detection_backcount(&base, 0);
    gun_command(204, 5, 1);
    for (int i = 0; i < 3; ++i) tank_shot_task_tick();
    ASSERT_EQ(getshot_detection_index(), 1);
    device_gpio_control(27, 1); // resets the run count
    sim_take_ops();

    for (int i = 0; i < 3000; ++i) tank_shot_task_tick();
    EXPECT_TRUE(take_ops_on().empty());
    tank_shot_task_tick();
    EXPECT_EQ(take_ops_on(), ops_t{"softPwmWrite 27 0"});

    // While the motor is marked running a feed command writes nothing; resetting the
    // run count (op 4) lets the limit count from zero again.
    device_gpio_control(26, 1);
    EXPECT_TRUE(take_ops_on().empty());
    tankshot_detection_backcount(nullptr, 4);
    tank_shot_task_tick();
    EXPECT_TRUE(take_ops_on().empty());
}

TEST(TankGun, TasksStartOnceUnderRacingFirstCommandsAndEndAtClose)
{
    scoped_test_log log_guard;
    setup_model(204);
    device_back_count_set(5000);

    constexpr int k_threads = 8;
    std::atomic<int> waiting{k_threads};
    std::vector<std::thread> threads;
    for (int i = 0; i < k_threads; ++i) {
        threads.emplace_back([&waiting, i] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            // Message 4 order: the pin command, then the tank shot control.
            const int pin = i % 2 == 0 ? 27 : 5;
            device_gpio_control(pin, 1);
            gun_command(204, pin, 1);
        });
    }
    for (std::thread &t : threads) t.join();

    EXPECT_TRUE(eventually([] { return log_text().find("limit task started.") != std::string::npos; }));
    EXPECT_TRUE(close_returns());
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, "线程函数:204"), 1u);
    EXPECT_EQ(count_of(log, "device_gpio_control_threadpoll_init start"), 1u);
    EXPECT_EQ(count_of(log, "limit task started."), 1u);
    EXPECT_EQ(count_of(log, "线程池打开"), 1u);
    EXPECT_EQ(tank_shot_index(), 2);
    // A second close finds nothing left to stop.
    EXPECT_TRUE(close_returns());
}

// The silence stop switches the gun motor off (and marks it stopped, so a later feed
// command starts it again); a feed command, the motor's start, starts its run-time
// limit: the task switches the motor off by itself.
TEST(TankGun, Tank0204GunMotorStopsOnSilenceAndHasItsLimitFromTheFeedCommand)
{
    scoped_test_log log_guard;
    tank_limit_task_close();
    setup_model(204);
    device_gpio_control(26, 1);
    EXPECT_EQ(take_ops_on({26, 27}), (ops_t{"softPwmWrite 27 60", "softPwmWrite 26 60"}));
    device_stop();
    const ops_t stop = take_ops_on({26, 27});
    EXPECT_NE(std::find(stop.begin(), stop.end(), "softPwmWrite 27 0"), stop.end()) << "gun motor left on";
    EXPECT_EQ(get_backshotstatus(), 0);

    // A feed command alone (no fire command ever): the task runs and ends the motor.
    device_gpio_control(26, 1);
    EXPECT_EQ(tank_shot_index(), 1) << "the run-time limit's task did not start";
    EXPECT_TRUE(eventually([] { return sim_pin(27).soft_duty == 0; }, 15000))
        << "the run-time limit never switched the motor off";
    EXPECT_TRUE(close_returns());
}

// Tank 0204's gun motor has no limit of its own: when the task that holds its run-time
// limit cannot start, neither the feed nor the fire command starts the motor, and the
// next command tries again.
TEST(TankGun, Tank0204GunMotorStartsOnlyWithItsRunTimeLimit)
{
    scoped_test_log log_guard;
    tank_limit_task_close();
    setup_model(204);
    tank_recoil_fail_starts_for_tests(true);
    device_gpio_control(26, 1);
    EXPECT_TRUE(take_ops_on({26, 27}).empty()) << "gun motor started without its limit";
    EXPECT_EQ(sim_pin(27).soft_duty, 0);
    EXPECT_NE(log_text().find("坦克0204枪管运行时限任务未能启动，枪管电机不启动"), std::string::npos);

    tank_recoil_fail_starts_for_tests(false);
    device_gpio_control(26, 1);
    EXPECT_EQ(take_ops_on({26, 27}), (ops_t{"softPwmWrite 27 60", "softPwmWrite 26 60"}));
    EXPECT_EQ(tank_shot_index(), 1);
    EXPECT_TRUE(close_returns());
}
