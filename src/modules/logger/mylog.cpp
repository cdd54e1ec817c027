// The agent's log file, written by one writer thread through our own spdlog sink.
//
// Start-up: the day's file name, the directory, an early logger (standard error plus
// append to the file) for progress before the real logger is up, the clean-up of old
// and oversized logs, then the writer. The level functions format into a stack buffer
// and hand the text to the writer's queue; when the queue is full the oldest record is
// dropped, so a caller never waits for the disk. The writer is woken once per batch,
// not per record: when its timer, set by the first record of a batch, runs out, when
// the queue passes its mark, or at once for a warning or worse, a flush or the close.
//
// Identical records in a row are folded (as syslog does): the first is written, its
// repeats are counted and written as one "<message> (repeated N times in T s)" line
// when another record comes, at a flush, or at the latest RCAGENT_LOG_REPEAT_SECONDS
// after the first repeat. Write errors are counted: standard error hears of each kind
// once, and the next record that can be written is preceded by how many were lost.
// Without a log file every record goes to standard error (the journal).
#include "modules/logger/mylog.h"

#include "platform/flight_ring.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include "platform/fsroot.h"
#include "platform/settings.h"

namespace {

constexpr const char *LOG_DIR = "/home/orangepi/car/master/log";
// Owner root writes; the board user's group reads (its tools show the log). Nobody else:
// the log holds network names and token prefixes, and must not be forged.
constexpr mode_t LOG_FILE_MODE = 0640;

// spdlog has no NOTICE level: our five levels take five of spdlog's in the same order
// and the sink prints our names.
constexpr spdlog::level::level_enum LVL_INFO = spdlog::level::debug;
constexpr spdlog::level::level_enum LVL_NOTICE = spdlog::level::info;
constexpr spdlog::level::level_enum LVL_WARN = spdlog::level::warn;
constexpr spdlog::level::level_enum LVL_ERROR = spdlog::level::err;
constexpr spdlog::level::level_enum LVL_FATAL = spdlog::level::critical;

const char *level_name(spdlog::level::level_enum lvl)
{
    switch (lvl) {
    case LVL_INFO:
        return "INFO";
    case LVL_NOTICE:
        return "NOTICE";
    case LVL_WARN:
        return "WARN";
    case LVL_ERROR:
        return "ERROR";
    case LVL_FATAL:
        return "FATAL";
    default:
        return "INFO";
    }
}

// "YYYY-MM-DD HH:MM:SS.mmm" in local time; 24 bytes with the terminator.
void format_time(std::chrono::system_clock::time_point tp, char *out, size_t len)
{
    const auto since = tp.time_since_epoch();
    const time_t secs = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000);
    if (ms < 0) ms += 1000;
    tm t{};
    if (localtime_r(&secs, &t) == nullptr ||
        snprintf(out, len, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                 t.tm_hour, t.tm_min, t.tm_sec, ms) >= static_cast<int>(len)) {
        snprintf(out, len, "0000-00-00 00:00:00.000");
    }
}

// Writes all of `len` bytes unless the descriptor fails; the bytes written (errno tells
// why when fewer).
ssize_t write_all(int fd, const char *p, size_t len)
{
    ssize_t done = 0;
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return done;
        }
        if (n == 0) {
            errno = EIO;
            return done;
        }
        p += n;
        done += n;
        len -= static_cast<size_t>(n);
    }
    return done;
}

// Appends formatted records to the log file. Runs on the writer thread; each record is
// one write(2) on an O_APPEND descriptor.
//
// The file never grows past `cap` bytes: a record that would take it past is preceded
// by emptying the file and the same warning the start-up clean-up writes for an
// oversized log (name, format and lines stay as they are).
class log_file_sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    log_file_sink(unique_fd fd, std::string name, off_t cap)
        : fd_(std::move(fd)), name_(std::move(name)), cap_(cap)
    {
        struct stat st {};
        size_ = fstat(fd_.get(), &st) == 0 ? st.st_size : 0;
    }
    log_file_sink(const log_file_sink &) = delete;
    log_file_sink &operator=(const log_file_sink &) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        char stamp[32];
        format_time(msg.time, stamp, sizeof stamp);
        line_.clear();
        line_.append(stamp);
        line_.append(" [");
        line_.append(level_name(msg.level));
        line_.append("] ");
        line_.append(msg.payload.data(), msg.payload.size());
        line_.push_back('\n');
        if (!fd_) { // no file: the journal gets it
            static_cast<void>(write_all(STDERR_FILENO, line_.data(), line_.size()));
            return;
        }
        if (off_t(line_.size()) > cap_ / 2) { // only with a tiny cap: the record is cut to fit
            line_.resize(size_t(cap_ / 2) - 1);
            line_.push_back('\n');
        }
        if (lost_ > 0 && !write_lost_note(stamp)) {
            count_lost(errno);
            return;
        }
        if (size_ + off_t(line_.size()) > cap_) restart_file(stamp);
        write_counted(line_.data(), line_.size());
    }
    void flush_() override {} // every record is written when it comes

private:
    void restart_file(const char *stamp)
    {
        char warn[512];
        int n = snprintf(warn, sizeof warn, "%s [WARN] 删除过大日志: %s (%.1fMB)\n", stamp, name_.c_str(),
                         static_cast<double>(size_) / 1048576.0);
        if (ftruncate(fd_.get(), 0) != 0) return;
        size_ = 0;
        torn_ = false;
        if (n > 0 && size_t(n) < sizeof warn) write_counted(warn, size_t(n));
    }

    // One record into the file; a failure counts it as lost. True when all of it went.
    bool write_counted(const char *p, size_t len)
    {
        const ssize_t done = write_all(fd_.get(), p, len);
        if (done > 0) size_ += off_t(done);
        if (size_t(done) == len) return true;
        const int err = errno;
        if (done > 0) torn_ = true; // the file ends inside a line
        count_lost(err);
        return false;
    }

    void count_lost(int err)
    {
        if (lost_ == 0) flight_emit(flight_ev::log_write_failed, err); // once per spell of failures
        lost_++;
        last_error_ = err;
        // Each kind of failure once per process on standard error: a full disk does not
        // flood the journal, and a new kind is still heard of.
        for (int seen : reported_)
            if (seen == err) return;
        if (reported_count_ < REPORTED_KINDS) reported_[reported_count_++] = err;
        char msg[512];
        int n = snprintf(msg, sizeof msg,
                         "rcagent: log file %s cannot be written (%s); records are lost and counted\n",
                         name_.c_str(), os_error_text(err));
        if (n > 0) static_cast<void>(write_all(STDERR_FILENO, msg, std::min(size_t(n), sizeof msg - 1)));
    }

    // Before the first record after failed writes: how many were lost, and why.
    bool write_lost_note(const char *stamp)
    {
        char note[512];
        int n = snprintf(note, sizeof note, "%s%s [ERROR] log write failed: %lu records lost (%s)\n",
                         torn_ ? "\n" : "", stamp, lost_, os_error_text(last_error_));
        if (n <= 0) return true;
        const size_t len = std::min(size_t(n), sizeof note - 1);
        const ssize_t done = write_all(fd_.get(), note, len);
        if (done > 0) size_ += off_t(done);
        if (size_t(done) != len) return false;
        lost_ = 0;
        torn_ = false;
        return true;
    }

    static constexpr int REPORTED_KINDS = 16;
    unique_fd fd_;
    std::string name_; // the file's own name, for the warning
    off_t cap_;
    off_t size_ = 0; // bytes in the file (this process is its only writer while it runs)
    std::string line_;
    unsigned long lost_ = 0; // records not written since the last that was
    int last_error_ = 0;
    bool torn_ = false;
    int reported_[REPORTED_KINDS] = {};
    int reported_count_ = 0;
};

// How long the first record of a batch may wait for the writer, and how many records
// wake it before that.
constexpr int BATCH_MS = 50;
constexpr size_t BATCH_MARK = 64;

// The records waiting for the disk and the thread that writes them to the sink.
class log_writer {
public:
    log_writer(std::shared_ptr<log_file_sink> sink, size_t capacity)
        : sink_(std::move(sink)), capacity_(capacity), mark_(std::min(BATCH_MARK, capacity / 2))
    {
    }
    log_writer(const log_writer &) = delete;
    log_writer &operator=(const log_writer &) = delete;
    ~log_writer() { stop(); }

    // False when the thread or its descriptors cannot be had.
    bool start()
    {
        if (!timer_ || !wake_) return false;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            return false;
        }
        return true;
    }

    // Queues one record; never waits for the disk.
    void push(spdlog::level::level_enum lvl, const char *text, size_t len)
    {
        const auto now = spdlog::log_clock::now();
        std::lock_guard<std::mutex> g(mutex_);
        if (stopping_) return;
        if (queue_.size() >= capacity_) queue_.pop_front(); // the oldest goes
        try {
            queue_.push_back({lvl, now, std::string(text, len)});
        } catch (...) {
            return; // no memory: this record is lost like one of a full queue
        }
        pushed_++;
        if (lvl >= spdlog::level::warn || queue_.size() >= mark_)
            wake_locked();
        else
            arm_locked();
    }

    // Waits until every record queued before the call is written; false after `timeout`.
    bool flush(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> g(mutex_);
        const unsigned long target = pushed_;
        if (written_ >= target) return true;
        wake_locked();
        return written_cv_.wait_for(g, timeout, [&] { return written_ >= target; });
    }

    // Writes what is queued and ends the thread.
    void stop()
    {
        {
            std::lock_guard<std::mutex> g(mutex_);
            stopping_ = true;
            wake_locked();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    struct record {
        spdlog::level::level_enum lvl;
        spdlog::log_clock::time_point time;
        std::string text;
    };

    void wake_locked()
    {
        if (woken_) return;
        woken_ = true;
        const uint64_t one = 1;
        static_cast<void>(!write(wake_.get(), &one, sizeof one));
    }
    // The first record of a batch sets the timer: no thread wakes for it now.
    void arm_locked()
    {
        if (armed_ || woken_) return;
        armed_ = true;
        itimerspec t{};
        t.it_value.tv_nsec = long(BATCH_MS) * 1000000L;
        if (timerfd_settime(timer_.get(), 0, &t, nullptr) != 0) wake_locked();
    }

    void run()
    {
        pthread_setname_np(pthread_self(), "log-write");
        std::deque<record> batch;
        do {
            pollfd p[2] = {{timer_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR) {
                // Cannot wait: write at the batch's pace instead.
                std::this_thread::sleep_for(std::chrono::milliseconds(BATCH_MS));
                continue;
            }
            uint64_t n;
            if (p[0].revents & POLLIN) static_cast<void>(!read(timer_.get(), &n, sizeof n));
            if (p[1].revents & POLLIN) static_cast<void>(!read(wake_.get(), &n, sizeof n));
        } while (write_batch(batch));
    }

    // Takes what is queued and writes it; false once stopped and written.
    bool write_batch(std::deque<record> &batch)
    {
        unsigned long upto;
        bool stopping;
        {
            std::lock_guard<std::mutex> g(mutex_);
            batch.swap(queue_);
            upto = pushed_;
            stopping = stopping_;
            woken_ = armed_ = false;
        }
        for (const record &r : batch) {
            try {
                sink_->log(spdlog::details::log_msg(r.time, {}, "my_log", r.lvl,
                                                    spdlog::string_view_t(r.text.data(), r.text.size())));
            } catch (...) {
                // A record that cannot be written is lost; the sink counts its own failures.
            }
        }
        batch.clear();
        std::lock_guard<std::mutex> g(mutex_);
        written_ = upto;
        written_cv_.notify_all();
        return !(stopping && queue_.empty());
    }

    std::shared_ptr<log_file_sink> sink_;
    const size_t capacity_;
    const size_t mark_;
    unique_fd timer_{timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)};
    unique_fd wake_{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::thread thread_;
    std::mutex mutex_; // everything below
    std::condition_variable written_cv_;
    std::deque<record> queue_;
    unsigned long pushed_ = 0;  // records queued since the start
    unsigned long written_ = 0; // of those, written (or dropped for a full queue)
    bool woken_ = false;        // the writer's wake-up is posted
    bool armed_ = false;        // its timer is set
    bool stopping_ = false;
};

// The running logger.
struct running_t {
    // Protects sink and writer: readers (level functions, flush) hold it shared; start
    // and close hold it exclusively while they replace the pointers.
    std::shared_mutex rw;
    std::shared_ptr<log_file_sink> sink;
    std::shared_ptr<log_writer> writer;
};
running_t s_running;

// The day's file and whether the level functions take records. The path is written by
// mylog_init() while the logger is closed, before `open` is set; read freely after.
struct log_file_t {
    std::atomic<bool> open{false};
    char path[256] = "";
};
log_file_t s_file;

// Early logger: standard error, and appended to the log file once its name is known.
void log_early(const char *level, const char *format, ...) RC_PRINTF(2, 3);
void log_early(const char *level, const char *format, ...)
{
    char msg[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    char stamp[32];
    format_time(std::chrono::system_clock::now(), stamp, sizeof stamp);
    char line[600];
    int n = snprintf(line, sizeof line, "%s [%s] %s\n", stamp, level, msg);
    if (n < 0) return;
    size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    static_cast<void>(write_all(STDERR_FILENO, line, len));
    if (s_file.path[0] == '\0') return;
    unique_fd fd(open(s_file.path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, LOG_FILE_MODE));
    if (fd) static_cast<void>(write_all(fd.get(), line, len));
}

// Creates the missing directories of `dir` from the top down (0755). On the first
// prefix that cannot be created it says so on standard error and stops.
void create_log_dirs(const std::string &dir)
{
    for (size_t pos = 1; pos <= dir.size(); pos++) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string prefix = dir.substr(0, pos);
        struct stat st {};
        if (stat(prefix.c_str(), &st) == 0) continue;
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            fprintf(stderr, "Failed to create directory: %s\n", prefix.c_str());
            return;
        }
    }
}

// True when `name` is exactly "log_<y>-<m>-<d>.log"; the date goes to y, m, d.
bool parse_log_name(const char *name, int *y, int *m, int *d)
{
    int end = -1;
    if (sscanf(name, "log_%d-%d-%d.log%n", y, m, d, &end) != 3) return false;
    return end > 0 && name[end] == '\0';
}

// Deletes logs older than 30 days, logs above the size cap (200 MiB unless set) and the
// old "log.log".
void check_and_delete_log(const std::string &dir)
{
    DIR *dp = opendir(dir.c_str());
    if (dp == nullptr) return;
    std::unique_ptr<DIR, int (*)(DIR *)> guard(dp, closedir);
    const time_t now = time(nullptr);
    while (dirent *e = readdir(dp)) {
        const char *name = e->d_name;
        const std::string path = dir + "/" + name;
        int y = 0, m = 0, d = 0;
        if (parse_log_name(name, &y, &m, &d)) {
            tm t{};
            t.tm_year = y - 1900;
            t.tm_mon = m - 1;
            t.tm_mday = d;
            t.tm_isdst = 0;
            const time_t day = mktime(&t);
            const double age_days = difftime(now, day) / 86400.0;
            if (age_days > 30) {
                log_early("INFO", "删除过期日志: %s (%.0f天前)", name, age_days);
                unlink(path.c_str());
                continue;
            }
            struct stat st {};
            if (stat(path.c_str(), &st) != 0) continue;
            const double mib = static_cast<double>(st.st_size) / 1048576.0;
            if (st.st_size > static_cast<off_t>(setting_int("RCAGENT_LOG_MAX_BYTES"))) {
                log_early("WARN", "删除过大日志: %s (%.1fMB)", name, mib);
                unlink(path.c_str());
            }
        } else if (strcmp(name, "log.log") == 0) {
            log_early("INFO", "删除旧格式日志: log.log");
            unlink(path.c_str());
        }
    }
}

// Waits until the records queued before the call are written. Caller holds s_running.rw.
void flush_locked()
{
    if (s_running.writer) static_cast<void>(s_running.writer->flush(std::chrono::seconds(10)));
}

// Hands one record to the logger. Never waits: the lock is only held exclusively while
// the logger is being replaced or closed, and a record arriving then is dropped like
// one after close.
void emit(spdlog::level::level_enum lvl, const char *text, size_t len)
{
    std::shared_lock<std::shared_mutex> lk(s_running.rw, std::try_to_lock);
    if (!lk.owns_lock() || !s_running.writer) return;
    s_running.writer->push(lvl, text, len);
}

// The last record written and the repeats of it not yet reported. Records are handed
// over under the fold's lock, so a repeat line always follows its record and precedes
// the next one.
struct fold_state {
    spdlog::level::level_enum lvl = LVL_INFO;
    std::string text;
    bool have = false;
    unsigned long repeats = 0;
    std::chrono::steady_clock::time_point since; // the record or its last repeat line
    std::chrono::steady_clock::time_point first_repeat;
    std::chrono::steady_clock::time_point last_repeat;
};
struct fold_t {
    std::mutex mutex;           // protects state, window and stop
    std::condition_variable cv; // a first repeat, or the stop
    fold_state state;
    std::chrono::milliseconds window{30000};
    bool stop = false;
    std::thread thread; // the timer; started by mylog_init(), joined by fold_stop()
};
fold_t s_fold;

// A process that ends without my_log_close() (exit from a test, a fatal start-up row)
// still writes what is queued, and the writer thread is joined before the statics
// above (and the fold timer's) are destroyed.
struct log_closer {
    ~log_closer() { my_log_close(); }
} s_log_closer;

// Writes "<text> (repeated N times in T s)" for the repeats counted. Caller holds
// s_fold.mutex.
void fold_report_locked()
{
    if (s_fold.state.repeats == 0) return;
    char tail[96];
    const double secs = std::chrono::duration<double>(s_fold.state.last_repeat - s_fold.state.since).count();
    int n = snprintf(tail, sizeof tail, " (repeated %lu times in %.1f s)", s_fold.state.repeats, secs);
    // Before the newlines a record may end with, so that the count stays on its line.
    std::string line = s_fold.state.text;
    size_t end = line.size();
    while (end > 0 && line[end - 1] == '\n') end--;
    if (n > 0) line.insert(end, tail, std::min(size_t(n), sizeof tail - 1));
    emit(s_fold.state.lvl, line.data(), line.size());
    s_fold.state.repeats = 0;
    s_fold.state.since = s_fold.state.last_repeat;
}

// The fold timer's tick: reports repeats held for the whole window. Returns when it
// must look again (max() when nothing waits).
std::chrono::steady_clock::time_point fold_tick(std::chrono::steady_clock::time_point now)
{
    std::lock_guard<std::mutex> g(s_fold.mutex);
    if (s_fold.state.repeats == 0) return std::chrono::steady_clock::time_point::max();
    const auto due = s_fold.state.first_repeat + s_fold.window;
    if (now < due) return due;
    fold_report_locked();
    return std::chrono::steady_clock::time_point::max();
}

// Sleeps until a held repeat count is due, or for ever while there is none.
void fold_thread_main()
{
    pthread_setname_np(pthread_self(), "log");
    auto next = std::chrono::steady_clock::time_point::max();
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(s_fold.mutex);
            if (next == std::chrono::steady_clock::time_point::max())
                s_fold.cv.wait(lk, [] { return s_fold.stop || s_fold.state.repeats > 0; });
            else
                s_fold.cv.wait_until(lk, next, [] { return s_fold.stop; });
            if (s_fold.stop) return;
        }
        next = fold_tick(std::chrono::steady_clock::now());
    }
}

void fold_start(std::chrono::milliseconds window)
{
    std::lock_guard<std::mutex> g(s_fold.mutex);
    s_fold.state = fold_state{};
    s_fold.window = window;
    s_fold.stop = false;
}

// Writes what is held, then ends the timer thread. Before the logger goes.
void fold_stop()
{
    {
        std::lock_guard<std::mutex> g(s_fold.mutex);
        fold_report_locked();
        s_fold.stop = true;
        s_fold.cv.notify_all();
    }
    if (s_fold.thread.joinable()) s_fold.thread.join();
    std::lock_guard<std::mutex> g(s_fold.mutex);
    s_fold.state = fold_state{};
}

// A record the same as the one before (level and text) is only counted.
void fold_and_emit(spdlog::level::level_enum lvl, const char *text, size_t len)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> g(s_fold.mutex);
    if (s_fold.state.have && lvl == s_fold.state.lvl && s_fold.state.text.size() == len &&
        memcmp(s_fold.state.text.data(), text, len) == 0) {
        if (s_fold.state.repeats++ == 0) {
            s_fold.state.first_repeat = now;
            s_fold.cv.notify_one();
        }
        s_fold.state.last_repeat = now;
        return;
    }
    fold_report_locked();
    try {
        s_fold.state.text.assign(text, len);
        s_fold.state.lvl = lvl;
        s_fold.state.have = true;
    } catch (...) {
        s_fold.state.have = false; // not remembered: the next one is written whatever it is
    }
    s_fold.state.since = now;
    emit(lvl, text, len);
}

void log_at(spdlog::level::level_enum lvl, const char *format, va_list ap)
{
    if (!s_file.open.load(std::memory_order_acquire)) return;
    char buf[1024];
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    std::string big;
    const char *text = buf;
    size_t len = static_cast<size_t>(n);
    if (len >= sizeof buf) {
        // Rare long message (a whole MQTT payload): format again on the heap, at most 64 KiB.
        constexpr size_t MAX_LEN = 65536;
        if (len > MAX_LEN) len = MAX_LEN;
        big.resize(len + 1);
        vsnprintf(big.data(), big.size(), format, again);
        big.resize(len);
        text = big.data();
    }
    va_end(again);
    fold_and_emit(lvl, text, len);
}

// The board user's group, or -1 when that user is unknown here.
long board_group()
{
    const std::string &user = setting_str("RCAGENT_DESKTOP_USER");
    if (user.empty()) return -1;
    passwd pw{};
    passwd *found = nullptr;
    char buf[4096];
    if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return -1;
    return static_cast<long>(pw.pw_gid);
}

// Mode 0640, group of the board user (root can give it; another owner keeps its own).
void set_log_file_access(int fd)
{
    const long group = board_group();
    if (group >= 0 && geteuid() == 0 && fchown(fd, uid_t(-1), gid_t(group)) != 0)
        log_early("WARN", "chown log failed rc=%d file=%s", errno, s_file.path);
    if (fchmod(fd, LOG_FILE_MODE) != 0) log_early("WARN", "chmod log failed rc=%d file=%s", errno, s_file.path);
}

} // namespace

const char *mylog_file_path() { return s_file.path; }

bool mylog_is_open() { return s_file.open.load(std::memory_order_acquire); }

int mylog_init()
{
    if (s_file.open.load()) my_log_close();

    const std::string dir = root_path(LOG_DIR);
    {
        const time_t now = time(nullptr);
        tm t{};
        localtime_r(&now, &t);
        char name[64];
        snprintf(name, sizeof name, "/log_%04d-%02d-%02d.log", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
        snprintf(s_file.path, sizeof s_file.path, "%s%s", dir.c_str(), name);
    }
    create_log_dirs(dir);
    log_early("INFO", "===== 系统启动 =====");
    log_early("INFO", "日志文件: %s", s_file.path);

    check_and_delete_log(dir);

    // Opened after the clean-up: an oversized file of today is deleted first. A file
    // that cannot be opened does not stop start-up: the logger runs without a file and
    // its records are dropped.
    unique_fd fd(open(s_file.path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, LOG_FILE_MODE));
    if (!fd)
        log_early("ERROR", "Failed to open log file %s: %s; records go to standard error", s_file.path,
                  os_error_text(errno));
    else
        set_log_file_access(fd.get());

    long queue = setting_int("RCAGENT_LOG_QUEUE");
    if (queue < 16) queue = 16;

    try {
        const char *base = strrchr(s_file.path, '/');
        auto sink = std::make_shared<log_file_sink>(std::move(fd), base ? base + 1 : s_file.path,
                                                    static_cast<off_t>(setting_int("RCAGENT_LOG_MAX_BYTES")));
        auto writer = std::make_shared<log_writer>(sink, static_cast<size_t>(queue));
        if (!writer->start()) throw std::runtime_error("no writer thread");
        std::unique_lock<std::shared_mutex> lk(s_running.rw);
        s_running.sink = std::move(sink);
        s_running.writer = std::move(writer);
    } catch (const std::exception &ex) {
        log_early("ERROR", "logger start failed: %s", ex.what());
        log_early("FATAL", "zlog初始化失败");
        return 2;
    }
    fold_start(std::chrono::seconds(setting_int("RCAGENT_LOG_REPEAT_SECONDS")));
    try {
        s_fold.thread = std::thread(fold_thread_main);
    } catch (const std::system_error &) {
        // Without the timer, repeats are still reported by the next record or a flush.
    }
    s_file.open.store(true, std::memory_order_release);
    my_zlog_info("日志初始化成功: %s", s_file.path);
    return 0;
}

#define RC_LEVEL_FN(fn, lvl)                                                                                      \
    void fn(const char *format, ...)                                                                              \
    {                                                                                                             \
        va_list ap;                                                                                               \
        va_start(ap, format);                                                                                     \
        log_at(lvl, format, ap);                                                                                  \
        va_end(ap);                                                                                               \
    }

RC_LEVEL_FN(my_zlog_info, LVL_INFO)
RC_LEVEL_FN(my_zlog_notice, LVL_NOTICE)
RC_LEVEL_FN(my_zlog_warn, LVL_WARN)
RC_LEVEL_FN(my_zlog_error, LVL_ERROR)
RC_LEVEL_FN(my_zlog_fatal, LVL_FATAL)

void mylog_flush()
{
    {
        std::lock_guard<std::mutex> g(s_fold.mutex);
        fold_report_locked();
    }
    std::shared_lock<std::shared_mutex> lk(s_running.rw);
    flush_locked();
}

int my_log_close()
{
    s_file.open.store(false, std::memory_order_release);
    fold_stop();
    {
        std::shared_lock<std::shared_mutex> lk(s_running.rw);
        if (!s_running.writer) return 0;
        flush_locked();
    }
    std::shared_ptr<log_writer> writer;
    std::shared_ptr<log_file_sink> sink;
    {
        std::unique_lock<std::shared_mutex> lk(s_running.rw);
        writer = std::move(s_running.writer);
        sink = std::move(s_running.sink);
    }
    // The writer writes what is still queued and is joined first; only then may the
    // sink it was using go.
    writer->stop();
    writer.reset();
    sink.reset();
    return 0;
}
