// TLS to the brokers against a real mosquitto TLS listener, with certificates made by
// the openssl command-line tool in the test: a good chain connects; a certificate from
// another CA or for another host name is refused with an error line that says why; over
// a good one, commands sent in a burst are read and dispatched. Packets that come in
// one write, over TLS or plain TCP, are all read at once.
#include "mqtt/mqtt_init.h"

#include "app/command_watchdog.h"
#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "identity/http_config_mqtt.h"
#include "mqtt/broker_support.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using broker_test::wait_until;

namespace {

const char *const USER = "admin";
const char *const PASSWORD = "tls-test-pw";

int run(const std::vector<std::string> &argv)
{
    std::string out;
    proc_options opt;
    opt.output = &out;
    opt.merge_stderr = true;
    int rc = proc_run(argv, opt);
    if (rc != 0) std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), out.c_str());
    return rc;
}

// Certificates in `dir`: two CAs, a server certificate for 127.0.0.1 and one for
// another host name (both from CA "a"), and a client certificate from CA "a".
class Pki {
public:
    explicit Pki(std::string dir) : dir_(std::move(dir)) {}
    bool make()
    {
        return ca("ca-a") && ca("ca-b") && leaf("server", "ca-a", "subjectAltName=IP:127.0.0.1,DNS:localhost") &&
               leaf("other-host", "ca-a", "subjectAltName=DNS:other.example") &&
               leaf("client", "ca-a", "extendedKeyUsage=clientAuth");
    }
    std::string crt(const std::string &name) const { return dir_ + "/" + name + ".crt"; }
    std::string key(const std::string &name) const { return dir_ + "/" + name + ".key"; }

private:
    bool ca(const std::string &name)
    {
        return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key(name), "-out", crt(name), "-days", "2", "-subj", "/CN=" + name}) == 0;
    }
    bool leaf(const std::string &name, const std::string &issuer, const std::string &ext)
    {
        const std::string csr = dir_ + "/" + name + ".csr", extfile = dir_ + "/" + name + ".ext";
        FILE *f = std::fopen(extfile.c_str(), "w");
        if (!f) return false;
        std::fprintf(f, "%s\n", ext.c_str());
        std::fclose(f);
        return run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key(name), "-out", csr, "-subj", "/CN=" + name}) == 0 &&
               run({"openssl", "x509", "-req", "-in", csr, "-CA", crt(issuer), "-CAkey", key(issuer),
                    "-CAcreateserial", "-out", crt(name), "-days", "2", "-extfile", extfile}) == 0;
    }
    std::string dir_;
};

// mosquitto with one TLS listener on 127.0.0.1:port.
class TlsBroker {
public:
    TlsBroker(const std::string &dir, int port, const Pki &pki, const std::string &cert, bool client_cert)
    {
        const std::string pw = dir + "/passwd-tls";
        run({"mosquitto_passwd", "-b", "-c", pw, USER, PASSWORD});
        const std::string conf = dir + "/mosquitto-tls.conf";
        FILE *f = std::fopen(conf.c_str(), "w");
        std::fprintf(
            f,
            "listener %d 127.0.0.1\nallow_anonymous false\npassword_file %s\npersistence false\nuser root\n"
            "cafile %s\ncertfile %s\nkeyfile %s\nrequire_certificate %s\n",
            port, pw.c_str(), pki.crt("ca-a").c_str(), pki.crt(cert).c_str(), pki.key(cert).c_str(),
            client_cert ? "true" : "false");
        std::fclose(f);
        pid_ = fork();
        if (pid_ == 0) {
            FILE *devnull = std::freopen("/dev/null", "w", stderr);
            (void)devnull;
            execlp("mosquitto", "mosquitto", "-c", conf.c_str(), (char *)nullptr);
            _exit(127);
        }
        wait_until([&] { return !broker_test::port_free(port, {"127.0.0.1"}); }, 5000);
    }
    ~TlsBroker()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

struct tls_case {
    const char *name;
    const char *server_cert;
    const char *agent_ca;
    bool client_cert;  // the broker requires one and the agent shows it
    const char *error; // null: connects; else a part of the expected error line
};

// A device with its topics and the broker's login; every link closed after the case.
class MqttLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.write("/home/orangepi/car/master/Deviceld.txt", "AB9999CDEFGHIJ\n");
        start_test_log();
        device_id_file_init();
        device_mqtt_topic_init();
        setting_set("RCAGENT_BROKER_USER", USER);
        setting_set("RCAGENT_BROKER_PASSWORD", PASSWORD);
        mqtt_set_reconnect_delay_ms(100, 200);
    }
    void TearDown() override
    {
        mqtt_close_all();
        setting_set("RCAGENT_BROKER_TLS", "off");
    }
    TempRoot root_;
};

class MqttTls : public MqttLink, public ::testing::WithParamInterface<tls_case> {};

TEST_P(MqttTls, ChainAndHostNameAreAlwaysVerified)
{
    const tls_case &c = GetParam();
    Pki pki(root_.dir());
    ASSERT_TRUE(pki.make());
    const int port = broker_test::free_port({"127.0.0.1"});
    TlsBroker broker(root_.dir(), port, pki, c.server_cert, c.client_cert);
    ASSERT_EQ(0, setting_set("RCAGENT_BROKER_PORT", std::to_string(port).c_str()));
    ASSERT_EQ(0, setting_set("RCAGENT_BROKER_TLS", "on"));
    ASSERT_EQ(0, setting_set("RCAGENT_BROKER_CA_FILE", pki.crt(c.agent_ca).c_str()));
    ASSERT_EQ(0, setting_set("RCAGENT_BROKER_CERT_FILE", c.client_cert ? pki.crt("client").c_str() : ""));
    ASSERT_EQ(0, setting_set("RCAGENT_BROKER_KEY_FILE", c.client_cert ? pki.key("client").c_str() : ""));
    mqtt_cam_config_t cfg = cam_config_copy();
    cfg.mqtt_server_count = 1;
    std::snprintf(cfg.mqtt_servers[0], 256, "127.0.0.1");
    cam_config_set(cfg);
    ASSERT_EQ(0, mqtt_init());

    const std::string where = "127.0.0.1:" + std::to_string(port);
    if (!c.error) {
        ASSERT_TRUE(wait_until([&] { return log_text().find("MQTT已连接 " + where) != std::string::npos; }, 10000))
            << log_text();
        // Back-to-back packets over TLS: the agent reads them from its own wait, so none
        // may sit decrypted in the TLS layer unseen. Sent until one arrives (the agent
        // subscribes right after its CONNACK).
        std::string burst;
        for (int i = 0; i < 20; i++)
            burst +=
                R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":80},"pin_setctrl":{}}})"
                "\n";
        std::vector<std::string> pub = {"mosquitto_pub",
                                        "-h",
                                        "127.0.0.1",
                                        "-p",
                                        std::to_string(port),
                                        "--cafile",
                                        pki.crt("ca-a"),
                                        "-u",
                                        USER,
                                        "-P",
                                        PASSWORD,
                                        "-t",
                                        mqtt_topic_app2dev_number(),
                                        "-l"};
        if (c.client_cert) pub.insert(pub.end(), {"--cert", pki.crt("client"), "--key", pki.key("client")});
        EXPECT_TRUE(wait_until(
            [&] {
                watchdog_set_count_for_tests(77);
                std::string out;
                proc_options opt;
                opt.input = &burst;
                opt.output = &out;
                opt.merge_stderr = true;
                opt.timeout_ms = 5000;
                if (proc_run(pub, opt) != 0) std::fprintf(stderr, "mosquitto_pub: %s\n", out.c_str());
                return wait_until([] { return watchdog_count_for_tests() == 0; }, 500);
            },
            10000));
        return;
    }
    const std::string line = "[ERROR] MQTT TLS 连接失败 " + where + ": ";
    ASSERT_TRUE(wait_until([&] { return log_text().find(line) != std::string::npos; }, 10000)) << log_text();
    const std::string log = log_text();
    const std::string rest = log.substr(log.find(line) + line.size());
    std::printf("%s%s\n", line.c_str(), rest.substr(0, rest.find('\n')).c_str());
    EXPECT_NE(rest.substr(0, rest.find('\n')).find(c.error), std::string::npos) << rest.substr(0, rest.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(log_text().find("MQTT已连接"), std::string::npos) << "connected despite a bad certificate";
    EXPECT_EQ(log_text().find(PASSWORD), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, MqttTls,
                         ::testing::Values(tls_case{"good_chain", "server", "ca-a", false, nullptr},
                                           tls_case{"good_chain_with_client_cert", "server", "ca-a", true,
                                                    nullptr},
                                           tls_case{"wrong_ca", "server", "ca-b", false,
                                                    "证书校验失败: self-signed certificate in certificate chain"},
                                           tls_case{"wrong_host_name", "other-host", "ca-a", false,
                                                    "证书校验失败: IP address mismatch"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A broker of our own on 127.0.0.1, over TLS (with `pki`) or plain TCP: it accepts the
// agent's CONNECT and both SUBSCRIBEs, then sends `writes`, each in one TLS record or
// TCP segment, `gap_ms` apart, and answers nothing after that (no probe, no ping): what
// the agent does not read from them stays unread.
class OneRecordBroker {
public:
    OneRecordBroker(const Pki *pki, std::vector<std::string> writes, int gap_ms)
        : writes_(std::move(writes)), gap_ms_(gap_ms)
    {
        if (pki) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            if (!ctx_ || SSL_CTX_use_certificate_file(ctx_, pki->crt("server").c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx_, pki->key("server").c_str(), SSL_FILETYPE_PEM) != 1)
                return;
        }
        lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd_, 4) != 0 ||
            getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~OneRecordBroker()
    {
        stop_ = true;
        if (lfd_ >= 0) shutdown(lfd_, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> g(cfd_mutex_); // never a descriptor already closed
            if (cfd_ >= 0) shutdown(cfd_, SHUT_RDWR);
        }
        if (thread_.joinable()) thread_.join();
        if (lfd_ >= 0) close(lfd_);
        if (ctx_) SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }
    bool sent() const { return sent_; }

    // One PUBLISH (QoS 0, MQTT 5, no properties).
    static std::string publish(const std::string &topic, const std::string &payload)
    {
        std::string body;
        body += char(topic.size() >> 8);
        body += char(topic.size() & 0xff);
        body += topic;
        body += '\0';
        body += payload;
        std::string p(1, char(0x30));
        for (size_t n = body.size();;) {
            const char byte = char(n & 0x7f);
            n >>= 7;
            p += n ? char(byte | 0x80) : byte;
            if (!n) break;
        }
        return p + body;
    }

private:
    // One read or write on the link: TLS when there is a session.
    static int get(SSL *ssl, int fd, void *buf, int n)
    {
        return ssl ? SSL_read(ssl, buf, n) : int(recv(fd, buf, size_t(n), 0));
    }
    static bool put(SSL *ssl, int fd, const void *buf, int n)
    {
        return (ssl ? SSL_write(ssl, buf, n) : int(send(fd, buf, size_t(n), MSG_NOSIGNAL))) == n;
    }
    // One packet's type and body, or false at the end of the link.
    static bool read_packet(SSL *ssl, int fd, unsigned char *type, std::string *body)
    {
        if (get(ssl, fd, type, 1) != 1) return false;
        size_t len = 0;
        for (int shift = 0;; shift += 7) {
            unsigned char b;
            if (get(ssl, fd, &b, 1) != 1) return false;
            len |= size_t(b & 0x7f) << shift;
            if (!(b & 0x80)) break;
        }
        body->resize(len);
        for (size_t got = 0; got < len;) {
            const int n = get(ssl, fd, body->data() + got, int(len - got));
            if (n <= 0) return false;
            got += size_t(n);
        }
        return true;
    }
    // The agent first tries the port with a bare TCP connection: links that end before
    // the handshake are let go.
    void serve()
    {
        while (!stop_) {
            const int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            {
                std::lock_guard<std::mutex> g(cfd_mutex_);
                cfd_ = fd;
            }
            const int one = 1; // each write its own segment
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            SSL *ssl = nullptr;
            if (ctx_) {
                ssl = SSL_new(ctx_);
                SSL_set_fd(ssl, fd);
            }
            unsigned char type = 0;
            std::string body;
            int subscribed = 0;
            if ((!ssl || SSL_accept(ssl) == 1) && read_packet(ssl, fd, &type, &body) && (type & 0xf0) == 0x10) {
                const unsigned char connack[] = {0x20, 0x03, 0x00, 0x00, 0x00};
                put(ssl, fd, connack, sizeof connack);
                while (!stop_ && read_packet(ssl, fd, &type, &body)) {
                    if ((type & 0xf0) == 0x80 && body.size() >= 2) { // SUBSCRIBE: granted QoS 0
                        const char suback[] = {char(0x90), 0x04, body[0], body[1], 0x00, 0x00};
                        put(ssl, fd, suback, sizeof suback);
                        if (++subscribed == 2) send_writes(ssl, fd);
                    }
                }
            }
            if (ssl) SSL_free(ssl);
            std::lock_guard<std::mutex> g(cfd_mutex_);
            cfd_ = -1;
            close(fd);
        }
    }

    void send_writes(SSL *ssl, int fd)
    {
        bool ok = true;
        for (size_t i = 0; i < writes_.size() && ok; i++) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms_));
            ok = put(ssl, fd, writes_[i].data(), int(writes_[i].size()));
        }
        sent_ = ok;
    }

    std::vector<std::string> writes_;
    int gap_ms_;
    SSL_CTX *ctx_ = nullptr;
    int lfd_ = -1;
    std::mutex cfd_mutex_;
    int cfd_ = -1; // under cfd_mutex_
    int port_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> sent_{false};
};

// How the broker's packets come: over TLS or plain TCP; `fillers` other envelopes
// (`filler_bytes` of payload each) before the only drive command, in one write, or
// with the drive command's last `split` bytes in a second write `gap_ms` later.
struct write_case {
    const char *name;
    bool tls;
    int fillers;
    size_t filler_bytes;
    size_t split;
    int gap_ms;
};

class MqttWrites : public MqttLink, public ::testing::WithParamInterface<write_case> {};

// What comes in one write and then silence is all read and dispatched: the last packet
// (the only drive command) is not left in the TLS layer or in the agent's own buffer
// until more data comes. More than the agent's buffer holds is read in order, and a
// packet split across writes is put together.
TEST_P(MqttWrites, TheLastPacketOfAWriteIsReadAtOnce)
{
    const write_case &c = GetParam();
    Pki pki(root_.dir());
    if (c.tls) {
        ASSERT_TRUE(pki.make());
    }
    const std::string topic = mqtt_topic_app2dev_number();
    std::string stream;
    for (int i = 0; i < c.fillers; i++)
        stream += OneRecordBroker::publish(topic, "{\"pad\":\"" + std::string(c.filler_bytes, 'x') + "\"}");
    stream += OneRecordBroker::publish(topic, R"({"head":{"message_type":3},"body":{"pwm_ctrl":)"
                                              R"({"type":1,"mode":1,"val":80},"pin_setctrl":{}}})");
    std::vector<std::string> writes{stream.substr(0, stream.size() - c.split)};
    if (c.split) writes.push_back(stream.substr(stream.size() - c.split));
    OneRecordBroker broker(c.tls ? &pki : nullptr, writes, c.gap_ms);
    ASSERT_GT(broker.port(), 0);
    ASSERT_EQ(0, setting_set("RCAGENT_BROKER_PORT", std::to_string(broker.port()).c_str()));
    ASSERT_EQ(0, setting_set("RCAGENT_BROKER_TLS", c.tls ? "on" : "off"));
    ASSERT_EQ(0, setting_set("RCAGENT_BROKER_CA_FILE", c.tls ? pki.crt("ca-a").c_str() : ""));
    ASSERT_EQ(0, setting_set("RCAGENT_BROKER_CERT_FILE", ""));
    ASSERT_EQ(0, setting_set("RCAGENT_BROKER_KEY_FILE", ""));
    mqtt_cam_config_t cfg = cam_config_copy();
    cfg.mqtt_server_count = 1;
    std::snprintf(cfg.mqtt_servers[0], 256, "127.0.0.1");
    cam_config_set(cfg);
    watchdog_set_count_for_tests(77);
    ASSERT_EQ(0, mqtt_init());
    ASSERT_TRUE(wait_until([&] { return broker.sent(); }, 10000)) << log_text();
    // Well inside the keep-alive: nothing else arrives before the library pings.
    EXPECT_TRUE(wait_until([] { return watchdog_count_for_tests() == 0; }, 2000))
        << "the drive command was not read";
}

INSTANTIATE_TEST_SUITE_P(Cases, MqttWrites,
                         ::testing::Values(write_case{"tls_two_in_one_record", true, 1, 0, 0, 0},
                                           write_case{"plain_two_in_one_segment", false, 1, 0, 0, 0},
                                           write_case{"plain_more_than_the_buffer", false, 60, 100, 0, 0},
                                           write_case{"plain_split_across_segments", false, 1, 0, 20, 150},
                                           write_case{"tls_split_across_records", true, 1, 0, 20, 150}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
