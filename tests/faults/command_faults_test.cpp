// Commands judged on evidence, both ways: every live command drives (streams of 20 to
// 200 commands/s after pauses, one axis or two interleaved, constant or cycling, with
// other envelopes mixed in, straight to the broker or through the proxy), no stale
// command drives (a frozen broker or a held route, other envelopes mixed into the
// backlog), a stream after a new connection drives whole and stops in time, bursts
// read from the agent's own buffer drive unless they waited a stall, and only control
// commands hold the stop off. Car 0101 throughout.
#include "faults/fault_fixture.h"

#include "drivers/car0101_control.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace faults {
namespace {

using e2e::wait_until;

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

enum class route { broker, proxy };

class CommandFaults : public FaultTest {
protected:
    // The agent straight on the broker (Nagle on, as mosquitto's default) or through
    // the proxy.
    bool start(route r)
    {
        if (r == route::proxy) return start_world(car0101());
        return w.start_all("0101");
    }
    // Drive writes (not neutral) on `pin` in [from_us, until_us), in order.
    std::vector<long> drive_values(long pin, int64_t from_us, int64_t until_us) const
    {
        std::vector<long> out;
        for (auto &t : w.dev.ops("pwmWrite", pin))
            if (t.us >= from_us && t.us < until_us && t.args.size() >= 2 && t.args[1] != 75)
                out.push_back(t.args[1]);
        return out;
    }
    // After the agent runs again: no stale command drove, and every command of `s` sent
    // after the first drive again drove.
    void expect_recovered(const model_case &m, rate_stream &s, int64_t from)
    {
        EXPECT_TRUE(writes(m.drive_pin, m.stale_out, from).empty())
            << writes(m.drive_pin, m.stale_out, from).size() << " stale drive writes";
        const auto driven = writes(m.drive_pin, m.recover_out, from);
        ASSERT_FALSE(driven.empty());
        const int64_t first = driven.front().us;
        size_t sent_after = 0;
        for (const auto &c : s.commands())
            if (c.pin == m.drive_pin && c.val == m.recover_val && w.dev.trace_time(c.us) > first) sent_after++;
        // At least those: one sent just before the first may write just after it.
        EXPECT_GE(driven.size() - 1, sent_after) << "commands after the first drive again were dropped";
    }
};

// ---- Every live command drives ----------------------------------------------------

struct stream_case {
    int rate;
    int pause_ms;
    bool two_axes, cycling;
};

// Each rate after each pause; the shapes take turns.
const stream_case s_streams[] = {
    {20, 500, false, false}, {20, 1000, true, true}, {20, 5000, false, true},   {50, 500, true, false},
    {50, 1000, false, true}, {50, 5000, true, true}, {100, 500, false, true},   {100, 1000, true, false},
    {100, 5000, true, true}, {200, 500, true, true}, {200, 1000, false, false}, {200, 5000, false, true},
};

class LiveStreams : public CommandFaults, public ::testing::WithParamInterface<route> {};

// Every command of every stream writes its output, in order, with other envelopes
// mixed in; the car stops for the pause between streams.
TEST_P(LiveStreams, EveryCommandDrives)
{
    ASSERT_TRUE(start(GetParam())) << w.where();
    auto app = w.app();
    ASSERT_TRUE(app);
    uint32_t seed = 1;
    for (const stream_case &c : s_streams) {
        const std::string name = std::to_string(c.rate) + "/s after " + std::to_string(c.pause_ms) + " ms" +
                                 (c.two_axes ? ", two axes" : "") + (c.cycling ? ", cycling" : ", constant");
        pause_ms(c.pause_ms);
        const int64_t from = w.dev.trace_time(e2e::mono_us());
        rate_stream s(*app, w.dev.app2dev(), c.rate, c.two_axes, c.cycling, 0.2, seed++);
        s.start();
        pause_ms(600);
        s.stop();
        const auto sent = s.commands();
        // The last writes land; the stop after the stream ends it.
        ASSERT_TRUE(wait_until([&] { return first_neutral(21, w.dev.trace_time(sent.back().us)) > 0; }, 5000))
            << name << ": no stop after the stream";
        const int64_t until = first_neutral(21, w.dev.trace_time(sent.back().us));
        for (const axis *a : {&throttle_axis(), &steering_axis()}) {
            std::vector<long> want;
            for (const auto &cmd : sent)
                if (cmd.pin == a->pin)
                    want.push_back(a->pin == 21 ? 69 - (cmd.val - 70) / 10 : car0101_left_value(cmd.val));
            const std::vector<long> got = drive_values(a->pin, from, until);
            EXPECT_EQ(want.size(), got.size())
                << name << ": pin " << a->pin << ": " << want.size() << " sent, " << got.size() << " drove";
            EXPECT_EQ(want, got) << name << ": pin " << a->pin;
        }
        // A line the app's next message logs: the log thread writes in order, so a drop's
        // line would stand before it.
        const auto markers = [&] {
            const std::string log = w.dev.log();
            size_t n = 0;
            for (size_t at = log.find("joystick_ctrl invalid"); at != std::string::npos;
                 at = log.find("joystick_ctrl invalid", at + 1))
                n++;
            return n;
        };
        const size_t before = markers();
        ASSERT_TRUE(app->publish(w.dev.app2dev(), R"({"head":{"message_type":7},"body":{}})"));
        ASSERT_TRUE(wait_until([&] { return markers() > before; }, 10000)) << name << ": " << w.dev.log();
        EXPECT_FALSE(w.dev.log_has("积压的过期控制命令被丢弃")) << name << ": live commands dropped as stale";
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, LiveStreams, ::testing::Values(route::broker, route::proxy),
                         [](const auto &info) { return info.param == route::broker ? "Broker" : "Proxy"; });

// ---- No stale command drives --------------------------------------------------------

struct held_case {
    const char *name;
    bool frozen_broker; // else the proxy holds the route
    int rate;
    std::vector<int> hold_ms;
};

class HeldLinks : public CommandFaults, public ::testing::WithParamInterface<held_case> {};

// The application streams (other envelopes mixed in at random places, one right
// behind the first stale command) through each hold: nothing it sent during the hold drives, the car stops 400-520
// ms after its last live command, and the stream drives again once the link is back.
TEST_P(HeldLinks, NoStaleCommandDrives)
{
    const held_case &c = GetParam();
    const model_case &m = car0101();
    ASSERT_TRUE(start_world(m)) << w.where();
    auto app = w.app();
    ASSERT_TRUE(app);
    uint32_t seed = 7;
    for (int hold : c.hold_ms) {
        const std::string name = std::string(c.name) + " " + std::to_string(hold) + " ms";
        const int subscriptions_before = w.brokers[0].subscriptions(w.dev.app2dev());
        const int connections_before = proxy.accepted();
        const int64_t from = trace_now();
        rate_stream s(*app, w.dev.app2dev(), c.rate, false, false, 0.25, seed++);
        s.start(m.live_val);
        ASSERT_TRUE(wait_until([&] { return writes(m.drive_pin, m.live_out, from).size() >= 5; }, 10000)) << name;
        if (c.frozen_broker) {
            w.brokers[0].signal(SIGSTOP);
            ASSERT_TRUE(wait_stopped(w.brokers[0].pid()));
        } else {
            proxy.set_mode(test_support::tcp_proxy::mode::hold);
        }
        s.set_base(m.stale_val, true);
        pause_ms(hold);
        s.set_base(m.recover_val); // sent from here on: fresh
        if (c.frozen_broker)
            w.brokers[0].signal(SIGCONT);
        else
            proxy.set_mode(test_support::tcp_proxy::mode::pass);
        if (proxy.accepted() > connections_before) {
            ASSERT_TRUE(wait_until(
                [&] { return w.brokers[0].subscriptions(w.dev.app2dev()) > subscriptions_before; }, 30000))
                << name << ": no new subscription after the reconnect";
        }
        EXPECT_TRUE(wait_until([&] { return writes(m.drive_pin, m.recover_out, from).size() >= 3; }, 20000))
            << name << ": no drive after the link came back";
        s.stop();
        pause_ms(700);

        EXPECT_TRUE(writes(m.drive_pin, m.stale_out, from).empty())
            << name << ": " << writes(m.drive_pin, m.stale_out, from).size() << " stale drive writes";
        const auto live = writes(m.drive_pin, m.live_out, from);
        ASSERT_FALSE(live.empty());
        const int64_t stop = first_neutral(m.drive_pin, live.back().us);
        ASSERT_GT(stop, 0) << name;
        EXPECT_GE(stop - live.back().us, 400 * MS) << name << ": stopped early";
        EXPECT_LE(stop - live.back().us, 520 * MS) << name << ": stopped late";
    }
}

// The 30 s holds outlast the keep-alive: the link is dropped and made again meanwhile.
const held_case s_held[] = {
    {"FrozenBroker20PerS", true, 20, {1000, 5000}},     {"FrozenBroker100PerS", true, 100, {1000, 5000}},
    {"HeldRoute20PerS", false, 20, {1000, 5000}},       {"HeldRoute100PerS", false, 100, {1000, 5000}},
    {"FrozenBroker100PerSHold30s", true, 100, {30000}}, {"HeldRoute20PerSHold30s", false, 20, {30000}},
};

INSTANTIATE_TEST_SUITE_P(Faults, HeldLinks, ::testing::ValuesIn(s_held),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The agent's own stall ----------------------------------------------------------

// The agent stalls (SIGSTOP) for 1.2 s while the stream goes on to its end: what it
// received by the time it runs again is the stall's backlog and never drives (its newest
// part waited only 200 ms); every command after the first that drives again does.
TEST_F(CommandFaults, AStallsBacklogNeverDrivesTheStreamAfterItDoes)
{
    ASSERT_TRUE(start(route::broker)) << w.where();
    auto app = w.app();
    ASSERT_TRUE(app);
    const model_case &m = car0101();
    const int64_t from = trace_now();
    rate_stream s(*app, w.dev.app2dev(), 50, false, false, 0.2, 11);
    s.start(m.live_val);
    ASSERT_TRUE(wait_until([&] { return writes(m.drive_pin, m.live_out, from).size() >= 5; }, 10000));
    w.dev.process().signal(SIGSTOP);
    ASSERT_TRUE(wait_stopped(w.dev.process().pid()));
    s.set_base(m.stale_val, true);
    pause_ms(1000);
    // Sent from here on may drive: the last stale command has reached the agent's socket
    // long before it runs again.
    s.set_base(m.recover_val);
    pause_ms(200);
    w.dev.process().signal(SIGCONT);
    ASSERT_TRUE(wait_until([&] { return writes(m.drive_pin, m.recover_out, from).size() >= 10; }, 20000))
        << "no drive after the stall";
    s.stop();
    pause_ms(700);

    expect_recovered(m, s, from);
}

// ---- A new connection ----------------------------------------------------------------

// The route is cut (reset) and the agent connects again, its new socket maybe under the
// old one's number: the loop waits on the new socket, so a stream then drives every
// command, in order, and the car stops 400-520 ms after the last.
TEST_F(CommandFaults, AfterANewConnectionEveryCommandDrivesAndTheStopComes)
{
    ASSERT_TRUE(start(route::proxy)) << w.where();
    auto app = w.app();
    ASSERT_TRUE(app);
    const int subscriptions_before = w.brokers[0].subscriptions(w.dev.app2dev());
    const int connections_before = proxy.accepted();
    proxy.cut();
    ASSERT_TRUE(
        wait_until([&] { return w.brokers[0].subscriptions(w.dev.app2dev()) > subscriptions_before; }, 30000))
        << "no new subscription after the cut";
    ASSERT_GT(proxy.accepted(), connections_before);
    pause_ms(300);
    const int64_t from = trace_now();
    rate_stream s(*app, w.dev.app2dev(), 50, false, true, 0, 17);
    s.start();
    pause_ms(1000);
    s.stop();
    const auto sent = s.commands();
    ASSERT_FALSE(sent.empty());
    ASSERT_TRUE(wait_until([&] { return first_neutral(21, w.dev.trace_time(sent.back().us)) > 0; }, 5000))
        << "no stop after the stream";
    const int64_t stop = first_neutral(21, w.dev.trace_time(sent.back().us));
    std::vector<long> want;
    for (const auto &cmd : sent)
        if (cmd.pin == 21) want.push_back(69 - (cmd.val - 70) / 10);
    EXPECT_EQ(want, drive_values(21, from, stop)) << "not every command drove, in order";
    int64_t last = -1;
    for (auto &t : w.dev.ops("pwmWrite", 21))
        if (t.us >= from && t.us < stop && t.args.size() >= 2 && t.args[1] != 75) last = t.us;
    ASSERT_GT(last, 0);
    EXPECT_GE(stop - last, 400 * MS) << "stopped early";
    EXPECT_LE(stop - last, 520 * MS) << "stopped " << (stop - last) / 1000 << " ms after the last drive";
}

// ---- Bursts read from the agent's own buffer ------------------------------------

// Bytes waiting unread in the receive queues of `pid`'s TCP sockets (/proc/net/tcp*,
// matched by the sockets' inodes).
long unread_bytes(pid_t pid)
{
    std::set<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto &e :
         std::filesystem::directory_iterator(fds, std::filesystem::directory_options::skip_permission_denied)) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    long total = 0;
    for (const char *table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream f("/proc/" + std::to_string(pid) + table);
        std::string line;
        std::getline(f, line); // the header
        while (std::getline(f, line)) {
            std::istringstream in(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            const size_t colon = queues.find(':');
            if (colon != std::string::npos && inodes.count(inode))
                total += std::stol(queues.substr(colon + 1), nullptr, 16);
        }
    }
    return total;
}

struct burst_case {
    const char *name;
    int stall_ms; // the agent is stopped while the burst comes, this long; 0: it runs
};

class Bursts : public CommandFaults, public ::testing::WithParamInterface<burst_case> {};

// 40 drive commands published back to back: the broker hands them on in a few segments
// and the agent reads most of them from its own buffer. While it runs, every one
// drives, in order. Sent while it is stopped, the burst is that stall's backlog: none of
// it drives, and the stream sent once the agent runs again does.
TEST_P(Bursts, ABurstDrivesUnlessItWaitedAStall)
{
    const burst_case &c = GetParam();
    ASSERT_TRUE(start(route::broker)) << w.where();
    auto app = w.app();
    ASSERT_TRUE(app);
    const model_case &m = car0101();
    const int64_t from = trace_now();
    const pid_t pid = w.dev.process().pid();
    if (c.stall_ms) {
        w.dev.process().signal(SIGSTOP);
        ASSERT_TRUE(wait_stopped(pid));
    }
    std::vector<long> want;
    for (int i = 0; i < 40; i++) {
        const int val = c.stall_ms ? m.stale_val : 80 + 10 * (i % 8);
        ASSERT_TRUE(app->publish(w.dev.app2dev(), e2e::drive_message(m.type, m.mode, val)));
        want.push_back(69 - (val - 70) / 10);
    }
    if (!c.stall_ms) {
        ASSERT_TRUE(
            wait_until([&] { return drive_values(m.drive_pin, from, INT64_MAX).size() >= want.size(); }, 10000));
        EXPECT_EQ(want, drive_values(m.drive_pin, from, INT64_MAX)) << "the burst did not drive whole, in order";
        return;
    }
    // All of the burst (over 110 bytes a packet: more than the agent's buffer holds)
    // waits in the stopped agent's socket before it runs again.
    ASSERT_TRUE(wait_until([&] { return unread_bytes(pid) >= 40 * 110; }, 10000)) << unread_bytes(pid) << " bytes";
    pause_ms(c.stall_ms);
    w.dev.process().signal(SIGCONT);
    rate_stream s(*app, w.dev.app2dev(), 50, false, false, 0.2, 13);
    s.start(m.recover_val);
    ASSERT_TRUE(wait_until([&] { return writes(m.drive_pin, m.recover_out, from).size() >= 10; }, 20000))
        << "no drive after the stall";
    s.stop();
    pause_ms(700);
    expect_recovered(m, s, from);
}

INSTANTIATE_TEST_SUITE_P(Faults, Bursts,
                         ::testing::Values(burst_case{"Running", 0}, burst_case{"SentWhileStopped", 1000}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Only control commands hold the stop off -------------------------------------

// One drive command, then other envelopes every 200 ms: the car stops 400-520 ms after
// the command, and nothing drives after the stop.
TEST_F(CommandFaults, OtherEnvelopesDoNotHoldTheStopOff)
{
    ASSERT_TRUE(start(route::broker)) << w.where();
    auto app = w.app();
    ASSERT_TRUE(app);
    const model_case &m = car0101();
    const int64_t from = trace_now();
    ASSERT_TRUE(app->publish(w.dev.app2dev(), e2e::drive_message(m.type, m.mode, m.live_val)));
    ASSERT_TRUE(wait_pwm(m.drive_pin, m.live_out, from, 5000));
    for (int i = 0; i < 10; i++) {
        app->publish(w.dev.app2dev(), other_envelopes()[size_t(i) % other_envelopes().size()]);
        pause_ms(200);
    }
    const int64_t drove = writes(m.drive_pin, m.live_out, from).front().us;
    const int64_t stop = first_neutral(m.drive_pin, drove);
    ASSERT_GT(stop, 0) << "never stopped";
    EXPECT_GE(stop - drove, 400 * MS);
    EXPECT_LE(stop - drove, 520 * MS) << "stopped " << (stop - drove) / 1000 << " ms after the command";
    for (const auto &line : drive_writes_between(m, stop, INT64_MAX))
        ADD_FAILURE() << "drive after the stop: " << line;
}

// ---- Every written form of a command ---------------------------------------------

// A drive command parses the same whatever form its JSON takes: integers, fractions and
// exponents, escapes, white space, members in any order, long strings beside it; each
// drives. A broken one (cut short, the value a string or run on, single quotes) never
// drives and never holds the stop off: the car stops 400-520 ms after the last whole
// command while broken ones keep coming.
TEST_F(CommandFaults, EveryFormOfACommandDrivesAndNoBrokenOneHoldsTheStopOff)
{
    ASSERT_TRUE(start(route::broker)) << w.where();
    auto app = w.app();
    ASSERT_TRUE(app);
    const model_case &m = car0101();
    const std::string type = std::to_string(m.type), mode = std::to_string(m.mode);
    // Car 0101 forward: val 80, 90, ..., 150 write 68, 67, ..., 61.
    auto out_of = [](int val) { return long(69 - (val - 70) / 10); };
    auto with_val = [&](const std::string &val, const std::string &extra = "") {
        return R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":)" + type + R"(,"mode":)" + mode +
               R"(,"val":)" + val + R"(},"pin_setctrl":{})" + extra + "}}";
    };
    struct form {
        const char *what;
        std::string text;
        int val;
    };
    const std::vector<form> live = {
        {"integers", with_val("80"), 80},
        {"a fraction", with_val("90.0"), 90},
        {"an exponent", with_val("1e2"), 100},
        {"an escaped key",
         R"({"head":{"message_type":3},"body":{"pwm\u005fctrl":{"type":)" + type + R"(,"mode":)" + mode +
             R"(,"val":110},"pin_setctrl":{}}})",
         110},
        {"white space, body first, members turned round",
         " {\n\t\"body\" : { \"pin_setctrl\" : { } , \"pwm_ctrl\" : { \"val\" : 120 , \"mode\" : " + mode +
             " , \"type\" : " + type + " } } ,\r\n\"head\" : { \"message_type\" : 3 } }\n",
         120},
        {"an escaped string beside", with_val("130", R"(,"note":"a\"b\\c\u00e9")"), 130},
        {"a long string beside", with_val("140", ",\"note\":\"" + std::string(700, 'x') + "\""), 140},
    };
    const std::string whole = with_val("150");
    std::string quoted = whole;
    std::replace(quoted.begin(), quoted.end(), '"', '\'');
    const std::vector<form> broken = {
        {"cut short", whole.substr(0, whole.size() - 1), 150},
        {"the value a string", with_val("\"150\""), 150},
        {"the value run on", with_val("150x"), 150},
        {"single quotes", quoted, 150},
    };

    const int64_t from = trace_now();
    for (const form &f : live) {
        ASSERT_TRUE(app->publish(w.dev.app2dev(), f.text)) << f.what;
        pause_ms(100);
    }
    for (int i = 0; i < 10; i++) {
        const form &f = broken[size_t(i) % broken.size()];
        ASSERT_TRUE(app->publish(w.dev.app2dev(), f.text)) << f.what;
        pause_ms(100);
    }
    std::vector<long> want;
    for (const form &f : live) want.push_back(out_of(f.val));
    const std::vector<long> got = drive_values(m.drive_pin, from, INT64_MAX);
    EXPECT_EQ(want, got) << "not every form drove once, in order (the first one missing names the form)";
    for (const form &f : live)
        EXPECT_FALSE(writes(m.drive_pin, out_of(f.val), from).empty()) << f.what << " did not drive";
    EXPECT_TRUE(writes(m.drive_pin, out_of(150), from).empty()) << "a broken command drove";

    const std::vector<trace_line> last = writes(m.drive_pin, out_of(live.back().val), from);
    ASSERT_FALSE(last.empty());
    const int64_t stop = first_neutral(m.drive_pin, last.front().us);
    ASSERT_GT(stop, 0) << "never stopped";
    EXPECT_GE(stop - last.front().us, 400 * MS);
    EXPECT_LE(stop - last.front().us, 520 * MS)
        << "stopped " << (stop - last.front().us) / 1000 << " ms after the last whole command";
}

} // namespace
} // namespace faults
