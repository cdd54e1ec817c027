// Start-up Wi-Fi set-up: the connectivity probe against loopback stand-ins, and the
// QR-code passes with real qrencode and zbarimg (the fake fswebcam "takes" the encoded
// picture, the fake nmcli receives the connection).
#include "network/wifi_autoconfig.h"

#include "platform/process.h"
#include "platform/settings.h"
#include "platform/stop_flag.h"

#include "network_test_support.h"

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace nettest;

namespace {

// The cloud side on 127.0.0.1: the connectivity check and getConfig.
class CloudStandIn {
public:
    CloudStandIn()
    {
        server_.Get("/generate_204", [this](const httplib::Request &, httplib::Response &res) {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back("/generate_204");
            res.status = status_204_;
        });
        server_.Get("/device/getConfig", [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back("/device/getConfig?" + req.get_param_value("deviceNo"));
            res.set_content(config_answer_, "application/json");
            if (!config_answer_next_.empty()) config_answer_ = config_answer_next_;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~CloudStandIn()
    {
        server_.stop();
        thread_.join();
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    void online(bool yes) { status_204(yes ? 204 : 200); }
    void status_204(int s)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_204_ = s;
    }
    void config_answer(const std::string &a)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        config_answer_ = a;
    }
    // `first` answers the next getConfig, `then` every one after it.
    void config_answers(const std::string &first, const std::string &then)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        config_answer_ = first;
        config_answer_next_ = then;
    }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    int status_204_ = 200; // offline until told otherwise
    std::string config_answer_ = R"({"code":200,"data":null})";
    std::string config_answer_next_;
    std::vector<std::string> requests_;
};

// What the set-up asked of the offline audio library.
std::mutex s_audio_mutex;
std::vector<std::string> s_played;
int s_downloads = 0;
int s_language_loads = 0;

void rec_play(const char *name)
{
    std::lock_guard<std::mutex> lock(s_audio_mutex);
    s_played.emplace_back(name);
}
void rec_download() { s_downloads++; }
void rec_init_language() { s_language_loads++; }
const char *rec_language() { return "EN"; }

class AutoConfig : public NetworkTest {
protected:
    void SetUp() override
    {
        NetworkTest::SetUp();
        {
            std::lock_guard<std::mutex> lock(s_audio_mutex);
            s_played.clear();
        }
        s_downloads = 0;
        s_language_loads = 0;
        root.write("/tmp/.keep", ""); // the board's /tmp, where the picture goes
        env("RCAGENT_CONFIG_URL", "http://" + cloud.host());
        env("RCAGENT_CONNECTIVITY_HOST", cloud.host());
        env("RCAGENT_DEFAULT_BROKER", "broker.test");
        ASSERT_EQ(settings_load(), 0);
        static const wifi_audio_ops ops = {rec_init_language, rec_play, rec_download, rec_language};
        wifi_autoconfig_set_audio(&ops);
    }
    void TearDown() override
    {
        wifi_autoconfig_set_audio(nullptr);
        NetworkTest::TearDown();
    }
    std::vector<std::string> played()
    {
        std::lock_guard<std::mutex> lock(s_audio_mutex);
        std::vector<std::string> out;
        out.swap(s_played);
        return out;
    }
    // A picture of the QR code holding `text` for the fake camera.
    void show_qr(const std::string &text)
    {
        const std::string png = root.path("/qr.png");
        ASSERT_EQ(proc_run({"qrencode", "-o", png, text}), 0);
        env("RCAGENT_FAKE_FSWEBCAM_IMAGE", png);
    }
    static std::string payload(const std::string &ssid, const std::string &password)
    {
        json_ptr doc(cJSON_CreateObject());
        cJSON_AddStringToObject(doc.get(), "s", ssid.c_str());
        cJSON_AddStringToObject(doc.get(), "p", password.c_str());
        return json_print(doc.get());
    }
    std::vector<call_t> connects()
    {
        std::vector<call_t> out;
        for (auto &c : calls_of("nmcli"))
            if (c.size() > 3 && c[1] == "dev" && c[3] == "connect") out.push_back(c);
        return out;
    }

    // The camera writes into a directory of its own under /tmp, gone after the pass.
    void expect_private_picture(const std::string &picture)
    {
        const std::string dir = picture.substr(0, picture.rfind('/'));
        EXPECT_EQ(picture.substr(dir.size()), "/wifi_scan.jpg");
        EXPECT_EQ(dir.rfind(root.path("/tmp/rcagent-qr."), 0), 0u) << dir;
        EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
    }

    CloudStandIn cloud;
};

TEST_F(AutoConfig, ProbeAsksEachWayInTurn)
{
    // Pings all fail, the 204 check answers: online, getConfig is never asked.
    cloud.online(true);
    EXPECT_EQ(has_internet_connection(), 1);
    std::vector<call_t> pings;
    for (const char *t : {"www.baidu.com", "www.bing.com", "broker.test", "127.0.0.1", "223.5.5.5", "8.8.8.8"})
        pings.push_back({"ping", "-c", "1", "-W", "2", t});
    EXPECT_EQ(calls_of("ping"), pings);
    EXPECT_EQ(cloud.requests(), std::vector<std::string>{"/generate_204"});

    // A ping target that answers ends the probe there.
    fake_log_begin();
    env("RCAGENT_FAKE_PING_OK", "broker.test");
    EXPECT_EQ(has_internet_connection(), 1);
    EXPECT_EQ(calls_of("ping").size(), 3u);
    EXPECT_EQ(cloud.requests().size(), 1u);
}

struct config_case {
    const char *name;
    const char *answer;
    int online;
};

class ProbeConfig : public AutoConfig, public ::testing::WithParamInterface<config_case> {};

TEST_P(ProbeConfig, GetConfigDataDecides)
{
    cloud.config_answer(GetParam().answer);
    EXPECT_EQ(has_internet_connection(), GetParam().online);
    // HTTP 204 check by curl (the HTTPS one cannot reach a plain server), then getConfig
    // for the device number.
    EXPECT_EQ(cloud.requests(),
              (std::vector<std::string>{"/generate_204", std::string("/device/getConfig?") + NUMBER}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbeConfig,
                         ::testing::Values(config_case{"data_null", R"({"code":200,"data":null})", 0},
                                           config_case{"data_object", R"({"code":200,"data":{}})", 1},
                                           config_case{"no_data", R"({"code":200})", 0},
                                           config_case{"not_json", "<html>portal</html>", 0}),
                         [](const ::testing::TestParamInfo<config_case> &i) { return std::string(i.param.name); });

struct qr_case {
    const char *name;
    std::string ssid;
    std::string password;
};

class QrConnect : public AutoConfig, public ::testing::WithParamInterface<qr_case> {};

TEST_P(QrConnect, SsidAndPasswordReachNmcliExactly)
{
    const qr_case &c = GetParam();
    show_qr(payload(c.ssid, c.password));
    wifi_scan_state st;
    EXPECT_EQ(wifi_scan_pass(&st, 0), 1);
    EXPECT_EQ(connects(),
              (std::vector<call_t>{{"nmcli", "dev", "wifi", "connect", c.ssid, "password", c.password}}));
    const std::vector<call_t> shots = calls_of("fswebcam");
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_EQ(shots[0], (call_t{"fswebcam", "-r", "1280x720", "--no-banner", "-S", "2", "-q", shots[0].back()}));
    expect_private_picture(shots[0].back());
    EXPECT_EQ(played(),
              (std::vector<std::string>{"toScanQRCode.mp3", "scanSuccessful.mp3", "connectionSuccessful.mp3"}));
    EXPECT_FALSE(root.exists("/tmp/wifi_scan.jpg"));
    EXPECT_EQ(s_downloads, 1);
    std::string log = log_text();
    EXPECT_NE(log.find("[INFO] WiFi 连接成功！"), std::string::npos);
    EXPECT_EQ(log.find(c.password), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QrConnect,
    ::testing::Values(qr_case{"plain", "HomeNet", "secret123"},
                      qr_case{"quotes_spaces", "My \"Home\" 'Net'", "pa ss \"w\" 'x'"},
                      qr_case{"shell", "$(reboot)`id`;ls|cat", "$(touch /tmp/x); `id` && echo $HOME | sh"},
                      qr_case{"newlines", "line1\nline2", "a\nb\r\nc"}, qr_case{"dash", "-rf", "--help"}),
    [](const ::testing::TestParamInfo<qr_case> &i) { return std::string(i.param.name); });

TEST_F(AutoConfig, OnlyValidPayloadLinesAreTried)
{
    show_qr("not json\n{\"s\":\"Numeric\",\"p\":5}\n{\"s\":\"Good\",\"p\":\"pw\"}\n");
    wifi_scan_state st;
    EXPECT_EQ(wifi_scan_pass(&st, 0), 1);
    EXPECT_EQ(connects(), (std::vector<call_t>{{"nmcli", "dev", "wifi", "connect", "Good", "password", "pw"}}));
}

// fswebcam runs as root: what another user left at the capture path (a link to a file
// of the system, a file of their own, a directory) is never written through. The last
// picture still ends up at the capture path, a file of ours.
TEST_F(AutoConfig, CameraNeverWritesThroughWhatIsAtTheCapturePath)
{
    const std::string capture = "/tmp/wifi_scan.jpg";
    const struct {
        const char *name;
        bool link, directory;
    } cases[] = {
        {"link to another file", true, false}, {"someone's file", false, false}, {"a directory", false, true}};
    show_qr("no Wi-Fi payload here");
    const std::string picture = read_file(root.path("/qr.png"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root.path(capture));
        root.write("/etc/victim", "precious\n");
        if (c.link) {
            std::filesystem::create_symlink(root.path("/etc/victim"), root.path(capture));
        } else if (c.directory) {
            root.write(capture + "/x", "planted\n");
        } else {
            root.write(capture, "planted\n");
        }
        fake_log_begin();
        wifi_scan_state st;
        EXPECT_EQ(wifi_scan_pass(&st, 0), 0);
        EXPECT_EQ(root.read("/etc/victim"), "precious\n");
        const std::vector<call_t> shots = calls_of("fswebcam");
        ASSERT_EQ(shots.size(), 1u);
        expect_private_picture(shots[0].back());
        if (c.directory) {
            EXPECT_EQ(root.read(capture + "/x"), "planted\n");
        } else {
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(root.path(capture))));
            EXPECT_EQ(read_file(root.path(capture)), picture);
        }
    }
}

TEST_F(AutoConfig, WrongPasswordKeepsScanningAndTriesAgain)
{
    env("RCAGENT_FAKE_NMCLI_PASSWORD", "right");
    show_qr(payload("Home", "wrong"));
    wifi_scan_state st;
    EXPECT_EQ(wifi_scan_pass(&st, 0), 0);
    EXPECT_EQ(st.wait_ms, WIFI_PASS_PAUSE_MS);
    EXPECT_EQ(played(),
              (std::vector<std::string>{"toScanQRCode.mp3", "scanSuccessful.mp3", "connectionFailed.mp3"}));
    EXPECT_NE(log_text().find("[WARN] WiFi 连接失败"), std::string::npos);

    EXPECT_EQ(wifi_scan_pass(&st, WIFI_PASS_PAUSE_MS), 0);
    EXPECT_EQ(connects().size(), 2u);
    EXPECT_EQ(played(), (std::vector<std::string>{"scanSuccessful.mp3", "connectionFailed.mp3"}));

    show_qr(payload("Home", "right"));
    EXPECT_EQ(wifi_scan_pass(&st, 2 * WIFI_PASS_PAUSE_MS), 1);
}

TEST_F(AutoConfig, CameraFailurePromptsAndWaitsAndScanPromptEveryTenSeconds)
{
    env("RCAGENT_FAKE_STATUS_fswebcam", "1");
    wifi_scan_state st;
    // Pass times in ms; the scan prompt comes at once, then when 10 s have passed.
    const struct {
        int64_t now;
        bool scan_prompt;
    } passes[] = {{0, true}, {9999, false}, {10000, true}, {15000, false}, {20000, true}, {40000, true}};
    for (const auto &p : passes) {
        EXPECT_EQ(wifi_scan_pass(&st, p.now), 0);
        EXPECT_EQ(st.wait_ms, WIFI_CAMERA_RETRY_MS);
        std::vector<std::string> want;
        if (p.scan_prompt) want.push_back("toScanQRCode.mp3");
        want.push_back("noCameraDetected.mp3");
        EXPECT_EQ(played(), want) << "pass at " << p.now;
    }
    EXPECT_NE(log_text().find("[ERROR] 摄像头拍照失败 (fswebcam 返回 1)，请检查设备连接。"), std::string::npos);
    EXPECT_TRUE(connects().empty());
}

TEST_F(AutoConfig, NetworkComingBackEndsTheScan)
{
    wifi_scan_state st;
    EXPECT_EQ(wifi_scan_pass(&st, 0), 0); // no picture: nothing decoded
    EXPECT_EQ(st.wait_ms, WIFI_PASS_PAUSE_MS);
    played();
    fake_log_begin();
    cloud.online(true);
    EXPECT_EQ(wifi_scan_pass(&st, 500), 1);
    EXPECT_EQ(played(), std::vector<std::string>{"connectionSuccessful.mp3"});
    EXPECT_TRUE(calls_of("fswebcam").empty());
    EXPECT_NE(log_text().find("[INFO] 检测到网络已恢复，退出扫码模式。"), std::string::npos);
    EXPECT_EQ(s_downloads, 1);
}

// The scan prompt is played only when the network is still down just before it: a
// network that came back between the pass's probe and the prompt gets no prompt, and
// the next pass ends the scan.
TEST_F(AutoConfig, NetworkBackBeforeThePromptSilencesIt)
{
    cloud.config_answers(R"({"code":200,"data":null})", R"({"code":200,"data":{}})");
    wifi_scan_state st;
    EXPECT_EQ(wifi_scan_pass(&st, 0), 0);
    EXPECT_TRUE(played().empty());
    EXPECT_EQ(cloud.requests().size(), 4u) << "two probes, each with the 204 check and getConfig";
    EXPECT_EQ(wifi_scan_pass(&st, 500), 1);
    EXPECT_EQ(played(), std::vector<std::string>{"connectionSuccessful.mp3"});
}

TEST_F(AutoConfig, OnlineAtStartNeedsNoInstallNoPrompt)
{
    cloud.online(true);
    cloud.config_answer(R"({"code":200,"data":{"moreInfo":{"language":"EN"}}})");
    check_and_autoconfig_wifi();
    EXPECT_TRUE(calls_of("sudo").empty());
    EXPECT_TRUE(played().empty());
    EXPECT_EQ(s_language_loads, 1);
    EXPECT_EQ(s_downloads, 1);
    std::string log = log_text();
    EXPECT_NE(log.find("[INFO] 网络连接正常，正在确定区域语言并检查音频资源..."), std::string::npos);
    EXPECT_EQ(log.find("拉取区域语言失败"), std::string::npos);
    // The region language was asked for with the bare topic number.
    bool asked = false;
    for (const auto &r : cloud.requests()) asked = asked || r == std::string("/device/getConfig?") + NUMBER;
    EXPECT_TRUE(asked);
}

TEST_F(AutoConfig, RegionLanguageFailureWarnsWithTheSavedLanguage)
{
    env("RCAGENT_FAKE_STATUS_ping", "0");
    cloud.config_answer(R"({"code":500,"message":"down"})");
    check_and_autoconfig_wifi();
    EXPECT_NE(log_text().find("[WARN] 拉取区域语言失败，使用本地已保存语言: EN"), std::string::npos);
    EXPECT_EQ(s_downloads, 1);
}

TEST_F(AutoConfig, MissingToolsAreInstalledThroughSudo)
{
    // Only the fake sudo and apt-get (and what the fakes run on) are on PATH.
    const std::string bin = root.path("/bin-fakes");
    root.write("/bin-fakes/.keep", "");
    for (const char *f : {"sudo", "apt-get", "fake_lib.sh", "fake_plain"})
        ASSERT_EQ(::symlink((std::string(RCAGENT_FAKES_DIR) + "/" + f).c_str(), (bin + "/" + f).c_str()), 0);
    for (const char *f : {"bash", "env", "dirname", "basename"})
        ASSERT_EQ(::symlink((std::string("/usr/bin/") + f).c_str(), (bin + "/" + f).c_str()), 0);
    path(bin);
    env("RCAGENT_FAKE_STATUS_apt_get", "100");
    EXPECT_EQ(wifi_check_tools(), " fswebcam zbar-tools pulseaudio-utils");
    EXPECT_EQ(calls_of("sudo"), (std::vector<call_t>{{"sudo", "apt-get", "update"}}));
    std::string log = log_text();
    for (const char *line :
         {"[WARN] 未检测到 fswebcam，准备安装...", "[WARN] 未检测到 zbar-tools，准备安装...",
          "[WARN] 未检测到 paplay 或 ffplay，准备安装 pulseaudio-utils...",
          "[INFO] 正在尝试自动安装依赖:  fswebcam zbar-tools pulseaudio-utils (需要 sudo 权限)...",
          "[ERROR] 依赖安装失败，自动配网功能可能无法正常使用。"})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    fake_log_begin();
    env("RCAGENT_FAKE_STATUS_apt_get", "0");
    wifi_check_tools();
    EXPECT_EQ(calls_of("sudo"), (std::vector<call_t>{{"sudo", "apt-get", "update"},
                                                     {"sudo", "apt-get", "install", "-y", "fswebcam", "zbar-tools",
                                                      "pulseaudio-utils"}}));
    EXPECT_NE(log_text().find("[INFO] 依赖安装成功！"), std::string::npos);
}

TEST_F(AutoConfig, StopRequestEndsTheScanLoop)
{
    env("RCAGENT_FAKE_STATUS_fswebcam", "1"); // every pass then waits 10 s
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        app_stop_set(true);
    });
    check_and_autoconfig_wifi();
    stopper.join();
    app_stop_set(false);
    std::string log = log_text();
    EXPECT_NE(log.find("[WARN] 无法连接互联网，进入扫码配网模式 (拍照方案)。"), std::string::npos);
    EXPECT_NE(log.find("[WARN] 进入扫码循环，将每隔几秒提示一次..."), std::string::npos);
    EXPECT_EQ(s_downloads, 0);
}

TEST(PingTargets, PlaceholdersAndOptionsAreResolvedOrDropped)
{
    setting_set("RCAGENT_PING_TARGETS", " a.test ,@broker,@config,-f,,b.test");
    setting_set("RCAGENT_DEFAULT_BROKER", "");
    setting_set("RCAGENT_CONFIG_URL", "https://user@[fd00::1]:8443/base");
    EXPECT_EQ(wifi_ping_targets(), (std::vector<std::string>{"a.test", "fd00::1", "b.test"}));
}

} // namespace
