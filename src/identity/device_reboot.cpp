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

module_atomic<int64_t (*)()> s_clock{nullptr};
int64_t now_ms()
{
    int64_t (*c)() = s_clock.load();
    return c ? c() : steady_ms();
}

// The last control command; INT64_MIN/2: none since the start.
constexpr int64_t NEVER = INT64_MIN / 2;
module_atomic<int64_t> s_last_control_ms{NEVER};

// The waiting request: its fields change together under the state's lock.
struct reboot_t {
    bool pending = false;
    std::string reasons;         // joined reasons of the waiting request
    int64_t requested_ms = 0;    // when it began
    int64_t last_program_ms = 0; // last look that saw an automatic program running
};
module_state<reboot_t> s_reboot;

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
    return s_reboot.with([](const reboot_t &r) { return r.pending; });
}

void device_reboot_request(const char *reason)
{
    const char *why = reason ? reason : "";
    const int bound_s = static_cast<int>(setting_int("RCAGENT_REBOOT_WAIT_S"));
    const bool joined = s_reboot.with([&](reboot_t &r) {
        if (r.pending) {
            my_zlog_info("重启请求已在等待车辆停止，合并: %s", why);
            r.reasons += std::string(", ") + why;
            return true;
        }
        r = {true, why, now_ms(), NEVER};
        return false;
    });
    if (joined) return;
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
    s_reboot.with([](reboot_t &r) { r.pending = false; });
}

bool device_reboot_tick(int64_t now)
{
    std::string reasons;
    enum { no_reboot, waiting, reboot } verdict = no_reboot;
    s_reboot.with([&](reboot_t &r) {
        if (!r.pending) return;
        if (get_self_control_index() != 0) r.last_program_ms = now;
        const int64_t last = std::max(s_last_control_ms.load(), r.last_program_ms);
        const int64_t bound_ms = setting_int("RCAGENT_REBOOT_WAIT_S") * 1000;
        if (now - last < REBOOT_QUIET_MS) {
            if (now - r.requested_ms < bound_ms) {
                verdict = waiting;
                return;
            }
            my_zlog_error("车辆 %d s 内未停止，不重启: %s", static_cast<int>(bound_ms / 1000), r.reasons.c_str());
            r.pending = false;
            return;
        }
        reasons.swap(r.reasons);
        r.pending = false;
        verdict = reboot;
    });
    if (verdict != reboot) return verdict == waiting;
    // Stopped for the quiet time: outputs neutral before the board goes down.
    if (device_type() != 0) watchdog_stop_now();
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
    s_reboot.with([](reboot_t &r) {
        if (r.pending) my_zlog_warn("停止运行，取消等待中的重启: %s", r.reasons.c_str());
        r.pending = false;
    });
}

void device_reboot_set_clock(int64_t (*now)()) { s_clock = now; }

void device_reboot_reset_for_tests()
{
    s_task.close();
    s_task.renew();
    s_clock.renew();
    s_last_control_ms.renew();
    s_reboot.renew();
}
