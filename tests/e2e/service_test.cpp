// The agent as a service: the command line (--version, --help, --check-config) and the
// notify protocol against a socket the test owns (as systemd's). The restart after
// SIGKILL is in the fault suite (tests/faults/restart_faults_test.cpp).
#include "e2e/fixture.h"
#include "support/notify_socket.h"

#include "platform/settings.h"

namespace e2e {
namespace {

constexpr int64_t MS = 1000;

struct cli_result {
    int status = -1; // exit status, -1 when it did not exit by itself
    std::string output;
};

// Runs the agent binary with `args` and the settings in `env` (nothing else of the
// RCAGENT_ family leaks in from the test's environment).
cli_result run_cli(const std::string &dir, const std::vector<std::string> &args,
                   const std::vector<std::string> &env)
{
    cli_result r;
    std::vector<std::string> argv = agent_command();
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = dir + "/cli.out";
    unlink(out.c_str());
    child_process p;
    if (!p.start(argv, env, out)) return r;
    int st = 0;
    if (p.wait_exit(60000, &st) && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    r.output = read_text(out);
    return r;
}

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    void TearDown() override
    {
        if (!HasFailure()) remove_tree(dir_);
    }
    std::string dir_ = make_temp_dir("rcagent-cli-");
};

TEST_F(CommandLine, VersionAndUsage)
{
    struct row {
        std::vector<std::string> args;
        int status;
        std::string text;
    };
    const row rows[] = {
        {{"--version"}, 0, std::string("rcagent ") + RCAGENT_VERSION + "\n"},
        {{"--bogus"}, 64, "rcagent: unknown option '--bogus'"},
        {{"--version", "--help"}, 64, "Usage: rcagent"},
        // The records' description, one JSON document (its content: model_describe_test).
        {{"--describe-models"}, 0, "{\"models\":{\"0101\":{\"id\":101,\"code\":\"0101\""},
        {{"--events"}, 64, "Usage: rcagent"},
        {{"--events", "x.rcfr", "--yaml"}, 64, "Usage: rcagent"},
        {{"--events", "/nonexistent/x.rcfr"}, 65, "rcagent: /nonexistent/x.rcfr: cannot open"},
        {{"--events", "/etc/passwd", "--json"}, 65, "not a flight record"},
        {{"--record-now"}, 69, "rcagent: no running agent answers on " + dir_ + "/run/rcagent/flight.sock"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.args[0]);
        cli_result got = run_cli(dir_, r.args, {"RCAGENT_ROOT=" + dir_});
        EXPECT_EQ(r.status, got.status);
        EXPECT_NE(got.output.find(r.text), std::string::npos) << got.output;
    }
}

TEST_F(CommandLine, HelpNamesEverySettingAndWhereItIsReadButNoSecret)
{
    cli_result got = run_cli(dir_, {"--help"}, {"RCAGENT_CONFIG=" + dir_ + "/my.conf"});
    ASSERT_EQ(0, got.status);
    EXPECT_NE(got.output.find("/etc/rcagent/rcagent.conf"), std::string::npos);
    EXPECT_NE(got.output.find("currently: " + dir_ + "/my.conf"), std::string::npos);
    for (const setting_def *d = settings_table(); d->key; ++d) {
        EXPECT_NE(got.output.find(std::string("  ") + d->key + " "), std::string::npos) << d->key;
        if (d->secret && *d->default_value) {
            EXPECT_EQ(got.output.find(d->default_value), std::string::npos) << d->key << "'s value shown";
        }
    }
}

// --check-config: the settings file and the environment, each problem with its key,
// non-zero on errors; it never touches a pin (no trace, no wiringPi call).
TEST_F(CommandLine, CheckConfigOnGoodBadAndMissingFiles)
{
    const std::string root = dir_ + "/root";
    write_text(root + "/home/orangepi/car/master/Deviceld.txt", device_number_for("0101") + "\n");
    const std::string fake_wpi = binary_dir() + "/tests/fakes/libfake_wiringpi.so";
    const std::string good = "RCAGENT_CONFIG_URL=https://config.example\n"
                             "RCAGENT_BROKER_USER=admin\n"
                             "RCAGENT_BROKER_PASSWORD=\"pass word\"\n"
                             "RCAGENT_ARCHIVE_PASSWORD=archive\n"
                             "RCAGENT_MESSAGE_KEY=0123456789abcdef\n"
                             "RCAGENT_HARDWARE=sim\n";
    struct row {
        const char *name;
        const char *file; // nullptr: no such file
        std::vector<std::string> env;
        int status;
        std::vector<std::string> want;     // each somewhere in the output
        std::vector<std::string> unwanted; // none of these
    };
    const row rows[] = {
        {"good", good.c_str(), {}, 0, {"OK (0 warnings)"}, {"error"}},
        {"bad values and a bad line",
         "RCAGENT_BROKER_PORT=99999\nRCAGENT_HARDWARE=fpga\nthis is no setting\n"
         "RCAGENT_MESSAGE_KEY=short-secret\nRCAGENT_BROKR_USER=x\n",
         {},
         78,
         {"setting RCAGENT_BROKER_PORT: expected an integer 1..65535, got '99999'",
          "setting RCAGENT_HARDWARE: expected one of auto|board|sim", "conf:3: expected KEY=value",
          "setting RCAGENT_MESSAGE_KEY: expected 16 characters", "did you mean RCAGENT_BROKER_USER",
          "error: RCAGENT_CONFIG_URL: empty", "errors found"},
         {"short-secret", ": OK ("}},
        {"missing file", nullptr, {}, 78, {"setting RCAGENT_CONFIG: cannot read", "No such file"}, {": OK ("}},
        {"environment overrides the file",
         good.c_str(),
         {"RCAGENT_CONFIG_URL=ftp://x"},
         78,
         {"setting RCAGENT_CONFIG_URL: expected an http:// or https:// address"},
         {}},
        {"empty broker password",
         "RCAGENT_CONFIG_URL=https://c.example\nRCAGENT_HARDWARE=sim\n",
         {"RCAGENT_BROKER_PASSWORD="},
         78,
         {"error: RCAGENT_BROKER_PASSWORD: empty"},
         {}},
        {"board without its library",
         good.c_str(),
         {"RCAGENT_HARDWARE=board", "RCAGENT_WIRINGPI_LIB=" + dir_ + "/none.so"},
         78,
         {"error: RCAGENT_WIRINGPI_LIB:", "none.so"},
         {}},
        // A device node may appear later (a module loaded late): start-up retries.
        {"board library but no I2C device",
         good.c_str(),
         {"RCAGENT_HARDWARE=board", "RCAGENT_WIRINGPI_LIB=" + fake_wpi, "RCAGENT_I2C_DEVICE=/dev/no-i2c-here"},
         0,
         {"warning: RCAGENT_I2C_DEVICE: " + root + "/dev/no-i2c-here does not exist", "is retried"},
         {}},
        {"plain cloud address",
         good.c_str(),
         {"RCAGENT_CONFIG_URL=http://config.example"},
         0,
         {"warning: RCAGENT_CONFIG_URL: plain http", "not used (RCAGENT_ALLOW_PLAIN_CLOUD=on would use them)",
          "OK (1 warning)"},
         {}},
        {"plain cloud address accepted",
         good.c_str(),
         {"RCAGENT_CONFIG_URL=http://config.example", "RCAGENT_ALLOW_PLAIN_CLOUD=on"},
         0,
         {"warning: RCAGENT_CONFIG_URL: plain http", "used all the same (RCAGENT_ALLOW_PLAIN_CLOUD=on)"},
         {}},
        {"plain address on this machine",
         good.c_str(),
         {"RCAGENT_CONFIG_URL=http://127.0.0.1:8080"},
         0,
         {"OK (0 warnings)"},
         {"plain http"}},
        {"unknown model",
         good.c_str(),
         {"RCAGENT_ROOT=" + dir_ + "/root2"},
         0,
         {"warning: RCAGENT_ROOT:", "names no known model", "OK (1 warning)"},
         {}},
    };
    write_text(dir_ + "/root2/home/orangepi/car/master/Deviceld.txt", "RC9999\n");
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string conf = dir_ + "/rcagent.conf";
        unlink(conf.c_str());
        if (r.file) {
            write_text(conf, r.file);
            chmod(conf.c_str(), 0600);
        }
        const std::string trace = dir_ + "/pins.trace";
        const std::string wpi_log = dir_ + "/wiringpi.log";
        std::vector<std::string> env = {"RCAGENT_ROOT=" + root, "RCAGENT_CONFIG=" + conf,
                                        "RCAGENT_SIM_TRACE=" + trace, "FAKE_WIRINGPI_LOG=" + wpi_log};
        for (const auto &e : r.env) {
            const std::string key = e.substr(0, e.find('=') + 1);
            std::erase_if(env, [&](const std::string &x) { return x.rfind(key, 0) == 0; });
            env.push_back(e);
        }
        cli_result got = run_cli(dir_, {"--check-config"}, env);
        EXPECT_EQ(r.status, got.status) << got.output;
        for (const auto &w : r.want) EXPECT_NE(got.output.find(w), std::string::npos) << w << "\n" << got.output;
        for (const auto &u : r.unwanted)
            EXPECT_EQ(got.output.find(u), std::string::npos) << u << "\n" << got.output;
        EXPECT_NE(access(trace.c_str(), F_OK), 0) << "the check wrote a pin trace";
        EXPECT_EQ(read_text(wpi_log).find("wiringPiSetup"), std::string::npos) << "the check set the pins up";
        EXPECT_NE(access((root + "/home/orangepi/car/master/log").c_str(), F_OK), 0) << "the check opened the log";
    }
}

// ---- The notify protocol -------------------------------------------------------------

class ServiceNotify : public AgentTest {
protected:
    void SetUp() override { ASSERT_TRUE(sock_.open(w.dir + "/notify.sock")); }
    bool start()
    {
        return w.start_all("0101", 1, {"NOTIFY_SOCKET=" + sock_.path()}) && sock_.wait_for("READY=1", 60000);
    }
    // WATCHDOG=1 arrivals in [from, to).
    std::vector<int64_t> pings(int64_t from, int64_t to)
    {
        std::vector<int64_t> out;
        for (int64_t t : sock_.times_of("WATCHDOG=1"))
            if (t >= from && t < to) out.push_back(t);
        return out;
    }
    notify_test::socket_listener sock_;
};

TEST_F(ServiceNotify, ReadyAfterTheStartUpStagesThenWatchdogAtTheTickCadence)
{
    ASSERT_TRUE(start()) << w.where();
    auto msgs = sock_.messages();
    // The stages in order as STATUS, the worker threads last, then READY=1 once.
    std::vector<std::string> status;
    size_t ready_at = msgs.size();
    for (size_t i = 0; i < msgs.size(); i++) {
        if (msgs[i].has("READY=1") && ready_at == msgs.size()) ready_at = i;
        if (msgs[i].has("STATUS=") && msgs[i].text.rfind("STATUS=start-up: ", 0) == 0 && i < ready_at)
            status.push_back(msgs[i].text.substr(7));
    }
    ASSERT_GE(status.size(), 2u);
    EXPECT_EQ("start-up: core: log", status.front());
    EXPECT_EQ("start-up: runtime: worker_threads", status.back());
    EXPECT_EQ(1u, sock_.times_of("READY=1").size());

    // One ping per 100 ms watchdog tick, measured on the arrival times.
    const int64_t from = mono_us();
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    auto p = pings(from, mono_us());
    ASSERT_GE(p.size(), 10u) << "pings in 3 s";
    const double mean_ms = double(p.back() - p.front()) / double(p.size() - 1) / 1000.0;
    EXPECT_NEAR(mean_ms, 100.0, 30.0);
    for (size_t i = 1; i < p.size(); i++)
        EXPECT_LT(p[i] - p[i - 1], 1000 * MS) << "a gap as long as the service's WatchdogSec";
}

TEST_F(ServiceNotify, NoPingWhileStoppedThenStoppingOnSigterm)
{
    ASSERT_TRUE(start()) << w.where();
    ASSERT_TRUE(wait_until([&] { return sock_.times_of("WATCHDOG=1").size() >= 3; }, 10000));

    w.dev.process().signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // a datagram on its way
    const int64_t stopped = mono_us();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int64_t resumed = mono_us();
    w.dev.process().signal(SIGCONT);
    EXPECT_TRUE(pings(stopped, resumed).empty()) << "pings from a stopped process";
    EXPECT_TRUE(wait_until([&] { return !pings(resumed, INT64_MAX).empty(); }, 10000)) << "no ping after SIGCONT";

    w.dev.process().signal(SIGTERM);
    EXPECT_TRUE(sock_.wait_for("STOPPING=1", 15000));
    int st = -1;
    ASSERT_TRUE(w.dev.process().wait_exit(15000, &st));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "wait status " << st;
}

} // namespace
} // namespace e2e
