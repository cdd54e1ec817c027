// Camera page and browser control (see browser_open.h).
#include "video/browser_open.h"

#include "identity/device_identity.h"
#include "identity/http_config_mqtt.h"
#include "modules/logger/mylog.h"
#include "platform/bg_task.h"
#include "platform/fsroot.h"
#include "platform/module_state.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/settings.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <utility>
#include <vector>

namespace {

constexpr size_t PAGE_ADDRESS_MAX = 511;
constexpr int REFRESH_COOLDOWN_S = 20;
constexpr size_t WINDOW_ID_MAX = 31;
constexpr size_t PGREP_LINE_MAX = 15;
constexpr int FAIL_ERROR_EVERY = 10; // of a run of failed starts, every tenth is an error
// The desktop may hang; a reload must not keep the refresh task (and the shutdown) for ever.
constexpr int XDOTOOL_TIMEOUT_MS = 10000;
constexpr int PGREP_TIMEOUT_MS = 5000;

// The browser starts (the camera thread's) and the reloads: their counts and the
// reload cooldown.
struct browser_t {
    int open_enter_count = 0;
    int open_fail_streak = 0;
    int refresh_enter_count = 0;
    int refresh_fail_count = 0;
    int64_t refresh_next_allowed = 0;
};
module_state<browser_t> s_browser;

int64_t wall_clock_s() { return static_cast<int64_t>(std::time(nullptr)); }
module_atomic<int64_t (*)()> s_now_s{wall_clock_s};

// Reloads run one after another on this task, each request queued behind the one
// running. Last of the statics: its destructor ends a reload while its state exists.
bg_task s_refresh_task(bg_again::queue);

std::vector<std::string> desktop_env()
{
    return {"DISPLAY=" + setting_str("RCAGENT_DISPLAY"),
            "XAUTHORITY=" + root_path(setting_str("RCAGENT_XAUTHORITY"))};
}

int count_refresh_failure()
{
    return s_browser.with([](browser_t &b) { return ++b.refresh_fail_count; });
}

} // namespace

std::string camera_page_address()
{
    std::string url = cam_config_copy().video_url;
    url += mqtt_topic_pure_number();
    if (url.size() > PAGE_ADDRESS_MAX) url.resize(PAGE_ADDRESS_MAX);
    return url;
}

int opencamsh()
{
    const int enter = s_browser.with([](browser_t &b) { return ++b.open_enter_count; });
    my_zlog_info("opencamsh enter count:%d", enter);
    const std::string url = camera_page_address();
    int rc;
    if (!url.empty() && url[0] == '-') {
        // The browser would read it as one of its options.
        my_zlog_error("camera page address starts with '-', not started");
        rc = -1;
    } else {
        // As the desktop user on its display, outside the agent's service; the address
        // is the last argument as it stands.
        rc = proc_run(proc_desktop_command(setting_str("RCAGENT_DESKTOP_USER"), desktop_env(),
                                           {"chromium-browser", "--use-fake-ui-for-media-stream", url}, true));
    }
    if (rc != 0) {
        const int streak = s_browser.with([](browser_t &b) { return ++b.open_fail_streak; });
        if (streak >= FAIL_ERROR_EVERY && streak % FAIL_ERROR_EVERY == 0)
            my_zlog_error("chromium start fail, ret:%d, continuous fail:%d, enter count:%d", rc, streak, enter);
        else
            my_zlog_warn("chromium start fail, ret:%d, continuous fail:%d, enter count:%d", rc, streak, enter);
        return 0;
    }
    const int streak = s_browser.with([](browser_t &b) { return std::exchange(b.open_fail_streak, 0); });
    if (streak > 0) my_zlog_info("chromium start recovered, previous continuous fail:%d", streak);
    return 0;
}

int browser_running_pid()
{
    std::string out;
    proc_options opt;
    opt.output = &out;
    opt.timeout_ms = PGREP_TIMEOUT_MS;
    if (proc_run({"pgrep", "chromium"}, opt) < 0) return 0;
    std::string line = out.substr(0, out.find('\n'));
    if (line.size() > PGREP_LINE_MAX) line.resize(PGREP_LINE_MAX);
    if (line.empty()) return 0;
    char *end = nullptr;
    const long pid = std::strtol(line.c_str(), &end, 10);
    return pid > 0 && pid <= INT32_MAX && *end == '\0' ? int(pid) : -1;
}

int is_browser_running() { return browser_running_pid() != 0 ? 1 : 0; }

void refresh_cam_worker_task()
{
    // Runs only on s_refresh_task, so one reload at a time.
    const int enter = s_browser.with([](browser_t &b) { return ++b.refresh_enter_count; });
    my_zlog_info("refresh_cam(async worker): start enter=%d", enter);

    // The display settings go to xdotool only; the agent's own environment is left
    // alone (setenv is not safe while other threads run).
    proc_options opt;
    std::string out;
    opt.output = &out;
    opt.env = desktop_env();
    opt.timeout_ms = XDOTOOL_TIMEOUT_MS;
    if (proc_run({"xdotool", "search", "--class", "chromium-browser"}, opt) < 0) {
        int fails = count_refresh_failure();
        my_zlog_error("refresh_cam outcome=FAIL reason=popen total_fail=%d enter=%d", fails, enter);
        return;
    }
    int ok = 0, failed = 0;
    std::istringstream lines(out);
    std::string id;
    proc_options key_opt;
    key_opt.env = opt.env;
    key_opt.timeout_ms = XDOTOOL_TIMEOUT_MS;
    while (std::getline(lines, id)) {
        if (!id.empty() && id.back() == '\r') id.pop_back();
        if (id.empty()) continue;
        if (id.size() > WINDOW_ID_MAX) id.resize(WINDOW_ID_MAX);
        if (proc_run({"xdotool", "windowactivate", id, "key", "Ctrl+r"}, key_opt) == 0) {
            ++ok;
        } else {
            my_zlog_warn("refresh_cam window command fail, window id:%s", id.c_str());
            ++failed;
        }
    }
    if (ok == 0) {
        int fails = count_refresh_failure();
        my_zlog_warn("refresh_cam outcome=FAIL reason=no_chromium_window total_fail=%d enter=%d", fails, enter);
    } else if (failed > 0) {
        int fails = count_refresh_failure();
        my_zlog_warn("refresh_cam outcome=FAIL reason=partial success=%d fail=%d total_fail=%d enter=%d", ok,
                     failed, fails, enter);
    } else {
        my_zlog_info("refresh_cam outcome=OK windows=%d enter=%d", ok, enter);
    }
}

void refresh_cam()
{
    const int64_t now = s_now_s.load()();
    int64_t previous = 0;
    // Checked and claimed in one step: the same request arriving over several brokers
    // at once queues one reload.
    const bool claimed = s_browser.with([&](browser_t &b) {
        if (now < b.refresh_next_allowed) return false;
        previous = b.refresh_next_allowed;
        b.refresh_next_allowed = now + REFRESH_COOLDOWN_S;
        return true;
    });
    if (!claimed) return;
    auto release_claim = [previous] { s_browser.with([&](browser_t &b) { b.refresh_next_allowed = previous; }); };
    if (s_refresh_task.start([](const std::stop_token &) { refresh_cam_worker_task(); }) == bg_start::failed) {
        const int err = errno;
        release_claim();
        my_zlog_error("refresh_cam outcome=FAIL reason=thread_pool_init errno=%s (未执行刷新)",
                      os_error_text(err));
        return;
    }
    my_zlog_info("refresh_cam outcome=PENDING (async submitted, mqtt thread not blocked, cooldown=%ds)",
                 REFRESH_COOLDOWN_S);
}

void refresh_cam_stats(int *enter_count, int *fail_count)
{
    const browser_t b = s_browser.copy();
    if (enter_count) *enter_count = b.refresh_enter_count;
    if (fail_count) *fail_count = b.refresh_fail_count;
}

void refresh_cam_close() { s_refresh_task.stop(); }

void refresh_cam_set_clock(int64_t (*now_s)()) { s_now_s = now_s ? now_s : wall_clock_s; }
