// Local IPC socket server.
#include "mqtt/unix_socket_server.h"

#include "modules/logger/mylog.h"
#include "mqtt/mqtt_infor_handle.h"
#include "platform/fsroot.h"
#include "platform/json.h"
#include "platform/module_state.h"
#include "platform/settings.h"
#include "platform/stop_flag.h"
#include "platform/unique_fd.h"

#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr int READ_MAX = 4095;
constexpr int BACKLOG = 5;
constexpr int POLL_MS = 200; // without the wake-up descriptors: how soon a stop is seen
// A peer gets this long to deliver its document: one that connects and stays silent
// must not hold up the commands of everyone else, nor the shutdown.
constexpr int READ_TIMEOUT_MS = 1000;

// What a start sets up and a stop takes down; its lock makes the two one at a time.
// The accept thread gets the listening descriptor as its argument and never takes this
// lock (a stop joins it).
struct server_t {
    std::thread thread;
    unique_fd listening;
    std::string path;
};
module_state<server_t> s_server;
// Set at start, before the thread runs.
module_state<std::vector<unsigned>> s_allowed_uids;

std::vector<std::string> split_users(const std::string &list)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        std::string name = list.substr(pos, comma - pos);
        size_t b = name.find_first_not_of(" \t");
        size_t e = name.find_last_not_of(" \t");
        if (b != std::string::npos) out.push_back(name.substr(b, e - b + 1));
        pos = comma + 1;
    }
    return out;
}

// Resolves the allowed users; returns the group of the first listed user that exists,
// or -1 when none does. The names that do not exist go to `unknown`.
long resolve_allowed_users(std::vector<std::string> &unknown)
{
    std::vector<unsigned> uids{0, unsigned(getuid())};
    long group = -1;
    for (const std::string &name : split_users(setting_str("RCAGENT_IPC_USERS"))) {
        struct passwd pw, *res = nullptr;
        char buf[4096];
        if (getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &res) != 0 || !res) {
            unknown.push_back(name);
            continue;
        }
        uids.push_back(unsigned(pw.pw_uid));
        if (group < 0) group = long(pw.pw_gid);
    }
    s_allowed_uids.with([&](std::vector<unsigned> &allowed) { allowed = std::move(uids); });
    return group;
}

void serve_one(int conn)
{
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !ipc_peer_allowed(unsigned(cred.uid))) {
        my_zlog_warn("IPC 拒绝未授权的连接: uid=%u pid=%d", unsigned(cred.uid), int(cred.pid));
        return;
    }
    struct timeval tv {
        READ_TIMEOUT_MS / 1000, static_cast<suseconds_t>(READ_TIMEOUT_MS % 1000) * 1000
    };
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[READ_MAX + 1];
    ssize_t n;
    do {
        n = read(conn, buf, READ_MAX);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return;
    buf[n] = '\0';
    json_ptr doc = json_parse(buf, size_t(n));
    if (!doc) {
        my_zlog_warn("IPC 收到无效 JSON");
        return;
    }
    device_message_receive_from(doc.get(), command_source_t{freshness::SOURCE_IPC, int(n)});
}

// Set by a stop: ends the accept loop and wakes it (the agent's stop wakes it too).
stop_flag s_ipc_wake;

void ipc_server_thread(int lfd)
{
    pthread_setname_np(pthread_self(), "ipc");
    while (!s_ipc_wake && !app_stopping()) {
        struct pollfd p[3] = {{lfd, POLLIN, 0}, {app_stop_fd(), POLLIN, 0}, {s_ipc_wake.fd(), POLLIN, 0}};
        // Asleep until a connection or a stop arrives.
        const bool woken = p[1].fd >= 0 && p[2].fd >= 0;
        int pr = poll(p, 3, woken ? -1 : POLL_MS);
        if (s_ipc_wake || app_stopping()) break;
        if (pr <= 0 || p[0].revents == 0) continue;
        unique_fd conn(accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.get() < 0) {
            if (s_ipc_wake) break;
            // The listening socket does not block: a connection that went away between
            // poll and accept is not a failure.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            my_zlog_warn("IPC accept 失败");
            continue;
        }
        serve_one(conn.get());
    }
}

// How a start went, logged once s_server's lock is released.
struct start_t {
    int rc = 0;
    const char *error = nullptr; // the failure's log line
    std::vector<std::string> unknown_users;
    bool perm_failed = false;
    std::string started; // the path, when this start began the server
};

start_t start_locked(server_t &srv, const char *path)
{
    start_t out;
    if (srv.thread.joinable()) return out;
    std::string p = path ? std::string(path) : root_path("/tmp/device_msg.sock");

    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return {-1, "unix socket 创建失败", {}, false, {}};
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    p = p.substr(0, sizeof addr.sun_path - 1);
    memcpy(addr.sun_path, p.c_str(), p.size());
    unlink(p.c_str());

    // Bind with no access for anyone but us, then open it up as far as needed.
    mode_t old = umask(0077);
    int brc = bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    umask(old);
    if (brc != 0) return {-1, "unix socket 绑定失败", {}, false, {}};
    long group = resolve_allowed_users(out.unknown_users);
    bool perm_ok;
    if (group >= 0)
        perm_ok = chown(p.c_str(), uid_t(-1), gid_t(group)) == 0 && chmod(p.c_str(), 0660) == 0;
    else
        perm_ok = chmod(p.c_str(), 0600) == 0;
    out.perm_failed = !perm_ok;

    if (listen(fd.get(), BACKLOG) != 0) {
        unlink(p.c_str());
        out.rc = -1;
        out.error = "unix socket 监听失败";
        return out;
    }
    try {
        srv.thread = std::thread(ipc_server_thread, fd.get());
    } catch (const std::system_error &) {
        unlink(p.c_str());
        out.rc = -1;
        out.error = "unix socket 线程创建失败";
        return out;
    }
    srv.listening = std::move(fd);
    srv.path = p;
    out.started = p;
    return out;
}

} // namespace

bool ipc_peer_allowed(unsigned uid)
{
    return s_allowed_uids.with([&](const std::vector<unsigned> &allowed) {
        for (unsigned u : allowed)
            if (u == uid) return true;
        return false;
    });
}

int ipc_start_unix_server(const char *path)
{
    const start_t out = s_server.with([&](server_t &srv) { return start_locked(srv, path); });
    for (const std::string &name : out.unknown_users) my_zlog_warn("IPC 用户不存在，已忽略: %s", name.c_str());
    if (out.perm_failed) my_zlog_warn("设置 socket 文件权限失败");
    if (out.error) my_zlog_error("%s", out.error);
    if (!out.started.empty()) my_zlog_info("IPC Unix socket 服务已启动: %s", out.started.c_str());
    return out.rc;
}

void ipc_stop_unix_server()
{
    s_server.with([](server_t &srv) {
        if (!srv.thread.joinable()) return;
        s_ipc_wake = true;
        srv.thread.join();
        s_ipc_wake = false;
        srv.listening.reset();
        if (!srv.path.empty()) unlink(srv.path.c_str());
        srv.path.clear();
    });
}

// The accept thread ends and the socket closes before the state is renewed.
static module_renewal s_renewal_ipc_server{ipc_stop_unix_server, nullptr};
