// Process runner: see process.h.
//
// Children are started with posix_spawn in their own process group (so that a timeout
// kills everything they started), with a clean signal mask and default dispositions,
// and with every descriptor above 2 closed. The program is looked up on PATH first, so
// a missing program is -1 without starting anything; any other failed exec is
// reported by glibc as the spawn's error (it waits for the exec), and glibc reaps that
// child itself.
#include "platform/process.h"

#include "platform/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

extern char **environ;

namespace {

struct pipe_pair {
    unique_fd read, write;
    int open()
    {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return -1;
        read.reset(p[0]);
        write.reset(p[1]);
        return 0;
    }
};

class spawn_actions {
public:
    spawn_actions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
    ~spawn_actions()
    {
        if (ok_) posix_spawn_file_actions_destroy(&fa_);
    }
    spawn_actions(const spawn_actions &) = delete;
    spawn_actions &operator=(const spawn_actions &) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t *get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
    bool ok_;
};

class spawn_attr {
public:
    spawn_attr() { ok_ = posix_spawnattr_init(&at_) == 0; }
    ~spawn_attr()
    {
        if (ok_) posix_spawnattr_destroy(&at_);
    }
    spawn_attr(const spawn_attr &) = delete;
    spawn_attr &operator=(const spawn_attr &) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t *get() { return &at_; }

private:
    posix_spawnattr_t at_;
    bool ok_;
};

// Restores the calling thread's signal mask on scope exit.
class sigmask_guard {
public:
    explicit sigmask_guard(int sig)
    {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, sig);
        pthread_sigmask(SIG_BLOCK, &s, &old_);
    }
    ~sigmask_guard() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    sigmask_guard(const sigmask_guard &) = delete;
    sigmask_guard &operator=(const sigmask_guard &) = delete;

private:
    sigset_t old_;
};

// The parent environment with `extra` ("KEY=value") added or replacing same-named entries.
std::vector<std::string> build_env(const std::vector<std::string> &extra)
{
    std::vector<std::string> out;
    for (char **e = environ; e && *e; ++e) {
        const char *eq = std::strchr(*e, '=');
        size_t klen = eq ? static_cast<size_t>(eq - *e) : std::strlen(*e);
        bool replaced = false;
        for (const auto &x : extra)
            if (x.size() > klen && x[klen] == '=' && x.compare(0, klen, *e, klen) == 0) replaced = true;
        if (!replaced) out.emplace_back(*e);
    }
    for (const auto &x : extra) out.push_back(x);
    return out;
}

std::vector<char *> c_array(const std::vector<std::string> &v)
{
    std::vector<char *> out;
    out.reserve(v.size() + 1);
    for (const auto &s : v) out.push_back(const_cast<char *>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Full path of `name` on PATH (or `name` itself when it holds a '/'); empty when there
// is no executable file of that name.
std::string find_program(const std::string &name)
{
    if (name.empty()) return "";
    auto is_exec = [](const std::string &p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) return is_exec(name) ? name : "";
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        if (colon == std::string::npos) colon = dirs.size();
        // An empty PATH entry means the current directory.
        std::string candidate = colon > start ? dirs.substr(start, colon - start) + "/" + name : "./" + name;
        if (is_exec(candidate)) return candidate;
        start = colon + 1;
    }
    return "";
}

// Common attributes: clean mask, default dispositions, optionally own group or session.
int setup_attr(spawn_attr &at, short extra_flags)
{
    if (!at.ok()) return -1;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    if (posix_spawnattr_setsigmask(at.get(), &none) != 0) return -1;
    if (posix_spawnattr_setsigdefault(at.get(), &all) != 0) return -1;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags;
    if (extra_flags & POSIX_SPAWN_SETPGROUP) {
        if (posix_spawnattr_setpgroup(at.get(), 0) != 0) return -1;
    }
    return posix_spawnattr_setflags(at.get(), flags) == 0 ? 0 : -1;
}

int decode_status(int st)
{
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

// waitpid that retries on EINTR. -1 when the child cannot be waited for.
int wait_child(pid_t pid, int flags, int *status)
{
    for (;;) {
        pid_t r = ::waitpid(pid, status, flags);
        if (r >= 0) return static_cast<int>(r);
        if (errno != EINTR) return -1;
    }
}

int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    long r = ::syscall(SYS_pidfd_open, pid, 0);
    return r < 0 ? -1 : static_cast<int>(r);
#else
    (void)pid;
    return -1;
#endif
}

void set_nonblock(int fd)
{
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Reads what is available; false at end of file or error.
bool drain(int fd, std::string *out)
{
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            if (out) out->append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

// Swallows a SIGPIPE that our own write raised while the signal was blocked, so it
// never reaches the process once the mask is restored.
void consume_sigpipe()
{
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    struct timespec zero {};
    while (sigtimedwait(&s, nullptr, &zero) == SIGPIPE) {
    }
}

// Detached children not reaped yet. While a child is in here its process (or zombie)
// still holds the PID, so the number cannot belong to anyone else: signals to detached
// children go only to these, under the same lock the reaper takes to reap.
// Never destroyed: reaper threads are detached and may still run while the process
// exits and static objects are torn down. Never renewed for tests either: the PIDs are
// live processes, not a case's state.
struct detached_t {
    std::mutex mutex; // protects pids
    std::set<pid_t> pids;
};
detached_t &s_detached = *new detached_t;

// Waits for a detached child's end without reaping it, then forgets it and reaps it
// under the lock, so that no signal can slip in between.
void reap_detached(pid_t pid)
{
    siginfo_t si{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lk(s_detached.mutex);
    s_detached.pids.erase(pid);
    int st = 0;
    wait_child(pid, 0, &st);
}

} // namespace

namespace {

using run_clock = std::chrono::steady_clock;

// One run of proc_run: the child, its pipes and how the run ended.
struct run_state {
    pipe_pair in_pipe, out_pipe;
    pid_t pid = -1;
    unique_fd pidfd;
    const std::string *input = nullptr; // never null once started
    size_t written = 0;
    int status = 0;
    // lost: someone else reaped the child, so its PID (and group) may be another's now.
    bool exited = false, timed_out = false, cancelled = false, lost = false;
};

// The child's standard streams: input from our pipe or /dev/null, output (and standard
// error with merge_stderr) into our pipe; every other descriptor closed.
void child_streams(spawn_actions &fa, const proc_options &opt, run_state &rs)
{
    if (opt.input)
        posix_spawn_file_actions_adddup2(fa.get(), rs.in_pipe.read.get(), 0);
    else
        posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    if (opt.output) {
        posix_spawn_file_actions_adddup2(fa.get(), rs.out_pipe.write.get(), 1);
        if (opt.merge_stderr) posix_spawn_file_actions_adddup2(fa.get(), rs.out_pipe.write.get(), 2);
    }
    posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
}

// Starts the child in its own process group; -1 when nothing was started.
int spawn_child(const std::vector<std::string> &argv, const proc_options &opt, run_state &rs)
{
    if (opt.input && rs.in_pipe.open() != 0) return -1;
    if (opt.output && rs.out_pipe.open() != 0) return -1;

    spawn_actions fa;
    if (!fa.ok()) return -1;
    child_streams(fa, opt, rs);

    spawn_attr at;
    if (setup_attr(at, POSIX_SPAWN_SETPGROUP) != 0) return -1;

    std::vector<std::string> env = build_env(opt.env);
    std::vector<char *> cargv = c_array(argv), cenv = c_array(env);
    std::string program = find_program(argv[0]);
    if (program.empty()) return -1;
    if (posix_spawn(&rs.pid, program.c_str(), fa.get(), at.get(), cargv.data(), cenv.data()) != 0) return -1;
    return 0;
}

// Our side of the pipes once the child holds its own: non-blocking, the child's ends
// closed, an empty input closed at once.
void take_parent_ends(const proc_options &opt, run_state &rs)
{
    static const std::string empty;
    rs.in_pipe.read.reset();
    rs.out_pipe.write.reset();
    if (opt.input) set_nonblock(rs.in_pipe.write.get());
    if (opt.output) set_nonblock(rs.out_pipe.read.get());
    if (opt.output) opt.output->clear();
    rs.pidfd.reset(open_pidfd(rs.pid));
    rs.input = opt.input ? opt.input : &empty;
    if (opt.input && rs.input->empty()) rs.in_pipe.write.reset();
}

// What one poll waits on: the open pipe ends and the pidfd; -1 for an absent one.
struct poll_set {
    struct pollfd pf[3];
    nfds_t n = 0;
    int out_i = -1, in_i = -1, pid_i = -1;

    int add(int fd, short events)
    {
        if (fd < 0) return -1;
        pf[n] = {fd, events, 0};
        return static_cast<int>(n++);
    }
    bool ready(int i, short events) const { return i >= 0 && (pf[i].revents & events) != 0; }
};

poll_set poll_set_of(const run_state &rs)
{
    poll_set ps;
    ps.out_i = ps.add(rs.out_pipe.read.get(), POLLIN);
    ps.in_i = ps.add(rs.in_pipe.write.get(), POLLOUT);
    ps.pid_i = ps.add(rs.pidfd.get(), POLLIN);
    return ps;
}

bool cancel_requested(const proc_options &opt)
{
    return (opt.cancel && opt.cancel->load()) || (opt.cancel_also && opt.cancel_also->load());
}

// How long the next poll may wait (-1: until something happens); false when the run
// ends here, its time being up or a cancel requested.
bool next_wait(const proc_options &opt, run_clock::time_point deadline, run_state &rs, int *wait_ms)
{
    // Without a pidfd the child's exit is noticed by polling waitpid in short slices.
    int ms = rs.pidfd.get() >= 0 ? -1 : 20;
    if (opt.timeout_ms >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - run_clock::now()).count();
        if (left <= 0) {
            rs.timed_out = true;
            return false;
        }
        if (ms < 0 || left < ms) ms = static_cast<int>(left);
    }
    if (opt.cancel || opt.cancel_also) {
        if (cancel_requested(opt)) {
            rs.cancelled = true;
            return false;
        }
        if (ms < 0 || ms > 100) ms = 100;
    }
    *wait_ms = ms;
    return true;
}

// Writes what the child's input pipe takes; closes it when all is written or the child
// stopped reading.
void feed_input(run_state &rs)
{
    const std::string &input = *rs.input;
    ssize_t w = ::write(rs.in_pipe.write.get(), input.data() + rs.written, input.size() - rs.written);
    if (w > 0) rs.written += static_cast<size_t>(w);
    if (w < 0 && errno == EPIPE) consume_sigpipe();
    if ((w < 0 && errno != EAGAIN && errno != EINTR) || rs.written == input.size()) rs.in_pipe.write.reset();
}

// Reaps the child if it has ended; false when it is not ours any more (SIGCHLD
// ignored elsewhere).
bool check_exit(run_state &rs)
{
    int got = wait_child(rs.pid, WNOHANG, &rs.status);
    if (got == rs.pid) {
        rs.exited = true;
    } else if (got < 0) {
        rs.lost = true;
        return false;
    }
    return true;
}

// Moves input and output along until the child ends, the time is up, a cancel comes
// or poll fails.
void supervise(const proc_options &opt, run_clock::time_point deadline, run_state &rs)
{
    while (!rs.exited) {
        poll_set ps = poll_set_of(rs);
        int wait_ms = -1;
        if (!next_wait(opt, deadline, rs, &wait_ms)) break;
        int r = ::poll(ps.pf, ps.n, wait_ms);
        if (r < 0 && errno != EINTR) break;
        if (r > 0) {
            if (ps.ready(ps.out_i, POLLIN | POLLHUP | POLLERR)) {
                if (!drain(rs.out_pipe.read.get(), opt.output)) rs.out_pipe.read.reset();
            }
            if (ps.ready(ps.in_i, POLLOUT | POLLERR | POLLHUP)) feed_input(rs);
        }
        if (ps.pid_i >= 0 && !(r > 0 && ps.ready(ps.pid_i, POLLIN))) continue;
        if (!check_exit(rs)) break;
    }
}

// SIGTERM first, so that a sudo in between passes it on to its command; when the child
// has not ended after a second, the run counts as timed out (SIGKILL follows).
void terminate_cancelled(run_state &rs)
{
    ::kill(-rs.pid, SIGTERM);
    ::kill(rs.pid, SIGTERM);
    for (int i = 0; i < 50 && !rs.exited; ++i) {
        if (!check_exit(rs)) break;
        if (!rs.exited) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!rs.exited && !rs.lost) rs.timed_out = true;
}

// Kills a child whose time is up, reaps it and decodes its status.
int finish(const proc_options &opt, run_state &rs)
{
    if (rs.lost) return -1;
    if (rs.timed_out) {
        ::kill(-rs.pid, SIGKILL);
        ::kill(rs.pid, SIGKILL);
    }
    if (!rs.exited) {
        if (wait_child(rs.pid, 0, &rs.status) != rs.pid) return -1;
    }
    // The child is gone; collect what it left in the pipe, but do not wait for
    // grandchildren that may still hold the pipe open.
    if (rs.out_pipe.read.get() >= 0 && !rs.timed_out && !rs.cancelled) drain(rs.out_pipe.read.get(), opt.output);
    return decode_status(rs.status);
}

} // namespace

int proc_run(const std::vector<std::string> &argv, const proc_options &opt)
{
    if (argv.empty() || argv[0].empty()) return -1;
    run_state rs;
    // Writing to a child that stopped reading raises SIGPIPE: keep it off this thread
    // (the child gets a clean mask through the spawn attributes).
    sigmask_guard block_pipe(SIGPIPE);
    if (spawn_child(argv, opt, rs) != 0) return -1;
    take_parent_ends(opt, rs);
    const auto deadline = run_clock::now() + std::chrono::milliseconds(opt.timeout_ms < 0 ? 0 : opt.timeout_ms);
    supervise(opt, deadline, rs);
    if (rs.cancelled) terminate_cancelled(rs);
    return finish(opt, rs);
}

int proc_run_lines(const std::vector<std::string> &argv, std::vector<std::string> *lines, int timeout_ms)
{
    std::string out;
    proc_options opt;
    opt.output = &out;
    opt.timeout_ms = timeout_ms;
    int rc = proc_run(argv, opt);
    if (lines) {
        lines->clear();
        size_t start = 0;
        while (start < out.size()) {
            size_t nl = out.find('\n', start);
            if (nl == std::string::npos) nl = out.size();
            lines->push_back(out.substr(start, nl - start));
            start = nl + 1;
        }
    }
    return rc;
}

int proc_shell(const std::string &command, std::string *output)
{
    proc_options opt;
    opt.output = output;
    return proc_run({"/bin/sh", "-c", command}, opt);
}

int proc_spawn_detached(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    if (argv.empty() || argv[0].empty()) return -1;
    spawn_actions fa;
    if (!fa.ok()) return -1;
    posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
    spawn_attr at;
    if (setup_attr(at, POSIX_SPAWN_SETSID) != 0) return -1;

    std::vector<std::string> full_env = build_env(env);
    std::vector<char *> cargv = c_array(argv), cenv = c_array(full_env);
    std::string program = find_program(argv[0]);
    if (program.empty()) return -1;
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), fa.get(), at.get(), cargv.data(), cenv.data()) != 0) return -1;
    {
        std::lock_guard<std::mutex> lk(s_detached.mutex);
        s_detached.pids.insert(pid);
    }
    // A small reaper per child, so that none stays a zombie however long it runs.
    try {
        std::thread(reap_detached, pid).detach();
    } catch (...) {
        // No thread to spare: the child runs on, but stays a zombie once it ends.
    }
    return static_cast<int>(pid);
}

int proc_signal_detached(int pid, int sig)
{
    std::lock_guard<std::mutex> lk(s_detached.mutex);
    if (pid <= 0 || s_detached.pids.count(static_cast<pid_t>(pid)) == 0) {
        errno = ESRCH;
        return -1;
    }
    return ::kill(static_cast<pid_t>(pid), sig) == 0 ? 0 : -1;
}

std::vector<std::string> proc_desktop_command(const std::string &user, const std::vector<std::string> &env,
                                              const std::vector<std::string> &argv, bool wait)
{
    std::vector<std::string> cmd = {
        "systemd-run",  "--quiet", "--collect", "--service-type=exec", "--description=rcagent desktop program",
        "--uid=" + user};
    if (wait) cmd.emplace_back("--wait");
    for (const std::string &e : env) cmd.push_back("--setenv=" + e);
    cmd.emplace_back("--");
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return cmd;
}

bool proc_have_program(const std::string &name) { return !find_program(name).empty(); }
