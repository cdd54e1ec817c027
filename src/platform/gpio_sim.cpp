// The simulated board. State, inputs and the operation record are under its state's
// lock; the trace line of a call is formatted before and written after the locked section,
// as one write(2) on an O_APPEND descriptor, so lines of different threads never mix.
#include "platform/gpio_sim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string_view>

#include "modules/logger/mylog.h"
#include "platform/delay.h"
#include "platform/gpio.h"
#include "platform/module_state.h"
#include "platform/os_error.h"
#include "platform/settings.h"

namespace {

// How often digitalRead/sim_adc_volts may look at the inputs file (a stat call).
constexpr uint64_t INPUTS_CHECK_US = 50000;

// Bound of the in-memory operation record: an agent on the simulated board runs for
// hours without anyone taking the record, so the older half goes when it is full.
constexpr size_t OPS_LIMIT = SIM_OPS_LIMIT;

struct file_stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const file_stamp &) const = default;
};

struct board_t {
    sim_pin_state pins[SIM_PIN_COUNT];
    std::map<int, int> set_inputs;  // sim_set_input()
    std::map<int, double> set_adc;  // sim_set_adc()
    std::map<int, int> file_inputs; // from the inputs file
    std::map<int, double> file_adc;
    std::vector<std::string> ops;
    std::string inputs_path;
    file_stamp inputs_stamp;
    bool inputs_checked = false;
    uint64_t inputs_checked_us = 0;
};
module_state<board_t> s_board;

// Opened and closed under s_board's lock; read without it by each trace write.
std::atomic<int> s_trace_fd{-1};

// Lines of the inputs file that were ignored, logged once the lock is released.
using ignored_lines = std::vector<std::string>;
void log_ignored(const ignored_lines &lines)
{
    for (const std::string &l : lines) my_zlog_warn("%s", l.c_str());
}

bool valid_pin(int pin) { return pin >= 0 && pin < SIM_PIN_COUNT; }

file_stamp stamp_of(const std::string &path)
{
    file_stamp s;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return s;
}

// Parses one line of the inputs file into the maps. False for a line of another form.
bool parse_inputs_line(const char *line, std::map<int, int> *pins, std::map<int, double> *adc)
{
    int n = 0, level = 0, end = -1;
    double volts = 0;
    if (sscanf(line, " pin %d = %d %n", &n, &level, &end) == 2 && end >= 0 && line[end] == '\0') {
        if (!valid_pin(n) || (level != 0 && level != 1)) return false;
        (*pins)[n] = level;
        return true;
    }
    end = -1;
    if (sscanf(line, " adc %d = %lf %n", &n, &volts, &end) == 2 && end >= 0 && line[end] == '\0') {
        if (n < 0 || n > 3) return false;
        (*adc)[n] = volts;
        return true;
    }
    return false;
}

void load_inputs_file_locked(board_t &b, ignored_lines &ignored)
{
    b.file_inputs.clear();
    b.file_adc.clear();
    std::ifstream in(b.inputs_path);
    if (!in) return;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!parse_inputs_line(line.c_str(), &b.file_inputs, &b.file_adc)) {
            ignored.push_back("sim inputs " + b.inputs_path + " line " + std::to_string(number) +
                              " ignored: " + line);
        }
    }
}

// Re-reads the inputs file when it changed, looking at most every INPUTS_CHECK_US.
void refresh_inputs_locked(board_t &b, ignored_lines &ignored)
{
    if (b.inputs_path.empty()) return;
    const uint64_t now = monotonic_us();
    if (b.inputs_checked && now - b.inputs_checked_us < INPUTS_CHECK_US) return;
    b.inputs_checked = true;
    b.inputs_checked_us = now;
    file_stamp st = stamp_of(b.inputs_path);
    if (st == b.inputs_stamp) return;
    b.inputs_stamp = st;
    load_inputs_file_locked(b, ignored);
}

// One operation: formatted as "<us> <op> <args>\n" first, recorded under the lock by
// `update`, written to the trace afterwards. Formatted by hand rather than with printf:
// it runs for every output write, and the simulator's cost is what users measure.
class sim_op {
public:
    explicit sim_op(std::string_view name, std::initializer_list<int64_t> args = {})
    {
        char *const end = line_ + sizeof line_ - 1; // room for the '\n'
        char *p = std::to_chars(line_, end, monotonic_us()).ptr;
        *p++ = ' ';
        op_ = static_cast<size_t>(p - line_);
        const size_t n = std::min(name.size(), static_cast<size_t>(end - p));
        std::memcpy(p, name.data(), n);
        p += n;
        for (int64_t a : args) {
            if (end - p < 2) break;
            *p++ = ' ';
            auto [next, ec] = std::to_chars(p, end, a);
            if (ec != std::errc()) break;
            p = next;
        }
        len_ = static_cast<size_t>(p - line_);
    }
    void record_locked(board_t &b)
    {
        if (b.ops.size() >= OPS_LIMIT) b.ops.erase(b.ops.begin(), b.ops.begin() + OPS_LIMIT / 2);
        b.ops.emplace_back(line_ + op_, len_ - op_);
    }
    void trace()
    {
        int fd = s_trace_fd.load(std::memory_order_acquire);
        if (fd < 0) return;
        line_[len_] = '\n';
        ssize_t rc;
        do {
            rc = write(fd, line_, len_ + 1);
        } while (rc < 0 && errno == EINTR);
    }

private:
    char line_[96];
    size_t op_ = 0;
    size_t len_ = 0;
};

template <typename Update> void sim_do(sim_op &op, Update update)
{
    s_board.with([&](board_t &b) {
        update(b);
        op.record_locked(b);
    });
    op.trace();
}

void close_trace_locked()
{
    int fd = s_trace_fd.exchange(-1);
    if (fd >= 0) close(fd);
}

// The trace is a descriptor: closed when states are renewed, before the board is.
module_renewal s_renewal_trace{[] { s_board.with([](board_t &) { close_trace_locked(); }); }, nullptr};

// An input's value: what a test set, else what the inputs file says, else `fallback`.
template <class V> V set_or_file(const std::map<int, V> &set, const std::map<int, V> &file, int key, V fallback)
{
    if (auto it = set.find(key); it != set.end()) return it->second;
    if (auto it = file.find(key); it != file.end()) return it->second;
    return fallback;
}

} // namespace

int sim_board_setup()
{
    sim_op op("wiringPiSetup");
    // Paths on the developer's machine, given by the simulator: not under the root.
    const std::string &trace = setting_str("RCAGENT_SIM_TRACE");
    const std::string &inputs = setting_str("RCAGENT_SIM_INPUTS");
    std::string open_failure;
    ignored_lines ignored;
    s_board.with([&](board_t &b) {
        close_trace_locked();
        if (!trace.empty()) {
            int fd = open(trace.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) {
                open_failure = "sim trace " + trace + " cannot be opened: " + os_error_text(errno);
            } else {
                s_trace_fd.store(fd, std::memory_order_release);
                // The trace's clock against the system's CLOCK_MONOTONIC, so that a
                // reader in another process can put its own events on the trace's time.
                timespec ts{};
                clock_gettime(CLOCK_MONOTONIC, &ts);
                const uint64_t abs_us = uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
                char line[64];
                int n = snprintf(line, sizeof line, "%" PRIu64 " clock %" PRIu64 "\n", monotonic_us(), abs_us);
                if (n > 0) (void)!write(fd, line, size_t(n));
            }
        }
        b.inputs_path = inputs;
        b.inputs_stamp = file_stamp{};
        b.inputs_checked = false;
        b.file_inputs.clear();
        b.file_adc.clear();
        refresh_inputs_locked(b, ignored);
        op.record_locked(b);
    });
    if (!open_failure.empty()) my_zlog_warn("%s", open_failure.c_str());
    log_ignored(ignored);
    op.trace();
    return 0;
}

void sim_board_reset()
{
    s_board.with([](board_t &b) {
        close_trace_locked();
        b = board_t{};
    });
}

sim_pin_state sim_pin(int pin)
{
    return s_board.with([&](const board_t &b) { return valid_pin(pin) ? b.pins[pin] : sim_pin_state{}; });
}

int sim_input(int pin)
{
    ignored_lines ignored;
    const int level = s_board.with([&](board_t &b) {
        refresh_inputs_locked(b, ignored);
        return set_or_file(b.set_inputs, b.file_inputs, pin, 1);
    });
    log_ignored(ignored);
    return level;
}

void sim_set_input(int pin, int level)
{
    s_board.with([&](board_t &b) { b.set_inputs[pin] = level ? 1 : 0; });
}

double sim_adc_volts(int channel)
{
    ignored_lines ignored;
    const double volts = s_board.with([&](board_t &b) {
        refresh_inputs_locked(b, ignored);
        return set_or_file(b.set_adc, b.file_adc, channel, 0.0);
    });
    log_ignored(ignored);
    return volts;
}

void sim_set_adc(int channel, double volts)
{
    s_board.with([&](board_t &b) { b.set_adc[channel] = volts; });
}

std::vector<std::string> sim_take_ops()
{
    return s_board.with([](board_t &b) {
        std::vector<std::string> out;
        out.swap(b.ops);
        return out;
    });
}

void sim_pinMode(int pin, int mode)
{
    sim_op op("pinMode", {pin, mode});
    sim_do(op, [&](board_t &b) {
        if (valid_pin(pin)) b.pins[pin].mode = mode;
    });
}

void sim_pullUpDnControl(int pin, int pud)
{
    sim_op op("pullUpDnControl", {pin, pud});
    sim_do(op, [&](board_t &b) {
        if (valid_pin(pin)) b.pins[pin].pull = pud;
    });
}

void sim_digitalWrite(int pin, int value)
{
    sim_op op("digitalWrite", {pin, value});
    sim_do(op, [&](board_t &b) {
        if (valid_pin(pin)) b.pins[pin].level = value;
    });
}

int sim_digitalRead(int pin) { return sim_input(pin); }

void sim_pwmSetClock(int pin, int divisor)
{
    sim_op op("pwmSetClock", {pin, divisor});
    sim_do(op, [&](board_t &b) {
        if (valid_pin(pin)) b.pins[pin].pwm_clock = divisor;
    });
}

void sim_pwmSetRange(int pin, unsigned int range)
{
    sim_op op("pwmSetRange", {pin, range});
    sim_do(op, [&](board_t &b) {
        if (valid_pin(pin)) b.pins[pin].pwm_range = range;
    });
}

void sim_pwmWrite(int pin, int value)
{
    sim_op op("pwmWrite", {pin, value});
    sim_do(op, [&](board_t &b) {
        if (valid_pin(pin)) b.pins[pin].pwm_value = value;
    });
}

int sim_softPwmCreate(int pin, int initial, int range)
{
    sim_op op("softPwmCreate", {pin, initial, range});
    sim_do(op, [&](board_t &b) {
        if (valid_pin(pin)) {
            b.pins[pin].soft_range = range;
            b.pins[pin].soft_duty = initial;
        }
    });
    return 0;
}

void sim_softPwmWrite(int pin, int value)
{
    sim_op op("softPwmWrite", {pin, value});
    sim_do(op, [&](board_t &b) {
        if (valid_pin(pin)) b.pins[pin].soft_duty = value;
    });
}
