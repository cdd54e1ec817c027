// The flight recorder's cost in the whole agent: CPU per command and memory of
// build/rcagent on the simulated board (car 0101) driven through a real broker at a
// steady rate, with the recorder on and with RCAGENT_FLIGHT_RECORDER=off, alternating
// in one run so that both see the same machine.
//
//   bench_recorder [SECONDS [RATE [ROUNDS]]]     (default 20 s, 50 commands/s, 3 rounds)
//
// Each period starts 3 s after the agent subscribed. Commands alternate between two
// throttle values, so every command changes an output (the most events a command
// makes). A command that did not drive is lost work: the throttle writes in the pin
// trace are counted, and a period whose writes fall short of its commands is reported.
// CPU: the run time of the agent's threads from /proc/<pid>/task/*/schedstat (ns) over
// the period (threads that end within it are not counted: none should);
// memory at the end of the period: VmHWM (peak RSS), VmRSS, RssShmem (the ring's tmpfs
// pages are shared memory) and Pss from smaps_rollup.
#include "bench_common.h"

#include <sstream>

namespace {

// CPU time of all live threads of `pid` (or of those named `only`) in seconds, from
// /proc/<pid>/task/*/schedstat (nanoseconds; the clock-tick counts of /proc/<pid>/stat
// are too coarse here).
double cpu_seconds(pid_t pid, const char *only = nullptr)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    double sum = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (only && e2e::read_text(dir + "/" + e->d_name + "/comm") != std::string(only) + "\n") continue;
        const std::string st = e2e::read_text(dir + "/" + e->d_name + "/schedstat");
        sum += std::atof(st.c_str()) / 1e9;
    }
    closedir(d);
    return sum;
}

struct result {
    bool ok = false;
    std::string why;
    double cpu_s = 0, wall_s = 0;
    double writer_s = 0; // of that, the recorder's own thread
    long commands = 0, drove = 0;
    long hwm = 0, rss = 0, shmem = 0, pss = 0;
};

result run(bool recorder, int seconds, int rate)
{
    result r;
    e2e::world w;
    std::vector<std::string> env;
    if (!recorder) env.push_back("RCAGENT_FLIGHT_RECORDER=off");
    // As on the board, /run (the ring) is tmpfs and the log directory is on the disk.
    char shm_template[] = "/dev/shm/rcagent-bench-XXXXXX";
    const std::string shm = mkdtemp(shm_template) ? shm_template : "";
    if (shm.empty()) {
        r.why = "no directory in /dev/shm";
        return r;
    }
    struct shm_remover {
        std::string dir;
        ~shm_remover() { e2e::remove_tree(dir); }
    } remove_shm{shm};
    bool up = w.start_brokers(1) && w.start_cloud();
    if (up) {
        w.dev.prepare(w.dir + "/root", "0101");
        up = symlink(shm.c_str(), (w.dir + "/root/run").c_str()) == 0 &&
             w.dev.start(w.cloudsim.url(), w.broker_port, env) && w.wait_subscribed(0, 1, 60000);
    }
    if (!up) {
        r.why = "the agent did not come up";
        return r;
    }
    auto app = w.app();
    if (!app) {
        r.why = "no application client";
        return r;
    }
    const pid_t pid = w.dev.process().pid();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::string drive[2] = {e2e::drive_message(1, 1, 80), e2e::drive_message(1, 1, 90)};
    const size_t before = w.dev.ops("pwmWrite", 21).size();
    const double c0 = cpu_seconds(pid), f0 = cpu_seconds(pid, "flight");
    const int64_t t0 = e2e::mono_us();
    const int64_t period_us = 1000000 / rate;
    for (long n = 0; e2e::mono_us() - t0 < int64_t(seconds) * 1000000; n++) {
        app->publish(w.dev.app2dev(), drive[n & 1]);
        r.commands++;
        const int64_t next = t0 + (n + 1) * period_us;
        const int64_t now = e2e::mono_us();
        if (next > now) std::this_thread::sleep_for(std::chrono::microseconds(next - now));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the last ones arrive
    const double c1 = cpu_seconds(pid), f1 = cpu_seconds(pid, "flight");
    r.writer_s = f1 - f0;
    r.wall_s = double(e2e::mono_us() - t0) / 1e6;
    r.cpu_s = c1 - c0;
    r.drove = long(w.dev.ops("pwmWrite", 21).size() - before);
    r.hwm = bench::status_kib(pid, "VmHWM");
    r.rss = bench::status_kib(pid, "VmRSS");
    r.shmem = bench::status_kib(pid, "RssShmem");
    r.pss = bench::status_kib(pid, "Pss", "smaps_rollup");
    r.ok = c0 >= 0 && c1 >= 0 && w.dev.process().running();
    if (!r.ok) {
        std::string out = w.dev.output();
        if (out.size() > 1500) out = out.substr(out.size() - 1500);
        r.why = "the agent ended during the period: " + out;
        w.keep = true;
    }
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    const int rate = argc > 2 ? std::atoi(argv[2]) : 50;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    if (seconds <= 0 || rate <= 0 || rounds <= 0) bench::die("usage: bench_recorder [SECONDS [RATE [ROUNDS]]]");
    std::printf("machine: %s\n", bench::machine().c_str());
    std::printf("| round | recorder | commands | drove | CPU (s) | CPU per command (µs) | of it the recorder's "
                "thread (µs) "
                "| %% of one core | peak RSS (MiB) | RSS (MiB) | RssShmem (MiB) | PSS (MiB) | load |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    int bad = 0;
    double sum_cpu[2] = {0, 0};
    long sum_cmd[2] = {0, 0};
    for (int round = 1; round <= rounds; round++) {
        for (bool on : {true, false}) {
            const result r = run(on, seconds, rate);
            std::string load = e2e::read_text("/proc/loadavg");
            load = load.substr(0, load.find(' '));
            if (!r.ok) {
                std::printf("| %d | %s | agent did not run through the period | | | | | | | | | | |\n", round,
                            on ? "on" : "off");
                bad++;
                continue;
            }
            // Two commands in a row with the same value write once; alternating values
            // write every time, so a shortfall is lost work.
            if (r.drove < r.commands) bad++;
            sum_cpu[on] += r.cpu_s;
            sum_cmd[on] += r.commands;
            std::printf("| %d | %s | %ld | %ld | %.2f | %.1f | %.1f | %.2f | %.1f | %.1f | %.2f | %.1f | %s |\n",
                        round, on ? "on" : "off", r.commands, r.drove, r.cpu_s, r.cpu_s / double(r.commands) * 1e6,
                        r.writer_s / double(r.commands) * 1e6, r.cpu_s / r.wall_s * 100.0, double(r.hwm) / 1024.0,
                        double(r.rss) / 1024.0, double(r.shmem) / 1024.0, double(r.pss) / 1024.0, load.c_str());
            std::fflush(stdout);
        }
    }
    if (sum_cmd[0] > 0 && sum_cmd[1] > 0) {
        const double off = sum_cpu[0] / double(sum_cmd[0]) * 1e6, on = sum_cpu[1] / double(sum_cmd[1]) * 1e6;
        std::printf("\nall rounds: %.1f µs per command with the recorder, %.1f without: %+.1f %%\n", on, off,
                    (on - off) / off * 100.0);
    }
    return bad ? 1 : 0;
}
