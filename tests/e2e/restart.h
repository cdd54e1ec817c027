// Crash and restart: the agent is killed with SIGKILL while it drives the car, and a
// minimal supervisor starts it again at once (after `restart_delay_ms`, the service's
// RestartSec). Measured on the test's own CLOCK_MONOTONIC: from the kill to the moment
// the new process's pin trace shows the throttle written neutral. Each process gets its
// own trace file, since the trace's time stamps count from the start of their process.
// Used by tests/e2e and benchmarks/bench_restart.
#pragma once

#include "e2e/harness.h"

#include <sys/stat.h>

namespace e2e {

struct restart_trial {
    bool ok = false;
    std::string why; // what went wrong when !ok
    int64_t kill_to_neutral_us = 0;
    int64_t kill_us = 0;        // mono_us() of the kill
    bool neutral_first = false; // the new process's first throttle and steering writes were neutral
};

// Car 0101: throttle on pin 21, steering on pin 2, 75 neutral for both; 68 on the
// throttle is a forward drive.
constexpr long RESTART_PIN = 21;
constexpr long RESTART_STEER_PIN = 2;
constexpr long RESTART_NEUTRAL = 75;
constexpr long RESTART_DRIVE = 68;

// First value the trace at `path` writes to `pin` with pwmWrite, or -1.
inline long first_pwm_value(const std::string &path, long pin)
{
    for (const trace_line &t : read_trace(path))
        if (t.op == "pwmWrite" && t.args.size() >= 2 && t.args[0] == pin) return t.args[1];
    return -1;
}

// One trial on a world whose agent runs and is subscribed (`subscriptions` so far on
// broker 0). `env` is what the agent was started with; `trace` is the new process's
// trace file. On success the new agent runs and is subscribed again.
inline restart_trial crash_and_restart(world &w, mqtt_client &app, std::vector<std::string> env,
                                       const std::string &trace, int restart_delay_ms, int *subscriptions)
{
    restart_trial r;
    const std::string old_trace = w.dev.trace_path();
    const std::string current = [&] {
        for (const auto &e : env)
            if (e.rfind("RCAGENT_SIM_TRACE=", 0) == 0) return e.substr(18);
        return old_trace;
    }();
    // Drive until the throttle shows the command.
    std::atomic<bool> driving{true};
    std::thread driver([&] {
        while (driving) {
            app.publish(w.dev.app2dev(), drive_message(1, 1, 80));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    auto finish = [&](const std::string &why) {
        driving = false;
        if (driver.joinable()) driver.join();
        r.why = why;
        return r;
    };
    bool moving = wait_until(
        [&] {
            auto tl = read_trace(current);
            for (auto it = tl.rbegin(); it != tl.rend(); ++it)
                if (it->op == "pwmWrite" && it->args.size() >= 2 && it->args[0] == RESTART_PIN)
                    return it->args[1] == RESTART_DRIVE;
            return false;
        },
        10000, 5);
    if (!moving) return finish("the car did not drive before the kill");

    // The crash: commands stop with it (QoS 0, nothing retained, so none waits for the
    // new process).
    driving = false;
    const int64_t t_kill = mono_us();
    r.kill_us = t_kill;
    w.dev.process().signal(SIGKILL);
    w.dev.process().wait_exit_blocking();
    if (restart_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(restart_delay_ms));
    env.erase(std::remove_if(env.begin(), env.end(),
                             [](const std::string &e) { return e.rfind("RCAGENT_SIM_TRACE=", 0) == 0; }),
              env.end());
    env.push_back("RCAGENT_SIM_TRACE=" + trace);
    unlink(trace.c_str());
    if (!w.dev.start(w.cloudsim.url(), w.broker_port, env)) return finish("the agent could not be started again");

    int64_t t_neutral = 0;
    off_t seen = 0;
    wait_until(
        [&] {
            struct stat st {};
            if (stat(trace.c_str(), &st) != 0 || st.st_size == seen) return false;
            seen = st.st_size;
            if (first_pwm_value(trace, RESTART_PIN) < 0) return false;
            t_neutral = mono_us();
            return true;
        },
        20000, 1);
    driver.join();
    if (t_neutral == 0) return finish("the new process wrote nothing to the throttle");
    r.kill_to_neutral_us = t_neutral - t_kill;
    r.neutral_first = first_pwm_value(trace, RESTART_PIN) == RESTART_NEUTRAL &&
                      wait_until([&] { return first_pwm_value(trace, RESTART_STEER_PIN) >= 0; }, 10000, 5) &&
                      first_pwm_value(trace, RESTART_STEER_PIN) == RESTART_NEUTRAL;
    if (!r.neutral_first) return finish("the new process's first throttle or steering write was not neutral");
    if (!w.wait_subscribed(0, *subscriptions + 1, 60000)) return finish("the new process did not subscribe");
    *subscriptions += 1;
    r.ok = true;
    return r;
}

} // namespace e2e
