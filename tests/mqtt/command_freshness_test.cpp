// Stale control commands judged on a connection's evidence: arrival stamps, the thread
// being away from its wait, unanswered link probes. Live streams of any rate pass; a
// held link's backlog and a stall's backlog do not; only control commands that pass
// their checks feed the watchdog; nothing is handled once a stop was requested.
#include "mqtt/command_freshness.h"

#include "app/command_watchdog.h"
#include "mqtt/mqtt_infor_handle.h"
#include "platform/json.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t MS = 1000;
constexpr int SRC = 3;

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

class Freshness : public ::testing::Test {
protected:
    void SetUp() override { start_test_log(); }
    TempRoot root_;
};

// What the network thread of one connection sees, step by step, on its own clock.
enum class ev {
    packet,   // a packet arrives `at` (kernel stamp) and is read `read_after` later
    probe,    // a probe goes out at `at`
    answer,   // its answer arrives at `at` (a packet too)
    returned, // the thread comes back at `at` after `away` without waiting
};
struct step {
    ev kind;
    int64_t at;
    int64_t read_after = 0; // packet, answer: how long it waited unread; returned: how long away
    char expect = '-';      // packet: F fresh (runs), S stale (dropped), ? either
    int waiting = 0;        // returned: packets that had arrived by then
};

// A live stream of `n` commands `period` apart from `start`, each read at once.
std::vector<step> stream(int64_t start, int64_t period, int n, int per_tick = 1)
{
    std::vector<step> s;
    for (int i = 0; i < n; i++)
        for (int k = 0; k < per_tick; k++) s.push_back({ev::packet, start + i * period + k * 20, 0, 'F'});
    return s;
}
// The live stream right after a held link's backlog: its commands in the backlog's
// window before `settled` may go with it ('?'), the rest runs.
std::vector<step> after_flush(int64_t start, int64_t period, int n, int per_tick, int64_t settled)
{
    std::vector<step> s = stream(start, period, n, per_tick);
    for (step &x : s)
        if (x.at < settled) x.expect = '?';
    return s;
}
char letter(freshness_action a) { return a == freshness_action::run ? 'F' : 'S'; }
// Quiet from `from` to `until`: probes every idle interval, each answered after `rtt`.
std::vector<step> quiet(int64_t from, int64_t until, int64_t rtt = 100)
{
    std::vector<step> s;
    for (int64_t t = from + freshness::PROBE_IDLE_MS * MS + MS; t + rtt < until;
         t += rtt + freshness::PROBE_IDLE_MS * MS) {
        s.push_back({ev::probe, t});
        s.push_back({ev::answer, t + rtt});
    }
    return s;
}
// A backlog of `n` packets released at `at`, microseconds apart; `answer_at` >= 0: the
// held probe's answer comes before packet number `answer_at` of it (n: after it).
std::vector<step> backlog(int64_t at, int n, int answer_at = -1)
{
    std::vector<step> s;
    for (int i = 0; i <= n; i++) {
        if (i == answer_at) s.push_back({ev::answer, at + i * 20});
        if (i < n) s.push_back({ev::packet, at + i * 20, 0, 'S'});
    }
    return s;
}
std::vector<step> join(std::initializer_list<std::vector<step>> parts)
{
    std::vector<step> all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct rule_case {
    const char *name;
    std::vector<step> steps;
};

// `lazy`: offsets only where the rule asks for them (link_needs_offset), as the
// network thread reads them; the judgements must be the same.
void run_case(const rule_case &c, bool lazy = false)
{
    command_freshness_reset();
    link_connecting(SRC, 0);
    link_probe_answered(SRC, 0);
    int64_t offset = 0;
    for (size_t i = 0; i < c.steps.size(); i++) {
        const step &s = c.steps[i];
        switch (s.kind) {
        case ev::probe:
            ASSERT_TRUE(link_probe_due(SRC, s.at)) << c.name << ": probe not due at step " << i;
            link_probe_sent(SRC, s.at);
            break;
        case ev::answer:
            link_packet(SRC, s.at, s.at + s.read_after, !lazy || link_needs_offset(SRC) ? offset : -1);
            offset++;
            link_probe_answered(SRC, s.at);
            break;
        case ev::returned:
            link_returned(SRC, s.read_after, s.at, offset + s.waiting);
            break;
        case ev::packet:
            link_packet(SRC, s.at, s.at + s.read_after, !lazy || link_needs_offset(SRC) ? offset : -1);
            offset++;
            const char got = letter(command_judge({SRC}));
            if (s.expect != '?') {
                EXPECT_EQ(s.expect, got)
                    << c.name << (lazy ? " (lazy offsets)" : "") << ": step " << i << " at " << s.at;
            }
            break;
        }
    }
}

const int64_t PAUSE = 5000 * MS;
const std::vector<rule_case> s_cases = {
    // Live streams after a pause with the link answering its probes: every command runs
    // at once, whatever the rate or the number of axes (two from one app at the same
    // instant), also with a slow link's answer (150 ms) still out when it starts.
    {"1/s", join({stream(0, 1000 * MS, 3), quiet(2000 * MS, 2000 * MS + PAUSE),
                  stream(2000 * MS + PAUSE, 1000 * MS, 3)})},
    {"200/s after 0.5 s", join({stream(0, 5 * MS, 40), quiet(195 * MS, 695 * MS), stream(695 * MS, 5 * MS, 200)})},
    {"1000/s",
     join({stream(0, 1 * MS, 200), quiet(199 * MS, 199 * MS + PAUSE), stream(199 * MS + PAUSE, MS, 500)})},
    {"two axes at 100/s", join({stream(0, 10 * MS, 50, 2), quiet(490 * MS, 490 * MS + PAUSE),
                                stream(490 * MS + PAUSE, 10 * MS, 100, 2)})},
    {"slow answer out", join({stream(0, 50 * MS, 5),
                              quiet(200 * MS, 1000 * MS, 150 * MS),
                              {{ev::probe, 1400 * MS}, {ev::packet, 1550 * MS, 0, 'F'}}})},
    // A link that held its data (a probe unanswered for 2 s): the backlog that comes at
    // once is stale, the answer comes inside it (a frozen broker) or after it (a held
    // route); the live stream after it runs, at 200/s and with two axes.
    {"frozen broker", join({stream(0, 50 * MS, 10),
                            {{ev::probe, 650 * MS}},
                            backlog(2650 * MS, 40, 1),
                            after_flush(2660 * MS, 5 * MS, 100, 1, 2711 * MS)})},
    {"held route", join({stream(0, 10 * MS, 10),
                         {{ev::probe, 290 * MS}},
                         backlog(2290 * MS, 200, 200),
                         after_flush(2300 * MS, 10 * MS, 50, 2, 2355 * MS)})},
    // The backlog keeps coming back to back while the held probe is answered late:
    // still stale until the answer and the backlog's end; a small backlog's end is
    // the first packet that came at a live pace.
    {"answer last", join({{{ev::probe, 200 * MS}},
                          backlog(1200 * MS, 20, 19),
                          backlog(1201 * MS, 5),
                          after_flush(1210 * MS, 20 * MS, 5, 1, 1261 * MS)})},
    // The link pauses inside its backlog: what comes after the pause is more of it,
    // after 4 ms in a small one, after 20 ms in a large one.
    {"pause inside", join({{{ev::probe, 200 * MS}},
                           backlog(1200 * MS, 30, 0),
                           backlog(1205 * MS, 30),
                           stream(1300 * MS, 10 * MS, 3)})},
    {"pause inside a large one", join({{{ev::probe, 200 * MS}},
                                       backlog(1200 * MS, 200, 0),
                                       backlog(1224 * MS, 50),
                                       stream(1400 * MS, 10 * MS, 3)})},
    // The sender pauses inside its backlog while the agent, starved too, has not read
    // its head yet: what waited behind the head comes with it, even when it arrived
    // later than the window after the head's arrival; the stream after it runs.
    {"pause while unread", join({stream(0, 50 * MS, 10),
                                 {{ev::probe, 650 * MS},
                                  {ev::answer, 2650 * MS, 60 * MS},
                                  {ev::packet, 2650 * MS, 60 * MS, 'S'},
                                  {ev::packet, 2650 * MS + 20, 60 * MS, 'S'}},
                                 backlog(2711 * MS, 89),
                                 stream(2800 * MS, 50 * MS, 5)})},
    // A hold shorter than the silence window is no hold: what it held runs.
    {"short hold",
     join({stream(0, 50 * MS, 5), {{ev::probe, 400 * MS}, {ev::answer, 590 * MS}}, stream(591 * MS, 50 * MS, 5)})},
    // The agent stalled: a command that waited in its buffer longer than the silence
    // window is stale (by its stamp), one that waited less runs; after a stall that
    // left the thread away for 2 s, everything received by then is stale, also the
    // newest; what comes after runs.
    {"waited 401 ms", join({stream(0, 50 * MS, 3),
                            {{ev::packet, 200 * MS, 401 * MS, 'S'}},
                            {{ev::packet, 650 * MS, 399 * MS, 'F'}}})},
    {"stall", join({stream(0, 50 * MS, 3),
                    {{ev::returned, 2150 * MS, 2000 * MS, '-', 30}},
                    backlog(2150 * MS, 30),
                    stream(2200 * MS, 50 * MS, 3)})},
    {"away 300 ms",
     join({stream(0, 50 * MS, 3), {{ev::returned, 450 * MS, 300 * MS}}, stream(450 * MS, 50 * MS, 3)})},
};

// The rule itself, fed with a connection's evidence as its network thread gathers it.
TEST_F(Freshness, JudgedOnTheLinksEvidence)
{
    for (const bool lazy : {false, true})
        for (const rule_case &c : s_cases) run_case(c, lazy);
}

// A burst's drops are logged once when it starts and once with their count when it ends.
TEST_F(Freshness, ABurstIsLoggedOnceWithItsCount)
{
    run_case({"pause inside", join({{{ev::probe, 200 * MS}},
                                    backlog(1200 * MS, 7, 0),
                                    backlog(1205 * MS, 6),
                                    stream(1300 * MS, 50 * MS, 2)})});
    const std::string log = log_text();
    EXPECT_EQ(1u, count_of(log, "积压的过期控制命令被丢弃 (来源 3)")) << log;
    EXPECT_EQ(1u, count_of(log, "过期控制命令共丢弃 13 条 (来源 3)")) << log;
}

void set_counter(int v) { watchdog_set_count_for_tests(v); }
int counter() { return watchdog_count_for_tests(); }
int dispatch_from(const std::string &text, const command_source_t &from)
{
    json_ptr doc = json_parse(text);
    return device_message_receive_from(doc.get(), from);
}

const std::string s_drive =
    R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":80},"pin_setctrl":{}}})";

// Through the dispatcher: a stale drive command is not handled and does not feed the
// watchdog; other types never feed it, stale or not, and are handled.
TEST_F(Freshness, TheDispatcherDropsStaleCommandsUnfed)
{
    link_connecting(SRC, 0);
    link_probe_answered(SRC, 0);
    link_packet(SRC, 10 * MS, 10 * MS, 0);
    set_counter(77);
    EXPECT_EQ(0, dispatch_from(s_drive, {SRC}));
    EXPECT_EQ(0, counter()) << "a live command holds the stop off";
    const size_t handled = count_of(log_text(), "不使用验证");
    EXPECT_EQ(1u, handled);

    link_probe_sent(SRC, 300 * MS);
    link_packet(SRC, 2300 * MS, 2300 * MS, 1); // held for 2 s
    set_counter(77);
    EXPECT_EQ(0, dispatch_from(s_drive, {SRC}));
    EXPECT_EQ(77, counter()) << "a stale command fed the watchdog";
    EXPECT_EQ(handled, count_of(log_text(), "不使用验证")) << "a stale command reached its handler";
    for (const char *other :
         {R"({"head":{"message_type":9999},"body":{}})", R"({"head":{"message_type":424242},"body":{}})"}) {
        EXPECT_EQ(0, dispatch_from(other, {SRC}));
        EXPECT_EQ(77, counter()) << other;
    }
}

// Only control commands that pass their checks feed the watchdog: not a drive command
// without its fields, not a refused one, never another type.
TEST_F(Freshness, OnlyCheckedControlCommandsFeedTheWatchdog)
{
    fake_log_begin();
    struct feed_case {
        const char *text;
        bool feeds;
    };
    const feed_case cases[] = {
        {R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":80},"pin_setctrl":{}}})", true},
        {R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":80}}})", false},
        {R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1},"pin_setctrl":{}}})", false},
        {R"({"head":{"message_type":3},"body":"x"})", false},
        {R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":6,"val":0}}})", true},
        {R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":6}}})", false},
        {R"({"head":{"message_type":6},"body":{"pwm_ctrl":{"type":1,"mode":3,"val":20},"pin_setctrl":{}}})", true},
        {R"({"head":{"message_type":7},"body":{"joystick_ctrl":{"x":0,"y":0}}})", true},
        {R"({"head":{"message_type":7},"body":{}})", false},
        {R"({"head":{"message_type":9999},"body":{}})", false},
        {R"({"head":{"message_type":2006},"body":{}})", false},
        {R"({"head":{"message_type":2025},"body":{}})", false},
    };
    for (const feed_case &c : cases) {
        set_counter(77);
        dispatch_from(c.text, {});
        EXPECT_EQ(c.feeds ? 0 : 77, counter()) << c.text;
    }
}

TEST_F(Freshness, NothingIsHandledOnceAStopWasRequested)
{
    fake_log_begin();
    dispatch_close();
    EXPECT_TRUE(dispatch_closed());
    for (const std::string &text : {s_drive, std::string(R"({"head":{"message_type":2011},"body":{}})")}) {
        set_counter(77);
        EXPECT_EQ(0, dispatch_from(text, {}));
        EXPECT_EQ(77, counter());
    }
    EXPECT_EQ(log_text().find("不使用验证"), std::string::npos);
    EXPECT_TRUE(fake_calls().empty()) << "the reboot ran";
}

} // namespace
