// The service manager's stop: see app_signals.h.
#include "app/app_signals.h"

#include "app/command_watchdog.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_infor_handle.h"
#include "platform/flight_ring.h"
#include "platform/module_state.h"
#include "platform/notify.h"
#include "platform/stop_flag.h"
#include "platform/unique_fd.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <ctime>
#include <system_error>
#include <thread>

namespace {
// The signal-waiting thread and the flag that ends it; both are the starting thread's.
struct signal_thread_t {
    std::thread thread;
    stop_flag stop; // locks itself
};
signal_thread_t s_signals;

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Sleeps in poll until a stop signal arrives or app_signals_stop wakes it.
void signal_wait_loop()
{
    pthread_setname_np(pthread_self(), "signals");
    const sigset_t set = stop_signals();
    const unique_fd owned(signalfd(-1, &set, SFD_CLOEXEC));
    const int sfd = owned.get();
    while (!s_signals.stop) {
        pollfd p[2] = {{sfd, POLLIN, 0}, {s_signals.stop.fd(), POLLIN, 0}};
        // Without either descriptor, look again every 200 ms.
        const bool blocking = sfd >= 0 && p[1].fd >= 0;
        if (sfd >= 0) {
            if (poll(p, 2, blocking ? -1 : 200) <= 0 || !(p[0].revents & POLLIN)) continue;
            signalfd_siginfo si{};
            if (read(sfd, &si, sizeof si) == ssize_t(sizeof si)) app_stop_request(int(si.ssi_signo));
        } else {
            const timespec poll_interval{0, 200L * 1000 * 1000};
            int sig = sigtimedwait(&set, nullptr, &poll_interval);
            if (sig == SIGTERM || sig == SIGINT) app_stop_request(sig);
        }
    }
}
} // namespace

namespace {
module_atomic<bool> s_stop_requested{false};
}

bool app_stop_requested() { return s_stop_requested.load(); }

void app_stop_request(int signo)
{
    s_stop_requested = true; // before the agent's stop: whoever re-arms that sees this
    notify_stopping();
    my_zlog_notice("收到信号 %d，停车并退出", signo);
    // From here no command reaches a handler; the ones running have ended when this
    // returns. The shutdown repeats the stop as the process's last writes.
    dispatch_close();
    app_stop_set(true);
    // The watchdog's own stop, under its lock: never both at once.
    watchdog_stop_now(FLIGHT_STOP_SIGNAL, signo);
}

int app_signals_start()
{
    const sigset_t set = stop_signals();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
    s_signals.stop = false;
    try {
        s_signals.thread = std::thread(signal_wait_loop);
    } catch (const std::system_error &) {
        return -1;
    }
    return 0;
}

void app_signals_stop()
{
    s_signals.stop = true;
    if (s_signals.thread.joinable()) s_signals.thread.join();
}

void app_signals_reset_for_tests()
{
    app_signals_stop();
    s_signals.stop = false;
    s_stop_requested = false;
}

static void end_signal_thread()
{
    app_signals_stop();
    s_signals.stop = false;
}

static module_renewal s_renewal_app_signals{end_signal_thread, nullptr};
