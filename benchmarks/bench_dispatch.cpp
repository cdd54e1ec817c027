// The agent's own work per drive command, without the network and the scheduler: a
// raw payload through the dispatcher (parse, watchdog feed, access-check switch, drive
// function of car 0101, the simulated PWM write with its trace line, and the
// "不使用验证" log record). Google Benchmark, one thread, in this process.
//
// The flight recorder's cost, in the same run: drive_command_ring with the event ring
// installed (the command path's own share: the events of the command, its drive, its
// output changes and its verdict), drive_command_recorded with the whole recorder, its
// writer's pass (the live stream's JSON lines and their write) run after every command
// on the same thread, as it runs on its own thread at commands' real rates (a pass per
// 20 ms, at most a command or two per pass). Commands alternate between two throttle
// values, so every command changes an output, in all three.
//
//   bench_dispatch [--benchmark_repetitions=N ...]
#include "bench_common.h"

#include "app/flight_recorder.h"
#include "devcontrol/device_init.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_infor_handle.h"
#include "platform/flight_ring.h"
#include "platform/gpio.h"
#include "platform/settings.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>

namespace {

std::string s_dir;

void drive_command(benchmark::State &state)
{
    const std::string payload = e2e::drive_message(1, 1, 80);
    for (auto _ : state) device_message_receive_text(payload.data(), int(payload.size()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(drive_command);

const std::string s_drive[2] = {e2e::drive_message(1, 1, 80), e2e::drive_message(1, 1, 90)};

void drive_command_changing(benchmark::State &state)
{
    size_t n = 0;
    for (auto _ : state) {
        const std::string &p = s_drive[n++ & 1];
        device_message_receive_text(p.data(), int(p.size()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(drive_command_changing);

void drive_command_ring(benchmark::State &state)
{
    flight_ring_install(flight_ring::create_anonymous());
    size_t n = 0;
    for (auto _ : state) {
        const std::string &p = s_drive[n++ & 1];
        device_message_receive_text(p.data(), int(p.size()));
    }
    state.SetItemsProcessed(state.iterations());
    flight_ring_install(nullptr); // the ring stays mapped: the process ends soon
}
BENCHMARK(drive_command_ring);

void drive_command_recorded(benchmark::State &state)
{
    if (flight_recorder_start(false) != 0) bench::die("flight recorder");
    size_t n = 0;
    for (auto _ : state) {
        const std::string &p = s_drive[n++ & 1];
        device_message_receive_text(p.data(), int(p.size()));
        flight_recorder_tick();
    }
    state.SetItemsProcessed(state.iterations());
    flight_recorder_stop();
    flight_ring_install(nullptr);
}
BENCHMARK(drive_command_recorded);

void unparsable_payload(benchmark::State &state)
{
    const std::string payload = "{\"head\":{\"message_type\":3},\"body\":{\"pwm_ctrl\":";
    for (auto _ : state) device_message_receive_text(payload.data(), int(payload.size()));
}
BENCHMARK(unparsable_payload);

} // namespace

int main(int argc, char **argv)
{
    s_dir = e2e::make_temp_dir("rcagent-bench-");
    const std::string root = s_dir + "/root";
    e2e::make_dirs(root + "/home/orangepi/car/master/log");
    e2e::write_text(s_dir + "/settings.conf", "");
    chmod((s_dir + "/settings.conf").c_str(), 0600);
    setenv("RCAGENT_ROOT", root.c_str(), 1);
    setenv("RCAGENT_CONFIG", (s_dir + "/settings.conf").c_str(), 1);
    setenv("RCAGENT_HARDWARE", "sim", 1);
    setenv("RCAGENT_SIM_TRACE", (s_dir + "/pins.trace").c_str(), 1);
    if (settings_load() != 0) bench::die("settings");
    if (mylog_init() != 0) bench::die("log");
    if (wpi::wiringPiSetup() < 0) bench::die("simulated board");
    device_init(101);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    my_log_close();
    e2e::remove_tree(s_dir);
    return 0;
}
