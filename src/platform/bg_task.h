// One background task on a thread of its own (std::jthread): the body gets the thread's
// stop token and sleeps through the task, so that a stop request wakes it at once.
//
// Every background job of the agent (gun limit and recoil, the pan-tilt motion loop,
// a car's light effect, the automatic programs, the camera reload) is one of these,
// held in a static of the module that owns the job.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/module_state.h"

// What start() does while the body still runs.
enum class bg_again {
    ignore, // nothing: the running body goes on alone
    queue,  // the running body runs once more after its current run (as often as asked)
};

enum class bg_start {
    started, // a new run began
    running, // already running (bg_again::ignore): nothing done
    queued,  // already running (bg_again::queue): one more run queued
    closed,  // close() was called: nothing starts any more
    failed,  // the thread could not be created (errno set)
};

// Every task registers itself: renewing the module states (tests) closes it, then
// reopens it with starts allowed again.
class bg_task final : public renewable {
public:
    using body_t = std::function<void(const std::stop_token &)>;

    explicit bg_task(bg_again again = bg_again::ignore) : again_(again) {}
    // Requests a stop and joins (a task ending the process from its own body is left
    // to run out instead).
    ~bg_task() override;
    bg_task(const bg_task &) = delete;
    bg_task &operator=(const bg_task &) = delete;

    // Runs body(stop token) on a new thread unless a run is going on (see bg_again).
    bg_start start(body_t body);
    // Requests a stop, wakes the body's sleep and waits for the thread to end; queued
    // runs still run first (each sees the stop requested). From the body itself it does
    // nothing: a body ends by returning. start() works again afterwards.
    void stop();
    // stop(), and every later start() answers `closed` until reopen().
    void close();
    void reopen();
    bool closed() const { return closed_.load(); }
    // True from start() until the last run has returned.
    bool running() const { return running_.load(); }
    // True when called from the running body.
    bool on_own_thread() const { return body_thread_.load() == std::this_thread::get_id(); }

    // For the body: sleeps `ms` (`us`), or less when a stop is requested; true when it
    // is. Timed on the steady clock; no signal cuts it short.
    bool sleep_ms(const std::stop_token &st, int ms) { return sleep_for(st, std::chrono::milliseconds(ms)); }
    bool sleep_us(const std::stop_token &st, int us) { return sleep_for(st, std::chrono::microseconds(us)); }
    // Sleeps `ms` or until a stop is requested or `ready()` holds (checked at every
    // wake()); true unless the time ran out.
    template <class Pred> bool wait_ms(const std::stop_token &st, int ms, Pred ready)
    {
        std::unique_lock<std::mutex> g(mutex_);
        cv_.wait_for(g, st, std::chrono::milliseconds(ms < 0 ? 0 : ms), ready);
        return st.stop_requested() || ready();
    }
    // After a change that may make a waiter's ready() hold.
    void wake();

    // Tests: while true, start() fails as if no thread could be had.
    void fail_starts_for_tests(bool on) { fail_starts_ = on; }

    void end_threads() override { close(); }
    void renew() override
    {
        fail_starts_ = false;
        reopen();
    }

private:
    template <class Dur> bool sleep_for(const std::stop_token &st, Dur d)
    {
        std::unique_lock<std::mutex> g(mutex_);
        cv_.wait_for(g, st, d < Dur::zero() ? Dur::zero() : d, [] { return false; });
        return st.stop_requested();
    }
    void run(const std::stop_token &st);

    const bg_again again_;
    std::mutex control_;                         // start/stop/close: the thread object and the body
    std::jthread thread_;                        // control_
    body_t body_;                                // control_; read by the thread, written only while none runs
    std::atomic<std::thread::id> body_thread_{}; // the running body's thread
    std::atomic<bool> closed_{false};
    std::atomic<bool> fail_starts_{false};

    std::mutex mutex_; // the sleeps, `running_` and `pending_` changing together
    std::condition_variable_any cv_;
    std::atomic<bool> running_{false}; // written under mutex_
    int pending_ = 0;                  // queued runs; mutex_
};
