// The package's maintainer scripts (packaging/debian) follow Debian's systemd
// conventions: run with fakes of deb-systemd-helper, deb-systemd-invoke and systemctl
// first on PATH and DPKG_ROOT pointing at a throw-away root, so nothing on the host
// changes.
#include "platform/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using call = std::vector<std::string>;

const std::string kScripts = std::string(RCAGENT_SOURCE_DIR) + "/packaging/debian/";

class MaintainerScripts : public ::testing::Test {
protected:
    // The unpacked agent's --check-config: passes unless CHECK_RC says otherwise.
    void SetUp() override
    {
        fake_log_begin();
        root_.write("/usr/bin/rcagent",
                    "#!/bin/sh\n[ \"$1\" = --check-config ] || exit 64\n"
                    "[ \"$RCAGENT_CONFIG_URL\" = https://c.example ] && exit 0\n"
                    "echo 'rcagent: error: RCAGENT_CONFIG_URL: empty: the cloud configuration "
                    "cannot be fetched' >&2\n"
                    "echo 'rcagent: warning: RCAGENT_MESSAGE_KEY: empty'\nexit ${CHECK_RC:-0}\n");
        ::chmod(root_.path("/usr/bin/rcagent").c_str(), 0755);
    }
    void TearDown() override { unsetenv("RCAGENT_FAKE_STATUS_deb_systemd_helper"); }
    int run(const std::string &script, const std::vector<std::string> &args, int check_rc = 0,
            std::string *out = nullptr, const std::vector<std::string> &env = {})
    {
        std::vector<std::string> argv = {"sh", kScripts + script};
        argv.insert(argv.end(), args.begin(), args.end());
        proc_options opt;
        opt.env = {"DPKG_ROOT=" + root_.dir(), "CHECK_RC=" + std::to_string(check_rc)};
        opt.env.insert(opt.env.end(), env.begin(), env.end());
        opt.output = out;
        opt.merge_stderr = true;
        opt.timeout_ms = 60000; // a script that hangs fails its case
        return proc_run(argv, opt);
    }
    void systemd_running() { root_.write("/run/systemd/system/.keep", ""); }
    TempRoot root_;
};

// A process that still runs: neither gone nor a zombie waiting for its new parent.
bool running(int pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(") ");
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

const call kUnmask = {"deb-systemd-helper", "unmask", "rcagent.service"};
const call kWasEnabled = {"deb-systemd-helper", "--quiet", "was-enabled", "rcagent.service"};
const call kEnable = {"deb-systemd-helper", "enable", "rcagent.service"};
const call kUpdateState = {"deb-systemd-helper", "update-state", "rcagent.service"};
const call kReload = {"systemctl", "--system", "daemon-reload"};
const call kShowEnv = {"systemctl", "--system", "show", "-p", "Environment", "--value", "rcagent.service"};
const call kStart = {"deb-systemd-invoke", "start", "rcagent.service"};
const call kRestart = {"deb-systemd-invoke", "restart", "rcagent.service"};
const call kStop = {"deb-systemd-invoke", "stop", "rcagent.service"};
const call kMask = {"deb-systemd-helper", "mask", "rcagent.service"};
const call kPurge = {"deb-systemd-helper", "purge", "rcagent.service"};

TEST_F(MaintainerScripts, EachStepCallsTheSystemdHelpersInOrder)
{
    struct row {
        const char *name;
        const char *script;
        std::vector<std::string> args;
        bool systemd;     // /run/systemd/system exists
        bool was_enabled; // deb-systemd-helper was-enabled succeeds
        std::vector<call> calls;
    };
    const row rows[] = {
        {"install: enable and start",
         "postinst",
         {"configure", ""},
         true,
         true,
         {kUnmask, kWasEnabled, kEnable, kReload, kShowEnv, kStart}},
        {"upgrade: restart",
         "postinst",
         {"configure", "0.0.9"},
         true,
         true,
         {kUnmask, kWasEnabled, kEnable, kReload, kShowEnv, kRestart}},
        {"upgrade of a disabled unit: stays disabled",
         "postinst",
         {"configure", "0.0.9"},
         true,
         false,
         {kUnmask, kWasEnabled, kUpdateState, kReload, kShowEnv, kRestart}},
        {"install without a running systemd: enable only",
         "postinst",
         {"configure", ""},
         false,
         true,
         {kUnmask, kWasEnabled, kEnable}},
        {"triggered: nothing", "postinst", {"triggered", "x"}, true, true, {}},
        {"remove: stop", "prerm", {"remove"}, true, true, {kStop}},
        {"upgrade: no stop in prerm", "prerm", {"upgrade", "0.2.0"}, true, true, {}},
        {"removed: masked", "postrm", {"remove"}, true, true, {kReload, kMask}},
        {"purged: forgotten", "postrm", {"purge"}, true, true, {kReload, kPurge, kUnmask}},
        {"upgraded: only the reload", "postrm", {"upgrade", "0.2.0"}, true, true, {kReload}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_log_begin();
        ASSERT_EQ(proc_run({"rm", "-rf", root_.dir() + "/run"}), 0);
        if (r.systemd) systemd_running();
        if (r.was_enabled)
            unsetenv("RCAGENT_FAKE_STATUS_deb_systemd_helper");
        else
            fake_set_status("deb-systemd-helper", 1);
        EXPECT_EQ(0, run(r.script, r.args));
        EXPECT_EQ(r.calls, fake_calls());
    }
}

// Settings that --check-config calls errors: the unit is enabled but not started (nor
// restarted on an upgrade), and the output says what to fill in and how to start.
TEST_F(MaintainerScripts, SettingsThatFailTheCheckAreNamedAndNothingStarts)
{
    systemd_running();
    for (const char *previous : {"", "0.1.0"}) {
        SCOPED_TRACE(previous);
        fake_log_begin();
        std::string out;
        EXPECT_EQ(0, run("postinst", {"configure", previous}, 78, &out));
        EXPECT_EQ((std::vector<call>{kUnmask, kWasEnabled, kEnable, kReload, kShowEnv}), fake_calls());
        EXPECT_NE(
            out.find("rcagent: not started: its settings are not complete yet:\n  error: RCAGENT_CONFIG_URL: "
                     "empty"),
            std::string::npos)
            << out;
        EXPECT_EQ(out.find("warning"), std::string::npos) << out;
        EXPECT_NE(out.find("/etc/rcagent/rcagent.conf"), std::string::npos) << out;
        EXPECT_NE(out.find("sudo rcagent --check-config && sudo systemctl restart rcagent\n"), std::string::npos)
            << out;
    }
}

// The unit's own environment (a drop-in's Environment=) takes part in the check, as it
// does in a start.
TEST_F(MaintainerScripts, TheUnitsEnvironmentTakesPartInTheCheck)
{
    systemd_running();
    fake_set_output("systemctl", "RCAGENT_CONFIG_URL=https://c.example RCAGENT_HARDWARE=sim\n");
    EXPECT_EQ(0, run("postinst", {"configure", ""}, 78));
    EXPECT_EQ((std::vector<call>{kUnmask, kWasEnabled, kEnable, kReload, kShowEnv, kStart}), fake_calls());
    unsetenv("RCAGENT_FAKE_OUT_systemctl");
}

// The start returns at READY, which without a network may not come for as long as the
// network takes: the installation waits a bounded time and says the start goes on,
// ending only the waiting call. A start that ends within the wait, or fails, is
// neither cut short nor called "still starting".
TEST_F(MaintainerScripts, TheInstallationWaitsForTheStartABoundedTime)
{
    systemd_running();
    fake_set_output("systemctl", "RCAGENT_CONFIG_URL=https://c.example\n");
    const std::string pid_file = root_.path("/invoke.pid");
    const std::string done_file = root_.path("/invoke.done");
    struct row {
        const char *name;
        const char *previous; // postinst's second argument: "" installs, a version upgrades
        std::string invoke;   // what the stand-in deb-systemd-invoke does
        int wait_s;
        const char *says; // a line of the output; null: none of the notes
    };
    const std::string forever = "sleep 600 & echo $! > " + pid_file + "; wait $!";
    const row rows[] = {
        {"install, no READY", "", forever, 1, "rcagent: still starting after 1 s;"},
        {"upgrade, no READY", "0.1.0", forever, 1, "rcagent: still starting after 1 s;"},
        {"READY within the wait", "", "sleep 0.3; touch " + done_file, 20, nullptr},
        {"a failed start", "", "exit 1", 20, "rcagent: the start failed;"},
        {"a failed restart", "0.1.0", "exit 1", 20, "rcagent: the restart failed;"},
    };
    const std::string bin = root_.path("/fakebin");
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ::unlink(pid_file.c_str());
        ::unlink(done_file.c_str());
        root_.write("/fakebin/deb-systemd-invoke", "#!/bin/sh\n" + r.invoke + "\n");
        ::chmod((bin + "/deb-systemd-invoke").c_str(), 0755);
        std::string out;
        EXPECT_EQ(0, run("postinst", {"configure", r.previous}, 0, &out,
                         {"PATH=" + bin + ":" + std::string(std::getenv("PATH")),
                          "RCAGENT_INSTALL_START_WAIT=" + std::to_string(r.wait_s)}))
            << out;
        if (r.says) {
            EXPECT_NE(out.find(r.says), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("rcagent:"), std::string::npos) << out;
            EXPECT_TRUE(root_.exists("/invoke.done")) << "the start was cut short";
        }
        if (root_.exists("/invoke.pid")) {
            // Only the waiting call ends; its children go with it.
            const int pid = std::stoi(root_.read("/invoke.pid"));
            EXPECT_TRUE(poll_until([pid] { return !running(pid); }, 10000)) << "the wait left a process";
        }
    }
}

// Purge removes the settings with dpkg's leftovers and the directory when nothing
// else is in it; removal keeps them (they are a conffile).
TEST_F(MaintainerScripts, PurgeRemovesTheSettingsRemoveKeepsThem)
{
    const std::string dir = "/etc/rcagent";
    for (const char *f : {"/rcagent.conf", "/rcagent.conf.dpkg-old", "/rcagent.conf.dpkg-dist"})
        root_.write(dir + f, "RCAGENT_BROKER_PASSWORD=x\n");
    EXPECT_EQ(0, run("postrm", {"remove"}));
    EXPECT_TRUE(root_.exists(dir + "/rcagent.conf"));

    EXPECT_EQ(0, run("postrm", {"purge"}));
    EXPECT_FALSE(root_.exists(dir + "/rcagent.conf"));
    EXPECT_FALSE(root_.exists(dir + "/rcagent.conf.dpkg-old"));
    EXPECT_FALSE(root_.exists(dir)) << "the empty directory stays behind";

    // A file of the administrator's own keeps the directory.
    root_.write(dir + "/rcagent.conf", "x\n");
    root_.write(dir + "/notes.txt", "mine\n");
    EXPECT_EQ(0, run("postrm", {"purge"}));
    EXPECT_FALSE(root_.exists(dir + "/rcagent.conf"));
    EXPECT_TRUE(root_.exists(dir + "/notes.txt"));
}

} // namespace
