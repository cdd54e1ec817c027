// The local command socket, over a real Unix-domain socket.
#include "mqtt/unix_socket_server.h"

#include "app/command_watchdog.h"
#include "mqtt/broker_support.h"
#include "platform/fsroot.h"
#include "platform/settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

using broker_test::wait_until;

namespace {

const char *const REBOOT = R"({"head":{"message_type":2011},"body":{}})";
// A control command: only such a one feeds the watchdog.
const char *const DRIVE =
    R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":80},"pin_setctrl":{}}})";

// Connects to `path`; -1 when that fails.
int connect_to(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends `text` in one write and waits until the server closed the connection.
bool send_and_wait(const std::string &path, const std::string &text)
{
    int fd = connect_to(path);
    if (fd < 0) return false;
    // A server that refuses us may close before we write: that is not our failure.
    if (!text.empty() && send(fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size()) &&
        errno != EPIPE && errno != ECONNRESET) {
        close(fd);
        return false;
    }
    shutdown(fd, SHUT_WR);
    char c;
    while (read(fd, &c, 1) > 0) {
    }
    close(fd);
    return true;
}

int counter() { return watchdog_count_for_tests(); }

class IpcServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_test_log();
        fake_log_begin();
        path_ = root_.path("/tmp/device_msg.sock");
        ASSERT_EQ(make_dirs(root_.path("/tmp")), 0);
    }
    void TearDown() override { ipc_stop_unix_server(); }
    TempRoot root_;
    std::string path_;
};

TEST_F(IpcServer, ACommandRunsLikeAnMqttMessage)
{
    setting_set("RCAGENT_IPC_USERS", "");
    ASSERT_EQ(0, ipc_start_unix_server(nullptr)); // default path, under the root
    ASSERT_TRUE(send_and_wait(path_, REBOOT));
    ASSERT_TRUE(wait_until([] { return !fake_calls().empty(); }, 2000));
    EXPECT_EQ((std::vector<std::string>{"sudo", "reboot"}), fake_calls()[0]);
    EXPECT_NE(log_text().find("IPC Unix socket 服务已启动: " + path_), std::string::npos);
}

TEST_F(IpcServer, InvalidJsonIsReportedAndSilentClientsAreNot)
{
    ASSERT_EQ(0, ipc_start_unix_server(path_.c_str()));
    ASSERT_TRUE(send_and_wait(path_, ""));
    ASSERT_TRUE(send_and_wait(path_, "this is not json"));
    ASSERT_TRUE(wait_until([] { return log_text().find("IPC 收到无效 JSON") != std::string::npos; }, 2000));
    const std::string log = log_text();
    EXPECT_EQ(log.find("IPC 收到无效 JSON"), log.rfind("IPC 收到无效 JSON")) << "logged once only";
    EXPECT_TRUE(fake_calls().empty());
}

TEST_F(IpcServer, OnlyTheFirstReadIsParsed)
{
    ASSERT_EQ(0, ipc_start_unix_server(path_.c_str()));
    // Longer than one read: the cut document does not parse and runs nothing.
    std::string big = R"({"head":{"message_type":2011},"body":{"pad":")" + std::string(5000, 'x') + "\"}}";
    ASSERT_TRUE(send_and_wait(path_, big));
    ASSERT_TRUE(wait_until([] { return log_text().find("IPC 收到无效 JSON") != std::string::npos; }, 2000));
    EXPECT_TRUE(fake_calls().empty());
}

TEST_F(IpcServer, ASilentClientDoesNotBlockTheNextOne)
{
    ASSERT_EQ(0, ipc_start_unix_server(path_.c_str()));
    int silent = connect_to(path_);
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(send_and_wait(path_, REBOOT));
    EXPECT_TRUE(wait_until([] { return !fake_calls().empty(); }, 5000));
    close(silent);
}

TEST_F(IpcServer, SecondStartChangesNothingAndAStaleFileIsReplaced)
{
    root_.write("/tmp/device_msg.sock", "stale");
    ASSERT_EQ(0, ipc_start_unix_server(path_.c_str()));
    struct stat st {};
    ASSERT_EQ(0, stat(path_.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0, ipc_start_unix_server(root_.path("/tmp/other.sock").c_str()));
    EXPECT_FALSE(root_.exists("/tmp/other.sock"));
    EXPECT_TRUE(send_and_wait(path_, REBOOT));
    EXPECT_TRUE(wait_until([] { return !fake_calls().empty(); }, 2000));
}

TEST_F(IpcServer, StopEndsTheAcceptLoopAndRemovesTheFile)
{
    ASSERT_EQ(0, ipc_start_unix_server(path_.c_str()));
    ipc_stop_unix_server();
    EXPECT_FALSE(root_.exists("/tmp/device_msg.sock"));
    EXPECT_EQ(-1, connect_to(path_));
    EXPECT_EQ(-1, ipc_start_unix_server(root_.path("/no/such/dir/x.sock").c_str()));
    EXPECT_NE(log_text().find("unix socket 绑定失败"), std::string::npos);
}

// Socket file mode and group from RCAGENT_IPC_USERS.
struct perm_case {
    const char *users;
    mode_t mode;
    const char *group_of; // user whose primary group the file gets; null: our own
    bool warns_unknown;
};

class IpcPermissions : public IpcServer, public ::testing::WithParamInterface<perm_case> {};

TEST_P(IpcPermissions, NarrowestModeForTheListedUsers)
{
    const perm_case &c = GetParam();
    setting_set("RCAGENT_IPC_USERS", c.users);
    ASSERT_EQ(0, ipc_start_unix_server(path_.c_str()));
    struct stat st {};
    ASSERT_EQ(0, stat(path_.c_str(), &st));
    EXPECT_EQ(c.mode, st.st_mode & 07777);
    gid_t want = getgid();
    if (c.group_of) {
        passwd *pw = getpwnam(c.group_of);
        ASSERT_TRUE(pw);
        want = pw->pw_gid;
    }
    EXPECT_EQ(want, st.st_gid);
    const bool warned = log_text().find("IPC 用户不存在，已忽略: no_such_user_x") != std::string::npos;
    EXPECT_EQ(c.warns_unknown, warned);
}

INSTANTIATE_TEST_SUITE_P(Cases, IpcPermissions,
                         ::testing::Values(perm_case{"", 0600, nullptr, false},
                                           perm_case{"no_such_user_x", 0600, nullptr, true},
                                           perm_case{"no_such_user_x, nobody ,root", 0660, "nobody", true}));

// A peer's credentials decide: a child that became "nobody" is refused unless listed.
struct peer_case {
    const char *users;
    bool accepted;
};

class IpcPeers : public IpcServer, public ::testing::WithParamInterface<peer_case> {};

TEST_P(IpcPeers, PeerCredentialsAreChecked)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
    passwd *nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    setting_set("RCAGENT_IPC_USERS", GetParam().users);
    ASSERT_EQ(0, ipc_start_unix_server(path_.c_str()));
    // Let anyone reach the socket so that the credential check is what decides.
    ASSERT_EQ(0, chmod(path_.c_str(), 0666));
    ASSERT_EQ(0, chmod(root_.dir().c_str(), 0755));
    ASSERT_EQ(0, chmod(root_.path("/tmp").c_str(), 0755));
    watchdog_set_count_for_tests(77);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
        _exit(send_and_wait(path_, DRIVE) ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status)) << "the child could not talk to the socket";
    const std::string refused = "IPC 拒绝未授权的连接: uid=" + std::to_string(uid);
    if (GetParam().accepted) {
        EXPECT_TRUE(wait_until([] { return counter() == 0; }, 2000));
        EXPECT_EQ(log_text().find(refused), std::string::npos);
    } else {
        EXPECT_TRUE(wait_until([&] { return log_text().find(refused) != std::string::npos; }, 2000));
        EXPECT_EQ(77, counter()) << "a refused peer's command must not run";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, IpcPeers,
                         ::testing::Values(peer_case{"orangepi", false}, peer_case{"nobody", true}));

TEST(IpcPeerAllowed, RootAndOurselvesAlwaysPass)
{
    TempRoot root;
    setting_set("RCAGENT_IPC_USERS", "");
    ASSERT_EQ(0, ipc_start_unix_server(root.path("/s.sock").c_str()));
    EXPECT_TRUE(ipc_peer_allowed(0));
    EXPECT_TRUE(ipc_peer_allowed(getuid()));
    EXPECT_FALSE(ipc_peer_allowed(65534u == getuid() ? 65533u : 65534u));
    ipc_stop_unix_server();
}

} // namespace
