// TLS to the brokers against a real mosquitto TLS listener, with certificates made by
// the openssl command-line tool in the test: a good chain connects; a certificate from
// another CA or for another host name is refused with an error line that says why; over
// a good one, commands sent in a burst are read and dispatched.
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
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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

class MqttTls : public ::testing::TestWithParam<tls_case> {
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
    g_mqtt_cam_config_t->mqtt_server_count = 1;
    std::snprintf(g_mqtt_cam_config_t->mqtt_servers[0], 256, "127.0.0.1");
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

} // namespace
