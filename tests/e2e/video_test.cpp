// The camera end to end: the cloud stand-in's helper mode goes through the real
// deployment (downloads, digests, 7z) and the camera thread starts the helper; the
// browser mode opens the camera page and message 2012 reloads it.
#include "e2e/fixture.h"

#include <sys/stat.h>

namespace e2e {
namespace {

class VideoTest : public AgentTest {
protected:
    std::string fake_log() const { return read_text(w.dev.root() + "/fake_calls.log"); }
    bool wait_fake(const std::string &line, int timeout_ms) const
    {
        return wait_until([&] { return fake_log().find(line) != std::string::npos; }, timeout_ms, 50);
    }
};

TEST_F(VideoTest, HelperModeDeploysAndStartsTheHelper)
{
    ASSERT_TRUE(w.start_brokers(1));
    ASSERT_TRUE(w.start_cloud({"--webrtc-mode", "go"}));
    w.dev.prepare(w.dir + "/root", "0101");
    ASSERT_TRUE(w.dev.start(w.cloudsim.url(), w.broker_port));
    ASSERT_TRUE(w.wait_subscribed(0, 1, 60000)) << w.where();

    // The deployment follows the brokers' start and may end after the subscription;
    // its lines are written by the log thread, maybe later still.
    EXPECT_TRUE(w.dev.wait_log("[INFO] Download success.", 10000)) << w.dev.log();
    ASSERT_TRUE(w.dev.wait_log("[INFO] Extraction success.", 10000)) << w.dev.log();
    const std::string dir = w.dev.root() + "/home/orangepi/go_video";
    struct stat st {};
    ASSERT_EQ(0, ::stat((dir + "/go_video").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    EXPECT_NE(read_text(dir + "/video_proxy/proxy.py").find("video proxy stand-in"), std::string::npos);
    EXPECT_NE(w.cloudsim.requests().find("GET /video/go_video"), std::string::npos);

    // After the camera thread's 5 s: the helper as the desktop user, no browser.
    ASSERT_TRUE(wait_fake("--uid=orangepi\t--\t" + dir + "/go_video\n", 15000)) << fake_log();
    EXPECT_EQ(fake_log().find("chromium-browser"), std::string::npos);
}

TEST_F(VideoTest, BrowserModeOpensTheCameraPageAnd2012ReloadsIt)
{
    ASSERT_TRUE(w.start_all("0101")) << w.where();
    const std::string page = w.cloudsim.url() + "/camera?dev=" + w.dev.number();
    // 5 s start wait, the old browsers closed, 5 s more, then the page. The browser's
    // own line (at the start of a line): the systemd-run line that launches it ends with the
    // same words, but comes before the browser has opened its window.
    ASSERT_TRUE(wait_fake("\nchromium-browser\t--use-fake-ui-for-media-stream\t" + page + "\n", 20000))
        << fake_log();
    auto app = w.app();
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->publish(w.dev.app2dev(), R"({"head":{"message_type":2012},"body":{}})"));
    ASSERT_TRUE(wait_fake("xdotool\twindowactivate\t", 10000)) << fake_log();
    EXPECT_TRUE(wait_until(
        [&] { return w.dev.log().find("refresh_cam outcome=OK windows=1") != std::string::npos; }, 5000, 50))
        << w.dev.log();
}

} // namespace
} // namespace e2e
