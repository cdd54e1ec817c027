// Car 0105 against a motor controller played on a pseudo-terminal: the commands on the
// wire, the supervision of the replies and the open retries.
#include <gtest/gtest.h>

#include <thread>

#include "drivers/car0105_control.h"
#include "drivers/driver_test_support.h"
#include "platform/settings.h"
#include "platform/stop_flag.h"
#include "support/pty_pair.h"

namespace {

const bytes_t FWD_ON = {0x00, 0xF1, 0xFF}, BACK_ON = {0x00, 0xF2, 0xFF};
const bytes_t LEFT_ON = {0x00, 0xF3, 0xFF}, RIGHT_ON = {0x00, 0xF4, 0xFF};
const bytes_t FWD_OFF = {0x00, 0x01, 0xFF}, BACK_OFF = {0x00, 0x02, 0xFF};
const bytes_t LEFT_OFF = {0x00, 0x03, 0xFF}, RIGHT_OFF = {0x00, 0x04, 0xFF};

bytes_t cat(std::initializer_list<bytes_t> parts)
{
    bytes_t all;
    for (const bytes_t &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}
const bytes_t STOP_SEQUENCE = cat({BACK_OFF, FWD_OFF, LEFT_OFF, RIGHT_OFF});

int count_of(const std::string &text, const std::string &what) { return int(log_count(text, what)); }

// The car's port opened on a fresh pseudo-terminal; the opening's stop sequence taken.
class Car0105Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        ASSERT_EQ(setting_set("RCAGENT_SERIAL_PORT", pty.path().c_str()), 0);
        ASSERT_EQ(car0105_serial_init(), 0);
        ASSERT_EQ(hex_of(pty.take()), hex_of(STOP_SEQUENCE));
    }
    void TearDown() override { car0105_serial_close(); }

    // Polls `n` times with nothing from the controller.
    void silent_polls(int n)
    {
        for (int i = 0; i < n; ++i) car0105_serial_poll();
    }

    scoped_test_log log;
    pty_pair pty;
};

} // namespace

TEST_F(Car0105Test, OpeningSetsThePortUpAt9600AndStopsTheMotors)
{
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    std::string text = log_text();
    EXPECT_NE(text.find("Serial port " + pty.path() + " opened successfully."), std::string::npos);
    EXPECT_NE(text.find("串口超时，停止运行"), std::string::npos);
    EXPECT_NE(text.find("串口初始化成功"), std::string::npos);
}

TEST_F(Car0105Test, DriveSendsOnAtTheThresholdElseTheOpposingPairOff)
{
    struct drive_case {
        int mode, val;
        bytes_t wire;
    };
    const drive_case cases[] = {
        {1, 49, cat({FWD_OFF, BACK_OFF})},
        {1, 50, FWD_ON},
        {1, 255, FWD_ON},
        {2, 49, cat({FWD_OFF, BACK_OFF})},
        {2, 50, BACK_ON},
        {2, -3, cat({FWD_OFF, BACK_OFF})},
        {3, 44, cat({LEFT_OFF, RIGHT_OFF})},
        {3, 45, LEFT_ON},
        {4, 44, cat({LEFT_OFF, RIGHT_OFF})},
        {4, 45, RIGHT_ON},
        {0, 100, {}},
        {5, 100, {}},
    };
    // Every call marks a drive command as pending, also one of an unknown mode.
    EXPECT_EQ(car0105_stop_pending(), 0);
    valt_t unknown{0, 9, 100};
    car0105_control_change(&unknown);
    EXPECT_EQ(car0105_stop_pending(), 1);
    for (const drive_case &c : cases) {
        valt_t v{7, c.mode, c.val};
        car0105_control_change(&v);
        EXPECT_EQ(hex_of(pty.take()), hex_of(c.wire)) << "mode " << c.mode << " val " << c.val;
    }
    EXPECT_NE(log_text().find("val:49"), std::string::npos);
    car0105_control_change(nullptr);
    EXPECT_TRUE(pty.take().empty());
}

// About half a second of silence while driving: the stop sequence on four consecutive
// polls, then nothing until the controller answers while a drive command is pending.
TEST_F(Car0105Test, SilenceWhileDrivingStopsFourTimesThenRests)
{
    valt_t fwd{0, 1, 80};
    car0105_control_change(&fwd);
    ASSERT_EQ(hex_of(pty.take(20)), hex_of(FWD_ON));

    silent_polls(20);
    EXPECT_EQ(car0105_serial_count(), 20);
    ASSERT_TRUE(pty.send(FWD_ON)); // a valid reply resets the count
    car0105_serial_poll();
    EXPECT_EQ(car0105_serial_count(), 0);

    silent_polls(50);
    EXPECT_TRUE(pty.take(20).empty()) << "stopped before the 51st silent poll";
    for (int count = 51; count <= 54; ++count) {
        car0105_serial_poll();
        EXPECT_EQ(car0105_serial_count(), count);
        EXPECT_EQ(hex_of(pty.take(20)), hex_of(STOP_SEQUENCE)) << "poll " << count;
    }
    EXPECT_EQ(car0105_stop_pending(), 0);
    silent_polls(30);
    EXPECT_EQ(car0105_serial_count(), 55);
    EXPECT_TRUE(pty.take(20).empty());

    // A reply without a pending drive command does not reset the count.
    ASSERT_TRUE(pty.send(FWD_ON));
    car0105_serial_poll();
    EXPECT_EQ(car0105_serial_count(), 55);
    // New drive commands while the controller stays silent: still no further stops.
    car0105_control_change(&fwd);
    pty.take(20);
    silent_polls(60);
    EXPECT_TRUE(pty.take(20).empty());
    // The controller answers: the count starts again.
    ASSERT_TRUE(pty.send(FWD_ON));
    car0105_serial_poll();
    EXPECT_EQ(car0105_serial_count(), 0);
    EXPECT_EQ(count_of(log_text(), "串口超时，停止运行"), 1 + 4);
}

TEST_F(Car0105Test, RepliesAreClassifiedByTheBytesOfTheirOwnRead)
{
    struct reply_case {
        bytes_t reply;
        bool valid;
        const char *log_line; // null: a read too short to classify
    };
    const reply_case cases[] = {
        {{0x00, 0xF1, 0xFF}, true, "收到串口数据"},
        {{0x12, 0x34, 0x56, 0xEF}, true, "收到串口数据"},
        {{0x00, 0xFF}, false, nullptr},
        {{0x00, 0x01, 0x02}, false, "串口数据大于3字节，但格式不正确"},
        // Three bytes after a read that had 0xEF at index 3: the old byte does not count.
        {{0x01, 0x02, 0x03}, false, "串口数据大于3字节，但格式不正确"},
    };
    valt_t fwd{0, 1, 80};
    for (const reply_case &c : cases) {
        car0105_control_change(&fwd);
        ASSERT_TRUE(pty.send(FWD_ON));
        car0105_serial_poll();
        silent_polls(5);
        pty.take(10);
        size_t log_before = log_text().size();
        ASSERT_TRUE(pty.send(c.reply));
        car0105_serial_poll();
        EXPECT_EQ(car0105_serial_count(), c.valid ? 0 : 6) << hex_of(c.reply);
        std::string text = log_text().substr(log_before);
        if (c.log_line)
            EXPECT_NE(text.find(c.log_line), std::string::npos) << hex_of(c.reply);
        else
            EXPECT_EQ(text.find("串口数据"), std::string::npos) << hex_of(c.reply);
    }
}

// A drive command from another thread never lands inside a stop sequence (which would
// leave that motor on after the stop).
TEST_F(Car0105Test, StopSequencesAreNotSplitByOtherThreads)
{
    std::thread driver([] {
        valt_t fwd{0, 1, 80};
        for (int i = 0; i < 20; ++i) car0105_control_change(&fwd);
    });
    for (int i = 0; i < 5; ++i) car0105_serial_stop();
    driver.join();
    bytes_t wire = pty.take();
    ASSERT_EQ(wire.size(), 3u * (5 * 4 + 20));
    int stops = 0;
    for (size_t at = 0; at + 3 <= wire.size(); at += 3) {
        if (bytes_t(wire.begin() + long(at), wire.begin() + long(at) + 3) != BACK_OFF) continue;
        ASSERT_LE(at + 12, wire.size());
        EXPECT_EQ(hex_of(bytes_t(wire.begin() + long(at), wire.begin() + long(at) + 12)), hex_of(STOP_SEQUENCE))
            << "at byte " << at;
        ++stops;
    }
    EXPECT_EQ(stops, 5);
}

TEST_F(Car0105Test, RunSupervisesUntilTheAgentStops)
{
    car0105_serial_close();
    pty.take(10);
    int result = 1;
    std::thread run([&] { result = car0105_serial_run(); });
    stop_and_join stopper(run);
    // The opening's stop sequence, then (the controller never answers) about half a
    // second later the timeout's four.
    bytes_t seen;
    ASSERT_TRUE(eventually(
        [&] {
            bytes_t b = pty.take(10);
            seen.insert(seen.end(), b.begin(), b.end());
            return seen.size() >= 5 * STOP_SEQUENCE.size();
        },
        5000))
        << hex_of(seen);
    EXPECT_EQ(hex_of(seen),
              hex_of(cat({STOP_SEQUENCE, STOP_SEQUENCE, STOP_SEQUENCE, STOP_SEQUENCE, STOP_SEQUENCE})));
    app_stop_set(true);
    run.join();
    EXPECT_EQ(result, 0);
    std::string text = log_text();
    for (const char *line : {"设备为串口打开设备", "尝试连接串口 (第 1 次)...", "串口连接成功！", "串口启动成功"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

namespace {
int s_sleeps = 0;
int s_slept_s = 0;
void count_sleep(int s)
{
    ++s_sleeps;
    s_slept_s += s;
}
} // namespace

TEST(Car0105, CommandsBeforeThePortIsOpenFailOneByOne)
{
    scoped_test_log log;
    car0105_serial_stop();
    valt_t back{0, 2, 10};
    car0105_control_change(&back);
    std::string text = log_text();
    EXPECT_EQ(count_of(text, "[ERROR] Port not open or invalid pointer."), 4 + 2);
    EXPECT_NE(text.find("串口超时，停止运行"), std::string::npos);
}

TEST(Car0105, RunGivesUpAfter500FailedOpensTenSecondsApart)
{
    scoped_test_log log;
    ASSERT_EQ(setting_set("RCAGENT_SERIAL_PORT", log.root().path("/dev/ttyUSB0").c_str()), 0);
    car0105_set_retry_sleep(count_sleep);
    testing::internal::CaptureStderr();
    EXPECT_EQ(car0105_serial_run(), -1);
    std::string err = testing::internal::GetCapturedStderr();
    car0105_set_retry_sleep(nullptr);

    EXPECT_EQ(s_sleeps, 499);
    EXPECT_EQ(s_slept_s, 4990);
    EXPECT_EQ(count_of(err, "Error: Failed to open serial port " + log.root().path("/dev/ttyUSB0") +
                                " - No such file or directory\n"),
              500);
    std::string text = log_text();
    EXPECT_EQ(count_of(text, "串口连接失败，10秒后重试..."), 500);
    EXPECT_NE(text.find("尝试连接串口 (第 500 次)..."), std::string::npos);
    EXPECT_EQ(text.find("尝试连接串口 (第 501 次)"), std::string::npos);
    EXPECT_NE(text.find("[ERROR] 达到最大重试次数 (500 次)"), std::string::npos);
    EXPECT_NE(text.find("串口启动失败"), std::string::npos);
    EXPECT_NE(text.find("串口关闭成功"), std::string::npos);
}

TEST(Car0105, AStopRequestEndsTheRetries)
{
    scoped_test_log log;
    ASSERT_EQ(setting_set("RCAGENT_SERIAL_PORT", log.root().path("/dev/ttyUSB0").c_str()), 0);
    car0105_set_retry_sleep([](int) { app_stop_set(true); });
    testing::internal::CaptureStderr();
    EXPECT_EQ(car0105_serial_run(), -1);
    testing::internal::GetCapturedStderr();
    car0105_set_retry_sleep(nullptr);
    EXPECT_EQ(count_of(log_text(), "尝试连接串口"), 1);
}

TEST(Car0105, ANonTerminalFailsAtReadingItsAttributes)
{
    scoped_test_log log;
    log.root().write("/not-a-tty", "");
    ASSERT_EQ(setting_set("RCAGENT_SERIAL_PORT", log.root().path("/not-a-tty").c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(car0105_serial_init(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: tcgetattr failed - Inappropriate ioctl for device\n");
    car0105_serial_stop();
    EXPECT_NE(log_text().find("Port not open or invalid pointer."), std::string::npos);
}

// The watchdog's stop for a silence: the stop sequence once after drive commands, then
// nothing while the car stands (the shutdown's final stop always sends it).
TEST_F(Car0105Test, WatchdogStopSendsTheSequenceOncePerSilence)
{
    car0105_watchdog_stop();
    EXPECT_TRUE(pty.take(30).empty()) << "nothing was driven";
    valt_t forward{0, 1, 80};
    car0105_control_change(&forward);
    EXPECT_EQ(hex_of(pty.take()), hex_of(FWD_ON));
    car0105_watchdog_stop();
    EXPECT_EQ(hex_of(pty.take()), hex_of(STOP_SEQUENCE));
    car0105_watchdog_stop();
    EXPECT_TRUE(pty.take(30).empty()) << "stopped again while the car stands";
    car0105_serial_stop();
    EXPECT_EQ(hex_of(pty.take()), hex_of(STOP_SEQUENCE));
}

// The loop polls every 10 ms while it counts the controller's silence, and waits for
// the controller once the count rests (an idle car wakes for nothing).
TEST_F(Car0105Test, LoopWaitsForTheControllerOnceTheCountRests)
{
    EXPECT_EQ(car0105_poll_wait_ms(), 10);
    silent_polls(54);
    pty.take();
    EXPECT_EQ(car0105_poll_wait_ms(), 10);
    silent_polls(1);
    EXPECT_EQ(car0105_serial_count(), 55);
    EXPECT_EQ(car0105_poll_wait_ms(), -1);
}
