// Serial-driven models in faults: car 0105 stops on the application's silence inside
// its serial loop although its controller keeps answering, and arm 0502's stop also
// stops the chassis. The peers are tools/serialsim on pseudo-terminals, their lines
// stamped with CLOCK_MONOTONIC milliseconds.
#include "faults/fault_fixture.h"
#include "faults/flight_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <thread>

namespace faults {
namespace {

using e2e::wait_until;

std::string serialsim_binary() { return e2e::binary_dir() + "/tools/serialsim"; }

struct stamped_frame {
    long ms;
    std::string frame;
};

class SerialFaults : public e2e::AgentTest {
protected:
    bool start_serial(const std::string &model, const std::vector<std::string> &peer_extra = {})
    {
        if (!e2e::make_dirs(w.dir + "/serial")) return false;
        link_ = w.dir + "/serial/link";
        out_ = w.dir + "/serial/peer.out";
        std::vector<std::string> argv = {serialsim_binary(), "--model", model, "--link", link_, "--stamp"};
        argv.insert(argv.end(), peer_extra.begin(), peer_extra.end());
        if (!peer_.start(argv, {}, out_)) return false;
        if (!wait_until([&] { return !e2e::read_text(link_).empty(); }, 5000)) return false;
        std::string path = e2e::read_text(link_);
        path.erase(path.find_last_not_of('\n') + 1);
        return w.start_all(model, 1, {"RCAGENT_SERIAL_PORT=" + path, "ARM0502_SERIAL="});
    }
    // "<ms> agent: <frame>" lines of the peer, in order.
    std::vector<stamped_frame> frames() const
    {
        std::vector<stamped_frame> out;
        std::istringstream in(e2e::read_text(out_));
        for (std::string line; std::getline(in, line);) {
            size_t sp = line.find(' ');
            if (sp == std::string::npos || line.compare(sp + 1, 7, "agent: ") != 0) continue;
            out.push_back({std::atol(line.c_str()), line.substr(sp + 8)});
        }
        return out;
    }
    // The first `frame` after `from_ms` (ms -1 when none).
    stamped_frame first(const std::string &frame, long from_ms) const
    {
        for (auto &f : frames())
            if (f.ms > from_ms && f.frame == frame) return f;
        return {-1, ""};
    }
    bool wait_frame(const std::string &frame, long from_ms, int timeout_ms) const
    {
        return wait_until([&] { return first(frame, from_ms).ms >= 0; }, timeout_ms, 10);
    }
    static long now_ms() { return long(e2e::mono_us() / 1000); }

    // The last silence stop's flight record holds the frames as the controller got them:
    // a run of them without a gap, the forward frames it drove with, then the stop
    // sequence last.
    void expect_record_has_the_frames() const
    {
        const flight_json rec = newest_flight_record(w.dev.root(), {"silence_stop"}, w.dir);
        ASSERT_TRUE(rec.doc) << "no silence stop record";
        std::vector<std::string> recorded, peer;
        for (const cJSON *e : rec.events("serial_frame")) {
            const cJSON *b = cJSON_GetObjectItem(e, "bytes");
            ASSERT_TRUE(cJSON_IsString(b));
            recorded.push_back(b->valuestring);
        }
        for (const stamped_frame &f : frames()) {
            std::string hex;
            for (char c : f.frame.substr(0, f.frame.find(" (")))
                if (c != ' ') hex.push_back(char(std::tolower(static_cast<unsigned char>(c))));
            peer.push_back(hex);
        }
        ASSERT_GE(recorded.size(), 5u) << "the record lacks the frames";
        EXPECT_NE(std::search(peer.begin(), peer.end(), recorded.begin(), recorded.end()), peer.end())
            << "the record's frames are not a run of the controller's";
        const auto stop = recorded.end() - 4;
        EXPECT_NE(std::find(recorded.begin(), stop, "00f1ff"), stop) << "no drive frame before the stop";
        EXPECT_EQ(std::vector<std::string>(recorded.end() - 4, recorded.end()),
                  (std::vector<std::string>{"0002ff", "0001ff", "0003ff", "0004ff"}))
            << "the stop sequence is not last";
    }

    e2e::child_process peer_;
    std::string link_, out_;
};

// Car 0105: the application's silence stops the car, with the stop sequence, 400-500 ms
// after the last command (the last frame it drove with), whatever its controller does:
// one that repeats its status every 50 ms (its silence never comes) and one that
// answers nothing at all (the serial loop's reads find nothing).
class Car0105Silence : public SerialFaults, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Controllers, Car0105Silence, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "SilentController" : "AnsweringController";
                         });

TEST_P(Car0105Silence, StopsOnTheApplicationsSilence)
{
    const bool silent = GetParam();
    ASSERT_TRUE(start_serial("0105", silent ? std::vector<std::string>{}
                                            : std::vector<std::string>{"--status-every", "50"}))
        << w.where();
    auto app = w.app();
    ASSERT_TRUE(app);
    ASSERT_TRUE(wait_frame("00 04 FF (right off)", 0, 10000)) << "no start-up stop sequence";
    if (silent) {
        // Answers nothing from now on; the serial loop's silence count rests (55 polls)
        // before the trials, so only the application's silence can stop the car.
        peer_.signal(SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
    }
    for (int trial = 0; trial < 3; trial++) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const long from = now_ms();
        for (int i = 0; i < 5; i++) {
            ASSERT_TRUE(app->publish(w.dev.app2dev(), e2e::drive_message(0, 1, 80)));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(wait_frame("00 02 FF (back off)", from, 5000)) << "no stop after the silence";
        const auto stop = first("00 02 FF (back off)", from);
        long last_on = -1;
        for (auto &f : frames())
            if (f.ms > from && f.ms < stop.ms && f.frame == "00 F1 FF (forward on)") last_on = f.ms;
        ASSERT_GE(last_on, 0) << "never driven";
        // The frame of the last command follows its arrival by its 10 ms write pause.
        EXPECT_GE(stop.ms - last_on, 390) << "stopped while commands came";
        EXPECT_LE(stop.ms - last_on, 520) << "stopped late";
        // The whole stop sequence, in order, right after.
        ASSERT_TRUE(wait_frame("00 04 FF (right off)", stop.ms - 1, 3000));
        auto f = frames();
        size_t i = 0;
        while (i < f.size() && !(f[i].ms == stop.ms && f[i].frame == stop.frame)) i++;
        ASSERT_LE(i + 4, f.size());
        EXPECT_EQ(f[i + 1].frame, "00 01 FF (forward off)");
        EXPECT_EQ(f[i + 2].frame, "00 03 FF (left off)");
        EXPECT_EQ(f[i + 3].frame, "00 04 FF (right off)");
        // Once per silence: no further stop while the car stands.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        int stops = 0;
        for (auto &x : frames())
            if (x.ms >= stop.ms && x.frame == "00 02 FF (back off)") stops++;
        EXPECT_EQ(stops, 1);
    }
    expect_record_has_the_frames();
    const flight_json rec = newest_flight_record(w.dev.root(), {"silence_stop"}, w.dir);
    ASSERT_TRUE(rec.doc);
    EXPECT_TRUE(rec.events("stop", "cause", "serial_silence").empty())
        << "the application's silence taken for the controller's";
}

// Car 0105 whose controller falls silent while the application keeps driving: the
// serial loop stops the car about half a second after the controller's last answer
// (the stop sequence while commands still come), and its flight record says so. The
// application's own silence with a controller that answers is the watchdog's stop and
// never this one (the case above).
TEST_F(SerialFaults, Car0105ControllerFallsSilentWhileDriving)
{
    ASSERT_TRUE(start_serial("0105", {"--status-every", "50"})) << w.where();
    auto app = w.app();
    ASSERT_TRUE(app);
    ASSERT_TRUE(wait_frame("00 04 FF (right off)", 0, 10000)) << "no start-up stop sequence";
    const long from = now_ms();
    std::atomic<bool> sending{true};
    std::thread driver([&] {
        while (sending) {
            static_cast<void>(app->publish(w.dev.app2dev(), e2e::drive_message(0, 1, 80)));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const bool drove = wait_frame("00 F1 FF (forward on)", from, 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long muted = now_ms();
    peer_.signal(SIGUSR1);
    const bool stopped = wait_frame("00 02 FF (back off)", muted, 3000);
    const long stop_ms = first("00 02 FF (back off)", muted).ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sending = false;
    driver.join();
    ASSERT_TRUE(drove) << "never driven";
    ASSERT_TRUE(stopped) << "no stop after the controller fell silent";
    EXPECT_GE(stop_ms - muted, 400) << "stopped before the controller's silence";
    EXPECT_LE(stop_ms - muted, 1000) << "stopped late (51 polls of 10 ms after the last answer)";

    const flight_json rec = newest_flight_record(w.dev.root(), {"serial_silence_stop"}, w.dir);
    ASSERT_TRUE(rec.doc) << "no serial silence record";
    const auto stops = rec.events("stop", "cause", "serial_silence");
    ASSERT_EQ(1u, stops.size());
    EXPECT_LT(number(stops[0], "since_command_ms"), 200) << "the commands were still coming";
    EXPECT_NEAR(number(stops[0], "mono_us") / 1000.0, double(stop_ms), 50) << "the stop's time";
    EXPECT_TRUE(rec.events("stop", "cause", "silence").empty()) << "the watchdog saw a silence of the application";
}

// Milliseconds since local midnight of a log line's time stamp ("YYYY-MM-DD HH:MM:SS.mmm
// ..."), -1 when the line has none.
long log_line_ms(const std::string &line)
{
    int h = 0, m = 0, sec = 0, ms = 0;
    if (line.size() < 23 || std::sscanf(line.c_str() + 11, "%d:%d:%d.%d", &h, &m, &sec, &ms) != 4) return -1;
    return ((h * 60L + m) * 60 + sec) * 1000 + ms;
}

long local_now_ms()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    const long ms =
        long(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    return ((tm.tm_hour * 60L + tm.tm_min) * 60 + tm.tm_sec) * 1000 + ms;
}

// Car 0105 whose controller stops reading (the process frozen, the port's output buffer
// full, so every write must wait): the watchdog runs beside the serial loop and makes
// its stop attempt 400-500 ms after the last command (each command of the sequence
// gives up after 100 ms: "Write buffer full."), a pin command meanwhile is carried out
// at once, and the watchdog goes on stopping every 100 ms.
TEST_F(SerialFaults, Car0105ControllerThatStopsReading)
{
    ASSERT_TRUE(start_serial("0105")) << w.where();
    auto app = w.app();
    ASSERT_TRUE(app);
    ASSERT_TRUE(wait_frame("00 04 FF (right off)", 0, 10000)) << "no start-up stop sequence";
    std::string path = e2e::read_text(link_);
    path.erase(path.find_last_not_of('\n') + 1);
    // The serial loop's silence count rests first (55 polls), so only the watchdog stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    peer_.signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // stopped by now
    // Until the terminal takes nothing more (the kernel frees room in steps).
    const int fill = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fill, 0);
    const unsigned char junk[256] = {};
    for (auto quiet_since = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - quiet_since < std::chrono::milliseconds(300);) {
        if (::write(fill, junk, sizeof junk) > 0)
            quiet_since = std::chrono::steady_clock::now();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fill);

    const size_t logged_before = w.dev.log().size();
    ASSERT_TRUE(app->publish(w.dev.app2dev(), e2e::drive_message(0, 1, 80)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int64_t pin_from = trace_now();
    const long last_ms = local_now_ms(); // the last command: the silence counts from it
    ASSERT_TRUE(
        app->publish(w.dev.app2dev(),
                     R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":16,"val":1}}})"));
    EXPECT_TRUE(wait_until(
        [&] {
            return !w.dev.ops("digitalWrite", 16).empty() && w.dev.ops("digitalWrite", 16).back().us > pin_from &&
                   w.dev.ops("digitalWrite", 16).back().args[1] == 1;
        },
        300))
        << "a pin command waited behind the stalled port";

    // The drive's own command fails first (about 100 ms after it came, before the pin
    // command), then the watchdog's stop sequence, command by command.
    std::vector<long> failed;
    const auto failures = [&] {
        failed.clear();
        std::istringstream in(w.dev.log().substr(logged_before));
        for (std::string line; std::getline(in, line);)
            if (line.find("Write buffer full.") != std::string::npos)
                failed.push_back(log_line_ms(line) - last_ms);
        // The log folds the repeats of the sequence's later commands into one line.
        return failed.size() >= 3;
    };
    ASSERT_TRUE(wait_until(failures, 3000)) << "the watchdog's stop never came";
    ASSERT_GE(failed.size(), 3u);
    EXPECT_LT(failed[0], 100) << "the drive command";
    // The stop's first attempt, 100 ms before its failure, inside the 400-500 ms window.
    EXPECT_GE(failed[1] - 100, 350);
    EXPECT_LE(failed[1] - 100, 600);

    // Still stopping: the pin defaults of the repeated stops come on.
    const int64_t later = trace_now();
    EXPECT_TRUE(wait_until(
        [&] {
            int n = 0;
            for (auto &t : w.dev.ops("digitalWrite", 5)) n += t.us > later ? 1 : 0;
            return n >= 3;
        },
        3000))
        << "the watchdog stopped ticking";
    peer_.signal(SIGCONT);
}

// Arm 0502: a chassis command runs until "$TZ!"; the watchdog's stop sends it (with
// "$DST!") 400-500 ms after the last command and forgets the chassis direction, so a
// later turn is a sideways move, not a turn of the old forward motion.
TEST_F(SerialFaults, Arm0502SilenceStopsTheChassisAndClearsItsState)
{
    ASSERT_TRUE(start_serial("0502")) << w.where();
    auto app = w.app();
    ASSERT_TRUE(app);
    ASSERT_TRUE(wait_frame("$DST!", 0, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Frames are stamped in whole milliseconds, and the command's frame may come within
    // the same one as its publish: "after" starts a millisecond before.
    const long from = now_ms() - 1;
    ASSERT_TRUE(app->publish(w.dev.app2dev(), e2e::drive_message(0, 1, 80)));
    ASSERT_TRUE(wait_frame("$QJ!", from, 5000));
    const long forward = first("$QJ!", from).ms;
    ASSERT_TRUE(wait_frame("$TZ!", forward, 5000)) << "the chassis was never stopped";
    const auto stop = first("$TZ!", forward);
    EXPECT_GE(stop.ms - forward, 390);
    EXPECT_LE(stop.ms - forward, 520);
    // The servos' frame follows the chassis' on the line: wait for it before judging.
    EXPECT_TRUE(wait_frame("$DST!", stop.ms, 2000)) << "the servos were not stopped with it";
    EXPECT_GE(first("$DST!", forward).ms, stop.ms) << "the servos were stopped before the chassis";

    const long later = now_ms() - 1;
    ASSERT_TRUE(app->publish(w.dev.app2dev(), e2e::drive_message(0, 3, 80)));
    EXPECT_TRUE(wait_frame("$ZPY!", later, 5000)) << "the forward direction outlived the stop";
    EXPECT_LT(first("$ZZ!", later).ms, 0);
}

// Positioning device 0403: its serial loop takes the watchdog's thread and drives
// nothing; drive and pin commands write no output either.
TEST_F(SerialFaults, Pg0403DrivesNothing)
{
    ASSERT_TRUE(start_serial("0403")) << w.where();
    auto app = w.app();
    ASSERT_TRUE(app);
    ASSERT_TRUE(wait_frame("01 10 00 3B 00 01 02 00 04 A3 18 (continuous output on)", 0, 10000));
    const int64_t from = trace_now();
    for (int i = 0; i < 10; i++) {
        ASSERT_TRUE(app->publish(w.dev.app2dev(), e2e::drive_message(1, 1 + i % 4, 100)));
        ASSERT_TRUE(app->publish(w.dev.app2dev(), pin_message(i % 2 ? 27 : 26, 1)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    for (auto &t : w.dev.trace())
        if (t.us > from && is_drive_write(t)) ADD_FAILURE() << "0403 drove: " << describe(t);
    std::vector<stamped_frame> after;
    for (auto &f : frames())
        if (f.frame.rfind("01 10 00 3B", 0) != 0) after.push_back(f);
    EXPECT_TRUE(after.empty()) << "0403 wrote " << after.front().frame;
}

} // namespace
} // namespace faults
