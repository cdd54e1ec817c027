// A crash of the agent itself: kill -9 while it drives. The supervisor (here the test,
// on the board systemd with Restart=always) starts it again, and the new process's
// first throttle write is neutral; the car drives again afterwards. The time is only
// reported here; BENCHMARKS.md gives it over many trials (benchmarks/bench_restart).
// The new process writes the crashed one's last events as a "crash" flight record: its
// ring outlived it, so the record reaches up to the kill.
#include "e2e/fixture.h"
#include "e2e/restart.h"
#include "faults/flight_check.h"

namespace e2e {
namespace {

class RestartFaults : public AgentTest {};

TEST_F(RestartFaults, SigkillWhileDrivingRestartsNeutral)
{
    ASSERT_TRUE(w.start_all("0101")) << w.where();
    auto app = w.app();
    ASSERT_TRUE(app);
    int subscriptions = w.brokers[0].subscriptions(w.dev.app2dev());
    std::vector<std::string> env;
    std::string trace;
    for (int trial = 0; trial < 3; trial++) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        trace = w.dir + "/root/pins." + std::to_string(trial + 1) + ".trace";
        restart_trial r = crash_and_restart(w, *app, env, trace, 0, &subscriptions);
        ASSERT_TRUE(r.ok) << r.why;
        EXPECT_TRUE(r.neutral_first);
        EXPECT_LT(r.kill_to_neutral_us, 10000 * 1000);
        std::printf("trial %d: kill -> neutral throttle of the new process: %.1f ms\n", trial,
                    double(r.kill_to_neutral_us) / 1000.0);
        // The new process writes the crash record from its recorder's thread, which may
        // come after its first neutral write: wait for this crash's record, then check
        // that no crash left two.
        const auto crash_records = [&] {
            size_t n = 0;
            for (const auto &f : faults::flight_records(w.dev.root())) n += f.find("_crash") != std::string::npos;
            return n;
        };
        EXPECT_TRUE(wait_until([&] { return crash_records() >= size_t(trial + 1); }, 5000, 20))
            << "no crash record for this crash";
        ASSERT_EQ(size_t(trial + 1), crash_records()) << "one crash record per crash";
        const faults::flight_json rec = faults::newest_flight_record(w.dev.root(), {"crash"}, w.dir);
        ASSERT_TRUE(rec.doc) << "no crash record";
        const auto commands = rec.events("command");
        ASSERT_FALSE(commands.empty());
        // Commands came every 50 ms until the kill: the newest one in the record is the
        // last the crashed agent took.
        const double last_command = faults::number(commands.back(), "mono_us");
        std::printf("trial %d: crash record's last command %.1f ms before the kill\n", trial,
                    (double(r.kill_us) - last_command) / 1000.0);
        EXPECT_LE(last_command, double(r.kill_us));
        EXPECT_GE(last_command, double(r.kill_us) - 200 * 1000.0) << "the events before the crash are lost";
        env = {"RCAGENT_SIM_TRACE=" + trace};
    }
    // The restarted agent drives again: the new start left nothing stuck.
    EXPECT_TRUE(wait_until(
        [&] {
            app->publish(w.dev.app2dev(), drive_message(1, 1, 80));
            auto tl = read_trace(trace);
            return std::any_of(tl.begin(), tl.end(), [](const trace_line &t) {
                return t.op == "pwmWrite" && t.args.size() >= 2 && t.args[0] == RESTART_PIN &&
                       t.args[1] == RESTART_DRIVE;
            });
        },
        10000, 100));
}

} // namespace
} // namespace e2e
