// Process-wide state of a module, kept in one place with its lock, and the way tests
// start every case from the state a fresh process has.
//
// Each piece of a module's state lives in a module_state<T> (a struct behind its own
// lock) or a module_atomic<T> (a lone value). Both register themselves at construction,
// as does every bg_task, so renew_module_states_for_tests() gives every module fresh
// state without a list that a new module would have to join. A module that holds more
// than values (a thread of its own, a descriptor) adds a module_renewal.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

// One registered piece of state. Renewal runs in two passes over all of them: first
// every end_threads() (tasks closed, threads joined), then every renew(), so that no
// thread of one module reads another's state while it is put back.
class renewable {
public:
    renewable();
    virtual ~renewable();
    renewable(const renewable &) = delete;
    renewable &operator=(const renewable &) = delete;

    virtual void end_threads() {}
    virtual void renew() {}
};

// Tests: every registered piece of state back to its start (see renewable).
void renew_module_states_for_tests();

// A module's state: one T behind its lock. T is a plain struct whose default value is
// the state of a fresh process.
template <class T> class module_state final : public renewable {
public:
    module_state() = default;

    // Runs f(T &) under the lock and returns what it returns.
    template <class F> decltype(auto) with(F &&f)
    {
        std::lock_guard<std::mutex> g(mutex_);
        return std::forward<F>(f)(value_);
    }
    template <class F> decltype(auto) with(F &&f) const
    {
        std::lock_guard<std::mutex> g(mutex_);
        return std::forward<F>(f)(static_cast<const T &>(value_));
    }
    // A copy taken under the lock.
    T copy() const
    {
        std::lock_guard<std::mutex> g(mutex_);
        return value_;
    }

    void renew() override
    {
        std::lock_guard<std::mutex> g(mutex_);
        value_ = T{};
    }

private:
    mutable std::mutex mutex_; // protects value_
    T value_{};
};

// A lone value of a module, read and written without a lock.
template <class T> class module_atomic final : public renewable {
public:
    explicit module_atomic(T initial = T{}) : initial_(initial), value_(initial) {}

    T load() const { return value_.load(); }
    void store(T v) { value_.store(v); }
    T exchange(T v) { return value_.exchange(v); }
    operator T() const { return load(); }
    module_atomic &operator=(T v)
    {
        store(v);
        return *this;
    }
    // For integer values.
    T operator++() { return ++value_; }
    T operator--() { return --value_; }
    T operator++(int) { return value_++; }
    T fetch_add(T v) { return value_.fetch_add(v); }
    bool compare_exchange_strong(T &expected, T desired)
    {
        return value_.compare_exchange_strong(expected, desired);
    }

    // For a reader that watches the value itself (a process runner's cancel flag).
    const std::atomic<T> &atomic() const { return value_; }

    void renew() override { value_.store(initial_); }

private:
    const T initial_;
    std::atomic<T> value_;
};

// What a module does beyond fresh values: `end` ends its threads or closes what it
// holds (first pass), `renew` puts the rest back (second pass). Either may be null.
class module_renewal final : public renewable {
public:
    module_renewal(void (*end)(), void (*renew)()) : end_(end), renew_(renew) {}

    void end_threads() override
    {
        if (end_) end_();
    }
    void renew() override
    {
        if (renew_) renew_();
    }

private:
    void (*const end_)();
    void (*const renew_)();
};
