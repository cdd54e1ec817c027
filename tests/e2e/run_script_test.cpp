// scripts/run: the simulator as a developer starts it.
#include "e2e/fixture.h"

namespace e2e {
namespace {

class RunScriptTest : public ::testing::Test {
protected:
    std::string dir = make_temp_dir("rcagent-run-");
    std::string out = dir + "/run.out";
    child_process run;

    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "---- scripts/run output:\n%s\n", read_text(out).c_str());
        run.kill_now();
        remove_tree(dir);
    }
    bool start(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {source_dir() + "/scripts/run"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run.start(argv, {"RCAGENT_RUN_BUILD_DIR=" + binary_dir(), "TMPDIR=" + dir}, out);
    }
    // True when no process of the script's group is left.
    bool group_gone(pid_t pgid) {
        return wait_until([&] { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }, 10000, 50);
    }
};

TEST_F(RunScriptTest, CheckDrivesOnceAndStopsCleanly) {
    ASSERT_TRUE(start({"--check", "0101"}));
    pid_t pgid = run.pid();
    int st = -1;
    ASSERT_TRUE(run.wait_exit(110000, &st)) << "scripts/run --check did not finish";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "wait status " << st;
    std::string text = read_text(out);
    EXPECT_NE(text.find("check: drive command -> pwmWrite 21 68"), std::string::npos);
    EXPECT_NE(text.find("scripts/run --check: passed"), std::string::npos);
    EXPECT_TRUE(group_gone(pgid)) << "processes left behind";
}

TEST_F(RunScriptTest, InterruptStopsEverything) {
    ASSERT_TRUE(start({"0101"}));
    pid_t pgid = run.pid();
    ASSERT_TRUE(wait_until([&] { return read_text(out).find("Ctrl-C stops everything") != std::string::npos; },
                           60000, 50));
    std::string text = read_text(out);
    // The printed commands name the device and a broker that answers.
    EXPECT_NE(text.find("mosquitto_pub -h 127.0.0.1 -p "), std::string::npos);
    EXPECT_NE(text.find("-t app2dev/RC010100000001 -m '"), std::string::npos);
    EXPECT_NE(text.find("mosquitto_sub -h 127.0.0.1 -p "), std::string::npos);
    // A terminal's Ctrl-C reaches the whole foreground group.
    ::kill(-pgid, SIGINT);
    int st = -1;
    EXPECT_TRUE(run.wait_exit(20000, &st)) << "scripts/run did not end on SIGINT";
    EXPECT_TRUE(group_gone(pgid)) << "processes left behind";
}

} // namespace
} // namespace e2e
