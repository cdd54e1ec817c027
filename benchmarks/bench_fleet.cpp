// A fleet on one machine: N simulated vehicles of mixed models (build/rcagent on the
// simulated board, each in its own root with its own device number) against one or
// more mosquitto brokers on loopback, every vehicle driven at RATE commands per second.
//
//   bench_fleet N [SECONDS [RATE]]          (default 30 s at 20 commands/s)
//
// Cores (lists as taskset takes them, e.g. "0-1,4"): the brokers run on
// BENCH_BROKER_CPUS (default "0"), this benchmark's publishers and observers on
// BENCH_CLIENT_CPUS (default "1"), the vehicles on BENCH_AGENT_CPUS (default the other
// cores). They are pinned with taskset; on a shared machine other work may still run on
// the same cores (the load average is printed with the figures).
//
// BENCH_BROKERS=K (default 1) starts K brokers; vehicle i uses broker i % K (its broker
// port), and every broker has a publisher thread and an observer of its own.
//
// Models in turn: 0101, 0204, 0101, 0405, 0102 (two in five are car 0101). Reported:
// - per model: vehicles, CPU (% of one core: the run time of all threads over the
//   period, from schedstat), peak RSS (VmHWM) and PSS (smaps_rollup) at the end,
//   wake-ups per second (context switches of all threads);
// - the agents' total CPU as a share of the whole machine, and each broker's;
// - latency: publish -> receive of an observer subscribed to app2dev/# (the broker-only
//   hop) and publish -> the drive's PWM write in the vehicle's pin trace.
// A publisher thread woken more than a period late sends on from then, as an app does,
// instead of sending a vehicle a burst of its missed commands (the slots it let pass
// are printed, neither sent nor counted).
// Every command carries its number ("seq" in its body): the observer's receipts are
// matched to the commands by that number. The car 0101 vehicles' drive commands cycle
// through eight throttle values; a command's write is the first write of its value on
// pin 21 at or after its publish (on the trace's clock line) and before the next
// command of the same value. Commands the observer never saw and 0101 commands that
// never drove are counted as lost (the first ones printed), never as slow.
// The broker logs only errors, warnings and subscriptions (a full log at 10 000
// messages a second would slow it); prompt downloads are switched off and the
// internet check answers at once (RCAGENT_PROMPT_STORE_URL empty, the first ping
// target answering), so start-up is short. Vehicles start in batches of 25.
//
// Everything runs in process groups that are killed when the benchmark ends, also on
// SIGINT/SIGTERM (the benchmark then stops early and cleans up); each child also gets
// SIGKILL should the benchmark itself die (PR_SET_PDEATHSIG). BENCH_KEEP=1 keeps the
// files (roots, traces, broker logs) and lists per vehicle what was sent and observed.
#include "bench_common.h"

#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace {

std::atomic<bool> s_interrupted{false};
void on_signal(int) { s_interrupted = true; }

const char *const MODELS[] = {"0101", "0204", "0101", "0405", "0102"};
constexpr int BATCH = 25;
constexpr int VALUES = 8; // car 0101 forward: val 80, 90, ..., 150 write 68, 67, ..., 61 on pin 21

// "0-3,6" -> {0, 1, 2, 3, 6}; empty on a malformed list.
std::vector<int> parse_cpus(const std::string &list)
{
    std::vector<int> out;
    std::stringstream ss(list);
    for (std::string part; std::getline(ss, part, ',');) {
        int a = 0, b = 0;
        if (std::sscanf(part.c_str(), "%d-%d", &a, &b) == 2 && a <= b) {
            for (int c = a; c <= b; c++) out.push_back(c);
        } else if (std::sscanf(part.c_str(), "%d", &a) == 1) {
            out.push_back(a);
        } else {
            return {};
        }
    }
    return out;
}

std::string env_or(const char *name, const std::string &fallback)
{
    const char *v = getenv(name);
    return v && *v ? v : fallback;
}

struct vehicle {
    std::string model, number, root;
    size_t broker = 0;
    e2e::child_process proc; // dies with the benchmark
    double cpu0 = 0, cpu1 = 0;
    long long cs0 = 0, cs1 = 0;
    long hwm = 0, pss = 0;
    std::vector<int64_t> pub; // publish time of command k (k = its "seq")
    std::vector<int64_t> obs; // the observer's receipt of command k, 0 when not seen
    int first_recorded = 0;   // commands before it were the warm-up
};

// Receives every app2dev/# message of one broker and notes, by the command's number,
// when it came.
class observer {
public:
    bool start(int port, const std::unordered_map<std::string, size_t> *index, std::vector<vehicle> *fleet,
               std::mutex *lock)
    {
        index_ = index;
        fleet_ = fleet;
        lock_ = lock;
        m_ = mosquitto_new(nullptr, true, this);
        if (!m_) return false;
        mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_username_pw_set(m_, "fleet", "fleet");
        mosquitto_subscribe_callback_set(m_, [](mosquitto *, void *self, int, int, const int *) {
            static_cast<observer *>(self)->subscribed_ = true;
        });
        mosquitto_message_callback_set(m_, [](mosquitto *, void *self, const mosquitto_message *msg) {
            const int64_t now = e2e::mono_us();
            static_cast<observer *>(self)->got(msg, now);
        });
        if (mosquitto_connect(m_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return false;
        if (mosquitto_subscribe(m_, nullptr, "app2dev/#", 0) != MOSQ_ERR_SUCCESS) return false;
        if (mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS) return false;
        return e2e::wait_until([this] { return subscribed_.load(); }, 10000);
    }
    ~observer()
    {
        if (!m_) return;
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, true);
        mosquitto_destroy(m_);
    }

private:
    void got(const mosquitto_message *msg, int64_t now)
    {
        auto it = index_->find(msg->topic);
        if (it == index_->end() || !msg->payload) return;
        const std::string text(static_cast<const char *>(msg->payload), size_t(msg->payloadlen));
        const size_t at = text.find("\"seq\":");
        if (at == std::string::npos) return;
        const long k = std::atol(text.c_str() + at + 6);
        std::lock_guard<std::mutex> g(*lock_);
        vehicle &v = (*fleet_)[it->second];
        if (k >= 0 && size_t(k) < v.obs.size() && v.obs[size_t(k)] == 0) v.obs[size_t(k)] = now;
    }

    mosquitto *m_ = nullptr;
    const std::unordered_map<std::string, size_t> *index_ = nullptr;
    std::vector<vehicle> *fleet_ = nullptr;
    std::mutex *lock_ = nullptr;
    std::atomic<bool> subscribed_{false};
};

void row(const char *name, std::vector<double> v)
{
    if (v.empty()) {
        std::printf("| %-40s | no samples |\n", name);
        return;
    }
    std::vector<double> c = v;
    const double p50 = bench::quantile(c, 0.5), p99 = bench::quantile(c, 0.99), p999 = bench::quantile(c, 0.999);
    std::printf("| %-40s | %8.0f | %8.0f | %8.0f | %9.0f | %8zu |\n", name, p50, p99, p999, c.back(), c.size());
}

// One broker: its process, configuration, log and CPU over the period.
struct broker_proc {
    int port = 0;
    std::string conf, log;
    e2e::child_process proc;
    double cpu0 = 0, cpu1 = 0;
};

} // namespace

int main(int argc, char **argv)
{
    const int n = argc > 1 ? std::atoi(argv[1]) : 0;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    const int rate = argc > 3 ? std::atoi(argv[3]) : 20;
    const int n_brokers = std::atoi(env_or("BENCH_BROKERS", "1").c_str());
    if (n <= 0 || seconds <= 0 || rate <= 0 || rate > 1000 || n_brokers <= 0 || n_brokers > 16)
        bench::die("usage: bench_fleet N [SECONDS [RATE]]  (BENCH_BROKERS 1..16)");
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    const int ncpu = int(std::thread::hardware_concurrency());
    const std::string broker_cpus = env_or("BENCH_BROKER_CPUS", "0");
    const std::string client_cpus = env_or("BENCH_CLIENT_CPUS", "1");
    const std::string agent_cpus = env_or("BENCH_AGENT_CPUS", "2-" + std::to_string(ncpu - 1));
    const std::vector<int> client_set = parse_cpus(client_cpus);
    if (parse_cpus(broker_cpus).empty() || client_set.empty() || parse_cpus(agent_cpus).empty())
        bench::die("bad CPU list in BENCH_BROKER_CPUS, BENCH_CLIENT_CPUS or BENCH_AGENT_CPUS");
    // This process (publishers, observers) on its cores; children are pinned by taskset.
    cpu_set_t mine;
    CPU_ZERO(&mine);
    for (int c : client_set) CPU_SET(c, &mine);
    if (sched_setaffinity(0, sizeof mine, &mine) != 0) bench::die("sched_setaffinity failed");

    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
    rlimit nproc{};
    getrlimit(RLIMIT_NPROC, &nproc);
    std::printf("machine: %s\n", bench::machine().c_str());
    std::printf("limits: open files %llu, processes %s; load average at start: %s",
                (unsigned long long)nofile.rlim_cur,
                nproc.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(nproc.rlim_cur).c_str(),
                e2e::read_text("/proc/loadavg").c_str());
    std::printf("cores: brokers %s, publishers and observers %s, vehicles %s; brokers: %d\n", broker_cpus.c_str(),
                client_cpus.c_str(), agent_cpus.c_str(), n_brokers);
    if (nofile.rlim_cur < rlim_t(n) * 4 + 100) bench::die("too few open files allowed for the broker");

    const std::string dir = e2e::make_temp_dir("rcagent-fleet-");
    std::vector<std::unique_ptr<broker_proc>> brokers;
    std::vector<vehicle> fleet(static_cast<size_t>(n));
    auto cleanup = [&] {
        for (auto &v : fleet) v.proc.kill_now();
        for (auto &b : brokers) b->proc.kill_now();
    };
    for (int k = 0; k < n_brokers; k++) {
        auto b = std::make_unique<broker_proc>();
        b->port = e2e::free_tcp_port("127.0.0.1");
        b->conf = dir + "/mosquitto" + std::to_string(k) + ".conf";
        b->log = dir + "/mosquitto" + std::to_string(k) + ".log";
        e2e::write_text(b->conf, "per_listener_settings false\nallow_anonymous true\npersistence false\n"
                                 "log_dest file " +
                                     b->log +
                                     "\n"
                                     "log_type error\nlog_type warning\nlog_type subscribe\n"
                                     "max_connections -1\n"
                                     "user " +
                                     e2e::current_user_name() +
                                     "\n"
                                     "listener " +
                                     std::to_string(b->port) + " 127.0.0.1\n");
        b->proc.die_with_parent(true);
        const bool started = b->proc.start({"taskset", "-c", broker_cpus, "mosquitto", "-c", b->conf}, {},
                                           dir + "/mosquitto" + std::to_string(k) + ".out");
        const int port = b->port;
        brokers.push_back(std::move(b));
        if (!started || !e2e::wait_until([&] { return e2e::tcp_accepts("127.0.0.1", port); }, 10000)) {
            cleanup();
            bench::die("broker did not start");
        }
    }
    e2e::cloud cloudsim;
    if (!cloudsim.start(dir + "/cloud", {"--broker", "127.0.0.1"})) {
        cleanup();
        bench::die("cloud stand-in did not start");
    }

    // Commands per vehicle: warm-up and period, with room for a late publisher.
    const int64_t period_us = 1000000 / rate;
    const int64_t warm_us = 3000000, run_us = int64_t(seconds) * 1000000;
    const size_t max_cmds = size_t((warm_us + run_us) / period_us) + 16;
    std::unordered_map<std::string, size_t> index;
    for (int i = 0; i < n; i++) {
        vehicle &v = fleet[size_t(i)];
        v.model = MODELS[i % 5];
        v.broker = size_t(i % n_brokers);
        char num[32];
        std::snprintf(num, sizeof num, "RC%s%08d", v.model.c_str(), i + 1);
        v.number = num;
        v.root = dir + "/v" + std::to_string(i);
        v.pub.reserve(max_cmds);
        v.obs.assign(max_cmds, 0);
        e2e::agent a;
        a.prepare(v.root, v.model);
        e2e::write_text(v.root + "/home/orangepi/car/master/Deviceld.txt", v.number + "\n");
        index["app2dev/" + v.number] = size_t(i);
    }

    // Start in batches; a batch is up when its brokers logged each one's subscription.
    const int64_t t_start = e2e::mono_us();
    for (int b = 0; b < n && !s_interrupted; b += BATCH) {
        for (int i = b; i < std::min(n, b + BATCH); i++) {
            vehicle &v = fleet[size_t(i)];
            const std::string url = cloudsim.url();
            std::vector<std::string> env = {
                "RCAGENT_ROOT=" + v.root,
                "RCAGENT_CONFIG=" + v.root + "/settings.conf",
                "RCAGENT_HARDWARE=sim",
                "RCAGENT_STARTUP_WAIT_SCALE=0",
                "RCAGENT_SIM_TRACE=" + v.root + "/pins.trace",
                "RCAGENT_SIM_INPUTS=" + v.root + "/sim_inputs",
                "RCAGENT_CONFIG_URL=" + url,
                "RCAGENT_PROMPT_STORE_URL=",
                "RCAGENT_TTS_URL=" + url + "/api/v1/tts",
                "RCAGENT_CONNECTIVITY_HOST=" + url.substr(url.find("://") + 3),
                "RCAGENT_PING_TARGETS=127.0.0.1",
                "RCAGENT_FAKE_PING_OK=127.0.0.1",
                "RCAGENT_BROKER_PORT=" + std::to_string(brokers[v.broker]->port),
                std::string("RCAGENT_BROKER_PASSWORD=") + e2e::BROKER_PASSWORD,
                std::string("RCAGENT_ARCHIVE_PASSWORD=") + e2e::ARCHIVE_PASSWORD,
                "RCAGENT_FAKE_LOG=" + v.root + "/fake_calls.log",
                "PATH=" + e2e::fakes_dir() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
            };
            v.proc.die_with_parent(true);
            if (!v.proc.start({"taskset", "-c", agent_cpus, e2e::agent_binary()}, env, v.root + "/agent.out")) {
                cleanup();
                bench::die("could not start vehicle " + std::to_string(i));
            }
        }
        const bool up = e2e::wait_until(
            [&] {
                std::vector<std::string> logs;
                for (auto &br : brokers) logs.push_back(e2e::read_text(br->log));
                for (int i = b; i < std::min(n, b + BATCH); i++) {
                    const vehicle &v = fleet[size_t(i)];
                    if (logs[v.broker].find(" 0 app2dev/" + v.number + "\n") == std::string::npos) return false;
                }
                return true;
            },
            120000, 100);
        if (!up) {
            cleanup();
            bench::die("vehicles " + std::to_string(b) + ".. did not subscribe within 120 s; files in " + dir);
        }
    }
    std::printf("fleet of %d up in %.1f s\n", n, double(e2e::mono_us() - t_start) / 1e6);
    std::fflush(stdout);

    std::mutex obs_lock;
    std::vector<std::unique_ptr<observer>> observers;
    std::vector<std::unique_ptr<e2e::mqtt_client>> pubs;
    for (auto &br : brokers) {
        observers.push_back(std::make_unique<observer>());
        pubs.push_back(std::make_unique<e2e::mqtt_client>());
        if (!observers.back()->start(br->port, &index, &fleet, &obs_lock) ||
            !pubs.back()->connect("127.0.0.1", br->port, "fleet", "fleet")) {
            cleanup();
            bench::die("observer or publisher did not connect");
        }
    }
    std::vector<std::string> topics;
    for (const auto &v : fleet) topics.push_back("app2dev/" + v.number);

    // Every vehicle gets a command every 1/RATE s, the vehicles of each broker spread
    // evenly over that by its own publisher thread.
    std::atomic<long long> late_skipped{0}; // command slots a late publisher let pass
    auto drive = [&](size_t k, int64_t until_rel, int64_t t0) {
        std::vector<size_t> mine;
        for (size_t i = 0; i < fleet.size(); i++)
            if (fleet[i].broker == k) mine.push_back(i);
        if (mine.empty()) return;
        std::vector<int64_t> due(mine.size());
        for (size_t j = 0; j < mine.size(); j++) due[j] = t0 + period_us * int64_t(j) / int64_t(mine.size());
        size_t next = 0;
        for (;;) {
            const int64_t when = due[next];
            if (when - t0 >= until_rel || s_interrupted) return;
            const int64_t now = e2e::mono_us();
            if (when > now) std::this_thread::sleep_for(std::chrono::microseconds(when - now));
            // A publisher more than a period late sends this vehicle's command now and
            // goes on from there, as an app does: catching up would send it a burst of
            // commands at once, a backlog that the vehicle rightly drops.
            if (now - when > period_us) {
                late_skipped += (now - when) / period_us;
                due[next] = now;
            }
            vehicle &v = fleet[mine[next]];
            const size_t seq = v.pub.size();
            if (seq >= max_cmds) return;
            const int val = 80 + 10 * int(seq % VALUES);
            const std::string msg = e2e::drive_message(1, 1, val, ",\"seq\":" + std::to_string(seq));
            v.pub.push_back(e2e::mono_us());
            pubs[k]->publish(topics[mine[next]], msg);
            due[next] += period_us;
            next = (next + 1) % mine.size();
        }
    };
    auto drive_all = [&](int64_t until_rel) {
        const int64_t t0 = e2e::mono_us();
        std::vector<std::thread> threads;
        for (size_t k = 0; k < brokers.size(); k++) threads.emplace_back(drive, k, until_rel, t0);
        for (auto &t : threads) t.join();
    };
    drive_all(warm_us);
    late_skipped = 0;
    for (auto &v : fleet) {
        v.cpu0 = bench::cpu_seconds(v.proc.pid());
        v.cs0 = bench::context_switches(v.proc.pid(), nullptr);
        v.first_recorded = int(v.pub.size());
    }
    for (auto &br : brokers) br->cpu0 = bench::cpu_seconds(br->proc.pid());
    const int64_t t_run = e2e::mono_us();
    drive_all(run_us);
    const double wall = double(e2e::mono_us() - t_run) / 1e6;
    for (auto &v : fleet) {
        v.cpu1 = bench::cpu_seconds(v.proc.pid());
        v.cs1 = bench::context_switches(v.proc.pid(), nullptr);
        v.hwm = bench::status_kib(v.proc.pid(), "VmHWM");
        v.pss = bench::status_kib(v.proc.pid(), "Pss", "smaps_rollup");
    }
    for (auto &br : brokers) br->cpu1 = bench::cpu_seconds(br->proc.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(1000)); // the last writes land
    int alive = 0;
    for (auto &v : fleet) alive += ::kill(v.proc.pid(), 0) == 0 && v.cpu1 >= 0 ? 1 : 0;
    for (auto &v : fleet) v.proc.kill_now();
    observers.clear();

    std::vector<double> hop, total;
    size_t recorded = 0, unobserved = 0, matched = 0, lost = 0, over10 = 0;
    std::string unobserved_list, lost_list;
    for (size_t i = 0; i < fleet.size(); i++) {
        vehicle &v = fleet[i];
        for (size_t k = size_t(v.first_recorded); k < v.pub.size(); k++) {
            recorded++;
            if (v.obs[k]) {
                hop.push_back(double(v.obs[k] - v.pub[k]));
            } else if (unobserved++ < 10) {
                unobserved_list += " " + v.number + "#" + std::to_string(k);
            }
        }
        if (v.model != "0101") continue;
        auto tr = e2e::read_trace(v.root + "/pins.trace");
        int64_t off = 0; // trace time + off = this process's mono_us()
        bool have_clock = false;
        for (auto &t : tr)
            if (t.op == "clock" && t.args.size() == 1) {
                off = t.args[0] - t.us;
                have_clock = true;
                break;
            }
        if (!have_clock) bench::die("no clock line in " + v.root + "/pins.trace");
        std::vector<const e2e::trace_line *> writes;
        for (auto &t : tr)
            if (t.op == "pwmWrite" && t.args.size() == 2 && t.args[0] == 21 && t.args[1] != 75)
                writes.push_back(&t);
        std::vector<bool> used(writes.size(), false);
        size_t from = 0;
        for (size_t k = size_t(v.first_recorded); k < v.pub.size(); k++) {
            const long want = 68 - long(k % VALUES);
            const int64_t start = v.pub[k];
            const int64_t until = k + VALUES < v.pub.size() ? v.pub[k + VALUES] : INT64_MAX;
            while (from < writes.size() && writes[from]->us + off < start) from++;
            bool found = false;
            for (size_t j = from; j < writes.size() && writes[j]->us + off < until; j++) {
                if (used[j] || writes[j]->args[1] != want) continue;
                used[j] = true;
                found = true;
                const double d = double(writes[j]->us + off - start);
                total.push_back(d);
                if (d > 10000) over10++;
                break;
            }
            if (found) {
                matched++;
            } else if (lost++ < 10) {
                lost_list += " " + v.number + "#" + std::to_string(k);
            }
        }
    }

    std::printf("vehicles: %d (%d still running at the end); %d s at %d commands/s each (%d/s in all)\n", n, alive,
                seconds, rate, n * rate);
    std::printf(
        "| model | vehicles | CPU (%% of one core, mean) | CPU max | peak RSS (MiB, mean) | PSS (MiB, mean) "
        "| wake-ups/s (mean) |\n|---|---|---|---|---|---|---|\n");
    double agents_cpu = 0;
    for (const char *m : {"0101", "0204", "0405", "0102"}) {
        int k = 0;
        double cpu = 0, cpu_max = 0, hwm = 0, pss = 0, cs = 0;
        for (const auto &v : fleet) {
            if (v.model != m) continue;
            const double c = v.cpu1 - v.cpu0;
            k++;
            cpu += c;
            cpu_max = std::max(cpu_max, c);
            hwm += double(v.hwm);
            pss += double(v.pss);
            cs += double(v.cs1 - v.cs0);
        }
        if (!k) continue;
        agents_cpu += cpu;
        std::printf("| %s | %d | %.2f | %.2f | %.1f | %.1f | %.0f |\n", m, k, cpu / k / wall * 100,
                    cpu_max / wall * 100, hwm / k / 1024, pss / k / 1024, cs / k / wall);
    }
    std::printf("agents' CPU: %.2f cores = %.1f %% of the machine (%d cores)\n", agents_cpu / wall,
                agents_cpu / wall / ncpu * 100, ncpu);
    for (size_t k = 0; k < brokers.size(); k++)
        std::printf("broker %zu: %.1f %% of one core\n", k, (brokers[k]->cpu1 - brokers[k]->cpu0) / wall * 100);
    std::printf("commands: %zu sent in the period; not seen by the observer: %zu%s%s\n", recorded, unobserved,
                unobserved ? "; first:" : "", unobserved_list.c_str());
    std::printf("publishers late by more than a period: %lld command slots passed (not sent, not counted)\n",
                late_skipped.load());
    std::printf(
        "car 0101 vehicles: %zu commands drove, %zu did not (lost)%s%s; publish -> write over 10 ms: %zu\n",
        matched, lost, lost ? "; first:" : "", lost_list.c_str(), over10);
    std::printf("| %-40s | %8s | %8s | %8s | %9s | %8s |\n|---|---|---|---|---|---|\n", "latency (µs)", "p50",
                "p99", "p99.9", "max", "samples");
    row("broker only: publish -> observer", hop);
    row("publish -> PWM write (car 0101)", total);
    std::printf("load average at the end: %s", e2e::read_text("/proc/loadavg").c_str());
    std::fflush(stdout);

    for (auto &p : pubs) p->disconnect();
    cloudsim.stop();
    for (auto &br : brokers) br->proc.kill_now();
    if (getenv("BENCH_KEEP")) { // the files, and what each vehicle was sent and seen to get
        std::printf("files kept in %s\n", dir.c_str());
        for (const auto &v : fleet) {
            size_t seen = 0;
            for (int64_t o : v.obs) seen += o ? 1 : 0;
            std::printf("%s %s: published %zu, observed %zu\n", v.number.c_str(), v.model.c_str(), v.pub.size(),
                        seen);
        }
    } else {
        e2e::remove_tree(dir);
    }
    return s_interrupted || lost || unobserved ? 1 : 0;
}
