// Shared bits of the benchmarks: percentiles and a description of the machine.
#pragma once

#include "e2e/harness.h"

#include <dirent.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// A "Key:   N kB" figure of /proc/<pid>/status (or another file of that form, such as
// smaps_rollup); -1 when the key is not there.
inline long status_kib(pid_t pid, const std::string &key, const char *file = "status")
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

// The q-quantile (0..1) of `v` by the nearest-rank method; sorts `v`.
inline double quantile(std::vector<double> &v, double q)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t rank = size_t(std::ceil(q * double(v.size())));
    if (rank < 1) rank = 1;
    if (rank > v.size()) rank = v.size();
    return v[rank - 1];
}

inline std::string machine()
{
    std::string model;
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    utsname u{};
    uname(&u);
    return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " CPUs, Linux " + u.release + " " +
           u.machine;
}

inline void die(const std::string &why)
{
    std::fprintf(stderr, "benchmark failed: %s\n", why.c_str());
    std::fflush(stderr);
    _exit(1);
}

// Context switches of all live threads of `pid`, and how many threads there are
// (when `threads` is given).
inline long long context_switches(pid_t pid, int *threads)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    long long sum = 0;
    if (threads) *threads = 0;
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (threads) ++*threads;
        std::ifstream in(dir + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                sum += std::atoll(line.c_str() + line.find(':') + 1);
    }
    closedir(d);
    return sum;
}

// CPU time of all live threads of `pid` in seconds, from their schedstat (run time in
// nanoseconds, unlike the 10 ms ticks of /proc/<pid>/stat); -1 when unreadable.
inline double cpu_seconds(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    long long ns = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        long long t = 0;
        if (in >> t) ns += t;
    }
    closedir(d);
    return double(ns) / 1e9;
}

} // namespace bench
