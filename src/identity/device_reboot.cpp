// Reboots that wait for a stopped vehicle (see device_reboot.h).
#include "identity/device_reboot.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <string>

#include "app/command_watchdog.h"
#include "devcontrol/device_init.h"
#include "modules/logger/mylog.h"
#include "platform/bg_task.h"
#include "platform/flight_ring.h"
#include "platform/module_state.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "selfcontrol/self_devicecontrol.h"

namespace {

int64_t steady_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::atomic<int64_t (*)()> s_clock{nullptr};
int64_t now_ms()
{
    int64_t (*c)() = s_clock.load();
    return c ? c() : steady_ms();
}

// The last control command; INT64_MIN/2: none since the start.
constexpr int64_t NEVER = INT64_MIN / 2;
std::atomic<int64_t> s_last_control_ms{NEVER};

// The waiting request: everything below changes together under s_lock.
std::mutex s_lock;
bool s_pending = false;
std::string s_reasons;         // joined reasons of the waiting request
int64_t s_requested_ms = 0;    // when it began
int64_t s_last_program_ms = 0; // last look that saw an automatic program running

// A request that comes while the task is finishing a reboot runs it once more.
bg_task s_task{bg_again::queue};

void wait_loop(const std::stop_token &st)
{
    while (device_reboot_tick(now_ms()))
        if (s_task.sleep_ms(st, REBOOT_POLL_MS)) return;
}

} // namespace

void device_reboot_note_control() { s_last_control_ms = now_ms(); }

bool device_reboot_pending()
{
    std::lock_guard<std::mutex> g(s_lock);
    return s_pending;
}

void device_reboot_request(const char *reason)
{
    const char *why = reason ? reason : "";
    const int bound_s = static_cast<int>(setting_int("RCAGENT_REBOOT_WAIT_S"));
    {
        std::lock_guard<std::mutex> g(s_lock);
        if (s_pending) {
            my_zlog_info("重启请求已在等待车辆停止，合并: %s", why);
            s_reasons += std::string(", ") + why;
            return;
        }
        s_pending = true;
        s_reasons = why;
        s_requested_ms = now_ms();
        s_last_program_ms = NEVER;
    }
    flight_emit(flight_ev::reboot_requested);
    my_zlog_info("重启请求 (%s): 等待车辆停止 (无控制命令与自动程序 %d ms, 最长 %d s)", why,
                 static_cast<int>(REBOOT_QUIET_MS), bound_s);
    switch (s_task.start(wait_loop)) {
    case bg_start::started:
    case bg_start::running:
    case bg_start::queued:
        return;
    case bg_start::closed:
    case bg_start::failed:
        break;
    }
    my_zlog_error("重启等待任务无法启动，不重启: %s", why);
    std::lock_guard<std::mutex> g(s_lock);
    s_pending = false;
}

bool device_reboot_tick(int64_t now)
{
    std::string reasons;
    {
        std::lock_guard<std::mutex> g(s_lock);
        if (!s_pending) return false;
        if (get_self_control_index() != 0) s_last_program_ms = now;
        const int64_t last = std::max(s_last_control_ms.load(), s_last_program_ms);
        const int64_t bound_ms = setting_int("RCAGENT_REBOOT_WAIT_S") * 1000;
        if (now - last < REBOOT_QUIET_MS) {
            if (now - s_requested_ms < bound_ms) return true;
            my_zlog_error("车辆 %d s 内未停止，不重启: %s", static_cast<int>(bound_ms / 1000), s_reasons.c_str());
            s_pending = false;
            return false;
        }
        reasons.swap(s_reasons);
        s_pending = false;
    }
    // Stopped for the quiet time: outputs neutral before the board goes down.
    if (g_device_type != 0) watchdog_stop_now();
    my_zlog_info("车辆已停止 %d ms，重启 (%s)", static_cast<int>(REBOOT_QUIET_MS), reasons.c_str());
    const int rc = proc_run({"sudo", "reboot"});
    flight_emit(flight_ev::reboot_done, rc);
    if (rc == 0)
        my_zlog_info("重启成功");
    else
        my_zlog_error("reboot fail");
    return false;
}

void device_reboot_close()
{
    s_task.close();
    std::lock_guard<std::mutex> g(s_lock);
    if (s_pending) my_zlog_warn("停止运行，取消等待中的重启: %s", s_reasons.c_str());
    s_pending = false;
}

void device_reboot_set_clock(int64_t (*now)()) { s_clock = now; }

void device_reboot_reset_for_tests()
{
    s_task.stop();
    s_task.reopen();
    s_clock = nullptr;
    s_last_control_ms = NEVER;
    std::lock_guard<std::mutex> g(s_lock);
    s_pending = false;
    s_reasons.clear();
}

static module_renewal s_renewal_device_reboot{device_reboot_reset_for_tests, nullptr};
