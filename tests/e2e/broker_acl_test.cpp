// The broker set-up of packaging/mosquitto (rcagent-broker.conf, rcagent.acl) on a real
// mosquitto: TLS with client certificates made by openssl here, a password per login,
// and the ACL. The agent logs in as its own device number; the app and the back end as
// theirs. What each login may do is judged from what the agent does: the app drives, the
// back end reboots, and another vehicle's rename and drive commands never arrive.
#include "e2e/fixture.h"

#include <sstream>

namespace e2e {
namespace {

const char *const OTHER = "ZZ0101OTHERCAR"; // another vehicle of the fleet

bool run_ok(const std::vector<std::string> &argv, const std::string &log)
{
    child_process p;
    if (!p.start(argv, {}, log)) return false;
    int st = 0;
    return p.wait_exit(20000, &st) && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

class BrokerAcl : public AgentTest {
protected:
    std::string pki, device;
    int port = 0;
    child_process mosquitto;

    std::string crt(const std::string &n) const { return pki + "/" + n + ".crt"; }
    std::string key(const std::string &n) const { return pki + "/" + n + ".key"; }
    static std::string password_of(const std::string &user) { return "pw-" + user; }

    bool make_cert(const std::string &name, const std::string &ext)
    {
        const std::string csr = pki + "/" + name + ".csr", extfile = pki + "/" + name + ".ext";
        write_text(extfile, ext + "\n");
        const std::string log = pki + "/openssl.log";
        return run_ok({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", key(name), "-out", csr, "-subj", "/CN=" + name},
                      log) &&
               run_ok({"openssl", "x509", "-req", "-in", csr, "-CA", crt("fleet-ca"), "-CAkey", key("fleet-ca"),
                       "-CAcreateserial", "-out", crt(name), "-days", "2", "-extfile", extfile},
                      log);
    }

    // The fleet's CA, the broker's certificate and one client certificate per login;
    // the password file; the committed configuration with its paths and port moved here.
    bool start_broker()
    {
        pki = w.dir + "/mosquitto";
        make_dirs(pki + "/certs");
        const std::string log = pki + "/openssl.log";
        if (!run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", key("fleet-ca"), "-out", crt("fleet-ca"), "-days", "2", "-subj",
                     "/CN=fleet-ca"},
                    log))
            return false;
        if (!make_cert("broker", "subjectAltName=IP:127.0.0.1")) return false;
        const std::string passwd = pki + "/rcagent.passwd";
        bool first = true;
        for (const std::string &user : {device, std::string(OTHER), std::string("app"), std::string("backend")}) {
            if (!make_cert(user, "extendedKeyUsage=clientAuth")) return false;
            std::vector<std::string> argv = {"mosquitto_passwd", "-b"};
            if (first) argv.push_back("-c");
            argv.insert(argv.end(), {passwd, user, password_of(user)});
            if (!run_ok(argv, log)) return false;
            first = false;
        }
        for (const char *f : {"fleet-ca", "broker"}) {
            write_text(pki + "/certs/" + f + ".crt", read_text(crt(f)));
            if (std::string(f) == "broker") write_text(pki + "/certs/broker.key", read_text(key(f)));
        }
        write_text(pki + "/rcagent.acl", read_text(source_dir() + "/packaging/mosquitto/rcagent.acl"));
        port = free_tcp_port();
        std::string conf = read_text(source_dir() + "/packaging/mosquitto/rcagent-broker.conf");
        conf = replace_all(conf, "/etc/mosquitto", pki);
        conf = replace_all(conf, "listener 8883", "listener " + std::to_string(port) + " 127.0.0.1");
        conf += "persistence false\nlog_dest file " + pki + "/mosquitto.log\nlog_type all\nuser " +
                current_user_name() + "\n";
        write_text(pki + "/mosquitto.conf", conf);
        if (!mosquitto.start({"mosquitto", "-c", pki + "/mosquitto.conf"}, {}, pki + "/stdout.log")) return false;
        return wait_until([&] { return mosquitto.running() && tcp_accepts("127.0.0.1", port); }, 10000, 20);
    }

    // mosquitto_pub / mosquitto_sub as `user`, with its certificate and password.
    std::vector<std::string> client(const char *program, const std::string &user) const
    {
        return {program,
                "-h",
                "127.0.0.1",
                "-p",
                std::to_string(port),
                "--cafile",
                crt("fleet-ca"),
                "--cert",
                crt(user),
                "--key",
                key(user),
                "-u",
                user,
                "-P",
                password_of(user)};
    }
    void publish(const std::string &user, const std::string &topic, const std::string &payload)
    {
        std::vector<std::string> argv = client("mosquitto_pub", user);
        argv.insert(argv.end(), {"-t", topic, "-m", payload, "-q", "1"});
        run_ok(argv, pki + "/pub.log"); // a refused publish is only dropped: nothing to check here
    }

    bool start_agent()
    {
        device = "";
        w.dev.prepare(w.dir + "/root", "0101");
        device = w.dev.number();
        if (!start_broker() || !w.start_cloud({"--broker", "127.0.0.1"})) return false;
        return w.dev.start(w.cloudsim.url(), port,
                           {"RCAGENT_BROKER_TLS=on", "RCAGENT_BROKER_CA_FILE=" + crt("fleet-ca"),
                            "RCAGENT_BROKER_CERT_FILE=" + crt(device), "RCAGENT_BROKER_KEY_FILE=" + key(device),
                            "RCAGENT_BROKER_USER=" + device, "RCAGENT_BROKER_PASSWORD=" + password_of(device)});
    }

    std::string number_file() const { return read_text(w.dev.root() + "/home/orangepi/car/master/Deviceld.txt"); }
    int reboots() const
    {
        std::stringstream ss(read_text(w.dev.root() + "/fake_calls.log"));
        int n = 0;
        for (std::string l; std::getline(ss, l);) n += l == "sudo\treboot";
        return n;
    }
};

TEST_F(BrokerAcl, EachLoginReachesOnlyWhatTheAclGrants)
{
    ASSERT_TRUE(start_agent()) << w.where();
    // The app reads the vehicle's heartbeat: the vehicle may write its reports.
    child_process sub;
    std::vector<std::string> argv = client("mosquitto_sub", "app");
    argv.insert(argv.end(), {"-t", "dev2app/" + device, "-C", "1", "-W", "20"});
    const std::string sub_out = w.dir + "/sub.out";
    ASSERT_TRUE(sub.start(argv, {}, sub_out));
    int st = 0;
    ASSERT_TRUE(sub.wait_exit(30000, &st));
    EXPECT_NE(read_text(sub_out).find("\"message_type\":1"), std::string::npos)
        << "no heartbeat reached the app: " << read_text(sub_out) << read_text(pki + "/mosquitto.log");

    // The app drives.
    int64_t from = trace_now();
    publish("app", "app2dev/" + device, drive_message(1, 1, 80));
    EXPECT_TRUE(wait_pwm(21, 68, from, 10000)) << "the app's drive did not arrive";
    ASSERT_TRUE(wait_until([&] { return !pwm_writes(21, 75, from).empty(); }, 5000)) << "no stop";

    // Another vehicle's login: its rename and its drive commands never arrive, on
    // neither topic.
    const std::string before = number_file();
    const std::string rename =
        R"({"head":{"message_type":2002},"body":{"id":"ZZ0204OTHERCAR","date":"202612211000"}})";
    from = trace_now();
    publish(OTHER, "ser2dev/" + device, rename);
    publish(OTHER, "app2dev/" + device, rename);
    for (int i = 0; i < 5; i++) publish(OTHER, "app2dev/" + device, drive_message(1, 1, 100));
    // The app's own rename attempt on the back end's topic: not the app's to write.
    publish("app", "ser2dev/" + device, rename);
    // A message the broker does pass, last: once it has arrived, the others would have.
    publish("app", "app2dev/" + device, drive_message(1, 1, 80));
    ASSERT_TRUE(wait_pwm(21, 68, from, 10000)) << "the app's last command did not arrive";
    EXPECT_TRUE(pwm_writes(21, 66, from).empty()) << "another vehicle's drive command arrived";
    EXPECT_EQ(number_file(), before);
    // A line the app's next message logs: the log thread writes in order, so a rename's
    // lines would stand before it.
    publish("app", "app2dev/" + device, R"({"head":{"message_type":7},"body":{}})");
    ASSERT_TRUE(w.dev.wait_log("joystick_ctrl invalid", 10000)) << w.dev.log();
    EXPECT_FALSE(w.dev.log_has("设备ID:")) << "a rename arrived";
    EXPECT_FALSE(w.dev.log_has("设备改名")) << "a rename arrived";
    EXPECT_EQ(reboots(), 0);

    // The back end's reboot arrives (and, the car standing, proceeds).
    publish("backend", "ser2dev/" + device, R"({"head":{"message_type":2011},"body":{}})");
    EXPECT_TRUE(wait_until([&] { return reboots() == 1; }, 10000)) << w.dev.log();
    // Every refused publish was the broker's doing.
    EXPECT_NE(read_text(pki + "/mosquitto.log").find("Denied PUBLISH from"), std::string::npos);
}

} // namespace
} // namespace e2e
