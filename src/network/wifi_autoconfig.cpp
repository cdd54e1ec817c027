// Start-up Wi-Fi set-up and the connectivity probe: see wifi_autoconfig.h.
#include "network/wifi_autoconfig.h"

#include "audio/audio_offline.h"
#include "identity/device_fileopen.h"
#include "identity/http_config_mqtt.h"
#include "modules/logger/mylog.h"
#include "network/device_wifi_manager.h"
#include "platform/delay.h"
#include "platform/fsroot.h"
#include "platform/json.h"
#include "platform/module_state.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/stop_flag.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

constexpr const char *CAPTURE_FILE = "/tmp/wifi_scan.jpg";
constexpr size_t PROBE_ANSWER_MAX = 1023; // bytes of the getConfig answer looked at
constexpr size_t QR_LINE_MAX = 1023;
constexpr size_t DEVICE_NUMBER_MAX = 63;
// The probe programs carry their own 3 s limits; these only catch a hung program.
constexpr int PROBE_TIMEOUT_MS = 10000;
constexpr int CAMERA_TIMEOUT_MS = 30000;
constexpr int INSTALL_TIMEOUT_MS = 900000;

const wifi_audio_ops s_library_audio = {audio_init_offline_language, play_audio_file, download_audio_files,
                                        audio_get_language};
// The prompts' functions: the library's, or a test's in their place.
struct audio_hooks_t {
    wifi_audio_ops ops = s_library_audio;
};
module_state<audio_hooks_t> s_audio;

// Called outside the lock: a prompt plays for seconds.
wifi_audio_ops audio() { return s_audio.copy().ops; }

int run_quiet(const std::vector<std::string> &argv, int timeout_ms, std::string *out = nullptr)
{
    std::string discard;
    proc_options opt;
    opt.output = out ? out : &discard;
    opt.timeout_ms = timeout_ms;
    return proc_run(argv, opt);
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Host part of "scheme://[user@]host[:port][/...]" ("[v6]" without brackets).
std::string url_host(const std::string &url)
{
    size_t p = url.find("://");
    std::string rest = p == std::string::npos ? url : url.substr(p + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    size_t at = rest.rfind('@');
    if (at != std::string::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        return close == std::string::npos ? "" : rest.substr(1, close - 1);
    }
    return rest.substr(0, rest.find(':'));
}

int ping_probe()
{
    for (const std::string &target : wifi_ping_targets())
        if (run_quiet({"ping", "-c", "1", "-W", "2", target}, PROBE_TIMEOUT_MS) == 0) return 1;
    return 0;
}

int connectivity_probe(bool have_curl)
{
    const std::string host = trim(setting_str("RCAGENT_CONNECTIVITY_HOST"));
    if (host.empty()) return 0;
    const std::string https = "https://" + host + "/generate_204";
    const std::string http = "http://" + host + "/generate_204";
    if (have_curl) {
        for (const std::string &url : {https, http}) {
            std::string code;
            run_quiet({"curl", "-sL", "--max-time", "3", "-o", "/dev/null", "-w", "%{http_code}", url},
                      PROBE_TIMEOUT_MS, &code);
            if (trim(code) == "204") return 1;
        }
    }
    if (proc_have_program("wget") &&
        run_quiet({"wget", "-q", "--timeout=3", "--spider", https}, PROBE_TIMEOUT_MS) == 0)
        return 1;
    return 0;
}

int config_probe(bool have_curl)
{
    std::string number = device_id_function();
    number = number.substr(0, DEVICE_NUMBER_MAX);
    number = number.substr(0, number.find_first_of("\r\n"));
    if (number.empty() || !have_curl) return 0;
    std::string url;
    if (device_config_url(number.c_str(), &url) != 0) return 0;
    std::string answer;
    if (run_quiet({"curl", "-sL", "--max-time", "3", url}, PROBE_TIMEOUT_MS, &answer) < 0) return 0;
    if (answer.size() > PROBE_ANSWER_MAX) answer.resize(PROBE_ANSWER_MAX);
    json_ptr doc = json_parse(answer);
    if (!doc) return 0;
    const cJSON *data = cJSON_GetObjectItem(doc.get(), "data");
    return data && !cJSON_IsNull(data) ? 1 : 0;
}

// Whenever the network is found up: the cloud's region language, then missing prompts.
void network_up_tail()
{
    if (device_fetch_region_language() != 0)
        my_zlog_warn("拉取区域语言失败，使用本地已保存语言: %s", audio().language());
    audio().download();
}

// The last picture stays at the capture path. A rename replaces whatever is there (a
// link included) instead of writing through it.
void keep_capture(const std::string &picture)
{
    if (::rename(picture.c_str(), wifi_capture_path().c_str()) != 0 && errno != ENOENT)
        my_zlog_warn("无法保存拍照文件: %s", os_error_text(errno));
}

void finish_online()
{
    network_up_tail();
    audio().play("connectionSuccessful.mp3");
    ::unlink(wifi_capture_path().c_str());
}

// A directory of our own (mkdtemp, mode 0700) for one camera picture, removed with it.
// fswebcam runs as root and writes wherever it is told: never to a fixed name in /tmp,
// where another user could have put a link.
class capture_dir {
public:
    capture_dir()
    {
        const std::string parent = root_path("/tmp");
        static_cast<void>(make_dirs(parent)); // without it mkdtemp fails and dir_ stays empty
        std::string tmpl = parent + "/rcagent-qr.XXXXXX";
        if (::mkdtemp(tmpl.data())) dir_ = tmpl;
    }
    ~capture_dir()
    {
        if (dir_.empty()) return;
        ::unlink(file().c_str());
        ::rmdir(dir_.c_str());
    }
    capture_dir(const capture_dir &) = delete;
    capture_dir &operator=(const capture_dir &) = delete;
    bool ok() const { return !dir_.empty(); }
    std::string file() const { return dir_ + "/wifi_scan.jpg"; }

private:
    std::string dir_;
};

// A QR payload: one JSON object with the strings "s" (SSID) and "p" (password).
bool qr_payload(const std::string &line, std::string *ssid, std::string *password)
{
    json_ptr doc = json_parse(line);
    if (!doc) return false;
    const cJSON *s = cJSON_GetObjectItemCaseSensitive(doc.get(), "s");
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(doc.get(), "p");
    if (!cJSON_IsString(s) || !cJSON_IsString(p)) return false;
    *ssid = s->valuestring;
    *password = p->valuestring;
    return true;
}

} // namespace

void wifi_autoconfig_set_audio(const wifi_audio_ops *ops)
{
    audio_hooks_t hooks;
    if (ops) {
        if (ops->init_language) hooks.ops.init_language = ops->init_language;
        if (ops->play) hooks.ops.play = ops->play;
        if (ops->download) hooks.ops.download = ops->download;
        if (ops->language) hooks.ops.language = ops->language;
    }
    s_audio.with([&](audio_hooks_t &h) { h = hooks; });
}

std::string wifi_capture_path() { return root_path(CAPTURE_FILE); }

std::vector<std::string> wifi_ping_targets()
{
    std::vector<std::string> out;
    std::stringstream ss(setting_str("RCAGENT_PING_TARGETS"));
    std::string item;
    while (std::getline(ss, item, ',')) {
        item = trim(item);
        if (item == "@broker")
            item = url_host(trim(setting_str("RCAGENT_DEFAULT_BROKER")));
        else if (item == "@config")
            item = url_host(setting_str("RCAGENT_CONFIG_URL"));
        // A target is a host, never an option of ping.
        if (item.empty() || item[0] == '-') continue;
        out.push_back(item);
    }
    return out;
}

int has_internet_connection()
{
    if (ping_probe()) return 1;
    const bool have_curl = proc_have_program("curl");
    if (connectivity_probe(have_curl)) return 1;
    return config_probe(have_curl);
}

std::string wifi_check_tools()
{
    std::string packages;
    if (!proc_have_program("fswebcam")) {
        my_zlog_warn("未检测到 fswebcam，准备安装...");
        packages += " fswebcam";
    }
    if (!proc_have_program("zbarimg")) {
        my_zlog_warn("未检测到 zbar-tools，准备安装...");
        packages += " zbar-tools";
    }
    if (!proc_have_program("paplay") && !proc_have_program("ffplay")) {
        my_zlog_warn("未检测到 paplay 或 ffplay，准备安装 pulseaudio-utils...");
        packages += " pulseaudio-utils";
    }
    if (packages.empty()) return packages;
    my_zlog_info("正在尝试自动安装依赖: %s (需要 sudo 权限)...", packages.c_str());
    std::vector<std::string> install = {"sudo", "apt-get", "install", "-y"};
    std::stringstream ss(packages);
    for (std::string p; ss >> p;) install.push_back(p);
    int rc = run_quiet({"sudo", "apt-get", "update"}, INSTALL_TIMEOUT_MS);
    if (rc == 0) rc = run_quiet(install, INSTALL_TIMEOUT_MS);
    if (rc == 0)
        my_zlog_info("依赖安装成功！");
    else
        my_zlog_error("依赖安装失败，自动配网功能可能无法正常使用。");
    return packages;
}

int wifi_scan_pass(wifi_scan_state *st, int64_t now_ms)
{
    if (has_internet_connection()) {
        my_zlog_info("检测到网络已恢复，退出扫码模式。");
        finish_online();
        return 1;
    }
    if (!st->prompted || now_ms - st->last_prompt_ms >= WIFI_PROMPT_INTERVAL_MS) {
        st->prompted = true;
        st->last_prompt_ms = now_ms;
        // A network that has come back in the meantime is noticed by the next pass.
        if (!has_internet_connection()) audio().play("toScanQRCode.mp3");
    }

    capture_dir shot;
    if (!shot.ok()) {
        my_zlog_error("无法创建拍照目录: %s", os_error_text(errno));
        st->wait_ms = WIFI_CAMERA_RETRY_MS;
        return 0;
    }
    const std::string capture = shot.file();
    int rc = run_quiet({"fswebcam", "-r", "1280x720", "--no-banner", "-S", "2", "-q", capture}, CAMERA_TIMEOUT_MS);
    if (rc != 0) {
        my_zlog_error("摄像头拍照失败 (fswebcam 返回 %d)，请检查设备连接。", rc);
        audio().play("noCameraDetected.mp3");
        st->wait_ms = WIFI_CAMERA_RETRY_MS;
        return 0;
    }

    std::string decoded;
    if (run_quiet({"zbarimg", "--raw", "-q", capture}, CAMERA_TIMEOUT_MS, &decoded) < 0) {
        my_zlog_error("无法执行 zbarimg！");
        st->wait_ms = WIFI_DECODER_RETRY_MS;
        keep_capture(capture);
        return 0;
    }
    keep_capture(capture);
    std::stringstream lines(decoded);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > QR_LINE_MAX) line.resize(QR_LINE_MAX);
        line = line.substr(0, line.find('\r'));
        std::string ssid, password;
        if (line.empty() || !qr_payload(line, &ssid, &password)) continue;
        audio().play("scanSuccessful.mp3");
        my_zlog_info("正在尝试连接 WiFi: %s ...", ssid.c_str());
        if (wifi_connect(ssid, password) == 0) {
            my_zlog_info("WiFi 连接成功！");
            finish_online();
            return 1;
        }
        my_zlog_warn("WiFi 连接失败");
        audio().play("connectionFailed.mp3");
    }
    st->wait_ms = WIFI_PASS_PAUSE_MS;
    return 0;
}

void check_and_autoconfig_wifi()
{
    audio().init_language();
    wifi_check_tools();
    if (has_internet_connection()) {
        my_zlog_info("网络连接正常，正在确定区域语言并检查音频资源...");
        network_up_tail();
        return;
    }
    my_zlog_warn("无法连接互联网，进入扫码配网模式 (拍照方案)。");
    my_zlog_warn("进入扫码循环，将每隔几秒提示一次...");
    wifi_scan_state st;
    while (!app_stopping()) {
        if (wifi_scan_pass(&st, int64_t(monotonic_us() / 1000))) return;
        if (!sleep_unless_stopped(st.wait_ms)) return;
    }
}
