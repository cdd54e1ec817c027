// The floor client of bench_latency as a process of its own, as a user would run one:
//
//   bench_floor PORT USER PASSWORD TOPIC TRACE
//
// Subscribes to TOPIC on 127.0.0.1:PORT and writes one trace line per drive command
// (floor_client.h) to TRACE, stamped with CLOCK_MONOTONIC, until SIGTERM or SIGINT.
#include "floor_client.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: bench_floor PORT USER PASSWORD TOPIC TRACE\n");
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr); // before the library's thread starts
    mosquitto_lib_init();
    bench::floor_client floor;
    if (!floor.start(std::atoi(argv[1]), argv[2], argv[3], argv[4], argv[5])) {
        std::fprintf(stderr, "bench_floor: could not subscribe\n");
        return 1;
    }
    int sig = 0;
    sigwait(&set, &sig);
    floor.stop();
    mosquitto_lib_cleanup();
    return 0;
}
