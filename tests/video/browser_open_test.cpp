// Camera page and browser control through the fake browser, pgrep and xdotool of
// tests/fakes (which share one simulated desktop).
#include "video/browser_open.h"

#include "identity/http_config_mqtt.h"
#include "mqtt/mqtt_infor_handle.h"
#include "video_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

using argv_t = std::vector<std::string>;

void set_video_url(const std::string &url)
{
    mqtt_cam_config_t cfg = cam_config_copy();
    std::snprintf(cfg.video_url, sizeof cfg.video_url, "%s", url.c_str());
    cam_config_set(cfg);
}

std::atomic<int64_t> s_fake_now{1000};
int64_t fake_now() { return s_fake_now.load(); }

class Browser : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_test_log();
        fake_log_begin();
        video_test_device(root_);
        set_video_url("");
        refresh_cam_set_clock(fake_now);
    }
    void TearDown() override
    {
        refresh_cam_close();
        refresh_cam_set_clock(nullptr);
        for (const char *v : {"RCAGENT_FAKE_XDOTOOL_WINDOWS", "RCAGENT_FAKE_XDOTOOL_FAIL"}) ::unsetenv(v);
    }
    std::string xauth() { return root_.path("/home/orangepi/.Xauthority"); }

    TempRoot root_;
};

TEST_F(Browser, ThePageAddressReachesTheBrowserAsOneUnchangedArgument)
{
    const std::string base = "https://cam.example/p?x='a\"b' $HOME;rm -rf / `id` $(id) \\ & | > <*&dev=";
    set_video_url(base);
    const std::string want = base + VIDEO_TEST_NUMBER;
    EXPECT_EQ(want, camera_page_address());
    EXPECT_EQ(0, opencamsh());
    const auto browser = calls_of("chromium-browser");
    ASSERT_EQ(1u, browser.size());
    EXPECT_EQ((argv_t{"chromium-browser", "--use-fake-ui-for-media-stream", want}), browser[0]);
    // As the desktop user, on its display, outside the agent's service, waited for (no
    // shell in between).
    EXPECT_EQ((argv_t{"systemd-run", "--quiet", "--collect", "--service-type=exec",
                      "--description=rcagent desktop program", "--uid=orangepi", "--wait", "--setenv=DISPLAY=:0",
                      "--setenv=XAUTHORITY=" + xauth(), "--", "chromium-browser", "--use-fake-ui-for-media-stream",
                      want}),
              calls_of("systemd-run").at(0));
    EXPECT_TRUE(calls_of("sudo").empty());
    EXPECT_EQ((argv_t{"chromium-browser@env", "DISPLAY=:0", "XAUTHORITY=" + xauth()}),
              calls_of("chromium-browser@env").at(0));
    EXPECT_NE(log_text().find("[INFO] opencamsh enter count:1"), std::string::npos);
}

TEST_F(Browser, DesktopSettingsAreUsed)
{
    setting_set("RCAGENT_DESKTOP_USER", "pilot");
    setting_set("RCAGENT_DISPLAY", ":3");
    setting_set("RCAGENT_XAUTHORITY", "/var/x/auth");
    opencamsh();
    const auto run = calls_of("systemd-run").at(0);
    EXPECT_EQ((argv_t{"--uid=pilot", "--wait", "--setenv=DISPLAY=:3",
                      "--setenv=XAUTHORITY=" + root_.path("/var/x/auth")}),
              argv_t(run.begin() + 5, run.begin() + 9));
    setting_set("RCAGENT_DESKTOP_USER", "orangepi");
    setting_set("RCAGENT_DISPLAY", ":0");
    setting_set("RCAGENT_XAUTHORITY", "/home/orangepi/.Xauthority");
}

TEST_F(Browser, PageAddressEdges)
{
    struct {
        const char *name;
        std::string base;
        std::string address;
    } const cases[] = {
        {"no configuration: just the number", "", VIDEO_TEST_NUMBER},
        {"default-style base",
         "https://v.test/cam?dev=", std::string("https://v.test/cam?dev=") + VIDEO_TEST_NUMBER},
        {"cut to 511", std::string(505, 'u'), std::string(505, 'u') + std::string(VIDEO_TEST_NUMBER).substr(0, 6)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_video_url(c.base);
        EXPECT_EQ(c.address, camera_page_address());
    }
}

TEST_F(Browser, AnAddressThatLooksLikeAnOptionIsNotPassed)
{
    set_video_url("--renderer-cmd-prefix=/bin/sh ");
    opencamsh();
    EXPECT_TRUE(calls_of("chromium-browser").empty());
    EXPECT_TRUE(calls_of("systemd-run").empty());
    EXPECT_NE(log_text().find("[WARN] chromium start fail, ret:-1, continuous fail:1, enter count:1"),
              std::string::npos)
        << log_text();
}

TEST_F(Browser, EveryTenthFailedStartIsAnErrorAndTheRecoveryIsLogged)
{
    fake_set_status("chromium-browser", 1);
    for (int i = 0; i < 21; i++) opencamsh();
    fake_set_status("chromium-browser", 0);
    opencamsh();
    opencamsh();
    const std::string log = log_text();
    for (int n = 1; n <= 21; n++) {
        const std::string tail = "chromium start fail, ret:1, continuous fail:" + std::to_string(n) +
                                 ", enter count:" + std::to_string(n) + "\n";
        const bool error = n == 10 || n == 20;
        EXPECT_NE(log.find(std::string(error ? "[ERROR] " : "[WARN] ") + tail), std::string::npos) << n;
        EXPECT_EQ(log.find(std::string(error ? "[WARN] " : "[ERROR] ") + tail), std::string::npos) << n;
    }
    EXPECT_EQ(1u, count_of(log, "[INFO] chromium start recovered, previous continuous fail:21"));
    EXPECT_EQ(1u, count_of(log, "chromium start recovered")) << "only after a failed run";
}

TEST_F(Browser, BrowserRunningFollowsPgrep)
{
    EXPECT_EQ(0, is_browser_running()); // empty desktop
    opencamsh();                        // the fake browser opens a window
    EXPECT_EQ(1, is_browser_running());
    EXPECT_EQ((argv_t{"pgrep", "chromium"}), calls_of("pgrep").at(0));
    fake_set_output("pgrep", "");
    fake_set_status("pgrep", 1);
    EXPECT_EQ(0, is_browser_running());
    {
        OnlyFakesPath none({});
        EXPECT_EQ(0, is_browser_running()) << "pgrep cannot run";
    }
    ::unsetenv("RCAGENT_FAKE_OUT_pgrep");
    ::unsetenv("RCAGENT_FAKE_STATUS_pgrep");
}

TEST_F(Browser, TheReloadActivatesEveryWindowAndJudgesTheOutcome)
{
    struct {
        const char *name;
        const char *windows;
        const char *failing;
        int fails_added;
        std::vector<std::string> lines;
        size_t key_commands;
    } const cases[] = {
        {"two windows", "4194305\n8388609", "", 0, {"[INFO] refresh_cam outcome=OK windows=2 enter=1"}, 2},
        {"no window",
         "",
         "",
         1,
         {"[WARN] refresh_cam outcome=FAIL reason=no_chromium_window total_fail=1 enter=2"},
         0},
        {"one of three fails",
         "11\n22\n33",
         "22",
         1,
         {"[WARN] refresh_cam window command fail, window id:22",
          "[WARN] refresh_cam outcome=FAIL reason=partial success=2 fail=1 total_fail=2 enter=3"},
         3},
        {"all fail",
         "11\n22",
         "11 22",
         1,
         {"[WARN] refresh_cam outcome=FAIL reason=no_chromium_window total_fail=3 enter=4"},
         2},
        {"long id cut to 31",
         "123456789012345678901234567890123456",
         "",
         0,
         {"[INFO] refresh_cam outcome=OK windows=1 enter=5"},
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_log_begin();
        ::setenv("RCAGENT_FAKE_XDOTOOL_WINDOWS", c.windows, 1);
        ::setenv("RCAGENT_FAKE_XDOTOOL_FAIL", c.failing, 1);
        int enter0, fail0;
        refresh_cam_stats(&enter0, &fail0);
        const size_t before = log_text().size();
        refresh_cam_worker_task();
        int enter1, fail1;
        refresh_cam_stats(&enter1, &fail1);
        EXPECT_EQ(enter0 + 1, enter1);
        EXPECT_EQ(fail0 + c.fails_added, fail1);
        const std::string added = log_text().substr(before);
        EXPECT_NE(added.find("[INFO] refresh_cam(async worker): start enter=" + std::to_string(enter1)),
                  std::string::npos);
        for (const auto &l : c.lines) EXPECT_NE(added.find(l), std::string::npos) << l << "\n" << added;
        const auto x = calls_of("xdotool");
        ASSERT_EQ(1 + c.key_commands, x.size());
        EXPECT_EQ((argv_t{"xdotool", "search", "--class", "chromium-browser"}), x[0]);
        for (size_t i = 1; i < x.size(); i++) {
            ASSERT_EQ(5u, x[i].size());
            EXPECT_EQ("windowactivate", x[i][1]);
            EXPECT_LE(x[i][2].size(), 31u);
            EXPECT_EQ("key", x[i][3]);
            EXPECT_EQ("Ctrl+r", x[i][4]);
        }
        for (const auto &e : calls_of("xdotool@env"))
            EXPECT_EQ((argv_t{"xdotool@env", "DISPLAY=:0", "XAUTHORITY=" + xauth()}), e);
    }
    // The display settings went to xdotool only, not into the agent's environment.
    EXPECT_EQ(nullptr, std::getenv("XAUTHORITY"));
}

TEST_F(Browser, TheReloadFindsTheWindowsOfTheStartedBrowser)
{
    opencamsh();
    refresh_cam_worker_task();
    EXPECT_NE(log_text().find("[INFO] refresh_cam outcome=OK windows=1 enter=1"), std::string::npos) << log_text();
}

TEST_F(Browser, XdotoolThatCannotRunIsCounted)
{
    OnlyFakesPath none({});
    refresh_cam_worker_task();
    int enter, fail;
    refresh_cam_stats(&enter, &fail);
    EXPECT_EQ(1, fail);
    EXPECT_NE(log_text().find("[ERROR] refresh_cam outcome=FAIL reason=popen total_fail=1 enter=1"),
              std::string::npos);
}

// Waits until `n` reloads have run on the pool.
void wait_reloads(int n)
{
    EXPECT_TRUE(wait_for([n] {
        int enter;
        refresh_cam_stats(&enter, nullptr);
        return enter >= n;
    }));
}

TEST_F(Browser, TheCooldownDropsRequestsWithin20Seconds)
{
    ::setenv("RCAGENT_FAKE_XDOTOOL_WINDOWS", "7", 1);
    const std::string pending =
        "[INFO] refresh_cam outcome=PENDING (async submitted, mqtt thread not blocked, cooldown=20s)";
    s_fake_now = 1000;
    refresh_cam();
    wait_reloads(1);
    // The worker logs its start on its own thread: the marker goes after that line.
    EXPECT_TRUE(
        wait_for([] { return log_text().find("refresh_cam(async worker): start enter=1") != std::string::npos; }));
    s_fake_now = 1005;
    const size_t before = log_text().size();
    refresh_cam();
    EXPECT_EQ("", log_text().substr(before)) << "a dropped request is silent";
    s_fake_now = 1019;
    refresh_cam();
    s_fake_now = 1021;
    refresh_cam();
    wait_reloads(2);
    refresh_cam_close(); // runs what is queued
    int enter;
    refresh_cam_stats(&enter, nullptr);
    EXPECT_EQ(2, enter);
    EXPECT_EQ(2u, count_of(log_text(), pending));
    EXPECT_EQ(2u, count_of(log_text(), "refresh_cam outcome=OK windows=1"));
}

TEST_F(Browser, TheSameRequestFromSeveralBrokersAtOnceQueuesOneReload)
{
    ::setenv("RCAGENT_FAKE_XDOTOOL_WINDOWS", "7", 1);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&go] {
            while (!go) std::this_thread::yield();
            refresh_cam();
        });
    go = true;
    for (auto &t : threads) t.join();
    refresh_cam_close();
    int enter;
    refresh_cam_stats(&enter, nullptr);
    EXPECT_EQ(1, enter);
    EXPECT_EQ(1u, count_of(log_text(), "refresh_cam outcome=PENDING"));
}

// Messages 2 (gated) and 2012 reach the reload without waiting for it.
TEST_F(Browser, Messages2And2012QueueTheReload)
{
    ::setenv("RCAGENT_FAKE_XDOTOOL_WINDOWS", "7", 1);
    struct {
        const char *message;
        const char *extra_line;
    } const cases[] = {
        {R"({"head":{"message_type":2012},"body":{}})", nullptr},
        {R"({"head":{"message_type":2},"body":{}})", "[WARN] 不使用验证"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        s_fake_now += 100;
        const size_t before = log_text().size();
        device_message_receive_text(c.message, int(std::strlen(c.message)));
        const std::string added = log_text().substr(before);
        EXPECT_NE(added.find("refresh_cam outcome=PENDING"), std::string::npos) << added;
        if (c.extra_line) {
            EXPECT_NE(added.find(c.extra_line), std::string::npos) << added;
        }
    }
    wait_reloads(2);
}

} // namespace
