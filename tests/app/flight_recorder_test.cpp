// The flight recorder: each incident writes one record with its reason and the events
// before it, and nothing else does; a request over the socket gets the record's path;
// the previous run's ring becomes a crash record; the live stream and the events topic
// carry what they should; the directory keeps under its cap. And the hooks: the
// watchdog, the dispatcher and the outputs report what they did.
#include "app/flight_recorder.h"

#include "app/command_watchdog.h"
#include "app/flight_view.h"
#include "devcontrol/device_init.h"
#include "mqtt/mqtt_infor_handle.h"
#include "mqtt/mqtt_publish_hook.h"
#include "platform/flight_file.h"
#include "platform/flight_ring.h"
#include "platform/fsroot.h"
#include "platform/gpio.h"
#include "platform/json.h"
#include "platform/settings.h"
#include "platform/stop_flag.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// An unopenable or missing directory gives an empty list, the same as a directory without records.
// readdir returns names in no set order, so the sort is what lets callers index the result; names
// carry their date and time first, which puts the oldest record at the front.
std::vector<std::string> records()
{
    std::vector<std::string> out;
    const std::string dir = flight_record_dir();
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            // The length test comes first because n.size() - 5 would wrap round for a shorter name
            // and compare would throw. A file named just ".rcfr" is skipped too.
            if (n.size() > 5 && n.compare(n.size() - 5, 5, ".rcfr") == 0) out.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// read the caller goes on with whatever r holds, and the failure is still reported with the path.
flight_record load(const std::string &path)
{
    flight_record r;
    std::string error;
    EXPECT_EQ(0, flight_file_read(path, &r, &error)) << path << ": " << error;
    return r;
}

// Matches on type and a alone; b, c, d and any text are not compared, so callers that care about
// those must look at the event itself.
bool has(const flight_record &r, flight_ev type, int a)
{
    for (const flight_event &e : r.events)
        if (e.type == uint16_t(type) && e.a == a) return true;
    return false;
}

// A failed ASSERT here leaves only this helper; the calling test is marked failed but runs on.
// Settings for the recorder are set before flight_recorder_start, which is when the tests expect
// them to take effect.
void set_setting(const char *key, const std::string &value) { ASSERT_EQ(0, setting_set(key, value.c_str())); }

// gtest builds a new fixture for each test, and root_ is constructed before SetUp runs, so the log
// is opened with the temporary root already in place.
class FlightRecorder : public ::testing::Test {
protected:
    void SetUp() override { start_test_log(); }
    TempRoot root_;
};

// What the recorder makes of a sequence of events.
struct trigger_case {
    const char *name;
    std::function<void()> emit;
    const char *reason; // null: no record
    // The event that must be found in the record, matched with trigger_a by has(). Both are
    // ignored when reason is null.
    flight_ev trigger;
    int trigger_a;
};

TEST_F(FlightRecorder, EachIncidentAndOnlyAnIncidentWritesARecordWithItsReason)
{
    // The start-up cases carry the row number, exit code and required flag as a, b and c: row 10
    // with -6 and 1 gives a record, row 8 with 0 and 0 gives none.
    const trigger_case cases[] = {
        {"silence after a drive command",
         [] {
             // The drive event matters: the same silence stop with no drive outstanding, as in the
             // next case, leaves no record.
             flight_emit(flight_ev::drive, 1, 1, 80);
             flight_emit(flight_ev::stop, FLIGHT_STOP_SILENCE, 471);
         },
         "silence_stop", flight_ev::stop, FLIGHT_STOP_SILENCE},
        {"silence with nothing driven since the last stop",
         [] {
             // The final stop ends this drive. The command event after it is not a drive, so the
             // silence stop at the end has nothing left to interrupt.
             flight_emit(flight_ev::drive, 1, 1, 80);
             flight_emit(flight_ev::stop, FLIGHT_STOP_FINAL, 10);
             flight_emit(flight_ev::command, 0, 2013, 40);
             flight_emit(flight_ev::stop, FLIGHT_STOP_SILENCE, 450);
         },
         nullptr, flight_ev::none, 0},
        {"serial silence after a pin command",
         [] {
             // A pin command counts as something driven, just as a drive event does, so the
             // silence that follows is an incident.
             flight_emit(flight_ev::pin_command, 26, 1);
             flight_emit(flight_ev::stop, FLIGHT_STOP_SERIAL_SILENCE, 405);
         },
         "serial_silence_stop", flight_ev::stop, FLIGHT_STOP_SERIAL_SILENCE},
        {"stale commands dropped", [] { flight_emit(flight_ev::verdict, 0, 3, FLIGHT_STALE, 7); }, "stale_drop",
         flight_ev::verdict, 0},
        {"a burst of stale drops still counted when the agent stops",
         [] {
             // Five drops and no pause between them: they must come out as one record, whose
             // verdict event has the first argument, 2, as its a.
             for (int i = 0; i < 5; i++) flight_stale_drop(2, 3);
         },
         "stale_drop", flight_ev::verdict, 2},
        {"a stall", [] { flight_emit(flight_ev::stop, FLIGHT_STOP_STALL, 2100); }, "stall_stop", flight_ev::stop,
         FLIGHT_STOP_STALL},
        {"SIGTERM", [] { flight_emit(flight_ev::stop, FLIGHT_STOP_SIGNAL, 57, 15); }, "signal_stop",
         flight_ev::stop, FLIGHT_STOP_SIGNAL},
        {"a required start-up row failing",
         [] { flight_emit(flight_ev::startup_failed, 10, -6, 1, 0, "mqtt_video"); }, "startup_failure",
         flight_ev::startup_failed, 10},
        {"an optional start-up row failing",
         [] { flight_emit(flight_ev::startup_failed, 8, 0, 0, 0, "shot_cooling"); }, nullptr, flight_ev::none, 0},
        {"commands that drove and the last writes",
         [] {
             // An ordinary run from command to final stop. The verdict here is FLIGHT_ACCEPTED,
             // which shows that it is the stale verdict, not the event type, that makes a record.
             flight_emit(flight_ev::command, 0, 3, 93);
             flight_emit(flight_ev::drive, 1, 1, 80);
             flight_emit(flight_ev::verdict, 0, 3, FLIGHT_ACCEPTED);
             flight_emit(flight_ev::stop, FLIGHT_STOP_FINAL, 30);
         },
         nullptr, flight_ev::none, 0},
    };
    for (const trigger_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Hides the fixture's root so that each case starts with an empty record directory;
        // otherwise the count of one below would include records of earlier cases.
        TempRoot root;
        ASSERT_EQ(0, flight_recorder_start());
        c.emit();
        flight_recorder_stop(); // what is still waiting is written now
        const auto found = records();
        if (!c.reason) {
            // found.front() is evaluated only when the expectation fails, that is when found has
            // an element, so the empty vector is not touched.
            EXPECT_TRUE(found.empty()) << found.front();
        } else {
            ASSERT_EQ(1u, found.size());
            // This search alone would accept a name ending in _serial_silence_stop.rcfr for
            // silence_stop. The comparison of the stored reason below tells the two apart.
            EXPECT_NE(std::string::npos, found[0].find(std::string("_") + c.reason + ".rcfr")) << found[0];
            const flight_record r = load(found[0]);
            EXPECT_STREQ(c.reason, flight_reason_name(r.info.reason));
            EXPECT_TRUE(has(r, c.trigger, c.trigger_a)) << "the incident's event is not in its record";
            // Starting the recorder emits agent_start with the process id as a. It comes before
            // anything the case emits, so finding it shows that the record reaches back before the
            // incident.
            EXPECT_TRUE(has(r, flight_ev::agent_start, int(getpid()))) << "the events before it are not";
        }
        // Runs while this case's root still exists, so anything the recorder still does lands
        // there, and the next case can start it afresh.
        flight_recorder_reset_for_tests();
    }
}

TEST_F(FlightRecorder, ARecordWaitsForTheIncidentsAftermath)
{
    ASSERT_EQ(0, flight_recorder_start());
    flight_emit(flight_ev::drive, 1, 1, 80);
    flight_emit(flight_ev::stop, FLIGHT_STOP_SILENCE, 471);
    // A record written at the moment of the stop would miss the output below; finding that output
    // later proves that the recorder held the record back for at least this long.
    std::this_thread::sleep_for(100ms);
    flight_output(FLIGHT_OUT_PWM, 21, 75); // the stop's own write, just after it
    std::vector<std::string> found;
    // Polls for up to 5 s (500 times 10 ms) and does not stop the recorder, since a stop would
    // write the pending record at once and hide a missing timer. The file is loaded as soon as it
    // is seen, so it must be complete once it has its .rcfr name.
    for (int i = 0; i < 500 && found.empty(); i++) {
        std::this_thread::sleep_for(10ms);
        found = records();
    }
    ASSERT_EQ(1u, found.size()) << "no record without a stop of the recorder";
    EXPECT_EQ(found[0], flight_last_record());
    EXPECT_TRUE(has(load(found[0]), flight_ev::output, 21));
}

TEST_F(FlightRecorder, ARequestOverTheSocketIsAnsweredWithTheRecordsPath)
{
    EXPECT_EQ(69, flight_cli_record_now()) << "no agent runs yet";
    ASSERT_EQ(0, flight_recorder_start());
    flight_emit(flight_ev::command, 0, 2011, 40);
    // Capture is ended before rc is asserted: an early return with capture still on would leave
    // standard output redirected for the tests after this one.
    testing::internal::CaptureStdout();
    const int rc = flight_cli_record_now();
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(0, rc);
    const auto found = records();
    ASSERT_EQ(1u, found.size());
    // The output is the bare path and one newline, nothing else, so a script can use it directly.
    EXPECT_EQ(found[0] + "\n", printed);
    const flight_record r = load(found[0]);
    EXPECT_STREQ("request", flight_reason_name(r.info.reason));
    // Client and recorder share one process here, so getpid() is the right id whichever side it is
    // taken from.
    EXPECT_TRUE(has(r, flight_ev::record_requested, int(getpid())));
    EXPECT_TRUE(has(r, flight_ev::command, 0));
    struct stat st {};
    ASSERT_EQ(0, stat(flight_socket_path().c_str(), &st));
    // The mask drops the file type bits of st_mode; what is left must be read and write for the
    // owner alone.
    EXPECT_EQ(0600u, st.st_mode & 0777) << "anyone may ask for records";
}

TEST_F(FlightRecorder, ThePreviousRunsRingBecomesACrashRecordUnlessItEndedInOrder)
{
    // The ring file is created here before any recorder has run, so its directory has to be made
    // by hand.
    ASSERT_EQ(0, make_dirs(root_.path("/run/rcagent")));
    for (bool ended_in_order : {false, true}) {
        SCOPED_TRACE(ended_in_order ? "ended in order" : "crashed");
        {
            // The inner block destroys this ring before the recorder starts, so the file is found
            // the way a finished process leaves it.
            std::unique_ptr<flight_ring> prev(flight_ring::create_file(flight_ring_path(), 64));
            ASSERT_TRUE(prev);
            snprintf(prev->header().device, sizeof prev->header().device, "RC020400000001");
            // 100 events go into 64 slots, so events 0 to 35 are overwritten and those with c from
            // 36 to 99 remain.
            for (int i = 0; i < 100; i++) {
                flight_event e;
                e.type = uint16_t(flight_ev::command);
                // Times rise in steps of 1 ms, from 100 ms ago for i = 0 to 1 ms ago for i = 99,
                // so the last event has a time of its own that the incident time can be checked
                // against.
                e.mono_us = flight_mono_us() - uint64_t(100 - i) * 1000;
                e.wall_us = flight_wall_us();
                e.c = i;
                prev->append(e);
            }
            // The clean flag is the only difference between the two passes: 0 must give a crash
            // record and 1 none.
            prev->header().clean.store(ended_in_order ? 1 : 0);
        }
        ASSERT_EQ(0, flight_recorder_start());
        flight_recorder_tick(); // written by the recorder's thread, off the start-up path
        const auto found = records();
        if (ended_in_order) {
            EXPECT_TRUE(found.empty());
        } else {
            ASSERT_EQ(1u, found.size());
            const flight_record r = load(found[0]);
            EXPECT_STREQ("crash", flight_reason_name(r.info.reason));
            // The number comes from the old ring's header, so a crash record names the device as
            // the previous run knew it.
            EXPECT_EQ("RC020400000001", r.info.device);
            ASSERT_EQ(64u, r.events.size()) << "the ring's newest events, all of them";
            EXPECT_EQ(99, r.events.back().c);
            EXPECT_EQ(r.events.back().mono_us, r.info.incident_mono_us) << "the incident is the last event";
        }
        flight_recorder_reset_for_tests();
        // Both passes share root_, and the second expects an empty directory, so the crash record
        // of the first is deleted once the recorder is reset.
        for (const auto &f : found) unlink(f.c_str());
    }
}

TEST_F(FlightRecorder, TheLiveStreamHasEveryEventButTheOutputsOneObjectALine)
{
    ASSERT_EQ(0, flight_recorder_start());
    // Ends the run with the stream off, so that the next start picks up the changed setting.
    flight_recorder_reset_for_tests();
    EXPECT_FALSE(root_.exists("/home/orangepi/car/master/log/events.jsonl")) << "off unless asked for";
    set_setting("RCAGENT_EVENTS_LIVE", "on");
    ASSERT_EQ(0, flight_recorder_start());
    // The arguments come back as named fields: a = 2 as slot, b = 7 as the reason's sentence, and
    // the text as host.
    flight_emit(flight_ev::broker_lost, 2, 7, 0, 0, "broker.example");
    flight_output(FLIGHT_OUT_PWM, 21, 68);
    // Quotes and a backslash in the text would break the line's JSON if they were written without
    // escaping.
    flight_emit(flight_ev::rename_requested, 0, 0, 0, 0, "a \"quoted\"\\name");
    // Writes what is waiting, so the file can be read on the next line without a sleep.
    flight_recorder_tick();
    std::istringstream in(read_file(flight_live_path()));
    std::vector<std::string> types;
    std::string line;
    while (std::getline(in, line)) {
        json_ptr doc = json_parse(line);
        ASSERT_TRUE(doc) << "not JSON: " << line;
        for (const char *k : {"seq", "type", "mono_us", "wall_us"})
            EXPECT_TRUE(cJSON_GetObjectItem(doc.get(), k)) << k << " missing: " << line;
        const std::string type = cJSON_GetObjectItem(doc.get(), "type")->valuestring;
        types.push_back(type);
        if (type == "broker_lost") {
            EXPECT_EQ(2, cJSON_GetObjectItem(doc.get(), "slot")->valueint);
            EXPECT_STREQ("broker.example", cJSON_GetObjectItem(doc.get(), "host")->valuestring);
            EXPECT_STREQ("The connection was lost.", cJSON_GetObjectItem(doc.get(), "reason")->valuestring);
        }
        if (type == "rename_requested") {
            EXPECT_STREQ("a \"quoted\"\\name", cJSON_GetObjectItem(doc.get(), "number")->valuestring);
        }
    }
    // One agent_start, from the second start; the first run left no stream. The PWM output emitted
    // between the other two must be missing.
    const std::vector<std::string> want = {"agent_start", "broker_lost", "rename_requested"};
    EXPECT_EQ(want, types);
}

std::mutex s_published_mutex;
std::vector<std::string> s_published;
// Called while the test's own thread reads s_published, hence the lock. Topic and payload are
// joined by one space, which the parsing below relies on.
int capture_publish(const char *topic, const char *payload, int)
{
    std::lock_guard<std::mutex> g(s_published_mutex);
    s_published.push_back(std::string(topic) + " " + payload);
    return 1;
}

TEST_F(FlightRecorder, TheEventsTopicIsOffUnlessSetAndThenRateLimited)
{
    mqtt_set_publish_hook(capture_publish);
    ASSERT_EQ(0, flight_recorder_start());
    flight_emit(flight_ev::command, 0, 3, 93);
    // Longer than the 200 ms between messages, so a message that was going to be sent would have
    // arrived by now.
    std::this_thread::sleep_for(300ms);
    flight_recorder_reset_for_tests();
    {
        std::lock_guard<std::mutex> g(s_published_mutex);
        EXPECT_TRUE(s_published.empty()) << s_published.front();
    }
    set_setting("RCAGENT_EVENTS_TOPIC", "fleet/events");
    ASSERT_EQ(0, flight_recorder_start());
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 120; i++) flight_emit(flight_ev::command, 0, 3, i);
    int events = 0, dropped = 0;
    size_t messages = 0;
    // Every event is either sent or counted as left out.
    for (int waited = 0; waited < 10000 && events + dropped < 121; waited += 20) {
        std::this_thread::sleep_for(20ms);
        std::lock_guard<std::mutex> g(s_published_mutex);
        for (; messages < s_published.size(); messages++) {
            const std::string &m = s_published[messages];
            ASSERT_EQ(0u, m.find("fleet/events {"));
            // 13 is the length of "fleet/events " with its space, so the JSON starts at the brace
            // checked above.
            json_ptr doc = json_parse(m.substr(13));
            ASSERT_TRUE(doc) << m;
            const int n = cJSON_GetArraySize(cJSON_GetObjectItem(doc.get(), "events"));
            EXPECT_LE(n, 50);
            events += n;
            dropped += cJSON_GetObjectItem(doc.get(), "dropped")->valueint;
        }
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // The recorder is reset before the hook is removed, so it cannot publish without the hook.
    flight_recorder_reset_for_tests();
    mqtt_set_publish_hook(nullptr);
    EXPECT_EQ(121, events + dropped);
    EXPECT_GT(dropped, 0) << "no limit per message";
    // With one message per 200 ms and the first sent at once, 450 ms allows 450 / 200 + 1 = 3
    // messages.
    EXPECT_LE(messages, size_t(elapsed.count() / 200 + 1)) << "more than one message per 200 ms";
}

TEST_F(FlightRecorder, TheDirectoryKeepsUnderItsCapTheOldestRecordsGoFirst)
{
    // Three old records make 90000 bytes. Removing one leaves 60000, and 5536 remain for the new
    // record, so exactly one has to go.
    set_setting("RCAGENT_FLIGHT_DIR_MAX_BYTES", "65536");
    ASSERT_EQ(0, make_dirs(flight_record_dir()));
    const std::string dir = flight_record_dir();
    const char *old[] = {"flight_20200101-000000-000_request.rcfr", "flight_20200102-000000-000_request.rcfr",
                         "flight_20200103-000000-000_request.rcfr"};
    for (int i = 0; i < 3; i++) {
        write_file(dir + "/" + old[i], std::string(30000, 'x'));
        // Modification times rise in the same order as the dates in the names, so "oldest" means
        // the same file by either measure.
        const timespec times[2] = {{1000000 + i, 0}, {1000000 + i, 0}};
        utimensat(AT_FDCWD, (dir + "/" + old[i]).c_str(), times, 0);
    }
    // If this file counted towards the cap, 60000 + 30000 would still exceed 65536 and a second
    // record would be removed.
    write_file(dir + "/notes.txt", std::string(30000, 'x')); // not ours: left alone
    ASSERT_EQ(0, flight_recorder_start());
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, flight_cli_record_now());
    const std::string fresh = testing::internal::GetCapturedStdout();
    const auto left = records(); // 60000 bytes of old records and the new one fit
    ASSERT_EQ(3u, left.size());
    EXPECT_EQ(dir + "/" + old[1], left[0]) << "not the oldest removed";
    EXPECT_EQ(dir + "/" + old[2], left[1]);
    EXPECT_EQ(fresh, left[2] + "\n");
    struct stat st {};
    EXPECT_EQ(0, stat((dir + "/notes.txt").c_str(), &st));
}

// ---- The hooks ------------------------------------------------------------------

std::atomic<int64_t> s_clock_ms{1000000};
int64_t fake_ms() { return s_clock_ms.load(); }

// Returns the matching events still in the ring, oldest first. An index that read() refuses is
// skipped rather than reported.
std::vector<flight_event> events_of(flight_ring &r, flight_ev type)
{
    std::vector<flight_event> out;
    for (uint64_t i = r.tail(); i < r.head(); i++) {
        flight_event e;
        if (r.read(i, &e) && e.type == uint16_t(type)) out.push_back(e);
    }
    return out;
}

TEST_F(FlightRecorder, TheWatchdogTellsASilenceFromAStallOncePerSilence)
{
    std::unique_ptr<flight_ring> ring(flight_ring::create_anonymous(1024));
    flight_ring_install(ring.get());
    // Clears a stop request that an earlier test in this process may have left behind.
    app_stop_set(false);
    // The fake clock is set before arming and feeding, so the times the watchdog stores and those
    // it compares them with come from the same clock.
    watchdog_set_clock(fake_ms);
    watchdog_arm();
    auto feed = [] { watchdog_feed(); }; // an accepted control command
    feed();
    // The silence stop comes at the fifth tick, 500 ms after the feed. The ticks at 600, 700 and
    // 800 ms must add no second stop.
    for (int i = 0; i < 8; i++) { // ticks in time: one stop, for silence
        s_clock_ms += 100;
        watchdog_tick();
    }
    // A new command ends the first silence, so the watchdog may report again.
    feed();
    s_clock_ms += 100;
    watchdog_tick();
    // The last tick was 100 ms after the feed, so the next sees 2100 ms since the command. The
    // long gap between ticks, not the silence, makes it a stall.
    s_clock_ms += 2000; // the watchdog did not run for two seconds
    watchdog_tick();
    watchdog_set_clock(nullptr);
    // The hooks write to the installed ring through a plain pointer, so it is taken out before the
    // unique_ptr frees it; the test can still read it until then.
    flight_ring_install(nullptr);
    const auto stops = events_of(*ring, flight_ev::stop);
    ASSERT_EQ(2u, stops.size());
    EXPECT_EQ(FLIGHT_STOP_SILENCE, stops[0].a);
    EXPECT_EQ(500, stops[0].b) << "ms since the last command";
    EXPECT_EQ(FLIGHT_STOP_STALL, stops[1].a);
    EXPECT_EQ(2100, stops[1].b);
}

TEST_F(FlightRecorder, ADriveCommandIsRecordedWithItsValuesVerdictAndOutputs)
{
    // Chosen before wiringPiSetup, so that the set-up uses simulated pins instead of a board.
    setting_set("RCAGENT_HARDWARE", "sim");
    wpi::wiringPiSetup();
    std::unique_ptr<flight_ring> ring(flight_ring::create_anonymous(1024));
    device_init(101);
    device_bind_for_tests(101);
    // Installed after device_init, so writes made during initialisation do not appear among the
    // command's outputs.
    flight_ring_install(ring.get());
    const std::string drive = R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":80},)"
                              R"("pin_setctrl":{}}})";
    device_message_receive_text(drive.c_str(), int(drive.size()));
    // Removed before the device is closed, which keeps any closing writes out of the events
    // checked below.
    flight_ring_install(nullptr);
    device_end_close();
    device_bind_for_tests(0);
    const auto cmd = events_of(*ring, flight_ev::command);
    ASSERT_EQ(1u, cmd.size());
    EXPECT_EQ(3, cmd[0].b);
    const auto drv = events_of(*ring, flight_ev::drive);
    ASSERT_EQ(1u, drv.size());
    EXPECT_EQ(80, drv[0].c);
    const auto verdict = events_of(*ring, flight_ev::verdict);
    ASSERT_EQ(1u, verdict.size());
    EXPECT_EQ(FLIGHT_ACCEPTED, verdict[0].c);
    const auto outs = events_of(*ring, flight_ev::output);
    ASSERT_FALSE(outs.empty());
    // The command may write several pins, so any position will do: the val of 80 must appear as a
    // write of 68 to pin 21.
    EXPECT_TRUE(std::any_of(outs.begin(), outs.end(), [](const flight_event &e) {
        return e.a == 21 && e.b == 68 && e.c == FLIGHT_OUT_PWM;
    })) << "the throttle write";
}

TEST(FlightView, TheTimelineNamesEachEventAndGroupsTheOutputs)
{
    flight_record r;
    r.info.reason = FLIGHT_REASON_SILENCE_STOP;
    r.info.incident_mono_us = 10'000'000;
    r.info.incident_wall_us = 1'766'300'000'000'000;
    // Times are given relative to the incident in microseconds: -471000 becomes 9529000 on the
    // monotonic clock and is shown as -0.471 s.
    auto add = [&](flight_ev t, int64_t rel_us, int a, int b = 0, int c = 0, int d = 0) {
        flight_event e;
        e.type = uint16_t(t);
        e.mono_us = uint64_t(10'000'000 + rel_us);
        e.wall_us = r.info.incident_wall_us + rel_us;
        e.a = a;
        e.b = b;
        e.c = c;
        e.d = d;
        r.events.push_back(e);
    };
    add(flight_ev::command, -471000, 0, 3, 93);
    add(flight_ev::verdict, -470900, 0, 3, FLIGHT_ACCEPTED);
    add(flight_ev::verdict, -300000, FLIGHT_SOURCE_SOCKET, 3, FLIGHT_STALE, 4);
    add(flight_ev::stop, 0, FLIGHT_STOP_SILENCE, 471);
    // The writes at 100 and 200 µs share one line of the timeline; the one at 900000 µs gets its
    // own.
    add(flight_ev::output, 100, 21, 75, FLIGHT_OUT_PWM);
    add(flight_ev::output, 200, 16, 0, FLIGHT_OUT_DIGITAL);
    add(flight_ev::output, 900000, 27, 0, FLIGHT_OUT_SOFT_PWM);
    const std::string text = flight_record_text(r, "x.rcfr");
    for (const char *line : {"   -0.471 s  command: message 3 from broker 0, 93 bytes\n",
                             "   -0.471 s  verdict: driven (message 3 from broker 0)\n",
                             "   -0.300 s  STALE: 4 commands of message 3 from socket dropped\n",
                             "   +0.000 s  STOP (silence), 471 ms after the last command\n",
                             "   +0.000 s  outputs: pwm 21=75 pin 16=0\n", "   +0.900 s  outputs: soft 27=0\n"})
        EXPECT_NE(std::string::npos, text.find(line)) << line << "in\n" << text;
    json_ptr doc = json_parse(flight_record_json(r, "x.rcfr"));
    ASSERT_TRUE(doc);
    const cJSON *events = cJSON_GetObjectItem(doc.get(), "events");
    // The JSON form does not group: all seven events appear, the three outputs separately, so the
    // indexes below follow the order of the add calls.
    ASSERT_EQ(7, cJSON_GetArraySize(events));
    const cJSON *stop = cJSON_GetArrayItem(events, 3);
    EXPECT_STREQ("silence", cJSON_GetObjectItem(stop, "cause")->valuestring);
    EXPECT_EQ(0.0, cJSON_GetObjectItem(stop, "t_ms")->valuedouble);
    EXPECT_STREQ("stale_dropped", cJSON_GetObjectItem(cJSON_GetArrayItem(events, 2), "verdict")->valuestring);
}

// Serial frames as the serial layer records them, read back: each frame one object with
// its bytes whole (the first 63 of a longer one), its length and checksum; the timeline
// shows the arm's text frames as text, the others as bytes. A piece that does not
// continue the frame before it stands alone.
TEST(FlightView, SerialFramesReadBackWholeWithTheirLengthAndChecksum)
{
    std::unique_ptr<flight_ring> ring(flight_ring::create_anonymous(256));
    flight_ring_install(ring.get());
    // The lengths are passed explicitly because both strings contain zero bytes, which would
    // otherwise end them early.
    const std::string motor("\x00\xf1\xff", 3), modbus("\x01\x03\x00\x10\x00\x1e\x45\xc3\x00\x01\x02", 11);
    const std::string servo = "{#001P1500T0100!#002P1500T0100!#003P1500T0100!}";
    const std::string longer(100, 'x');
    for (const std::string *f : {&motor, &modbus, &servo, &longer}) flight_serial_frame(f->data(), f->size());
    flight_ring_install(nullptr);
    flight_record r;
    r.info.reason = FLIGHT_REASON_REQUEST;
    for (uint64_t i = 0; i < ring->head(); i++) {
        flight_event e;
        ASSERT_TRUE(ring->read(i, &e));
        r.events.push_back(e);
    }
    r.info.incident_mono_us = r.events.front().mono_us;
    // Event 0 is the motor frame and event 1 holds the first nine bytes of the modbus frame, so
    // event 2 holds the last two, from offset 9.
    flight_event lone = r.events[2]; // the modbus frame's second piece, without its first
    r.events.push_back(lone);

    auto hex = [](const std::string &s) {
        std::string out;
        char b[3];
        // Must be unsigned: as a signed char, 0xf1 would widen to fffffff1 and be cut to "ff" by
        // the three-byte buffer.
        for (unsigned char c : s) {
            snprintf(b, sizeof b, "%02x", c);
            out += b;
        }
        return out;
    };
    json_ptr doc = json_parse(flight_record_json(r, "x.rcfr"));
    ASSERT_TRUE(doc);
    const cJSON *events = cJSON_GetObjectItem(doc.get(), "events");
    // The four frames are joined from their pieces, and the lone piece at the end makes the fifth
    // object.
    ASSERT_EQ(5, cJSON_GetArraySize(events));
    const struct {
        const std::string *frame;
        // kept is how many bytes the object shows and offset where they start in the frame: the
        // lone piece has 2 from 9, the 100-byte frame 63 from 0.
        size_t kept, offset;
    } want[] = {{&motor, 3, 0}, {&modbus, 11, 0}, {&servo, servo.size(), 0}, {&longer, 63, 0}, {&modbus, 2, 9}};
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        const cJSON *e = cJSON_GetArrayItem(events, i);
        EXPECT_STREQ("serial_frame", cJSON_GetObjectItem(e, "type")->valuestring);
        EXPECT_EQ(double(want[i].frame->size()), cJSON_GetObjectItem(e, "length")->valuedouble);
        EXPECT_EQ(double(want[i].offset), cJSON_GetObjectItem(e, "offset")->valuedouble);
        // Length and checksum cover the whole frame even when only part of its bytes was kept.
        // valuedouble is compared because a 32-bit checksum can exceed what valueint holds.
        EXPECT_EQ(double(flight_crc32(0, want[i].frame->data(), want[i].frame->size())),
                  cJSON_GetObjectItem(e, "crc32")->valuedouble);
        EXPECT_EQ(hex(want[i].frame->substr(want[i].offset, want[i].kept)),
                  cJSON_GetObjectItem(e, "bytes")->valuestring);
    }
    const std::string text = flight_record_text(r, "x.rcfr");
    for (const std::string &line : {std::string("serial frame: 3 bytes 00 f1 ff\n"),
                                    std::string("serial frame: 11 bytes 01 03 00 10 00 1e 45 c3 00 01 02\n"),
                                    "serial frame: " + std::to_string(servo.size()) + " bytes \"" + servo + "\"\n",
                                    "serial frame: 100 bytes \"" + longer.substr(0, 63) + "\" (first 63 kept)\n",
                                    std::string("serial frame: 11 bytes 01 02 (from byte 9)\n")})
        EXPECT_NE(std::string::npos, text.find(line)) << line << "in\n" << text;
}

} // namespace
