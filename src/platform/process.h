// Process runner: the one way the agent starts external programs.
//
// Outside input (message fields, QR codes, SSIDs, URLs, keys) only ever travels as a
// separate element of an argument vector: proc_run() never involves a shell. Fixed
// command texts without outside input may use proc_shell(). Programs are found on PATH.
#pragma once

#include <atomic>
#include <string>
#include <vector>

struct proc_options {
    std::string *output = nullptr;      // when set, receives standard output
    bool merge_stderr = false;          // also capture standard error into output
    const std::string *input = nullptr; // when set, written to the program's standard input
    int timeout_ms = -1;                // kill the program (SIGKILL) after this; -1 = wait forever
    std::vector<std::string> env;       // extra "KEY=value" entries for the child
    // When set: checked every 100 ms; once true, the program's process group gets SIGTERM
    // (passed on by a sudo in between), then SIGKILL after 1 s. A player must not hold up
    // the shutdown.
    const std::atomic<bool> *cancel = nullptr;
    const std::atomic<bool> *cancel_also = nullptr; // a second reason, checked the same way
};

// Runs argv[0] (found on PATH) with the arguments and waits. Returns the exit status
// (0..255), 128+signal when it was killed, or -1 when it could not be started.
[[nodiscard]] int proc_run(const std::vector<std::string> &argv, const proc_options &opt = {});

// Convenience: runs and splits standard output into lines (without newlines).
[[nodiscard]] int proc_run_lines(const std::vector<std::string> &argv, std::vector<std::string> *lines,
                                 int timeout_ms = -1);

// Runs a fixed command text through /bin/sh -c. Never pass outside input here.
[[nodiscard]] int proc_shell(const std::string &command, std::string *output = nullptr);

// Starts argv in the background in its own session (setsid), standard streams on
// /dev/null, without waiting. Returns the child's pid or -1.
[[nodiscard]] int proc_spawn_detached(const std::vector<std::string> &argv,
                                      const std::vector<std::string> &env = {});

// Sends `sig` to a child started by proc_spawn_detached, but only while it has not been
// reaped: once reaped its PID may already belong to another process. 0 when sent; -1
// (errno ESRCH) for a PID that is not such a child any more.
[[nodiscard]] int proc_signal_detached(int pid, int sig);

// The argument vector that runs `argv` as the desktop user `user` outside the agent's
// own service: a transient system service started by systemd-run, so the program gets
// systemd's plain environment (no sandbox of the agent's: it may use sudo, file
// capabilities and 32-bit code) and its own cgroup (an agent restart leaves it running).
// `env` holds KEY=value entries for the program. With `wait` the call returns when the
// program has ended, with its exit status; without, once it has started.
[[nodiscard]] std::vector<std::string> proc_desktop_command(const std::string &user,
                                                            const std::vector<std::string> &env,
                                                            const std::vector<std::string> &argv, bool wait);

// True when `name` is an executable file in a directory of PATH.
bool proc_have_program(const std::string &name);
