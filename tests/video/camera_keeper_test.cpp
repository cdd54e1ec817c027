// The camera thread's choice between the video helper and the browser page, and its
// browser turns, through the fakes of tests/fakes.
#include "video/camera_keeper.h"

#include "app/pthread_open.h"
#include "identity/http_config_mqtt.h"
#include "platform/settings.h"
#include "platform/stop_flag.h"
#include "video_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using argv_t = std::vector<std::string>;
const std::string PROGRAM = "/home/orangepi/go_video/go_video";

class CameraThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_test_log();
        fake_log_begin();
        video_test_device(root_);
        set_webrtc_mode("go");
    }
    void TearDown() override
    {
        for (const char *v : {"RCAGENT_FAKE_OUT_pidof", "RCAGENT_FAKE_STATUS_kill", "RCAGENT_FAKE_OUT_pgrep"})
            ::unsetenv(v);
        camera_keeper_forget_browser();
        set_webrtc_mode("web");
        webrtc_index_set(0);
        app_stop_set(false);
    }
    void program(mode_t mode)
    {
        root_.write(PROGRAM, "#!/bin/sh\n");
        ::chmod(root_.path(PROGRAM).c_str(), mode);
    }
    // As the desktop user outside the agent's service, not waited for.
    argv_t helper_start()
    {
        return {"systemd-run",
                "--quiet",
                "--collect",
                "--service-type=exec",
                "--description=rcagent desktop program",
                "--uid=orangepi",
                "--",
                root_.path(PROGRAM)};
    }

    TempRoot root_;
};

TEST_F(CameraThread, TheHelperModeEndsARunningHelperAndStartsItAsTheDesktopUser)
{
    program(0755);
    fake_set_output("pidof", "1234 987\n");
    EXPECT_FALSE(camera_keeper_start()) << "the thread ends after starting the helper";
    ASSERT_TRUE(wait_for([] { return !calls_of("systemd-run").empty(); }));
    EXPECT_EQ((argv_t{"pidof", "go_video"}), calls_of("pidof").at(0));
    EXPECT_EQ((argv_t{"kill", "1234"}), calls_of("kill").at(0));
    EXPECT_EQ(helper_start(), calls_of("systemd-run").at(0));
    EXPECT_TRUE(calls_of("pkill").empty());
    EXPECT_TRUE(calls_of("chromium-browser").empty());
    const std::string log = log_text();
    for (const char *line :
         {"[INFO] 检测到 go_video 可执行文件", "[INFO] 检测到 go_video 进程 1234 已在运行，尝试终止",
          "[INFO] 已终止 go_video 进程 1234", "[INFO] 启动 go_video 程序并跳过浏览器"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(CameraThread, NoRunningHelperIsStartedWithoutAKill)
{
    program(0755);
    EXPECT_FALSE(camera_keeper_start());
    ASSERT_TRUE(wait_for([] { return !calls_of("systemd-run").empty(); }));
    EXPECT_TRUE(calls_of("kill").empty());
    EXPECT_EQ(helper_start(), calls_of("systemd-run").at(0));
}

TEST_F(CameraThread, AHelperThatCannotBeEndedIsNotStartedTwice)
{
    program(0755);
    fake_set_output("pidof", "1234\n");
    fake_set_status("kill", 1);
    EXPECT_FALSE(camera_keeper_start());
    EXPECT_NE(log_text().find("[WARN] 无法终止 go_video 进程 1234"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(calls_of("systemd-run").empty());
    EXPECT_TRUE(calls_of("chromium-browser").empty());
}

TEST_F(CameraThread, OtherwiseTheBrowserPageIsKept)
{
    struct {
        const char *name;
        const char *mode;
        int program_mode;    // -1: no program file
        const char *warning; // expected, or null
    } const cases[] = {
        {"helper mode without the program", "go", -1, nullptr},
        {"helper mode, program never checked", "go", 0644, "[WARN] go_video 未通过摘要校验，不启动，改用浏览器"},
        {"browser mode with a program", "web", 0755, nullptr},
        {"GO is not the helper mode", "GO", 0755, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_log_begin();
        set_webrtc_mode(c.mode);
        ::unlink(root_.path(PROGRAM).c_str());
        if (c.program_mode >= 0) program(static_cast<mode_t>(c.program_mode));
        const size_t before = log_text().size();
        EXPECT_TRUE(camera_keeper_start());
        EXPECT_EQ((std::vector<argv_t>{{"pkill", "chromium"}}), calls_of("pkill"));
        EXPECT_TRUE(calls_of("pidof").empty());
        EXPECT_TRUE(calls_of("systemd-run").empty());
        const std::string added = log_text().substr(before);
        // No browser was open: pkill found nothing.
        EXPECT_NE(added.find("[WARN] system error,chrmium is close"), std::string::npos) << added;
        if (c.warning) {
            EXPECT_NE(added.find(c.warning), std::string::npos) << added;
        } else {
            EXPECT_EQ(added.find("未通过摘要校验"), std::string::npos) << added;
        }
    }
}

TEST_F(CameraThread, BrowserTurnsOpenThePageOnlyWhenWantedAndClosed)
{
    set_webrtc_mode("web");
    webrtc_index_set(0);
    camera_keeper_turn();
    EXPECT_TRUE(calls_of("pgrep").empty()) << "the page is not wanted yet";
    webrtc_index_set(1);
    camera_keeper_turn(); // no browser: opened
    camera_keeper_turn(); // the fake browser's window is there now: nothing
    EXPECT_EQ(2u, calls_of("pgrep").size());
    EXPECT_EQ(1u, calls_of("chromium-browser").size());
    EXPECT_EQ(1u, count_of(log_text(), "[INFO] open cam"));
    // The start-up's pkill closes old browsers, silently when there were some.
    const size_t before = log_text().size();
    EXPECT_TRUE(camera_keeper_start());
    EXPECT_EQ(log_text().substr(before).find("system error,chrmium is close"), std::string::npos);
    camera_keeper_turn();
    EXPECT_EQ(2u, calls_of("chromium-browser").size());
}

// /proc/<pid>/stat of a process named `name` in state `state` started at `start`.
std::string proc_stat(int pid, const char *name, const char *state, const char *start)
{
    std::string s = std::to_string(pid) + " (" + name + ") " + state;
    for (int field = 4; field <= 21; field++) s += " 0";
    return s + " " + start + " 0 0\n";
}

// A browser found running is watched through /proc: no pgrep while the same process
// lives; any sign that it is gone or another one (name, state, start time) lists again.
TEST_F(CameraThread, ARunningBrowserIsWatchedWithoutListingProcesses)
{
    set_webrtc_mode("web");
    webrtc_index_set(1);
    const std::string stat = "/proc/4242/stat";
    struct {
        const char *name;
        std::string after; // the stat file after the first turns; empty: removed
        bool lists_again;
    } const cases[] = {
        {"same process", proc_stat(4242, "chromium", "S", "777"), false},
        {"same process, running", proc_stat(4242, "chromium", "R", "777"), false},
        {"process gone", "", true},
        {"id taken by a later browser", proc_stat(4242, "chromium", "S", "778"), true},
        {"id taken by another program", proc_stat(4242, "bash", "S", "777"), true},
        {"exited, not yet reaped", proc_stat(4242, "chromium", "Z", "777"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_log_begin();
        camera_keeper_forget_browser();
        fake_set_output("pgrep", "4242\n");
        root_.write(stat, proc_stat(4242, "chromium", "S", "777"));
        for (int turn = 0; turn < 3; turn++) camera_keeper_turn();
        EXPECT_EQ(1u, calls_of("pgrep").size()) << "the first turn lists, the next two watch";
        if (c.after.empty())
            ::unlink(root_.path(stat).c_str());
        else
            root_.write(stat, c.after);
        camera_keeper_turn();
        EXPECT_EQ(c.lists_again ? 2u : 1u, calls_of("pgrep").size());
        EXPECT_TRUE(calls_of("chromium-browser").empty()) << "pgrep still reports a browser";
    }
    // A pgrep line that is no process id: listed on every turn, as without the watch.
    fake_log_begin();
    camera_keeper_forget_browser();
    fake_set_output("pgrep", "chromium?\n");
    for (int turn = 0; turn < 2; turn++) camera_keeper_turn();
    EXPECT_EQ(2u, calls_of("pgrep").size());
    ::unsetenv("RCAGENT_FAKE_OUT_pgrep");
}

// Under a simulator's root the browser found is awaited as on the board: the keeper
// sleeps while its process entry stays as it is, and wakes at once when the entry
// changes (the process ends, or is no longer the browser found); the stop ends the wait.
TEST_F(CameraThread, ASimulatedBrowserIsAwaitedUntilItsProcessEntryChanges)
{
    set_webrtc_mode("web");
    webrtc_index_set(1);
    const std::string dir = "/proc/4242", stat = dir + "/stat";
    struct {
        const char *name;
        std::function<void()> change; // nullptr: the entry stays, the stop ends the wait
    } const cases[] = {
        {"entry removed", [&] { std::filesystem::remove_all(root_.path(dir)); }},
        {"exited, not yet reaped", [&] { root_.write(stat, proc_stat(4242, "chromium", "Z", "777")); }},
        {"entry unchanged", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_log_begin();
        camera_keeper_forget_browser();
        app_stop_set(false);
        fake_set_output("pgrep", "4242\n");
        root_.write(stat, proc_stat(4242, "chromium", "S", "777"));
        camera_keeper_turn();
        std::atomic<bool> woke{false}, result{false};
        std::thread keeper([&] {
            result = camera_keeper_sleep(200);
            woke = true;
        });
        // Longer than the 1 s look of a browser that cannot be awaited.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        EXPECT_FALSE(woke.load()) << "the keeper woke while the entry stayed";
        if (c.change)
            c.change();
        else
            app_stop_set(true);
        const auto t0 = std::chrono::steady_clock::now();
        while (!woke.load() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(woke.load()) << "the change did not wake the keeper";
        keeper.join();
        EXPECT_EQ(c.change != nullptr, result.load()) << "only the stop ends the thread";
        app_stop_set(false);
        if (!c.change) continue;
        camera_keeper_turn();
        EXPECT_EQ(2u, calls_of("pgrep").size()) << "after the change the next turn looks again";
    }
}

TEST_F(CameraThread, TheThreadEndsOnTheStopRequest)
{
    set_webrtc_mode("web");
    std::thread t([] { thread_open_browser(nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto t0 = std::chrono::steady_clock::now();
    app_stop_set(true);
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

// On the board's own process table the keeper waits while the browser it found lives,
// without turns, and the browser's end wakes it at once.
TEST_F(CameraThread, ALiveBrowserIsAwaitedAndItsEndWakesTheKeeper)
{
    set_webrtc_mode("web");
    webrtc_index_set(1);
    // A real process named chromium: a copy of sleep.
    const std::string exe = root_.path("/chromium");
    {
        std::ifstream in("/bin/sleep", std::ios::binary);
        std::ofstream out(exe, std::ios::binary);
        out << in.rdbuf();
    }
    ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(exe.c_str(), "chromium", "30", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    const auto named = [pid] {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(in, stat);
        return stat.find("(chromium)") != std::string::npos;
    };
    for (int i = 0; i < 200 && !named(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(named());

    setting_set("RCAGENT_ROOT", "/");
    fake_set_output("pgrep", std::to_string(pid) + "\n");
    camera_keeper_turn();
    std::atomic<bool> woke{false};
    std::thread keeper([&woke] {
        camera_keeper_sleep(200);
        woke = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(woke.load()) << "the keeper woke while the browser lives";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const auto t0 = std::chrono::steady_clock::now();
    while (!woke.load() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(woke.load()) << "the browser's end did not wake the keeper";
    keeper.join();
    camera_keeper_turn();
    EXPECT_EQ(2u, calls_of("pgrep").size()) << "after the end the next turn looks again";
    setting_set("RCAGENT_ROOT", root_.dir().c_str());
}

} // namespace
