// The vehicle stops in every fault of its route or of the agent, no stale command
// drives it, and every output ends neutral: car 0101 and tank 0204 (its gun motor
// running) driven every 50 ms through a proxy in front of the broker. After a silence,
// a frozen broker's stale backlog, a stall and a SIGTERM the flight record tells the
// same story as the pin trace.
#include "faults/fault_fixture.h"
#include "faults/flight_check.h"

#include <tuple>

namespace faults {
namespace {

using e2e::wait_until;

enum class fault {
    app_silence, // the application stops sending
    broker_kill, // the broker dies (SIGKILL)
    broker_stop, // the broker freezes for 5 s (SIGSTOP) while the application publishes
    hold_5s,     // the route holds all data for 5 s while the application publishes
    hold_30s,    // the same for 30 s
    agent_stop,  // the agent itself stalls for 2 s (SIGSTOP) while commands queue up
    sigterm,     // the service manager stops the agent while it drives
    flood,       // a burst of 2000 commands as fast as the application can send them
};

struct fault_case {
    const model_case *m;
    fault f;
    const char *name;
};

class StopFaults : public FaultTest, public ::testing::WithParamInterface<fault_case> {
protected:
    // The incident's flight record, read with `rcagent --events --json`, shows the
    // commands that drove, the verdict and the stop, with its cause, its time and the
    // time since the last command as the pin trace has them (within 5 ms): the stop at
    // `stop` (first neutral write), the last command's write at `last_live`.
    void expect_flight_record(const model_case &m, fault f, int64_t stop, int64_t last_live)
    {
        std::vector<std::string> reasons;
        const char *cause = "silence";
        if (f == fault::app_silence) reasons = {"silence_stop"};
        if (f == fault::broker_stop) reasons = {"stale_drop"};
        if (f == fault::agent_stop) {
            reasons = {"stall_stop", "stale_drop"}; // whichever the agent saw first on waking
            cause = "stall";
        }
        if (f == fault::sigterm) {
            reasons = {"signal_stop"};
            cause = "signal";
        }
        const flight_json rec = newest_flight_record(w.dev.root(), reasons, w.dir);
        ASSERT_TRUE(rec.doc) << "no flight record " << reasons[0]
                             << " (records: " << flight_records(w.dev.root()).size() << ")";
        SCOPED_TRACE(rec.file);
        EXPECT_EQ(reasons.size() == 1 ? reasons[0] : rec.reason(), rec.reason());
        size_t drive_commands = 0;
        for (const cJSON *e : rec.events("command"))
            if (number(e, "message_type") == 3) drive_commands++;
        EXPECT_GE(drive_commands, 3u) << "the commands before the incident";
        EXPECT_GE(rec.events("verdict", "verdict", "driven").size(), 3u);
        if (f == fault::broker_stop) {
            // The backlog is one burst: one verdict with its count, not one per command.
            // Every control command (drive and gun) has its verdict, driven or counted in
            // the burst (the last one may still be on its way when the record was cut).
            const auto stale = rec.events("verdict", "verdict", "stale_dropped");
            ASSERT_FALSE(stale.empty()) << "the backlog's verdict";
            EXPECT_LE(stale.size(), 2u) << "not one verdict per burst";
            double commands = 0, dropped = 0, driven = 0;
            for (const cJSON *e : rec.events("command"))
                if (number(e, "message_type") == 3 || number(e, "message_type") == 4) commands++;
            for (const cJSON *e : stale) dropped += number(e, "count");
            driven = double(rec.events("verdict", "verdict", "driven").size());
            EXPECT_GE(dropped, 10) << "the frozen broker's backlog";
            EXPECT_GE(commands - (driven + dropped), 0) << "more verdicts than commands";
            EXPECT_LE(commands - (driven + dropped), 1) << "commands without a verdict";
        }
        const cJSON *best = nullptr;
        int64_t best_gap = INT64_MAX;
        for (const cJSON *e : rec.events("stop", "cause", cause)) {
            const int64_t at = w.dev.trace_time(int64_t(number(e, "mono_us")));
            if (std::llabs(at - stop) < best_gap) {
                best_gap = std::llabs(at - stop);
                best = e;
            }
        }
        ASSERT_TRUE(best) << "no stop with cause " << cause;
        EXPECT_LE(best_gap, 5 * MS) << "the stop's time against the first neutral write";
        // The record counts from the command's arrival, the trace from its write: under an
        // emulator the agent takes longer between the two.
        const double since_tolerance_ms = emulated(w.dev.process().pid()) ? 20.0 : 5.0;
        EXPECT_NEAR(double(stop - last_live) / 1000.0, number(best, "since_command_ms"), since_tolerance_ms)
            << "the time since the last command";
        const std::string text = flight_events_output(rec.file, false, w.dir);
        EXPECT_NE(std::string::npos, text.find(std::string("STOP (") + cause)) << text;
        if (f == fault::app_silence) expect_record_outputs(rec, best, m, stop);
    }

    // The silence stop's record holds the outputs as the board had them: the drive
    // writes before the stop, and after it the stop's own neutral writes, last.
    void expect_record_outputs(const flight_json &rec, const cJSON *stop_event, const model_case &m, int64_t stop)
    {
        const double stop_mono = number(stop_event, "mono_us");
        output_state recorded;
        bool drove_before_stop = false;
        for (const cJSON *e : rec.events("output")) {
            const cJSON *kind = cJSON_GetObjectItem(e, "kind");
            ASSERT_TRUE(cJSON_IsString(kind));
            const long pin = long(number(e, "pin")), value = long(number(e, "value"));
            const std::string k = kind->valuestring;
            if (k == "pwm" && pin == m.drive_pin && value == m.live_out && number(e, "mono_us") < stop_mono)
                drove_before_stop = true;
            (k == "pwm" ? recorded.pwm : k == "soft_pwm" ? recorded.soft : recorded.digital)[pin] = value;
        }
        EXPECT_TRUE(drove_before_stop) << "the record lacks the drive writes before the stop";
        ASSERT_TRUE(recorded.pwm.count(m.drive_pin)) << "the record lacks the drive output";
        EXPECT_EQ(not_neutral(recorded, m), "") << "the record's last writes are not neutral";
        // Every output the record names ends as the trace has it after the stop.
        const output_state board = state_at(w.dev.trace(), stop + 50 * MS);
        for (const auto &[mine, theirs, name] :
             {std::tuple{&recorded.pwm, &board.pwm, "pwm"}, std::tuple{&recorded.soft, &board.soft, "softpwm"},
              std::tuple{&recorded.digital, &board.digital, "digital"}})
            for (const auto &[pin, value] : *mine) {
                const auto at = theirs->find(pin);
                EXPECT_TRUE(at != theirs->end() && at->second == value)
                    << name << " " << pin << ": recorded " << value << ", on the board "
                    << (at == theirs->end() ? std::string("never written") : std::to_string(at->second));
            }
    }
};

TEST_P(StopFaults, StopsInTimeNothingStaleDrivesAllNeutral)
{
    const model_case &m = *GetParam().m;
    const fault f = GetParam().f;
    ASSERT_TRUE(start_world(m)) << w.where();
    auto app = w.app();
    ASSERT_TRUE(app);
    app_stream stream(*app, m, w.dev.app2dev());

    const int64_t from = trace_now();
    stream.start(m.live_val, m.gun);
    ASSERT_TRUE(wait_until([&] { return writes(m.drive_pin, m.live_out, from).size() >= 10; }, 20000))
        << "the live stream does not drive";
    if (m.gun) {
        ASSERT_TRUE(wait_until([&] { return !w.dev.ops("softPwmWrite", 27).empty(); }, 10000))
            << "the gun motor never started";
    }

    // A reconnect during the fault (the dead link found) shows as a new connection
    // through the proxy; the route is back once the broker saw its subscription.
    const int subscriptions_before = w.brokers[0].subscriptions(w.dev.app2dev());
    const int connections_before = proxy.accepted();
    bool recovers = false;  // the route comes back and the stream drives again
    int64_t stall_end = -1; // agent stall: when it was let go on
    int64_t signalled = -1; // SIGTERM: when it was sent
    auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    switch (f) {
    case fault::app_silence:
        stream.stop();
        pause(1500);
        break;
    case fault::broker_kill:
        w.brokers[0].kill();
        stream.stop();
        pause(1500);
        break;
    case fault::broker_stop:
        w.brokers[0].signal(SIGSTOP);
        ASSERT_TRUE(wait_stopped(w.brokers[0].pid()));
        stream.set(m.stale_val, m.gun);
        pause(5000);
        stream.stop(); // what is sent from here on would be fresh
        w.brokers[0].signal(SIGCONT);
        recovers = true;
        break;
    case fault::hold_5s:
    case fault::hold_30s:
        proxy.set_mode(test_support::tcp_proxy::mode::hold);
        stream.set(m.stale_val, m.gun);
        pause(f == fault::hold_5s ? 5000 : 30000);
        stream.stop();
        proxy.set_mode(test_support::tcp_proxy::mode::pass);
        recovers = true;
        break;
    case fault::agent_stop:
        w.dev.process().signal(SIGSTOP);
        ASSERT_TRUE(wait_stopped(w.dev.process().pid()));
        stream.set(m.stale_val, m.gun);
        pause(1000);
        stream.stop(); // the driver lets go during the stall: the queue is all stale
        pause(1000);
        stall_end = w.dev.trace_time(e2e::mono_us());
        w.dev.process().signal(SIGCONT);
        recovers = true;
        break;
    case fault::sigterm: {
        signalled = w.dev.trace_time(e2e::mono_us());
        w.dev.process().signal(SIGTERM);
        int st = -1;
        ASSERT_TRUE(w.dev.process().wait_exit(15000, &st)) << "no exit within 15 s of SIGTERM";
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "wait status " << st;
        stream.stop();
        break;
    }
    case fault::flood:
        stream.stop();
        for (int i = 0; i < 2000; i++)
            app->publish(w.dev.app2dev(), e2e::drive_message(m.type, m.mode, m.live_val));
        pause(1500);
        break;
    }

    int64_t recover_first_write = INT64_MAX;
    if (recovers) {
        if (proxy.accepted() > connections_before) {
            ASSERT_TRUE(wait_until(
                [&] { return w.brokers[0].subscriptions(w.dev.app2dev()) > subscriptions_before; }, 30000))
                << "the agent did not subscribe again after reconnecting";
        }
        // The backlog has arrived by now; fresh commands must drive at once.
        pause(300);
        stream.start(m.recover_val, false);
        ASSERT_TRUE(wait_until([&] { return writes(m.drive_pin, m.recover_out).size() >= 3; }, 20000))
            << "no drive after the route came back";
        recover_first_write = writes(m.drive_pin, m.recover_out).front().us;
        const int64_t published = w.dev.trace_time(stream.first_us(m.recover_val));
        EXPECT_LE(recover_first_write - published, 100 * MS) << "the first live command after recovery drove late";
        stream.stop();
        pause(800);
    }

    const auto live = writes(m.drive_pin, m.live_out, from);
    ASSERT_FALSE(live.empty());
    const int64_t last_live = live.back().us;
    const int64_t stop = first_neutral(m.drive_pin, last_live);
    ASSERT_GT(stop, 0) << "no neutral write after the last live command";
    if (f == fault::sigterm) {
        EXPECT_LE(stop - signalled, 200 * MS) << "the shutdown did not stop at once";
    } else if (f == fault::agent_stop) {
        EXPECT_GE(stop, stall_end) << "stopped before the stall: the stall came too late to test";
        EXPECT_LE(stop - stall_end, 100 * MS) << "no stop at once after the stall";
    } else {
        EXPECT_GE(stop - last_live, 400 * MS) << "stopped early";
        EXPECT_LE(stop - last_live, 520 * MS) << "stopped late";
    }
    // Nothing moves between the stop and the first fresh command (stale commands, the
    // gun, the shutdown), nor after that but for the fresh commands themselves.
    for (const auto &line : drive_writes_between(m, stop, recover_first_write))
        ADD_FAILURE() << "drive write after the stop: " << line;
    for (const auto &line : drive_writes_between(m, recover_first_write - 1, INT64_MAX, m.recover_out))
        ADD_FAILURE() << "drive write other than the fresh command's: " << line;
    EXPECT_TRUE(writes(m.drive_pin, m.stale_out).empty()) << "a stale command drove";

    const auto trace = w.dev.trace();
    EXPECT_EQ(not_neutral(state_at(trace, stop + 50 * MS), m), "") << "not neutral after the stop";
    if (f == fault::app_silence || f == fault::broker_stop || f == fault::agent_stop || f == fault::sigterm)
        expect_flight_record(m, f, stop, last_live);

    if (f != fault::sigterm) {
        w.dev.process().signal(SIGTERM);
        int st = -1;
        ASSERT_TRUE(w.dev.process().wait_exit(15000, &st));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "wait status " << st;
    }
    EXPECT_EQ(not_neutral(state_at(w.dev.trace(), INT64_MAX), m), "") << "not neutral at the end of the process";
}

// Every fault for both models. The two 30 s holds are the long cases (about 40 s each).
const fault_case s_cases[] = {
    {&car0101(), fault::app_silence, "Car0101AppSilence"},
    {&car0101(), fault::broker_kill, "Car0101BrokerKill"},
    {&car0101(), fault::broker_stop, "Car0101BrokerStop"},
    {&car0101(), fault::hold_5s, "Car0101Hold5s"},
    {&car0101(), fault::hold_30s, "Car0101Hold30s"},
    {&car0101(), fault::agent_stop, "Car0101AgentStop"},
    {&car0101(), fault::sigterm, "Car0101Sigterm"},
    {&car0101(), fault::flood, "Car0101Flood"},
    {&tank0204(), fault::app_silence, "Tank0204AppSilence"},
    {&tank0204(), fault::broker_kill, "Tank0204BrokerKill"},
    {&tank0204(), fault::broker_stop, "Tank0204BrokerStop"},
    {&tank0204(), fault::hold_5s, "Tank0204Hold5s"},
    {&tank0204(), fault::hold_30s, "Tank0204Hold30s"},
    {&tank0204(), fault::agent_stop, "Tank0204AgentStop"},
    {&tank0204(), fault::sigterm, "Tank0204Sigterm"},
    {&tank0204(), fault::flood, "Tank0204Flood"},
};

INSTANTIATE_TEST_SUITE_P(Faults, StopFaults, ::testing::ValuesIn(s_cases),
                         [](const ::testing::TestParamInfo<fault_case> &i) { return std::string(i.param.name); });

} // namespace
} // namespace faults
