// The start-up runner's failure rules and stage lines, and the agent's own table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/app_signals.h"
#include "app/flight_recorder.h"
#include "app/main_app.h"
#include "app/start_backoff.h"
#include "audio/audioplay.h"
#include "devcontrol/gpio_control.h"
#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "identity/http_request.h"
#include "modules/logger/mylog.h"
#include "mqtt/unix_socket_server.h"
#include "platform/settings.h"
#include "platform/stop_flag.h"
#include "sensors/hardware_iic.h"
#include "support/notify_socket.h"
#include "support/test_support.h"

namespace {

// Each fake step records its row number and returns that row's scripted result.
std::vector<int> s_ran;
std::vector<int> s_results;
int s_shutdowns = 0;
int s_aborts = 0;
void fake_abort() { ++s_aborts; }

template <int N> int step()
{
    s_ran.push_back(N);
    return s_results[N];
}
int fake_shutdown()
{
    ++s_shutdowns;
    return 42;
}
int (*const s_steps[])() = {step<0>, step<1>, step<2>, step<3>, step<4>, step<5>};

struct row_spec {
    int stage;
    int result;
    int required;
    int exit_code;
};

struct runner_case {
    const char *what;
    std::vector<row_spec> rows;
    int expected_return;
    std::vector<int> expected_ran;
    bool shutdown;
    std::vector<std::string> expected_lines; // in this order, each once
    bool aborted = false;                    // the abort (outputs stopped) ran before the exit code
};

// Test names and failure messages show the case by its name.
void PrintTo(const runner_case &c, std::ostream *os) { *os << c.what; }

// "[LEVEL] text" of every log line holding one of `keys`, the text from the key on.
std::vector<std::string> level_lines(const std::string &log, std::vector<std::string> keys)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(pos, end - pos);
        for (const std::string &key : keys) {
            size_t at = line.find(key);
            size_t lvl = line.find('[');
            size_t lvl_end = line.find(']');
            if (at != std::string::npos && lvl != std::string::npos && lvl_end != std::string::npos)
                out.push_back(line.substr(lvl, lvl_end - lvl + 1) + " " + line.substr(at));
        }
        pos = end + 1;
    }
    return out;
}

class RunnerTest : public ::testing::TestWithParam<runner_case> {};

TEST_P(RunnerTest, FollowsTheFailureRules)
{
    const runner_case &c = GetParam();
    SCOPED_TRACE(c.what);
    TempRoot root;
    start_test_log();

    std::vector<init_step_t> rows;
    std::vector<std::string> messages;
    for (size_t i = 0; i < c.rows.size(); ++i) messages.push_back("failure of row " + std::to_string(i));
    s_results.clear();
    for (size_t i = 0; i < c.rows.size(); ++i) {
        const row_spec &r = c.rows[i];
        s_results.push_back(r.result);
        rows.push_back({r.stage, "step", s_steps[i], r.required, r.exit_code, messages[i].c_str()});
    }
    s_ran.clear();
    s_shutdowns = 0;
    s_aborts = 0;

    int rc = run_init_steps(rows.data(), static_cast<int>(rows.size()), fake_shutdown, fake_abort);

    EXPECT_EQ(rc, c.expected_return);
    EXPECT_EQ(s_ran, c.expected_ran);
    EXPECT_EQ(s_shutdowns, c.shutdown ? 1 : 0);
    EXPECT_EQ(s_aborts, c.aborted ? 1 : 0);

    std::vector<std::string> seen = level_lines(log_text(), {"app init stage: ", "failure of row "});
    EXPECT_EQ(seen, c.expected_lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerTest,
    ::testing::Values(
        runner_case{"all succeed: shutdown runs, stage line once per change, none for row 0",
                    {{0, 0, 1, -1}, {1, 0, 1, -2}, {1, 0, 0, 0}, {2, 0, 1, -3}, {4, 0, 1, -5}, {9, 0, 1, -7}},
                    42,
                    {0, 1, 2, 3, 4, 5},
                    true,
                    {"[INFO] app init stage: platform_driver", "[INFO] app init stage: app",
                     "[INFO] app init stage: module_service", "[INFO] app init stage: unknown"}},
        runner_case{"required with an exit code stops the outputs and returns it at once",
                    {{0, 0, 1, -1}, {1, -1, 1, -2}, {1, 0, 1, -3}, {2, 0, 1, -4}},
                    -2,
                    {0, 1},
                    false,
                    {"[INFO] app init stage: platform_driver", "[ERROR] failure of row 1"},
                    true},
        runner_case{
            "required with exit code 0 goes straight to the shutdown",
            {{0, 0, 1, -1}, {1, 0, 1, -2}, {2, 3, 1, 0}, {2, 0, 1, -4}},
            42,
            {0, 1, 2},
            true,
            {"[INFO] app init stage: platform_driver", "[INFO] app init stage: app", "[ERROR] failure of row 2"}},
        runner_case{"optional failure only warns and start-up goes on",
                    {{0, 0, 1, -1}, {1, 1, 0, 0}, {1, 0, 1, -2}, {3, -1, 0, 0}, {4, 0, 1, -5}},
                    42,
                    {0, 1, 2, 3, 4},
                    true,
                    {"[INFO] app init stage: platform_driver", "[WARN] failure of row 1",
                     "[INFO] app init stage: device_driver", "[WARN] failure of row 3",
                     "[INFO] app init stage: module_service"}},
        runner_case{"row 0 failing returns its code before any stage line",
                    {{0, 1, 1, -1}, {1, 0, 1, -2}},
                    -1,
                    {0},
                    false,
                    {"[ERROR] failure of row 0"},
                    true}),
    [](const ::testing::TestParamInfo<runner_case> &info) { return "case" + std::to_string(info.index); });

// Sets an environment variable for one test and restores the old value.
class scoped_env {
public:
    scoped_env(const char *name, const std::string &value) : name_(name)
    {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~scoped_env()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
        settings_load();
    }
    scoped_env(const scoped_env &) = delete;
    scoped_env &operator=(const scoped_env &) = delete;

private:
    const char *name_;
    bool had_ = false;
    std::string old_;
};

int step_stopped_while_waiting()
{
    s_ran.push_back(1);
    app_stop_set(true);
    return -1;
}

// A stop request during a blocking step: the shutdown runs instead of the failure exit.
TEST(Runner, StopRequestDuringAStepGoesToTheShutdown)
{
    TempRoot root;
    start_test_log();
    s_results = {0, 0, 0};
    s_ran.clear();
    s_shutdowns = 0;
    const init_step_t rows[] = {
        {0, "log", step<0>, 1, -1, "failure of row 0"},
        {2, "device_id", step_stopped_while_waiting, 1, -3, "failure of row 1"},
        {2, "device_topic", step<2>, 1, -4, "failure of row 2"},
    };
    EXPECT_EQ(run_init_steps(rows, 3, fake_shutdown), 42);
    EXPECT_EQ(s_ran, (std::vector<int>{0, 1}));
    EXPECT_EQ(s_shutdowns, 1);
    std::string log = log_text();
    EXPECT_EQ(log.find("failure of row 1"), std::string::npos);
    EXPECT_NE(log.find("[INFO] 启动被停止请求中断"), std::string::npos);
}

std::string s_socket_dir;
int step_start_socket_server() { return ipc_start_unix_server((s_socket_dir + "/ipc.sock").c_str()); }
int step_fails() { return -1; }

// Row 13 fails after row 12 started the local socket's thread: the process still ends
// with the row's status, not with std::terminate (134) from a joinable thread at exit.
TEST(Runner, RequiredFailureAfterTheSocketServerExitsWithTheRowsStatus)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int count = 0;
    const init_step_t *table = app_init_steps(&count);
    ASSERT_EQ(count, 14);
    const init_step_t &ipc = table[12], &workers = table[13];
    const init_step_t rows[] = {
        {ipc.stage, ipc.name, step_start_socket_server, ipc.required, ipc.exit_code, ipc.message},
        {workers.stage, workers.name, step_fails, workers.required, workers.exit_code, workers.message},
    };
    EXPECT_EXIT(
        {
            char tmpl[] = "/tmp/rcagent-row13-XXXXXX";
            if (!mkdtemp(tmpl)) std::exit(2);
            s_socket_dir = tmpl;
            int rc = run_init_steps(rows, 2, fake_shutdown);
            rmdir(tmpl);
            std::exit(rc);
        },
        ::testing::ExitedWithCode(workers.exit_code & 0xff), "");
    EXPECT_EQ(workers.exit_code & 0xff, 249);
}

// Settings that cannot be used stop the agent before the log or anything else starts.
TEST(AppMain, InvalidSettingsExitWithConfigError)
{
    TempRoot root;
    scoped_env port("RCAGENT_BROKER_PORT", "not-a-port");
    EXPECT_EQ(app_main(), 78);
    EXPECT_FALSE(root.exists("/home/orangepi/car/master/log"));
}

// Settings a start can use: a cloud address (nobody listens) and a broker password.
struct usable_settings {
    scoped_env url{"RCAGENT_CONFIG_URL", "http://127.0.0.1:9"};
    scoped_env password{"RCAGENT_BROKER_PASSWORD", "test-only"};
};

// The board's library that loads but whose wiringPiSetup fails: row 1 ends start-up.
struct failing_board {
    scoped_env hardware{"RCAGENT_HARDWARE", "board"};
    scoped_env library{"RCAGENT_WIRINGPI_LIB", RCAGENT_FAKE_WIRINGPI};
    scoped_env setup_rc{"FAKE_WIRINGPI_SETUP_RC", "-1"};
};

// The agent's own first rows. A log that cannot be opened does not stop start-up (its
// reason goes to standard error, and so do the records); a failing GPIO start ends it
// with the row's code, and no later row runs and nothing is shut down.
TEST(AppMain, LogThatCannotBeOpenedDoesNotStopStartUp)
{
    TempRoot root;
    const std::string blocker = "a file where the log directory should be";
    root.write("/home/orangepi/car/master/log", blocker);
    root.write("/home/orangepi/car/master/Deviceld.txt", "AB0204CDEFGHIJ");
    usable_settings settings;
    failing_board board; // row 1 fails, so start-up ends there: it got past row 0
    testing::internal::CaptureStderr();
    const int rc = app_main();
    mylog_flush(); // the records reach standard error from the logger's thread
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -2);
    EXPECT_NE(err.find("[ERROR] Failed to open log file "), std::string::npos) << err;
    EXPECT_NE(err.find("[ERROR] WiringPi setup failed!\n"), std::string::npos) << err;
    EXPECT_NE(err.find("rcagent: start-up failed at wiringpi: WiringPi setup failed! (exit code -2)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(root.read("/home/orangepi/car/master/log"), blocker);
}

TEST(AppMain, WiringPiFailureExitsWithMinusTwoAfterTheSettingsWarnings)
{
    TempRoot root;
    root.write("/home/orangepi/car/master/Deviceld.txt", "AB0204CDEFGHIJ");
    usable_settings settings;
    failing_board board;
    // A misspelt key: its settings warning is logged once the log is open.
    scoped_env typo("RCAGENT_HARDWAER", "sim");
    EXPECT_EQ(app_main(), -2);
    std::string log = log_text();
    ASSERT_FALSE(settings_warnings().empty());
    EXPECT_NE(log.find("[WARN] " + settings_warnings().front() + "\n"), std::string::npos);
    EXPECT_LT(log.find("日志初始化成功"), log.find("[WARN] " + settings_warnings().front()));
    EXPECT_NE(log.find("[INFO] app init stage: platform_driver\n"), std::string::npos);
    EXPECT_NE(log.find("[ERROR] WiringPi setup failed!\n"), std::string::npos);
    for (const char *later : {"app init stage: app", "读取到文件内容", "程序关闭成功"})
        EXPECT_EQ(log.find(later), std::string::npos) << later;
}

// What --check-config calls an error is not mended by a restart: exit 78 before the
// log or any row, with one line on standard error and in the service status.
TEST(AppMain, SettingsErrorsExit78BeforeAnythingRuns)
{
    struct {
        const char *what;
        std::vector<std::pair<const char *, std::string>> env;
        std::string line; // standard error's one line, from its start
    } const cases[] = {
        {"the board's library cannot be loaded",
         {{"RCAGENT_HARDWARE", "board"}, {"RCAGENT_WIRINGPI_LIB", "/no/such/libwiringPi.so"}},
         "rcagent: invalid settings: RCAGENT_WIRINGPI_LIB: "},
        {"no cloud address", {{"RCAGENT_CONFIG_URL", ""}}, "rcagent: invalid settings: RCAGENT_CONFIG_URL: empty"},
        {"no broker password",
         {{"RCAGENT_BROKER_PASSWORD", ""}},
         "rcagent: invalid settings: RCAGENT_BROKER_PASSWORD: empty"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        root.write("/home/orangepi/car/master/Deviceld.txt", "AB0204CDEFGHIJ");
        notify_test::socket_listener manager;
        ASSERT_TRUE(manager.open(root.dir() + "/notify.sock"));
        scoped_env notify("NOTIFY_SOCKET", root.dir() + "/notify.sock");
        usable_settings settings;
        std::vector<std::unique_ptr<scoped_env>> env;
        for (const auto &[k, v] : c.env) env.push_back(std::make_unique<scoped_env>(k, v));
        testing::internal::CaptureStderr();
        const int rc = app_main();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 78);
        EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find("see rcagent --check-config\n"), std::string::npos) << err;
        ASSERT_TRUE(manager.wait_for("STATUS=", 2000));
        EXPECT_EQ("STATUS=" + err.substr(9, err.size() - 10), manager.messages().back().text);
        EXPECT_FALSE(root.exists("/home/orangepi/car/master/log")) << "the log was started";
        EXPECT_FALSE(root.exists("/run/rcagent/failed-starts")) << "counted as a retried failure";
        manager.close();
    }
}

// Any other failed start-up is counted across restarts and waited after, longer each
// time; the wait ends at once on a stop request.
TEST(AppMain, FailedStartsAreCountedAndSpacedOut)
{
    TempRoot root;
    root.write("/home/orangepi/car/master/Deviceld.txt", "AB0204CDEFGHIJ");
    usable_settings settings;
    failing_board board;
    notify_test::socket_listener manager;
    ASSERT_TRUE(manager.open(root.dir() + "/notify.sock"));
    scoped_env notify("NOTIFY_SOCKET", root.dir() + "/notify.sock");
    scoped_env scale("RCAGENT_START_RETRY_SECONDS", "0.05"); // 50 ms, then 100 ms
    for (int attempt = 1; attempt <= 2; attempt++) {
        SCOPED_TRACE(attempt);
        testing::internal::CaptureStderr();
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(app_main(), -2);
        const auto took = std::chrono::steady_clock::now() - t0;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(root.read("/run/rcagent/failed-starts"), std::to_string(attempt) + "\n");
        EXPECT_GE(took, std::chrono::milliseconds(50 * attempt));
        const std::string line = "start-up failed " + std::to_string(attempt) +
                                 (attempt == 1 ? " time" : " times") +
                                 " in a row (exit code -2); next attempt in 1 s";
        EXPECT_NE(err.find("rcagent: " + line + "\n"), std::string::npos) << err;
        ASSERT_TRUE(manager.wait_for("STATUS=" + line, 2000));
        my_log_close();
    }

    // A full-length wait (40 s after the fourth failure) ends with a stop request.
    root.write("/run/rcagent/failed-starts", "3\n");
    scoped_env full("RCAGENT_START_RETRY_SECONDS", "5");
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        app_stop_request(SIGTERM);
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(app_main(), -2);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(root.read("/run/rcagent/failed-starts"), "4\n");
    // The stop request's record is written while this root is still the agent's: left
    // pending, the next case's reset would write it under the real root.
    flight_recorder_stop();
    EXPECT_FALSE(std::filesystem::is_empty(root.path("/home/orangepi/car/master/log/flight")));
    app_stop_set(false);
    app_signals_reset_for_tests();
    manager.close();
}

TEST(StartBackoff, WaitsDoubleUpToAMinuteAndTheCountIsClearedOrForgotten)
{
    const int want[] = {0, 5000, 10000, 20000, 40000, 60000, 60000, 60000};
    for (int n = 0; n < int(std::size(want)); n++) EXPECT_EQ(start_backoff_delay_ms(n), want[n]) << n;
    EXPECT_EQ(start_backoff_delay_ms(100000), 60000);

    TempRoot root;
    EXPECT_EQ(start_backoff_record_failure(), 1);
    EXPECT_EQ(start_backoff_record_failure(), 2);
    start_backoff_clear(); // READY
    EXPECT_FALSE(root.exists("/run/rcagent/failed-starts"));
    EXPECT_EQ(start_backoff_record_failure(), 1);
    // A count last written long ago does not hold up a start after a pause.
    const std::string file = root.path("/run/rcagent/failed-starts");
    const timespec old[2] = {{std::time(nullptr) - START_BACKOFF_FORGET_S - 60, 0},
                             {std::time(nullptr) - START_BACKOFF_FORGET_S - 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    EXPECT_EQ(start_backoff_record_failure(), 1);
    root.write("/run/rcagent/failed-starts", "garbage");
    EXPECT_EQ(start_backoff_record_failure(), 1);
}

// The agent's table, row by row, as the start-up order defines it. A null `run`: the
// row runs a wrapper of main_app's own, which must be a function no other row runs.
struct expected_row {
    int stage;
    const char *name;
    int (*run)();
    int required;
    int exit_code;
    const char *message;
};
const expected_row s_expected_rows[] = {
    {0, "log", nullptr, 1, -1, "日志初始化失败，错误代码"},
    {1, "wiringpi", nullptr, 1, -2, "WiringPi setup failed!"},
    {1, "audio_config", audio_config_init, 0, 0, "音频配置初始化失败"},
    {1, "audio", nullptr, 0, 0, "音频初始化失败"},
    {2, "device_id", device_id_file_init, 1, -3, "设备id读取失败"},
    {2, "device_topic", device_mqtt_topic_init, 1, -4, "设备id判断失败"},
    {2, "wifi_autoconfig", nullptr, 1, -5, "网络配网失败"},
    {3, "hardware_iic", hardware_iic_init, 1, -7, "硬件iic初始化失败"},
    {3, "shot_cooling", device_shot_cooling_init, 0, 0, "该设备没有冷却"},
    {4, "request_data", request_date, 1, -5, "请求数据失败"},
    {4, "mqtt_video", nullptr, 1, -6, "请求mqtt服务器和video数据失败"},
    {4, "go_deploy", nullptr, 0, 0, "Go 程序检查/部署失败"},
    {4, "ipc_unix_server", nullptr, 1, -8, "IPC Unix Socket Server 启动失败"},
    {5, "worker_threads", nullptr, 1, -7, "多线程初始化失败"},
};

TEST(StartupTable, HoldsEveryRowInTheStartupOrder)
{
    int count = 0;
    const init_step_t *rows = app_init_steps(&count);
    ASSERT_EQ(count, static_cast<int>(std::size(s_expected_rows)));
    for (int i = 0; i < count; ++i) {
        const expected_row &want = s_expected_rows[i];
        SCOPED_TRACE("row " + std::to_string(i) + " " + want.name);
        EXPECT_STREQ(rows[i].name, want.name);
        EXPECT_EQ(rows[i].stage, want.stage);
        EXPECT_EQ(rows[i].required, want.required);
        EXPECT_EQ(rows[i].exit_code, want.exit_code);
        EXPECT_STREQ(rows[i].message, want.message);
        ASSERT_NE(rows[i].run, nullptr);
        if (want.run != nullptr) {
            EXPECT_EQ(rows[i].run, want.run);
        } else {
            for (int j = 0; j < count; ++j) {
                if (j != i) {
                    EXPECT_NE(rows[i].run, rows[j].run) << "also row " << j;
                }
            }
            for (const expected_row &other : s_expected_rows) {
                EXPECT_NE(rows[i].run, other.run) << "the function of row " << other.name;
            }
        }
    }
}

} // namespace
