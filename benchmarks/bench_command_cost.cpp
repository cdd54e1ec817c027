// The agent's cost per drive command: CPU time and wake-ups of build/rcagent (car 0101
// on the simulated board, a real broker on loopback, heartbeats going) at a steady
// command rate, against the same agent idle.
//
//   bench_command_cost [SECONDS [RATE...]]        (default 30 s, rates 50 100)
//
// Per run: the agent subscribes, 5 s pass, then SECONDS idle, then SECONDS at each
// rate. CPU time (the run time in /proc/<pid>/task/*/schedstat) and context switches of
// all its threads are read at the start and end of each phase; the cost per command is the
// phase's CPU minus the idle phase's, over the commands sent. Every command must drive:
// the drive writes (pwmWrite 21) are matched to the commands by time on the trace's
// clock line (the first write of the command's value at or after its publish and
// before the next command of that value), and the commands that did not drive are
// printed and counted as lost, never averaged in.
//
// BENCH_STRACE=1 then attaches `strace -f -c` to the agent for one more idle phase and
// one more phase at the first rate: the difference of their system call counts over the
// commands is printed per call.
#include "bench_common.h"

#include <signal.h>

#include <map>
#include <sstream>

namespace {

struct phase {
    int rate = 0;
    int sent = 0;
    int lost = 0;
    double seconds = 0, cpu = 0;
    long long switches = 0;
    std::string lost_list; // "#index@ms" of the first ones
};

// Car 0101 forward: val 80, 90, ..., 150 write 68, 67, ..., 61 on pin 21.
constexpr int kValues = 8;
int drive_val(int i) { return 80 + 10 * (i % kValues); }
long drive_out(int i) { return 68 - (i % kValues); }

// Sends `rate` commands a second for `seconds` (none for rate 0) and measures.
phase run_phase(e2e::world &w, e2e::mqtt_client &pub, int rate, int seconds)
{
    phase p;
    p.rate = rate;
    const pid_t pid = w.dev.process().pid();
    const double c0 = bench::cpu_seconds(pid);
    const long long s0 = bench::context_switches(pid, nullptr);
    const int64_t t0 = e2e::mono_us();
    std::vector<int64_t> pub_us; // trace clock
    if (rate == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    } else {
        std::vector<std::string> msgs;
        for (int i = 0; i < kValues; i++) msgs.push_back(e2e::drive_message(1, 1, drive_val(i)));
        const auto period = std::chrono::nanoseconds(1000000000LL / rate);
        auto next = std::chrono::steady_clock::now();
        const int count = rate * seconds;
        for (int i = 0; i < count; i++) {
            next += period;
            std::this_thread::sleep_until(next);
            pub_us.push_back(w.dev.trace_time(e2e::mono_us()));
            pub.publish(w.dev.app2dev(), msgs[size_t(i % kValues)]);
        }
    }
    const double c1 = bench::cpu_seconds(pid);
    const long long s1 = bench::context_switches(pid, nullptr);
    p.seconds = double(e2e::mono_us() - t0) / 1e6;
    p.cpu = c1 - c0;
    p.switches = s1 - s0;
    p.sent = int(pub_us.size());
    if (p.sent == 0) return p;

    // Let the last writes land, then match by time.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<e2e::trace_line> writes;
    for (auto &t : w.dev.ops("pwmWrite", 21))
        if (t.args.size() == 2 && t.args[1] != 75 && t.us >= pub_us.front()) writes.push_back(t);
    std::vector<bool> used(writes.size(), false);
    size_t from = 0;
    for (int i = 0; i < p.sent; i++) {
        const int64_t start = pub_us[size_t(i)];
        const int64_t until = i + kValues < p.sent ? pub_us[size_t(i + kValues)] : INT64_MAX;
        while (from < writes.size() && writes[from].us < start) from++;
        bool found = false;
        for (size_t k = from; k < writes.size() && writes[k].us < until; k++) {
            if (!used[k] && writes[k].args[1] == drive_out(i)) {
                used[k] = true;
                found = true;
                break;
            }
        }
        if (!found) {
            if (p.lost < 10)
                p.lost_list +=
                    " #" + std::to_string(i) + "@" + std::to_string((start - pub_us.front()) / 1000) + "ms";
            p.lost++;
        }
    }
    return p;
}

std::string load() { return e2e::read_text("/proc/loadavg").substr(0, 14); }

// One world: the agent (optionally under strace) subscribed and 5 s past it.
bool start_world(e2e::world &w, e2e::mqtt_client &pub)
{
    if (!w.start_all("0101")) return false;
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return pub.connect("127.0.0.1", w.broker_port, w.user, w.password);
}

// strace -c's table: calls per system call name.
std::map<std::string, long> strace_calls(const std::string &path)
{
    std::map<std::string, long> calls;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::vector<std::string> f;
        std::string x;
        while (ss >> x) f.push_back(x);
        // "% time seconds usecs/call calls [errors] syscall"
        if (f.size() < 5 || f[0].find('.') == std::string::npos || f.back() == "total") continue;
        calls[f.back()] = std::atol(f[3].c_str());
    }
    return calls;
}

// System calls of the running agent during one phase: strace attached to all its
// threads (-f -p) for the phase, its table written when it is interrupted.
std::map<std::string, long> traced_phase(e2e::world &w, e2e::mqtt_client &pub, int rate, int seconds, int *sent)
{
    const std::string out = "/tmp/rcagent-strace-" + std::to_string(getpid()) + "-" + std::to_string(rate);
    e2e::child_process tracer;
    if (!tracer.start({"strace", "-f", "-c", "-o", out, "-p", std::to_string(w.dev.process().pid())}, {},
                      out + ".err"))
        bench::die("strace did not start");
    std::this_thread::sleep_for(std::chrono::seconds(1)); // attached to every thread
    *sent = run_phase(w, pub, rate, seconds).sent;
    kill(tracer.pid(), SIGINT);
    int status = 0;
    if (!tracer.wait_exit(20000, &status)) bench::die("strace did not end");
    auto calls = strace_calls(out);
    unlink(out.c_str());
    unlink((out + ".err").c_str());
    return calls;
}

} // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    std::vector<int> rates;
    for (int i = 2; i < argc; i++) rates.push_back(std::atoi(argv[i]));
    if (rates.empty()) rates = {50, 100};
    if (seconds <= 0) bench::die("usage: bench_command_cost [SECONDS [RATE...]]");
    for (int r : rates)
        if (r <= 0) bench::die("rates are commands per second, above 0");

    std::printf("machine: %s\nload average at the start: %s\n", bench::machine().c_str(), load().c_str());
    e2e::world w;
    e2e::mqtt_client pub;
    if (!start_world(w, pub)) bench::die("the agent did not come up (see " + w.dir + ")");
    std::printf("| phase | commands/s | seconds | CPU (%% of a core) | wake-ups/s | commands | lost | CPU per "
                "command (µs) | wake-ups per command | load |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    const phase idle = run_phase(w, pub, 0, seconds);
    const double idle_cpu = idle.cpu / idle.seconds, idle_sw = double(idle.switches) / idle.seconds;
    std::printf("| idle | 0 | %.1f | %.3f | %.1f | 0 | 0 | | | %s |\n", idle.seconds, 100 * idle_cpu, idle_sw,
                load().c_str());
    int lost = 0;
    for (int r : rates) {
        const phase p = run_phase(w, pub, r, seconds);
        const double cpu = p.cpu / p.seconds, sw = double(p.switches) / p.seconds;
        const double per_cmd_us = (cpu - idle_cpu) * p.seconds / double(p.sent) * 1e6;
        const double sw_per_cmd = (sw - idle_sw) * p.seconds / double(p.sent);
        std::printf("| %d/s | %d | %.1f | %.3f | %.1f | %d | %d | %.1f | %.2f | %s |\n", r, r, p.seconds,
                    100 * cpu, sw, p.sent, p.lost, per_cmd_us, sw_per_cmd, load().c_str());
        if (p.lost) std::printf("    commands that did not drive (first 10):%s\n", p.lost_list.c_str());
        lost += p.lost;
        std::fflush(stdout);
    }
    if (getenv("BENCH_STRACE") && *getenv("BENCH_STRACE") == '1') {
        int idle_sent = 0, sent = 0;
        const auto base = traced_phase(w, pub, 0, seconds, &idle_sent);
        const auto busy = traced_phase(w, pub, rates[0], seconds, &sent);
        std::printf("system calls at %d/s (strace -f -c -p, %d commands in %d s) against an idle phase as long:\n",
                    rates[0], sent, seconds);
        std::printf("    %-16s %8s %8s %12s\n", "call", "idle/s", "busy/s", "per command");
        double total = 0;
        std::map<std::string, long> names = base;
        for (const auto &[name, n] : busy) names[name] += 0;
        for (const auto &[name, ignored] : names) {
            const long idle_n = base.count(name) ? base.at(name) : 0;
            const long busy_n = busy.count(name) ? busy.at(name) : 0;
            const double per = double(busy_n - idle_n) / double(sent);
            if (idle_n + busy_n >= seconds)
                std::printf("    %-16s %8.1f %8.1f %12.2f\n", name.c_str(), double(idle_n) / seconds,
                            double(busy_n) / seconds, per);
            total += per;
        }
        std::printf("    %-16s %6.2f\n", "all", total);
    }
    return lost ? 1 : 0;
}
