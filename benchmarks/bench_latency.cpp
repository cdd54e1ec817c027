// Command latency: a drive command published on the broker -> the drive's PWM write on
// the simulated board, against the floor client's write and the broker-only hop of the
// same publishes.
//
//   bench_latency [COUNT [RATE_PER_S [first|last [nagle|nodelay]]]]
//                                  (default 10000 at 100/s, first, nagle)
//
// "first": the floor client subscribes before the agent does, "last": after it. The
// broker hands a message to the older subscription first, so "first" gives the floor
// the broker's fan-out gap (the ratio is an upper bound of the agent's), "last" gives
// it to the agent (a lower bound). "nodelay" starts the broker with set_tcp_nodelay true (mosquitto's default
// keeps Nagle's algorithm on, which holds a message to the agent for up to 40 ms after the agent published, e.g.
// its heartbeat, until the agent's delayed ACK arrives).
//
// Processes and clocks, as a user runs them: the agent is build/rcagent on the simulated
// board in a process of its own, the floor client (bench_floor) another one, the broker
// a real mosquitto on loopback. The agent's pin trace opens with a "clock" line that
// puts its stamps on CLOCK_MONOTONIC, the floor stamps its lines with CLOCK_MONOTONIC,
// and publish and receive times are taken here on the same clock.
//
// Per command i: t_pub (just before mosquitto_publish), t_obs (an observer subscribed
// before both receives it: the broker-only hop), t_pwm (the agent's trace line of the
// drive's write) and t_floor (the floor's). Commands cycle through eight throttle
// values; a write is matched by time to the latest command published before it that
// carries its value, after the previous write's command, so a command that never drove
// is counted as lost, never as a slow one, and the first lost ones are printed. At 2
// commands/s every command comes after a pause of more than the silence window: the
// "first command after a pause" line. BENCH_DUMP=<file> writes every sample.
//
// The floor (floor_client.h): a minimal libmosquitto + cJSON client that parses each
// command and writes the same kind of trace line. The agent's publish -> write
// quantiles over the floor's in the same run are the ratios printed. The machine's CPU use over the run
// (/proc/stat) and the load average say how busy the machine was.
#include "bench_common.h"

#include <cinttypes>

namespace {

struct sample {
    int64_t pub = 0, obs = 0, pwm = 0, floor = 0;
};

// Busy and total jiffies of all CPUs (/proc/stat's first line).
std::pair<long long, long long> cpu_jiffies()
{
    std::ifstream in("/proc/stat");
    std::string cpu;
    long long v, busy = 0, total = 0;
    in >> cpu;
    for (int i = 0; i < 8 && in >> v; i++) {
        total += v;
        if (i != 3 && i != 4) busy += v; // not idle, not iowait
    }
    return {busy, total};
}

// The first few commands of `s` whose `field` is 0 (did not drive): "#index@ms".
std::string lost_list(const std::vector<sample> &s, int64_t sample::*field)
{
    std::string out;
    int n = 0;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i].*field) continue;
        if (n++ < 10) out += " #" + std::to_string(i) + "@" + std::to_string((s[i].pub - s[0].pub) / 1000) + "ms";
    }
    if (n > 10) out += " ...";
    return out;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

void report(const char *name, std::vector<double> v)
{
    std::vector<double> c = v;
    double p50 = bench::quantile(c, 0.50), p99 = bench::quantile(c, 0.99), p999 = bench::quantile(c, 0.999);
    double mx = c.empty() ? 0 : c.back();
    std::printf("| %-36s | %8.1f | %8.1f | %8.1f | %9.1f |\n", name, p50, p99, p999, mx);
}

} // namespace

int main(int argc, char **argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rate = argc > 2 ? std::atoi(argv[2]) : 100;
    const std::string order = argc > 3 ? argv[3] : "first";
    const std::string nagle = argc > 4 ? argv[4] : "nagle";
    if (count <= 0 || rate <= 0 || (order != "first" && order != "last") ||
        (nagle != "nagle" && nagle != "nodelay"))
        bench::die("usage: bench_latency [COUNT [RATE_PER_S [first|last [nagle|nodelay]]]]");

    e2e::world w;
    w.broker_tcp_nodelay = nagle == "nodelay";
    if (!w.start_brokers(1)) bench::die("broker did not start");
    if (!w.start_cloud()) bench::die("cloudsim did not start");
    w.dev.prepare(w.dir + "/root", "0101");
    e2e::mqtt_client pub, obs;
    if (!obs.connect("127.0.0.1", w.broker_port, w.user, w.password) || !obs.subscribe(w.dev.app2dev()))
        bench::die("observer");
    const std::string floor_trace = w.dir + "/floor.trace";
    e2e::child_process floor;
    auto start_floor = [&](int subscribed_before) {
        if (!floor.start({e2e::binary_dir() + "/benchmarks/bench_floor", std::to_string(w.broker_port), w.user,
                          w.password, w.dev.app2dev(), floor_trace},
                         {}, w.dir + "/floor.out"))
            bench::die("floor client did not start");
        if (!e2e::wait_until([&] { return w.brokers[0].subscriptions(w.dev.app2dev()) >= subscribed_before + 1; },
                             10000, 5))
            bench::die("floor client did not subscribe");
    };
    if (order == "first") start_floor(1);
    if (!w.dev.start(w.cloudsim.url(), w.broker_port)) bench::die("the agent did not start (see " + w.dir + ")");
    if (!e2e::wait_until([&] { return w.brokers[0].subscriptions(w.dev.app2dev()) >= (order == "first" ? 3 : 2); },
                         90000, 50))
        bench::die("the agent did not subscribe (see " + w.dir + ")");
    if (order == "last") start_floor(2);
    if (!pub.connect("127.0.0.1", w.broker_port, w.user, w.password)) bench::die("publisher");

    // Car 0101 forward: val 80, 90, ..., 150 write 68, 67, ..., 61 on pin 21.
    const int vals[8] = {80, 90, 100, 110, 120, 130, 140, 150};
    std::vector<sample> s(static_cast<size_t>(count));
    std::vector<std::string> msgs;
    for (int v : vals) msgs.push_back(e2e::drive_message(1, 1, v));
    // Warm-up, not measured.
    for (int i = 0; i < 50; i++) {
        pub.publish(w.dev.app2dev(), msgs[size_t(i % 8)]);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    obs.clear();
    // The agent's trace clock against CLOCK_MONOTONIC (its "clock" line).
    const int64_t now = e2e::mono_us(), on_trace = w.dev.trace_time(now);
    if (on_trace < 0) bench::die("the agent's trace has no clock line");
    const int64_t epoch = now - on_trace;
    const int64_t floor_from = e2e::mono_us();
    const auto jiffies0 = cpu_jiffies();
    const std::string load0 = e2e::read_text("/proc/loadavg");

    const auto period = std::chrono::nanoseconds(1000000000LL / rate);
    // A publisher woken late sends on from then, as an app does, instead of catching
    // up in a burst: a burst of more than eight commands would carry every value twice
    // within a moment, and its writes could not be told apart by time.
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < count; i++) {
        next += period;
        std::this_thread::sleep_until(next);
        next = std::max(next, std::chrono::steady_clock::now() - period / 2);
        s[size_t(i)].pub = e2e::mono_us();
        pub.publish(w.dev.app2dev(), msgs[size_t(i % 8)]);
    }
    const auto jiffies1 = cpu_jiffies();
    // Let the last writes land.
    e2e::wait_until([&] { return obs.messages().size() >= size_t(count); }, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    floor.stop();
    std::vector<e2e::trace_line> floor_writes;
    const int64_t trace_from = floor_from - epoch;
    for (auto &t : e2e::read_trace(floor_trace))
        if (t.us >= floor_from) floor_writes.push_back(t);

    // Observer times in publish order (QoS 0 on loopback keeps the order).
    auto got = obs.messages();
    // Drive writes on pin 21 after the warm-up, in order; 75 are stops, not drives.
    std::vector<e2e::trace_line> writes;
    for (auto &t : w.dev.trace())
        if (t.op == "pwmWrite" && t.args.size() == 2 && t.args[0] == 21 && t.args[1] != 75 && t.us >= trace_from)
            writes.push_back(t);

    // Match by time on the trace's clock: a write belongs to the latest command published
    // before it whose value it carries (command i writes 68 - (i % 8)) and that comes
    // after the command of the previous write; commands without a write did not drive
    // and are counted as lost, never as slow.
    auto match = [&](const std::vector<e2e::trace_line> &ws, int64_t clock_offset, bool agent) {
        size_t matched_n = 0;
        int next = 0; // commands before this one are taken or passed over
        for (const auto &t : ws) {
            if (t.args.size() != 2) continue;
            const int64_t at = t.us + clock_offset; // on CLOCK_MONOTONIC
            int best = -1;
            for (int j = next; j < count && s[size_t(j)].pub <= at; j++)
                if (68 - (j % 8) == t.args[1]) best = j;
            if (best < 0) continue;
            (agent ? s[size_t(best)].pwm : s[size_t(best)].floor) = at;
            next = best + 1;
            matched_n++;
        }
        return matched_n;
    };
    const size_t matched = match(writes, epoch, true);
    match(floor_writes, 0, false);
    size_t lost = 0, floor_lost = 0;
    for (int i = 0; i < count; i++) {
        if (size_t(i) < got.size()) s[size_t(i)].obs = got[size_t(i)].recv_us;
        if (!s[size_t(i)].pwm) lost++;
        if (!s[size_t(i)].floor) floor_lost++;
    }
    // BENCH_DUMP=<file>: every sample as "pub_us obs_us pwm_us floor_us" (CLOCK_MONOTONIC,
    // 0 = none).
    if (const char *dump = getenv("BENCH_DUMP")) {
        std::ofstream out(dump);
        for (const auto &x : s) out << x.pub << " " << x.obs << " " << x.pwm << " " << x.floor << "\n";
    }
    std::vector<double> hop, e2e_lat, added, floor_lat, floor_added;
    size_t over10 = 0, floor_over10 = 0;
    for (const auto &x : s) {
        if (x.obs) hop.push_back(double(x.obs - x.pub));
        if (x.pwm) e2e_lat.push_back(double(x.pwm - x.pub));
        if (x.pwm && x.obs) added.push_back(double(x.pwm - x.obs));
        if (x.floor) floor_lat.push_back(double(x.floor - x.pub));
        if (x.floor && x.obs) floor_added.push_back(double(x.floor - x.obs));
        if (x.pwm && x.pwm - x.pub > 10000) over10++;
        if (x.floor && x.floor - x.pub > 10000) floor_over10++;
    }

    std::printf("machine: %s\n", bench::machine().c_str());
    std::printf("agent and floor client in processes of their own; the floor subscribed %s the agent, the "
                "observer before both; broker set_tcp_nodelay %s\n",
                order == "first" ? "before" : "after", nagle == "nodelay" ? "true" : "false (default)");
    std::printf("commands: %d at %d/s; agent drove %zu, did not drive (lost) %zu%s; floor lost %zu%s; observer "
                "got %zu\n",
                count, rate, matched, lost, lost_list(s, &sample::pwm).c_str(), floor_lost,
                lost_list(s, &sample::floor).c_str(), got.size());
    std::printf("| %-36s | %8s | %8s | %8s | %9s |\n", "latency (µs)", "p50", "p99", "p99.9", "max");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(38, '-').c_str(), std::string(10, '-').c_str(),
                std::string(10, '-').c_str(), std::string(10, '-').c_str(), std::string(11, '-').c_str());
    report("broker only: publish -> subscriber", hop);
    report("publish -> PWM write (agent)", e2e_lat);
    report("agent added: subscriber -> PWM write", added);
    report("publish -> floor client's write", floor_lat);
    report("floor added: subscriber -> its write", floor_added);
    std::vector<double> h2 = hop, e2 = e2e_lat;
    std::printf("agent's share (publish->PWM minus broker hop): p50 %.1f µs, p99 %.1f µs\n",
                bench::quantile(e2, 0.50) - bench::quantile(h2, 0.50),
                bench::quantile(e2, 0.99) - bench::quantile(h2, 0.99));
    std::vector<double> a2 = e2e_lat, f2 = floor_lat;
    const double a50 = bench::quantile(a2, 0.50), a99 = bench::quantile(a2, 0.99),
                 a999 = bench::quantile(a2, 0.999);
    const double f50 = bench::quantile(f2, 0.50), f99 = bench::quantile(f2, 0.99),
                 f999 = bench::quantile(f2, 0.999);
    std::printf("publish -> write, agent over floor: p50 %.1f / %.1f µs = %.2f, p99 %.1f / %.1f µs = %.2f, "
                "p99.9 %.1f / %.1f µs = %.2f\n",
                a50, f50, ratio(a50, f50), a99, f99, ratio(a99, f99), a999, f999, ratio(a999, f999));
    std::printf("publish -> write over 10 ms: agent %zu, floor %zu of %d (floor did not write: %zu)\n", over10,
                floor_over10, count, floor_lost);
    // The first command after a pause (more than the 400 ms silence window since the
    // one before): nothing may hold it back.
    std::vector<double> first_e2e, first_added;
    for (int i = 1; i < count; i++) {
        const sample &x = s[size_t(i)];
        if (x.pub - s[size_t(i - 1)].pub <= 400000) continue;
        if (x.pwm) first_e2e.push_back(double(x.pwm - x.pub));
        if (x.pwm && x.obs) first_added.push_back(double(x.pwm - x.obs));
    }
    if (!first_e2e.empty()) {
        std::vector<double> a = first_e2e, b = first_added;
        std::printf("first command after a pause: %zu; publish -> PWM write p50 %.1f µs, p99 %.1f µs; "
                    "subscriber -> PWM write p50 %.1f µs, p99 %.1f µs\n",
                    first_e2e.size(), bench::quantile(a, 0.5), bench::quantile(a, 0.99), bench::quantile(b, 0.5),
                    bench::quantile(b, 0.99));
    }
    const double busy =
        double(jiffies1.first - jiffies0.first) / double(std::max(1LL, jiffies1.second - jiffies0.second));
    std::printf("machine during the run: %.0f %% of all CPUs busy; load average before: %s", busy * 100,
                load0.c_str());
    std::fflush(stdout);

    pub.disconnect();
    obs.disconnect();
    return lost == 0 ? 0 : 3;
}
