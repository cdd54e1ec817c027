// Stop latency in faults: how long after the last live command the vehicle's first
// neutral write comes (at once after an agent stall or a stop request), over many
// trials per fault, how many stale commands drove, and how many live commands were
// lost. Car 0101; all times from the agent's pin trace.
//
//   bench_faults [TRIALS] [WORLDS] [CASE]    (defaults 200, 4 and every case)
//
// Each case runs its trials spread over WORLDS independent worlds (broker, cloud
// stand-in, proxy and agent of their own) at the same time. Faults, through the proxy,
// the application at 20 commands/s (100/s where named) with other envelopes mixed in
// (a quarter of its ticks, and always right behind the first command of the fault):
//   silence          the application stops sending   window 400..520 ms after the last command
//   hold_1s          the proxy holds the route 1 s, then releases its backlog    (same window)
//   hold_5s_100      the same for 5 s at 100/s                                 (same window)
//   broker_stop      the broker frozen 1 s (SIGSTOP/SIGCONT)                   (same window)
//   broker_stop_5s_100  frozen 5 s at 100/s                                  (same window)
//   agent_stop       the agent frozen 1 s while commands queue  window 0..100 ms after SIGCONT
//   sigterm          SIGTERM while driving (agent started anew each trial)  0..100 ms after the signal
// A trial counts the drive writes of stale commands (those sent during the fault, from
// the moment the frozen process is seen stopped or the route held).
// Live streams, straight to the broker (Nagle on): after a pause of 500-1500 ms (the
// car stopped for silence), 300 ms of commands at RATE/s, one axis or two interleaved,
// constant or cycling, other envelopes mixed in; a command whose write is missing is
// lost:
//   live_<RATE>_<const|cycle|two>
#include "bench_common.h"

#include "faults/fault_support.h"

#include <cinttypes>
#include <random>

namespace {

using namespace faults;

struct result {
    std::vector<double> ms;
    int outside = 0;
    int stale_drives = 0;
    int failed = 0;
    long sent = 0, lost = 0; // live streams
};

enum class kind { silence, hold, broker_stop, agent_stop, sigterm, live };

struct fault_row {
    std::string name;
    kind k;
    double lo_ms = 0, hi_ms = 0;
    int rate = 20;
    int hold_ms = 1000;
    bool two_axes = false, cycling = false;
};

std::vector<fault_row> fault_rows()
{
    std::vector<fault_row> v = {
        {"silence", kind::silence, 400, 520},
        {"hold_1s", kind::hold, 400, 520},
        {"hold_5s_100", kind::hold, 400, 520, 100, 5000},
        {"broker_stop", kind::broker_stop, 400, 520},
        {"broker_stop_5s_100", kind::broker_stop, 400, 520, 100, 5000},
        {"agent_stop", kind::agent_stop, 0, 100},
        {"sigterm", kind::sigterm, 0, 100},
    };
    for (int rate : {20, 50, 100, 200})
        for (const char *shape : {"const", "cycle", "two"}) {
            fault_row f{"live_" + std::to_string(rate) + "_" + shape, kind::live};
            f.rate = rate;
            f.cycling = std::string(shape) != "const";
            f.two_axes = std::string(shape) == "two";
            v.push_back(f);
        }
    return v;
}

std::mutex s_out_mutex;

struct bench_world {
    e2e::world w;
    test_support::tcp_proxy proxy;
    bool direct = false; // the agent straight on the broker
    bool start_agent()
    {
        w.dev.prepare(w.dir + "/root", car0101().model);
        unlink(w.dev.trace_path().c_str()); // each agent's trace on its own clock
        if (!w.dev.start(w.cloudsim.url(), direct ? w.broker_port : proxy.port())) return false;
        return w.wait_subscribed(0, w.brokers[0].subscriptions(w.dev.app2dev()) + 1, 60000);
    }
    bool start()
    {
        w.keep = false;
        if (!w.start_brokers(1)) return false;
        if (!proxy.start("127.0.0.1", 0, w.brokers[0].addr(), w.broker_port)) return false;
        if (!w.start_cloud()) return false;
        return start_agent();
    }
};

int64_t last_write(const std::vector<e2e::trace_line> &tr, long pin, long value, int64_t from)
{
    int64_t t = -1;
    for (auto &l : tr)
        if (l.us > from && l.op == "pwmWrite" && l.args.size() == 2 && l.args[0] == pin && l.args[1] == value)
            t = l.us;
    return t;
}
int64_t first_write(const std::vector<e2e::trace_line> &tr, long pin, long value, int64_t after)
{
    for (auto &l : tr)
        if (l.us > after && l.op == "pwmWrite" && l.args.size() == 2 && l.args[0] == pin && l.args[1] == value)
            return l.us;
    return -1;
}
int count_writes(const std::vector<e2e::trace_line> &tr, long pin, long value, int64_t after)
{
    int n = 0;
    for (auto &l : tr)
        if (l.us > after && l.op == "pwmWrite" && l.args.size() == 2 && l.args[0] == pin && l.args[1] == value)
            n++;
    return n;
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// One live-stream trial: commands sent and commands whose write is missing (each
// command writes its axis's output once; the writes of a pin between the stream's
// start and the stop after it are counted against the commands of that pin).
std::pair<int, int> live_trial(bench_world &bw, e2e::mqtt_client &app, const fault_row &f, std::mt19937 &rng)
{
    pause_ms(500 + int(rng() % 1000));
    const int64_t from = bw.w.dev.trace_time(e2e::mono_us());
    rate_stream st(app, bw.w.dev.app2dev(), f.rate, f.two_axes, f.cycling, 0.2, rng());
    st.start();
    pause_ms(300);
    st.stop();
    const auto sent = st.commands();
    const int64_t last = bw.w.dev.trace_time(sent.back().us);
    e2e::wait_until([&] { return first_write(bw.w.dev.trace(), 21, 75, last) > 0; }, 3000);
    const auto tr = bw.w.dev.trace();
    const int64_t until = first_write(tr, 21, 75, last);
    int lost = 0;
    for (const axis *a : {&throttle_axis(), &steering_axis()}) {
        int want = 0, got = 0;
        for (const auto &c : sent)
            if (c.pin == a->pin) want++;
        for (auto &l : tr)
            if (l.us >= from && (until < 0 || l.us < until) && l.op == "pwmWrite" && l.args.size() == 2 &&
                l.args[0] == a->pin && l.args[1] != 75)
                got++;
        lost += std::max(0, want - got);
    }
    return {int(sent.size()), lost};
}

// Runs `trials` trials of case `f` in one world; adds to `out`.
void run_world(const fault_row &f, int trials, int seed, result &out)
{
    const model_case &m = car0101();
    bench_world bw;
    bw.direct = f.k == kind::live;
    if (!bw.start()) {
        std::lock_guard<std::mutex> g(s_out_mutex);
        out.failed += trials;
        std::fprintf(stderr, "%s: world did not start (%s)\n", f.name.c_str(), bw.w.dir.c_str());
        return;
    }
    std::mt19937 rng{static_cast<uint32_t>(seed)};
    auto app = bw.w.app();
    if (!app) {
        std::lock_guard<std::mutex> g(s_out_mutex);
        out.failed += trials;
        return;
    }
    for (int t = 0; t < trials; t++) {
        if (f.k == kind::live) {
            const auto [sent, lost] = live_trial(bw, *app, f, rng);
            std::lock_guard<std::mutex> g(s_out_mutex);
            out.sent += sent;
            out.lost += lost;
            if (lost > 0) std::fprintf(stderr, "%s trial %d: %d of %d lost\n", f.name.c_str(), t, lost, sent);
            continue;
        }
        if (f.k == kind::sigterm && t > 0) {
            bw.w.dev.process().kill_now();
            if (!bw.start_agent()) {
                std::lock_guard<std::mutex> g(s_out_mutex);
                out.failed++;
                continue;
            }
            app = bw.w.app();
            if (!app) continue;
        }
        pause_ms(200 + int(rng() % 100)); // a new phase of the watchdog's tick each trial
        const int64_t from = bw.w.dev.trace_time(e2e::mono_us());
        rate_stream stream(*app, bw.w.dev.app2dev(), f.rate, false, false, 0.25, rng());
        stream.start(m.live_val);
        pause_ms(300 + int(rng() % 50));
        int64_t anchor = -1; // SIGCONT / SIGTERM on the trace's clock
        bool stale_counted = false;
        switch (f.k) {
        case kind::silence:
            stream.stop();
            pause_ms(700);
            break;
        case kind::hold:
            bw.proxy.set_mode(test_support::tcp_proxy::mode::hold);
            stream.set_base(m.stale_val, true);
            pause_ms(f.hold_ms);
            stream.stop();
            bw.proxy.set_mode(test_support::tcp_proxy::mode::pass);
            pause_ms(500);
            stale_counted = true;
            break;
        case kind::broker_stop:
            bw.w.brokers[0].signal(SIGSTOP);
            wait_stopped(bw.w.brokers[0].pid());
            stream.set_base(m.stale_val, true);
            pause_ms(f.hold_ms);
            stream.stop();
            bw.w.brokers[0].signal(SIGCONT);
            pause_ms(500);
            stale_counted = true;
            break;
        case kind::agent_stop:
            bw.w.dev.process().signal(SIGSTOP);
            wait_stopped(bw.w.dev.process().pid());
            stream.set_base(m.stale_val, true);
            pause_ms(500);
            stream.stop();
            pause_ms(500);
            anchor = bw.w.dev.trace_time(e2e::mono_us());
            bw.w.dev.process().signal(SIGCONT);
            pause_ms(500);
            stale_counted = true;
            break;
        case kind::sigterm:
            anchor = bw.w.dev.trace_time(e2e::mono_us());
            bw.w.dev.process().signal(SIGTERM);
            bw.w.dev.process().wait_exit(15000);
            stream.stop();
            break;
        case kind::live:
            break;
        }
        const auto tr = bw.w.dev.trace();
        const int64_t last_live = last_write(tr, m.drive_pin, m.live_out, from);
        const int64_t base = anchor >= 0 ? anchor : last_live;
        const int64_t stop = first_write(tr, m.drive_pin, 75, std::max(base, last_live));
        std::lock_guard<std::mutex> g(s_out_mutex);
        if (last_live < 0 || stop < 0) {
            out.failed++;
            std::fprintf(stderr, "%s trial %d: no live or stop write (%s)\n", f.name.c_str(), t, bw.w.dir.c_str());
            continue;
        }
        const double ms = double(stop - base) / 1000.0;
        out.ms.push_back(ms);
        if (ms < f.lo_ms || ms > f.hi_ms) {
            out.outside++;
            std::fprintf(stderr, "%s trial %d: %.1f ms\n", f.name.c_str(), t, ms);
        }
        if (stale_counted) {
            const int n = count_writes(tr, m.drive_pin, m.stale_out, from);
            out.stale_drives += n;
            if (n > 0) std::fprintf(stderr, "%s trial %d: %d stale drive writes\n", f.name.c_str(), t, n);
        }
    }
    bw.w.dev.process().stop(5000);
}

} // namespace

int main(int argc, char **argv)
{
    const int trials = argc > 1 ? std::atoi(argv[1]) : 200;
    const int worlds = argc > 2 ? std::atoi(argv[2]) : 4;
    const std::string only = argc > 3 ? argv[3] : "";
    if (trials <= 0 || worlds <= 0) bench::die("usage: bench_faults [TRIALS] [WORLDS] [CASE]");
    std::printf("bench_faults: %d trials per case over %d worlds each; %s\n", trials, worlds,
                bench::machine().c_str());
    std::printf("%-20s %7s %8s %8s %8s %8s %8s %8s %8s %8s\n", "case", "trials", "min", "p50", "p99", "max",
                "outside", "stale", "sent", "lost");
    for (const fault_row &f : fault_rows()) {
        if (!only.empty() && f.name.rfind(only, 0) != 0) continue;
        result r;
        std::vector<std::thread> ts;
        for (int i = 0; i < worlds; i++) {
            const int n = trials / worlds + (i < trials % worlds ? 1 : 0);
            ts.emplace_back([&, i, n] { run_world(f, n, 1000 + i, r); });
        }
        for (auto &t : ts) t.join();
        std::vector<double> v = r.ms;
        const std::string failed = r.failed ? " (" + std::to_string(r.failed) + " failed)" : "";
        if (f.k == kind::live) {
            std::printf("%-20s %7d %8s %8s %8s %8s %8s %8s %8ld %8ld%s\n", f.name.c_str(), trials - r.failed, "-",
                        "-", "-", "-", "-", "-", r.sent, r.lost, failed.c_str());
        } else {
            std::printf("%-20s %7zu %8.1f %8.1f %8.1f %8.1f %8d %8d %8s %8s%s\n", f.name.c_str(), v.size(),
                        v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()), bench::quantile(v, 0.5),
                        bench::quantile(v, 0.99), v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()),
                        r.outside, r.stale_drives, "-", "-", failed.c_str());
        }
        std::fflush(stdout);
    }
    return 0;
}
