// Idle cost: CPU time and peak RSS of the running agent (build/rcagent on the simulated
// board, connected to a real broker, heartbeats going) over a period with no commands.
//
//   bench_idle [SECONDS [MODEL...]]         (default 60 s, model 0101)
//
// With BENCH_REFERENCE_AGENT=<path of another rcagent build> every model runs twice,
// first that build ("ref" after the model), then this one: a comparison in one run.
//
// The serial models (0105, 0403, 0502) talk to tools/serialsim on a pseudo-terminal,
// as in the simulator.
//
// A model written with "+fire" (e.g. 0204+fire) gets one fire command (pin 27 on) after
// start-up; the period then starts once its gun recoil and turret limit tasks run.
//
// CPU: the run time of all threads (/proc/<pid>/task/*/schedstat, nanoseconds) at the
// start and end of the period; /proc/<pid>/status (VmHWM = peak RSS, VmRSS) at the end.
// The period starts 2 s after the camera keeper's first browser start (about 10 s after
// the agent's; 5 s with "+fire"), so start-up work is not counted. For where the memory
// goes, /proc/<pid>/smaps_rollup at the end: Pss (shared pages counted by share) and
// Anonymous (the agent's own heap, stacks and data, no library code).
//
// Wake-ups: the context switches of all the agent's threads over the period (the sum of
// voluntary_ctxt_switches and nonvoluntary_ctxt_switches in /proc/<pid>/task/*/status,
// threads that ended during the period not counted), per second; "threads" is the
// number of threads at the end. With BENCH_THREADS set, the same per thread name.
#include "bench_common.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

namespace {

// The serial peer of a serial model (tools/serialsim on a pseudo-terminal), so that its
// serial loop runs as on the board; the agent's extra settings, empty when none.
std::vector<std::string> start_serial_peer(const std::string &model, const std::string &dir,
                                           e2e::child_process *peer)
{
    if (model != "0105" && model != "0403" && model != "0502") return {};
    const std::string link = dir + "/serial.link";
    if (!peer->start({e2e::binary_dir() + "/tools/serialsim", "--model", model, "--link", link}, {},
                     dir + "/serial.out"))
        bench::die("serialsim did not start");
    if (!e2e::wait_until([&] { return !e2e::read_text(link).empty(); }, 5000)) bench::die("serialsim: no link");
    std::string path = e2e::read_text(link);
    path.erase(path.find_last_not_of('\n') + 1);
    return {"RCAGENT_SERIAL_PORT=" + path, "ARM0502_SERIAL="};
}

// With BENCH_SMAPS set: the resident memory of the agent per mapped file (anonymous
// memory as "[anon]"), the largest first, from /proc/<pid>/smaps.
void print_smaps(pid_t pid, const std::string &label)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, long> rss;
    std::string line, name;
    while (std::getline(in, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
            line.find(' ') != std::string::npos && line.find(':') > line.find(' ')) {
            // "start-end perms offset dev inode [path]"
            std::stringstream ss(line);
            std::string f;
            for (int i = 0; i < 5 && (ss >> f); i++) {
            }
            name.clear();
            ss >> name;
            if (name.empty()) name = "[anon]";
        } else if (line.rfind("Rss:", 0) == 0) {
            rss[name] += std::atol(line.c_str() + 4);
        }
    }
    std::vector<std::pair<long, std::string>> by_size;
    for (auto &[n, kib] : rss) by_size.emplace_back(kib, n);
    std::sort(by_size.rbegin(), by_size.rend());
    std::printf("    %s, resident memory by mapping (KiB):\n", label.c_str());
    for (size_t i = 0; i < by_size.size() && i < 16; i++)
        std::printf("    %6ld  %s\n", by_size[i].first, by_size[i].second.c_str());
}

// Context switches per live thread of `pid`: tid -> (thread name, switches).
std::map<int, std::pair<std::string, long long>> thread_switches(pid_t pid)
{
    std::map<int, std::pair<std::string, long long>> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name + "/status");
        std::string line, name;
        long long n = 0;
        while (std::getline(in, line)) {
            if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                n += std::atoll(line.c_str() + line.find(':') + 1);
        }
        out[std::atoi(e->d_name)] = {name, n};
    }
    closedir(d);
    return out;
}

// With BENCH_THREADS set: the wake-ups per second of each thread name over the period
// (threads alive at both ends), the busiest first.
void print_threads(const std::map<int, std::pair<std::string, long long>> &before,
                   const std::map<int, std::pair<std::string, long long>> &after, double wall,
                   const std::string &label)
{
    std::map<std::string, long long> by_name;
    for (const auto &[tid, a] : after) {
        const auto b = before.find(tid);
        if (b != before.end()) by_name[a.first] += a.second - b->second.second;
    }
    std::vector<std::pair<long long, std::string>> order;
    for (const auto &[name, n] : by_name) order.emplace_back(n, name);
    std::sort(order.rbegin(), order.rend());
    std::printf("    %s, wake-ups/s by thread:", label.c_str());
    for (const auto &[n, name] : order) std::printf(" %s %.1f", name.c_str(), double(n) / wall);
    std::printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
    int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    std::vector<std::string> models;
    for (int i = 2; i < argc; i++) models.push_back(argv[i]);
    if (models.empty()) models.push_back("0101");
    if (seconds <= 0) bench::die("usage: bench_idle [SECONDS [MODEL...]]");

    std::printf("machine: %s\n", bench::machine().c_str());
    std::printf("| model | period (s) | CPU time (s) | CPU (%% of one core) | peak RSS (MiB) | RSS at end (MiB) "
                "| PSS (MiB) | anonymous (MiB) | wake-ups/s | threads |\n");
    std::printf("|-------|------------|--------------|---------------------|----------------|------------------"
                "|-----------|-----------------|------------|---------|\n");
    int bad = 0;
    const char *ref = getenv("BENCH_REFERENCE_AGENT");
    if (ref && *ref) {
        std::vector<std::string> both;
        for (const auto &m : models) {
            both.push_back(m + " ref");
            both.push_back(m);
        }
        models = both;
    }
    for (auto model : models) {
        const bool is_ref = model.size() > 4 && model.compare(model.size() - 4, 4, " ref") == 0;
        setenv("E2E_AGENT", is_ref ? ref : "", 1);
        const std::string label = model;
        if (is_ref) model.resize(model.size() - 4);
        e2e::world w;
        const size_t plus = model.find("+fire");
        e2e::child_process peer;
        const std::vector<std::string> serial = start_serial_peer(model.substr(0, plus), w.dir, &peer);
        if (!w.start_all(model.substr(0, plus), 1, serial)) {
            std::printf("| %s | - | agent did not come up (model not available?) | | | | | | | |\n",
                        label.c_str());
            bad++;
            continue;
        }
        if (plus != std::string::npos) {
            auto app = w.app();
            const std::string fire = "{\"head\":{\"message_type\":4},\"body\":{\"pwm_ctrl\":{},\"pin_setctrl\":{"
                                     "\"pin\":27,\"val\":1}}}";
            if (!app || !app->publish(w.dev.app2dev(), fire) || !w.dev.wait_log("线程池打开", 10000) ||
                !w.dev.wait_log("limit task started.", 10000)) {
                std::printf("| %s | - | the fire command did not start the gun tasks | | | | | | | |\n",
                            label.c_str());
                bad++;
                continue;
            }
        }
        pid_t pid = w.dev.process().pid();
        // The camera keeper's first browser start comes about 10 s after the agent's:
        // start-up work too (0403, without a camera, waits the whole time out once).
        static_cast<void>(w.dev.wait_log("open cam", 12000));
        std::this_thread::sleep_for(std::chrono::seconds(plus != std::string::npos ? 5 : 2));
        int threads = 0;
        const auto per_thread0 = thread_switches(pid);
        const long long s0 = bench::context_switches(pid, &threads);
        double c0 = bench::cpu_seconds(pid);
        int64_t t0 = e2e::mono_us();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        double c1 = bench::cpu_seconds(pid);
        const long long s1 = bench::context_switches(pid, &threads);
        const auto per_thread1 = thread_switches(pid);
        double wall = double(e2e::mono_us() - t0) / 1e6;
        long hwm = bench::status_kib(pid, "VmHWM"), rss = bench::status_kib(pid, "VmRSS");
        long pss = bench::status_kib(pid, "Pss", "smaps_rollup"),
             anon = bench::status_kib(pid, "Anonymous", "smaps_rollup");
        if (c0 < 0 || c1 < 0 || !w.dev.process().running()) {
            std::printf("| %s | - | agent ended during the period | | | | | | | |\n", label.c_str());
            bad++;
            continue;
        }
        std::printf("| %s | %.1f | %.2f | %.3f | %.1f | %.1f | %.1f | %.1f | %.1f | %d |\n", label.c_str(), wall,
                    c1 - c0, (c1 - c0) / wall * 100.0, double(hwm) / 1024.0, double(rss) / 1024.0,
                    double(pss) / 1024.0, double(anon) / 1024.0, double(s1 - s0) / wall, threads);
        if (getenv("BENCH_SMAPS")) print_smaps(pid, label);
        if (getenv("BENCH_THREADS")) print_threads(per_thread0, per_thread1, wall, label);
        std::fflush(stdout);
    }
    return bad ? 1 : 0;
}
