// The camera keeper: see camera_keeper.h.
#include "video/camera_keeper.h"

#include "identity/http_config_mqtt.h"
#include "modules/logger/mylog.h"
#include "platform/fsroot.h"
#include "platform/module_state.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/stop_flag.h"
#include "platform/unique_fd.h"
#include "video/browser_open.h"
#include "video/go_deploy.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {
constexpr int CAMERA_TOOL_TIMEOUT_MS = 5000;
module_atomic<int> s_webrtc_index{0}; // set by the heartbeat thread, read by the keeper
} // namespace

int webrtc_index() { return s_webrtc_index.load(); }
void webrtc_index_set(int value) { s_webrtc_index = value; }

int camera_go_video_start()
{
    my_zlog_info("检测到 go_video 可执行文件");
    std::vector<std::string> lines;
    // pidof exits 1 when none runs: the lines alone tell.
    static_cast<void>(proc_run_lines({"pidof", "go_video"}, &lines, CAMERA_TOOL_TIMEOUT_MS));
    // pidof lists every instance; the first number is the one ended, as before.
    const int pid = lines.empty() ? 0 : std::atoi(lines[0].substr(0, 64).c_str());
    if (pid > 0) {
        my_zlog_info("检测到 go_video 进程 %d 已在运行，尝试终止", pid);
        if (proc_run({"kill", std::to_string(pid)}) != 0) {
            my_zlog_warn("无法终止 go_video 进程 %d", pid);
            return -1;
        }
        my_zlog_info("已终止 go_video 进程 %d", pid);
    }
    my_zlog_info("启动 go_video 程序并跳过浏览器");
    // As the desktop user outside the agent's service: it outlives an agent restart.
    if (proc_spawn_detached(
            proc_desktop_command(setting_str("RCAGENT_DESKTOP_USER"), {}, {go_video_program()}, false)) < 0) {
        my_zlog_error("启动 go_video 失败");
        return -1;
    }
    return 0;
}

bool camera_keeper_start()
{
    const bool go_mode = webrtc_mode() == "go";
    if (go_mode && go_video_startable()) {
        // Its failures are logged; in video helper mode the thread ends either way.
        static_cast<void>(camera_go_video_start());
        return false;
    }
    if (go_mode && ::access(go_video_program().c_str(), F_OK) == 0)
        my_zlog_warn("go_video 未通过摘要校验，不启动，改用浏览器");
    camera_keeper_forget_browser();
    if (proc_run({"pkill", "chromium"}) != 0) my_zlog_warn("system error,chrmium is close");
    return true;
}

namespace {

// The browser process the last check found: while the same process (id and start
// time) lives, a turn needs no process listing. Camera thread only.
struct browser_seen_t {
    int pid = 0;
    std::string start;
    unique_fd exit_fd; // readable once that process ended (-1: none, turns look again)
};
browser_seen_t s_browser_seen;
// Longest wait on a live browser: its end wakes the keeper; this is a backstop.
constexpr int BROWSER_WATCH_RECHECK_MS = 5000;
// The pause after a turn that found the browser running where its end cannot be
// awaited (no pidfd, no watch): its stat is read this often.
constexpr int BROWSER_LOOK_MS = 1000;

// The start time (clock ticks since boot) of `pid` when it is a live process whose name
// contains "chromium" (what pgrep matched); empty otherwise.
std::string chromium_start_time(int pid)
{
    if (pid <= 0) return {};
    std::ifstream in(root_path("/proc/" + std::to_string(pid) + "/stat"));
    std::string stat;
    if (!std::getline(in, stat)) return {};
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    if (stat.substr(open + 1, close - open - 1).find("chromium") == std::string::npos) return {};
    std::istringstream rest(stat.substr(close + 1));
    std::vector<std::string> f; // f[0] is field 3 (the state), f[19] field 22 (the start time)
    for (std::string x; f.size() < 20 && rest >> x;) f.push_back(x);
    if (f.size() < 20 || f[0] == "Z" || f[0] == "X") return {};
    return f[19];
}

// A descriptor that becomes readable when browser `pid` (started at `start`) ends: a
// pidfd on the board's own process table; under a simulator's root, whose ids are not
// processes of this machine, a watch on the process's directory there (readable once
// it changes, which its end does). None where neither can be had.
unique_fd browser_exit_fd(int pid, const std::string &start)
{
    unique_fd fd;
    if (root_path("/proc") != "/proc") {
        fd = unique_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        constexpr uint32_t CHANGES = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF;
        if (fd && inotify_add_watch(fd.get(), root_path("/proc/" + std::to_string(pid)).c_str(), CHANGES) < 0)
            return unique_fd{};
    } else {
#ifdef SYS_pidfd_open
        fd = unique_fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#endif
    }
    // The process may have ended, or its id passed to another, since its stat was read.
    if (fd && chromium_start_time(pid) != start) return unique_fd{};
    return fd;
}

} // namespace

void camera_keeper_forget_browser() { s_browser_seen = {}; }

bool camera_keeper_sleep(int period_ms)
{
    const int fd = s_browser_seen.exit_fd.get();
    if (fd < 0 || app_stop_fd() < 0)
        return sleep_unless_stopped(s_browser_seen.pid > 0 ? BROWSER_LOOK_MS : period_ms);
    pollfd p[2] = {{fd, POLLIN, 0}, {app_stop_fd(), POLLIN, 0}};
    int n;
    while ((n = ::poll(p, 2, BROWSER_WATCH_RECHECK_MS)) < 0 && errno == EINTR) {
    }
    if (n > 0 && (p[0].revents & POLLIN)) camera_keeper_forget_browser(); // ended: the next turn looks again
    return !app_stopping();
}

void camera_keeper_turn()
{
    if (s_webrtc_index.load() != 1) return;
    if (s_browser_seen.pid > 0 && chromium_start_time(s_browser_seen.pid) == s_browser_seen.start) return;
    s_browser_seen = {};
    const int pid = browser_running_pid();
    if (pid != 0) {
        const std::string start = chromium_start_time(pid);
        if (!start.empty()) {
            s_browser_seen.pid = pid;
            s_browser_seen.start = start;
            s_browser_seen.exit_fd = browser_exit_fd(pid, start);
        }
        return;
    }
    my_zlog_info("open cam");
    (void)opencamsh(); // logs its failures; the keeper's next pass tries again
}

// The browser seen holds a descriptor: forgotten (and closed) when states are renewed.
static module_renewal s_renewal_camera_keeper{nullptr, camera_keeper_forget_browser};
