// Arm 0502 against its servo and chassis controller played on a pseudo-terminal: the
// frames of drive and jog commands, the port path, opening on demand and after errors.
#include <gtest/gtest.h>

#include <cstdlib>

#include "drivers/arm0502_control.h"
#include "drivers/driver_test_support.h"
#include "platform/settings.h"
#include "support/pty_pair.h"

namespace {

// Drains what the driver has written, so each check sees only the frames sent since the previous
// call.
std::string wire(pty_pair &pty)
{
    bytes_t b = pty.take(20);
    return std::string(b.begin(), b.end());
}

// The driver keeps its state outside the fixture, hence a reset on both sides of each test.
// TearDown runs before the members are destroyed, so the driver is reset while the pseudo-terminal
// still exists.
class Arm0502Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        // A port named by this variable would win over the setting made below.
        unsetenv("ARM0502_SERIAL");
        ASSERT_EQ(setting_set("RCAGENT_SERIAL_PORT", pty.path().c_str()), 0);
        arm0502_reset();
    }
    void TearDown() override { arm0502_reset(); }

    scoped_test_log log;
    pty_pair pty;
};

// The fields follow the order of valt_t. For servo modes, type is the move time: 200 becomes
// T0200, while 0 or a value above 9999 becomes T0500.
struct step {
    int type, mode, val;
};
// The steps run in order on one freshly reset arm, and frames is their joined output. The last two
// fields hold the remembered directions as mode numbers (1 forward, 2 back, 3 left, 4 right), 0
// for none.
struct drive_case {
    const char *name;
    std::vector<step> steps;
    std::string frames;
    int fb_after, lr_after;
};

} // namespace

TEST_F(Arm0502Test, DriveCommandsWriteTheirFrames)
{
    // Modes 21 to 26 address servos 0 to 5, so mode 23 with 2500 gives #002P2500. When driving
    // back, the turn frames swap: right (4) sends $ZZ!, which is left's frame when going forward,
    // yet the remembered direction stays 4. Releasing a turn stops the whole chassis and clears
    // both directions.
    const drive_case cases[] = {
        {"servo 0, default time", {{0, 21, 1500}}, "#000P1500T0500!", 0, 0},
        {"servo 0, own time", {{200, 21, 1500}}, "#000P1500T0200!", 0, 0},
        {"time above 9999 is the default", {{10000, 23, 2500}}, "#002P2500T0500!", 0, 0},
        {"servo 5 out of range", {{0, 26, 2501}, {0, 26, 499}}, "", 0, 0},
        {"servo 5 released", {{0, 26, 0}}, "$DST:5!", 0, 0},
        {"forward then left, left released", {{0, 1, 80}, {0, 3, 80}, {0, 3, 0}}, "$QJ!$ZZ!$TZ!", 0, 0},
        {"back then right turns left", {{0, 2, 50}, {0, 4, 50}}, "$HT!$ZZ!", 2, 4},
        {"back then left turns right", {{0, 2, 50}, {0, 3, 50}}, "$HT!$YZ!", 2, 3},
        {"forward then right", {{0, 1, 50}, {0, 4, 50}}, "$QJ!$YZ!", 1, 4},
        {"left alone goes sideways", {{0, 3, 50}}, "$ZPY!", 0, 3},
        {"right alone goes sideways", {{0, 4, 50}}, "$YPY!", 0, 4},
        {"right then forward keeps the turn", {{0, 4, 50}, {0, 1, 50}}, "$YPY!$YZ!", 1, 4},
        {"negative amounts do nothing", {{0, 1, -1}, {0, 4, -20}}, "", 0, 0},
        {"stop everything", {{0, 1, 80}, {0, 10, 0}}, "$QJ!$TZ!$DST!", 0, 0},
        {"stop one servo, clamped", {{0, 11, 3}, {0, 11, 12}, {0, 11, -4}}, "$DST:3!$DST:9!$DST:0!", 0, 0},
        {"other modes do nothing", {{0, 0, 50}, {0, 5, 50}, {0, 20, 1500}, {0, 27, 1500}}, "", 0, 0},
    };
    for (const drive_case &c : cases) {
        // Directions outlast a command, so without this reset one case would change the frames of
        // the next.
        arm0502_reset();
        for (const step &s : c.steps) {
            valt_t v{s.type, s.mode, s.val};
            arm0502_control_change(&v);
        }
        EXPECT_EQ(wire(pty), c.frames) << c.name;
        EXPECT_EQ(arm0502_chassis_fb(), c.fb_after) << c.name;
        EXPECT_EQ(arm0502_chassis_lr(), c.lr_after) << c.name;
    }
    // A stored position is kept when a later value is refused.
    valt_t to_top{0, 23, 2500}, refused{0, 23, 2501};
    arm0502_control_change(&to_top);
    arm0502_control_change(&refused);
    EXPECT_EQ(arm0502_servo_pwm(2), 2500);
    EXPECT_EQ(wire(pty), "#002P2500T0500!");
    // This warning comes from the servo 5 case in the table (mode 26, 2501), not from the refused
    // command just above, which has mode 23.
    EXPECT_NE(log_text().find("[WARN] arm0502: pwm out of range, mode=26 val=2501 (need 500~2500 or 0 stop)"),
              std::string::npos);
}

TEST_F(Arm0502Test, JogStepsStayInTheirRangesAndSendOnlyChanges)
{
    struct jog_case {
        const char *name;
        std::vector<std::pair<int, int>> commands; // pin, val
        std::string frames;
    };
    // One press moves servos 0 and 4 by 60, servo 5 by 40 and the linked servos 1 to 3 by 20, with
    // servo 2 opposite to the other two. The size of a positive val doesn't matter: pin 10 with 5
    // goes from 1460 back to 1500, a single step.
    const jog_case cases[] = {
        {"pin 24 from the centre", {{24, 1}}, "{#001P1520T0100!#002P1480T0100!#003P1520T0100!}"},
        {"pin 26 from the centre", {{26, 1}}, "{#001P1480T0100!#002P1520T0100!#003P1480T0100!}"},
        {"pin 5 and 7", {{5, 1}, {7, 1}, {7, 1}}, "#000P1440T0100!#000P1500T0100!#000P1560T0100!"},
        {"pins 253 and 254", {{253, 1}, {254, 1}}, "#004P1440T0100!#004P1500T0100!"},
        {"pins 9 and 10", {{9, 1}, {10, 5}}, "#005P1460T0100!#005P1500T0100!"},
        {"release of each group",
         {{7, 0}, {24, 0}, {254, 0}, {10, 0}},
         "$DST:0!$DST:1!$DST:2!$DST:3!$DST:4!$DST:5!"},
        {"negative values and other pins", {{7, -1}, {24, -1}, {6, 1}, {27, 1}, {255, 0}}, ""},
    };
    for (const jog_case &c : cases) {
        arm0502_reset();
        for (auto [pin, val] : c.commands) arm0502_pwm_value(pin, val);
        EXPECT_EQ(wire(pty), c.frames) << c.name;
    }

    // Ranges: servo 0 stops at 2500, the link at 1700/1300 (pin 24) and servo 5 at 900.
    arm0502_reset();
    // From 2480 a step of 60 would reach 2540, so the first press is cut to 2500. The second
    // changes nothing and sends nothing.
    valt_t near_top{0, 21, 2480};
    arm0502_control_change(&near_top);
    wire(pty);
    arm0502_pwm_value(7, 1);
    arm0502_pwm_value(7, 1);
    EXPECT_EQ(wire(pty), "#000P2500T0100!");
    EXPECT_EQ(arm0502_servo_pwm(0), 2500);
    for (int i = 0; i < 12; ++i) arm0502_pwm_value(24, 1);
    std::string link = wire(pty);
    // Three frames of 15 bytes and two braces make 47 bytes. The last two of the twelve presses
    // find the link at its limit and add none.
    EXPECT_EQ(link.size(), 10 * 47u) << "ten steps of 20 from 1500 to 1700";
    EXPECT_EQ(link.substr(link.size() - 47), "{#001P1700T0100!#002P1300T0100!#003P1700T0100!}");
    // Fifteen steps of 40 lead from 1500 to 900; the other five presses must not go lower.
    for (int i = 0; i < 20; ++i) arm0502_pwm_value(9, 1);
    std::string low = wire(pty);
    EXPECT_EQ(low.substr(low.size() - 15), "#005P0900T0100!");
    EXPECT_EQ(arm0502_servo_pwm(5), 900);
}

TEST_F(Arm0502Test, StartUpCentresTheServosAt115200)
{
    arm0502_control_stop_init();
    EXPECT_EQ(wire(pty), "#000P1500T0500!#001P1500T0500!#002P1500T0500!#003P1500T0500!"
                         "#004P1500T0500!#005P1500T0500!");
    termios t{};
    // Line settings belong to the terminal and not to a descriptor, so the test's slave end shows
    // what the driver set on its own.
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    std::string text = log_text();
    for (const std::string &line :
         {"arm0502: serial " + pty.path() + " @ 115200 ok", std::string("arm0502: servo 0~5 init to 1500"),
          std::string("arm0502: init serial ready")})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(arm0502_serial_run(), 0);
    // The stop: the chassis first (and its directions forgotten), then the servos.
    valt_t forward{0, 1, 80};
    arm0502_control_change(&forward);
    EXPECT_EQ(wire(pty), "$QJ!");
    // The result matches the five bytes of $DST!, the second frame, not the nine bytes of both.
    EXPECT_EQ(arm0502_serial_stop_all(), 5);
    EXPECT_EQ(wire(pty), "$TZ!$DST!");
    EXPECT_EQ(arm0502_chassis_fb(), 0);
    EXPECT_EQ(arm0502_chassis_lr(), 0);
}

TEST_F(Arm0502Test, TheEnvironmentVariableNamesThePortUnlessEmpty)
{
    pty_pair other;
    ASSERT_TRUE(other.ok());
    setenv("ARM0502_SERIAL", other.path().c_str(), 1);
    EXPECT_EQ(arm0502_send_raw("$QJ!", 4), 4);
    EXPECT_EQ(wire(other), "$QJ!");
    EXPECT_EQ(wire(pty), "");

    // The reset also drops the open port; otherwise the next send would still go to the other
    // terminal and the empty variable would not be consulted.
    arm0502_reset();
    setenv("ARM0502_SERIAL", "", 1);
    EXPECT_EQ(arm0502_send_raw("$HT!", 4), 4);
    EXPECT_EQ(wire(pty), "$HT!");
    EXPECT_EQ(wire(other), "");
    unsetenv("ARM0502_SERIAL");
}

// A write error closes the port; the next send opens it again (here: another device).
TEST_F(Arm0502Test, AWriteErrorClosesThePortAndTheNextSendReopens)
{
    // Unlike a drive command, which refuses such a position and replaces such a time by 500, this
    // call clamps both: 3000 to 2500 and 20000 to 9999. It returns the frame's length.
    EXPECT_EQ(arm0502_send_one(1, 3000, 20000), 15);
    EXPECT_EQ(wire(pty), "#001P2500T9999!");
    pty_pair replacement;
    ASSERT_TRUE(replacement.ok());
    ::close(pty.slave()); // the device goes away: writes now fail
    pty.close_master();
    EXPECT_EQ(arm0502_send_raw("$QJ!", 4), -1);
    EXPECT_NE(log_text().find("[ERROR] arm0502: write failed: "), std::string::npos);

    // The setting is read again when the port is reopened, so the next command reaches the
    // replacement without a reset.
    ASSERT_EQ(setting_set("RCAGENT_SERIAL_PORT", replacement.path().c_str()), 0);
    valt_t v{0, 22, 600};
    arm0502_control_change(&v);
    EXPECT_EQ(wire(replacement), "#001P0600T0500!");
}

TEST_F(Arm0502Test, WithoutADeviceEverySendFailsAndTheRunGivesUp)
{
    // Nothing exists at this path inside the test's own root, so each open fails.
    ASSERT_EQ(setting_set("RCAGENT_SERIAL_PORT", log.root().path("/dev/ttyUSB0").c_str()), 0);
    arm0502_control_stop_init();
    EXPECT_EQ(arm0502_serial_stop_all(), 0);
    EXPECT_EQ(arm0502_send_raw("$TZ!", 4), -1);
    valt_t servo{0, 21, 1500};
    arm0502_control_change(&servo);
    valt_t chassis{0, 1, 80};
    arm0502_control_change(&chassis);
    arm0502_pwm_value(24, 1);

    // Static, because a lambda without captures can still reach it.
    static int sleeps = 0;
    arm0502_set_retry_sleep([](int s) { sleeps += s; });
    EXPECT_EQ(arm0502_serial_run(), -1);
    arm0502_set_retry_sleep(nullptr);
    // Twenty attempts with one second between them: no sleep follows the last.
    EXPECT_EQ(sleeps, 19);

    std::string text = log_text();
    for (const char *line :
         {"[WARN] arm0502: init serial not present (set ARM0502_SERIAL if needed)",
          "[WARN] arm0502: send failed (servo=0 pwm=1500 t=500)", "[WARN] arm0502: chassis send failed fb=1 lr=0",
          "[WARN] arm0502: link123 send failed pin=24 val=1", "[WARN] arm0502: serial_run could not open port"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    std::string open_failed = "arm0502: open " + log.root().path("/dev/ttyUSB0") + " failed: No such file";
    // One failed open for each of the six calls before the run, then its twenty attempts. The stop
    // and the link jog count once each, although they address several parts of the arm.
    EXPECT_EQ(log_count(text, open_failed), 1u + 1 + 1 + 1 + 1 + 1 + 20);
}
