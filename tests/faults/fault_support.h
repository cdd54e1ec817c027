// Fault suite support without GoogleTest (the benchmarks use it too): the models under
// test, an application stream that publishes commands at a steady rate, and readings
// of the simulated board's pin trace: output states, drive writes.
#pragma once

#include "e2e/harness.h"
#include "support/tcp_proxy.h"

#include <map>
#include <random>
#include <set>
#include <string>
#include <unistd.h>

namespace faults {

// True when `pid` runs under an emulator (qemu-user in the arm64 cross build): its own
// memory counts in the process's figures, and each step of the agent takes longer.
inline bool emulated(pid_t pid)
{
    char exe[512] = {};
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    return n > 0 && std::string(exe, size_t(n)).find("qemu") != std::string::npos;
}

using e2e::trace_line;
constexpr int64_t MS = 1000;

// One model under test. Each value is given as the command's val and the output value
// it writes on `drive_pin`: `live` before the fault, `stale` while the route is down or
// the agent stalled (any such write after the stop is a stale command driving),
// `recover` after the route came back.
struct model_case {
    const char *name;
    const char *model;
    int type, mode;
    long drive_pin;
    int live_val, stale_val, recover_val;
    long live_out, stale_out, recover_out;
    bool gun;                 // the stream also keeps the gun motor running (pin 26)
    std::set<long> kept_pins; // digital outputs the stop leaves as they are
};

inline const model_case &car0101()
{
    // Throttle on pin 21: val 80 -> 68, 100 -> 66, 90 -> 67.
    static const model_case m{"car0101", "0101", 1, 1, 21, 80, 100, 90, 68, 66, 67, false, {16, 20, 22}};
    return m;
}
inline const model_case &tank0204()
{
    // Throttle on pin 2: A-up(val + 10); the gun motor is software PWM 27 (60 when
    // started by pin 26).
    static const model_case m{"tank0204", "0204", 0, 1, 2, 80, 100, 120, 82, 84, 86, true, {6, 16}};
    return m;
}

// Waits until process `pid` is stopped (SIGSTOP has taken effect): commands sent from
// then on are the stall's backlog. False after `timeout_ms`.
inline bool wait_stopped(pid_t pid, int timeout_ms = 5000)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    return e2e::wait_until(
        [&] {
            const std::string st = e2e::read_text(path);
            const size_t close = st.rfind(')');
            return close != std::string::npos && close + 2 < st.size() && st[close + 2] == 'T';
        },
        timeout_ms, 2);
}

inline std::string pin_message(int pin, int val)
{
    return "{\"head\":{\"message_type\":4},\"body\":{\"pwm_ctrl\":{},\"pin_setctrl\":{\"pin\":" +
           std::to_string(pin) + ",\"val\":" + std::to_string(val) + "}}}";
}

// Publishes the model's drive command with the current value every `period_ms` (and,
// for a gun model while `gun` is set, the gun start every fourth time).
class app_stream {
public:
    app_stream(e2e::mqtt_client &app, const model_case &m, std::string topic, int period_ms = 50)
        : app_(app), m_(m), topic_(std::move(topic)), period_ms_(period_ms)
    {
    }
    ~app_stream() { stop(); }

    void start(int val, bool gun)
    {
        set(val, gun);
        if (thread_.joinable()) return;
        running_ = true;
        thread_ = std::thread([this] {
            for (int n = 0; running_; n++) {
                const int val = val_.load();
                const int64_t now = e2e::mono_us();
                app_.publish(topic_, e2e::drive_message(m_.type, m_.mode, val));
                if (m_.gun && gun_ && n % 4 == 0) app_.publish(topic_, pin_message(26, 1));
                {
                    std::lock_guard<std::mutex> g(mutex_);
                    if (first_us_.find(val) == first_us_.end()) first_us_[val] = now;
                    last_us_[val] = now;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(period_ms_));
            }
        });
    }
    // Changes what the running stream sends from its next command on.
    void set(int val, bool gun)
    {
        gun_ = gun;
        val_ = val;
    }
    void stop()
    {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    // Monotonic time of the first / last publication of `val` (-1: none).
    int64_t first_us(int val)
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = first_us_.find(val);
        return it == first_us_.end() ? -1 : it->second;
    }
    int64_t last_us(int val)
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = last_us_.find(val);
        return it == last_us_.end() ? -1 : it->second;
    }

private:
    e2e::mqtt_client &app_;
    const model_case &m_;
    std::string topic_;
    int period_ms_;
    std::atomic<bool> running_{false};
    std::atomic<int> val_{0};
    std::atomic<bool> gun_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::map<int, int64_t> first_us_, last_us_;
};

// The kinds of envelope an application or back end sends besides its commands; none of
// them may drive, nor hold the stop off.
inline const std::vector<std::string> &other_envelopes()
{
    static const std::vector<std::string> v = {
        R"({"head":{"message_type":9999},"body":{}})",
        R"({"head":{"message_type":2006},"body":{}})",
        R"({"head":{"message_type":2012},"body":{}})",
        R"({"head":{"message_type":424242},"body":{"x":1}})",
    };
    return v;
}

// Car 0101's two axes: throttle (mode 1, pin 21) and steering (mode 3, pin 2). Cycling
// values step through eight outputs each; constant ones keep the first.
struct axis {
    int mode;
    long pin;
    int first_val, step;
};
inline const axis &throttle_axis()
{
    static const axis a{1, 21, 80, 10}; // 80..150 -> 68..61
    return a;
}
inline const axis &steering_axis()
{
    static const axis a{3, 2, 45, 3}; // left 45..66 -> servo 110..131 degrees
    return a;
}

// Publishes car 0101's commands at `rate` per second on its own thread: each tick the
// throttle command (and the steering command right behind it, at the same instant,
// with `two_axes`), values constant or cycling; with `mix` > 0 an envelope of another
// kind follows with that probability. Records the publish time of every command.
class rate_stream {
public:
    rate_stream(e2e::mqtt_client &app, std::string topic, int rate, bool two_axes, bool cycling, double mix = 0,
                uint32_t seed = 1)
        : app_(app), topic_(std::move(topic)), rate_(rate), two_axes_(two_axes), cycling_(cycling), mix_(mix),
          rng_(seed)
    {
    }
    ~rate_stream() { stop(); }

    // `base`: the throttle value of the constant stream (cycling streams start there).
    void start(int base = 80)
    {
        base_ = base;
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
    // From the next tick on, `base`; `other_next`: that tick is followed by an envelope
    // of another kind whatever `mix` says (the second message of a backlog).
    void set_base(int base, bool other_next = false)
    {
        other_next_ = other_next;
        base_ = base;
    }
    void stop()
    {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    // Commands published so far: (publish time, axis pin, value).
    struct sent {
        int64_t us;
        long pin;
        int val;
    };
    std::vector<sent> commands()
    {
        std::lock_guard<std::mutex> g(mutex_);
        return sent_;
    }

private:
    void run()
    {
        const auto period = std::chrono::nanoseconds(1000000000LL / rate_);
        auto next = std::chrono::steady_clock::now();
        for (int n = 0; running_; n++) {
            const int k = cycling_ ? n % 8 : 0;
            publish(throttle_axis(), base_.load() + k * throttle_axis().step);
            if (two_axes_) publish(steering_axis(), steering_axis().first_val + k * steering_axis().step);
            const bool other = other_next_.exchange(false);
            if (other || (mix_ > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < mix_)) {
                const auto &o = other_envelopes();
                app_.publish(topic_, o[rng_() % o.size()]);
            }
            next += period;
            std::this_thread::sleep_until(next);
        }
    }
    void publish(const axis &a, int val)
    {
        const int64_t now = e2e::mono_us();
        app_.publish(topic_, e2e::drive_message(1, a.mode, val));
        std::lock_guard<std::mutex> g(mutex_);
        sent_.push_back({now, a.pin, val});
    }

    e2e::mqtt_client &app_;
    std::string topic_;
    int rate_;
    bool two_axes_, cycling_;
    double mix_;
    std::mt19937 rng_;
    std::atomic<int> base_{80};
    std::atomic<bool> other_next_{false};
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<sent> sent_;
};

// Output state at a moment of the trace: the last value written to each output.
struct output_state {
    std::map<long, long> pwm, soft, digital;
};

inline output_state state_at(const std::vector<trace_line> &trace, int64_t until_us)
{
    output_state s;
    for (const auto &t : trace) {
        if (t.us > until_us || t.args.size() < 2) continue;
        if (t.op == "pwmWrite")
            s.pwm[t.args[0]] = t.args[1];
        else if (t.op == "softPwmWrite")
            s.soft[t.args[0]] = t.args[1];
        else if (t.op == "digitalWrite")
            s.digital[t.args[0]] = t.args[1];
    }
    return s;
}

// Every output that is not neutral in `s`: hardware PWM not at 75, software PWM not 0,
// digital outputs (other than the model's kept ones) not low. Empty when all are.
inline std::string not_neutral(const output_state &s, const model_case &m)
{
    std::string bad;
    for (auto [pin, v] : s.pwm)
        if (v != 75) bad += " pwm " + std::to_string(pin) + "=" + std::to_string(v);
    for (auto [pin, v] : s.soft)
        if (v != 0) bad += " softpwm " + std::to_string(pin) + "=" + std::to_string(v);
    for (auto [pin, v] : s.digital)
        if (v != 0 && !m.kept_pins.count(pin)) bad += " digital " + std::to_string(pin) + "=" + std::to_string(v);
    return bad;
}

// A write that moves something: hardware PWM off neutral (0 = no pulse counts as
// stopped), software PWM on.
inline bool is_drive_write(const trace_line &t)
{
    if (t.args.size() < 2) return false;
    if (t.op == "pwmWrite") return t.args[1] != 75 && t.args[1] != 0;
    if (t.op == "softPwmWrite") return t.args[1] != 0;
    return false;
}

inline std::string describe(const trace_line &t)
{
    std::string s = std::to_string(t.us) + " " + t.op;
    for (long a : t.args) s += " " + std::to_string(a);
    return s;
}

} // namespace faults
