// Shared helpers for the tests.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

// Polls `done` every 2 ms for up to `ms` milliseconds (work of a background task).
template <typename F> bool poll_until(F done, int ms = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// A fresh temporary file-system root for one test: sets RCAGENT_ROOT (environment and
// setting), and removes the directory again when the test passed.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;
    const std::string &dir() const { return dir_; }
    // Path of an absolute agent path under this root.
    std::string path(const std::string &absolute) const { return dir_ + absolute; }
    // Writes (creating directories) / reads a file given by its absolute agent path.
    void write(const std::string &absolute, const std::string &content) const;
    std::string read(const std::string &absolute) const;
    bool exists(const std::string &absolute) const;

private:
    std::string dir_;
    std::string saved_root_; // root in force before this one, put back by the destructor
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);

// Starts the log in the current root (mylog_init) / flushes it and returns its text.
void start_test_log();
std::string log_text();
// How many records of `text` (a log) hold `what`. The log folds identical records in a
// row: a line "<record> (repeated N times in T s)" stands for N of them. A `what` that
// ends with a newline must end its record there.
size_t log_count(const std::string &text, const std::string &what);

// The fake programs of tests/fakes append one line per invocation to the file named
// by RCAGENT_FAKE_LOG. fake_log_begin() points that at a fresh file (and closes the
// windows of the fakes' simulated desktop, tests/fakes/fake_desktop.sh); fake_calls()
// returns the invocations, each as {program, arg1, arg2, ...}.
void fake_log_begin();
std::vector<std::vector<std::string>> fake_calls();
// Makes the fake `program` exit with `status` (RCAGENT_FAKE_STATUS_<program>).
void fake_set_status(const std::string &program, int status);
// Makes the fake `program` print `text` on standard output (RCAGENT_FAKE_OUT_<program>).
void fake_set_output(const std::string &program, const std::string &text);
