#include "platform/http.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "support/test_support.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A real HTTP server on 127.0.0.1 with the handlers the tests need.
class HttpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        big_.reserve(1 << 20);
        for (int i = 0; big_.size() < (1u << 20); ++i) big_ += std::to_string(i) + ",";
        srv_.Get("/hello", [this](const httplib::Request &rq, httplib::Response &rs) {
            remember(rq);
            rs.set_content("world", "text/plain");
        });
        srv_.Post("/echo", [this](const httplib::Request &rq, httplib::Response &rs) {
            remember(rq);
            rs.status = 201;
            rs.set_content("got " + rq.body, "text/plain");
        });
        srv_.Get("/status/(\\d+)", [](const httplib::Request &rq, httplib::Response &rs) {
            rs.status = std::stoi(rq.matches[1]);
            rs.set_content("error page", "text/plain");
        });
        srv_.Get("/big", [this](const httplib::Request &, httplib::Response &rs) {
            rs.set_content(big_, "application/octet-stream");
        });
        srv_.Get("/moved", [](const httplib::Request &, httplib::Response &rs) { rs.set_redirect("/big"); });
        srv_.Get("/loop", [](const httplib::Request &, httplib::Response &rs) { rs.set_redirect("/loop"); });
        // Answers after a moment with what arrived, so that a test can look at the
        // running transfer.
        srv_.Post("/slow", [](const httplib::Request &rq, httplib::Response &rs) {
            std::this_thread::sleep_for(400ms);
            rs.set_content(rq.get_header_value("Authorization") + "|" + rq.body, "text/plain");
        });
        // Announces the whole length, sends half, then drops the connection.
        srv_.Get("/drop", [this](const httplib::Request &, httplib::Response &rs) {
            rs.set_content_provider(big_.size(), "application/octet-stream",
                                    [this](size_t offset, size_t, httplib::DataSink &sink) {
                                        if (offset >= big_.size() / 2) return false;
                                        sink.write(big_.data() + offset, big_.size() / 2);
                                        return true;
                                    });
        });
        port_ = srv_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { srv_.listen_after_bind(); });
        for (int i = 0; i < 500 && !srv_.is_running(); ++i) std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(srv_.is_running());
    }
    void TearDown() override
    {
        srv_.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    void remember(const httplib::Request &rq)
    {
        std::lock_guard<std::mutex> lk(mu_);
        last_ = rq;
    }
    httplib::Request last()
    {
        std::lock_guard<std::mutex> lk(mu_);
        return last_;
    }
    // Names in `dir` (to see that no temporary file is left behind).
    static std::vector<std::string> entries(const std::string &dir)
    {
        std::vector<std::string> out;
        if (DIR *d = ::opendir(dir.c_str())) {
            while (dirent *e = ::readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
            ::closedir(d);
        }
        return out;
    }

    httplib::Server srv_;
    std::thread thread_;
    int port_ = 0;
    std::string big_;
    std::mutex mu_;
    httplib::Request last_;
};

TEST_F(HttpTest, GetAndPostReachTheServerWithHeaders)
{
    http_request rq;
    rq.url = url("/hello");
    rq.user_agent = "rcagent-test/1";
    http_response rs;
    ASSERT_EQ(http_perform(rq, &rs), 0) << rs.error;
    EXPECT_EQ(rs.status, 200);
    EXPECT_EQ(rs.body, "world");
    EXPECT_EQ(last().get_header_value("User-Agent"), "rcagent-test/1");

    http_request post;
    post.url = url("/echo");
    post.method = "POST";
    post.headers = {"Content-Type: application/json", "X-Device: 0202abc"};
    post.body = std::string("{\"deviceNo\":\"0202\"}\0tail", 24); // embedded NUL kept
    ASSERT_EQ(http_perform(post, &rs), 0) << rs.error;
    EXPECT_EQ(rs.status, 201);
    EXPECT_EQ(rs.body, "got " + post.body);
    httplib::Request seen = last();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, post.body);
    EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(seen.get_header_value("X-Device"), "0202abc");
}

TEST_F(HttpTest, StatusCodesAreAnswersAndFailuresAreErrors)
{
    http_response rs;
    for (int code : {204, 404, 500}) {
        http_request rq;
        rq.url = url("/status/" + std::to_string(code));
        EXPECT_EQ(http_perform(rq, &rs), 0) << code;
        EXPECT_EQ(rs.status, code);
    }
    // Redirects only when asked for.
    http_request moved;
    moved.url = url("/moved");
    ASSERT_EQ(http_perform(moved, &rs), 0);
    EXPECT_EQ(rs.status, 302);
    moved.follow_redirects = true;
    ASSERT_EQ(http_perform(moved, &rs), 0);
    EXPECT_EQ(rs.status, 200);
    EXPECT_EQ(rs.body, big_);

    struct {
        const char *name, *url, *method;
    } bad[] = {
        {"closed port", "http://127.0.0.1:1/x", "GET"},
        {"other scheme", "file:///etc/hostname", "GET"},
        {"not a url", "::", "GET"},
        {"method", "/hello", "DELETE"},
    };
    for (auto &b : bad) {
        http_request rq;
        rq.url = b.url[0] == '/' ? url(b.url) : b.url;
        rq.method = b.method;
        rs.body = "stale";
        EXPECT_EQ(http_perform(rq, &rs), -1) << b.name;
        EXPECT_FALSE(rs.error.empty()) << b.name;
        EXPECT_EQ(rs.status, 0) << b.name;
        EXPECT_EQ(rs.body, "") << b.name;
    }
}

// Command lines of the running curl processes (every local user can read them).
static std::vector<std::string> curl_command_lines()
{
    std::vector<std::string> out;
    DIR *d = ::opendir("/proc");
    if (!d) return out;
    while (dirent *e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string cmdline = read_file(std::string("/proc/") + e->d_name + "/cmdline");
        for (char &c : cmdline)
            if (c == '\0') c = ' ';
        if (cmdline.rfind("curl ", 0) == 0) out.push_back(cmdline);
    }
    ::closedir(d);
    return out;
}

TEST_F(HttpTest, CredentialsNeverOnTheCommandLineNothingLeftBehind)
{
    TempRoot root;
    http_request rq;
    rq.url = url("/slow");
    rq.method = "POST";
    rq.headers = {"Authorization: Bearer;token-4f1c9e", "Content-Type: application/json"};
    rq.body = "{\"token\":\"body-7d2a5b\"}";
    http_response rs;
    int rc = -2;
    std::thread t([&] { rc = http_perform(rq, &rs); });
    std::vector<std::string> seen;
    for (int i = 0; i < 200 && seen.empty(); ++i) {
        seen = curl_command_lines();
        if (seen.empty()) std::this_thread::sleep_for(2ms);
    }
    t.join();
    ASSERT_FALSE(seen.empty()) << "no curl process seen during the transfer";
    for (const auto &cmd : seen) {
        EXPECT_EQ(cmd.find("token-4f1c9e"), std::string::npos) << cmd;
        EXPECT_EQ(cmd.find("body-7d2a5b"), std::string::npos) << cmd;
    }
    ASSERT_EQ(rc, 0) << rs.error;
    EXPECT_EQ(rs.body, "Bearer;token-4f1c9e|" + rq.body);
    EXPECT_EQ(entries(root.path("/tmp")), std::vector<std::string>{}) << "temporary files left behind";

    // Redirects end after five.
    http_request loop;
    loop.url = url("/loop");
    loop.follow_redirects = true;
    EXPECT_EQ(http_perform(loop, &rs), -1);
    EXPECT_NE(rs.error.find("redirects"), std::string::npos) << rs.error;
}

TEST_F(HttpTest, DownloadRenamesOnlyCompleteTransfers)
{
    TempRoot root;
    const std::string dir = root.path("/dl");
    root.write("/dl/video_proxy.7z", "old version");
    const std::string target = dir + "/video_proxy.7z";
    std::string err;

    // A dropped connection, an error status and a missing file leave the old file alone.
    for (const char *path : {"/drop", "/status/404", "/status/500", "/nothing-here"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(http_download(url(path), target, 10, &err), -1);
        EXPECT_FALSE(err.empty());
        EXPECT_EQ(read_file(target), "old version");
        EXPECT_EQ(entries(dir), std::vector<std::string>{"video_proxy.7z"});
    }

    // Through a redirect, complete: replaced, readable, no temporary left.
    ASSERT_EQ(http_download(url("/moved"), target, 10, &err), 0) << err;
    EXPECT_TRUE(read_file(target) == big_);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"video_proxy.7z"});
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A new file appears only on success.
    const std::string fresh = dir + "/fresh.bin";
    EXPECT_EQ(http_download(url("/drop"), fresh, 10, &err), -1);
    EXPECT_FALSE(root.exists("/dl/fresh.bin"));
    EXPECT_EQ(http_download(url("/big"), root.path("/no/such/dir/f"), 10, &err), -1);
    EXPECT_NE(err.find("/no/such/dir"), std::string::npos) << err;
}

// TLS against a real `openssl s_server` with a throw-away self-signed certificate.
class HttpsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!proc_have_program("openssl")) GTEST_SKIP() << "openssl not installed";
        cert_ = root_.path("/cert.pem");
        std::string key = root_.path("/key.pem");
        std::string out;
        proc_options o;
        o.output = &out;
        o.merge_stderr = true;
        ASSERT_EQ(
            proc_run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert_,
                      "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                     o),
            0)
            << out;
        port_ = free_port();
        ASSERT_GT(port_, 0);
        pid_ = proc_spawn_detached({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                    "-cert", cert_, "-key", key, "-www", "-quiet"});
        ASSERT_GT(pid_, 0);
        bool up = false;
        for (int i = 0; i < 500 && !up; ++i) {
            up = can_connect(port_);
            if (!up) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(up) << "openssl s_server did not start";
    }
    void TearDown() override
    {
        if (pid_ > 0) {
            EXPECT_EQ(proc_signal_detached(pid_, SIGTERM), 0);
        }
        setting_set("RCAGENT_CA_FILE", "");
    }
    static int free_port()
    {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = -1;
        if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        ::close(s);
        return port;
    }
    static bool can_connect(int port)
    {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        ::close(s);
        return ok;
    }
    std::string url(const std::string &host) const
    {
        return "https://" + host + ":" + std::to_string(port_) + "/";
    }

    TempRoot root_;
    std::string cert_;
    int port_ = 0;
    int pid_ = -1;
};

TEST_F(HttpsTest, CertificateAndHostAreVerified)
{
    http_request rq;
    http_response rs;
    rq.url = url("127.0.0.1");
    rq.timeout_s = 10;
    EXPECT_EQ(http_perform(rq, &rs), -1); // self-signed: unknown issuer
    EXPECT_NE(rs.error.find("certificate"), std::string::npos) << rs.error;

    ASSERT_EQ(setting_set("RCAGENT_CA_FILE", cert_.c_str()), 0);
    ASSERT_EQ(http_perform(rq, &rs), 0) << rs.error;
    EXPECT_EQ(rs.status, 200);

    // Trusted certificate, but not for this host name.
    rq.url = url("localhost");
    EXPECT_EQ(http_perform(rq, &rs), -1);
    EXPECT_FALSE(rs.error.empty());
}

} // namespace

// Whether a link can be changed on the way: https, or plain http to this machine only.
TEST(HttpUrlProtected, HttpsOrPlainHttpToThisMachine)
{
    struct {
        const char *url;
        bool protected_;
    } cases[] = {
        {"https://config.example.com/x", true},
        {"HTTPS://config.example.com", true},
        {"http://127.0.0.1:8080/a", true},
        {"http://127.255.0.9/a", true},
        {"http://localhost/a", true},
        {"http://LOCALHOST:1/a", true},
        {"http://[::1]:8080/a", true},
        {"http://config.example.com/a", false},
        {"http://10.0.0.1/a", false},
        {"http://0.0.0.0:8080/a", false},
        {"http://128.0.0.1/a", false},
        {"http://localhost.example.com/a", false},
        {"http://[::2]/a", false},
        {"ftp://127.0.0.1/a", false},
        {"file:///etc/passwd", false},
        {"config.example.com", false},
        {"", false},
    };
    for (const auto &c : cases) EXPECT_EQ(http_url_protected(c.url), c.protected_) << c.url;
}
