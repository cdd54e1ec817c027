// Positioning device 0403 against a positioning module played on a pseudo-terminal:
// the Modbus command on the wire (checked against a CRC computed here), the frames
// that are stored and those that are not, and the half-second publications.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "drivers/driver_test_support.h"
#include "drivers/pg0403_serial.h"
#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "mqtt/mqtt_heartbeat.h"
#include "mqtt/publish_capture.h"
#include "platform/settings.h"
#include "platform/stop_flag.h"
#include "support/pty_pair.h"

namespace {

// Voluntary context switches of thread `tid` of this process.
long thread_switches(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
    return -1;
}

// CRC-16/MODBUS: reflected polynomial 0xA001, initial value 0xFFFF.
uint16_t crc16_modbus(const bytes_t &data)
{
    uint16_t crc = 0xFFFF;
    for (unsigned char b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// Write multiple registers (0x10) to slave 1: register 0x003B, one register, the value.
bytes_t register_write(uint16_t value)
{
    bytes_t frame = {0x01,
                     0x10,
                     0x00,
                     0x3B,
                     0x00,
                     0x01,
                     0x02,
                     static_cast<unsigned char>(value >> 8),
                     static_cast<unsigned char>(value)};
    uint16_t crc = crc16_modbus(frame);
    frame.push_back(static_cast<unsigned char>(crc & 0xFF)); // low byte first
    frame.push_back(static_cast<unsigned char>(crc >> 8));
    return frame;
}

bytes_t position_frame(unsigned char tag, uint16_t x, uint16_t y, unsigned char byte10 = 1, size_t size = 17)
{
    // Built at full length, then cut or padded, so short frames never write past the end.
    bytes_t f(17, 0x55);
    f[8] = tag;
    f[10] = byte10;
    f[13] = static_cast<unsigned char>(x >> 8);
    f[14] = static_cast<unsigned char>(x);
    f[15] = static_cast<unsigned char>(y >> 8);
    f[16] = static_cast<unsigned char>(y);
    f.resize(size, 0x55);
    return f;
}

constexpr const char *NUMBER = "RC040300000001";

class Pg0403Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        log.root().write("/home/orangepi/car/master/Deviceld.txt", std::string(NUMBER) + "\n");
        device_id_file_init();
        device_mqtt_topic_init();
        ASSERT_EQ(setting_set("RCAGENT_SERIAL_PORT", pty.path().c_str()), 0);
        pg0403_reset();
        capture_begin();
        heartbeat_reports_start(); // the agent publishes the reported positions
    }
    void TearDown() override
    {
        mqtt_set_publish_hook(nullptr);
        model_report_set_sink(nullptr);
        pg0403_reset();
    }

    // Polls `n` times, the module sending nothing.
    void polls(int n)
    {
        for (int i = 0; i < n; ++i) pg0403_serial_poll();
    }

    scoped_test_log log;
    pty_pair pty;
};

std::string position_json(int id, int x, int y)
{
    return "{\"body\":{\"id\":" + std::to_string(id) + ",\"resX\":" + std::to_string(x) +
           ",\"resY\":" + std::to_string(y) + "},\"head\":{\"message_type\":1}}";
}

} // namespace

TEST_F(Pg0403Test, OpeningSwitchesContinuousOutputOnAt115200)
{
    ASSERT_EQ(pg0403_serial_init_send(), 0);
    EXPECT_EQ(hex_of(pty.take()), hex_of(register_write(4)));
    EXPECT_EQ(hex_of(bytes_t(stop_modbus, stop_modbus + 11)), hex_of(register_write(0)));
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_NE(log_text().find("Serial port " + pty.path() + " opened successfully."), std::string::npos);
}

TEST_F(Pg0403Test, OnlyWellFormedFramesOfTags0To29AreStored)
{
    ASSERT_EQ(pg0403_serial_init_send(), 0);
    pty.take();
    struct frame_case {
        const char *name;
        bytes_t frame;
        int tag;
        uint16_t x, y; // stored afterwards (0, 0: untouched)
    };
    const frame_case cases[] = {
        {"tag 3", position_frame(3, 500, 600), 3, 500, 600},
        {"unsigned coordinates", position_frame(29, 0xFFFF, 0xFFFF), 29, 65535, 65535},
        {"CR and NL bytes arrive unchanged", position_frame(4, 0x0D0A, 0x0A0D), 4, 0x0D0A, 0x0A0D},
        {"tag 30", position_frame(30, 700, 800), 30, 0, 0},
        {"tag 200 (no sign)", position_frame(200, 700, 800), 5, 0, 0},
        {"byte 10 not 1", position_frame(6, 700, 800, 2), 6, 0, 0},
        {"16 bytes", position_frame(7, 700, 800, 1, 16), 7, 0, 0},
        {"longer read, first frame counts",
         [] {
             bytes_t two = position_frame(8, 100, 200);
             bytes_t second = position_frame(8, 300, 400);
             two.insert(two.end(), second.begin(), second.end());
             return two;
         }(),
         8, 100, 200},
    };
    for (const frame_case &c : cases) {
        ASSERT_TRUE(pty.send(c.frame)) << c.name;
        pg0403_serial_poll();
        EXPECT_EQ(pg0403_tag_x(c.tag), c.x) << c.name;
        EXPECT_EQ(pg0403_tag_y(c.tag), c.y) << c.name;
    }
    for (int tag : {5, 6, 7}) EXPECT_EQ(pg0403_tag_x(tag), 0) << tag;
}

TEST_F(Pg0403Test, SeenTagsArePublishedEvery51Polls)
{
    ASSERT_EQ(pg0403_serial_init_send(), 0);
    polls(60);
    EXPECT_TRUE(take_published().empty()) << "nothing seen, nothing published";

    pg0403_reset();
    ASSERT_EQ(pg0403_serial_init_send(), 0);
    ASSERT_TRUE(pty.send(position_frame(3, 500, 600)));
    pg0403_serial_poll();
    ASSERT_TRUE(pty.send(position_frame(12, 0, 900))); // x 0: never published
    pg0403_serial_poll();
    ASSERT_TRUE(pty.send(position_frame(1, 7, 8)));
    pg0403_serial_poll();
    polls(48);
    EXPECT_TRUE(take_published().empty()) << "published before the 52nd poll";
    pg0403_serial_poll();
    auto sent = take_published();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].topic, std::string("positioning/") + NUMBER);
    EXPECT_EQ(sent[0].payload, position_json(1, 7, 8));
    EXPECT_EQ(sent[1].payload, position_json(3, 500, 600));
    EXPECT_EQ(sent[1].qos, 0);

    // Tags are never forgotten: the next publication 51 polls later repeats them.
    polls(50);
    EXPECT_TRUE(take_published().empty());
    pg0403_serial_poll();
    EXPECT_EQ(take_published().size(), 2u);
}

// While the module sends nothing the loop waits for it instead of passing every 10 ms,
// and still publishes the seen tags about every half second; a frame wakes it at once.
TEST_F(Pg0403Test, TheRunWaitsForTheModuleAndKeepsItsPublications)
{
    int result = 1;
    std::atomic<pid_t> tid{0};
    std::thread run([&] {
        tid = pid_t(syscall(SYS_gettid));
        result = pg0403_serial_run();
    });
    stop_and_join stopper(run);
    ASSERT_TRUE(eventually([&] { return !pty.take(5).empty(); })); // the continuous-output command
    ASSERT_TRUE(pty.send(position_frame(4, 11, 22), false));
    ASSERT_TRUE(eventually([] { return pg0403_tag_x(4) == 11; }, 3000));
    (void)take_published();
    const long s0 = thread_switches(tid);
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    const long woke = thread_switches(tid) - s0;
    const size_t published = take_published().size();
    EXPECT_LE(woke, 30) << "the loop passes every 10 ms with nothing to read";
    EXPECT_GE(published, 2u) << "publications stopped while the module was quiet";
    EXPECT_LE(published, 7u);
    // A frame is read as it comes, not at the next publication.
    ASSERT_TRUE(pty.send(position_frame(4, 33, 44), false));
    EXPECT_TRUE(eventually([] { return pg0403_tag_x(4) == 33; }, 3000));
    app_stop_set(true);
    run.join();
    EXPECT_EQ(result, 0);
}

TEST_F(Pg0403Test, RunStreamsUntilTheAgentStops)
{
    int result = 1;
    std::thread run([&] { result = pg0403_serial_run(); });
    stop_and_join stopper(run);
    ASSERT_TRUE(eventually([&] { return !pty.take(5).empty(); }));
    ASSERT_TRUE(pty.send(position_frame(9, 1234, 4321), false));
    std::vector<published_message> sent;
    ASSERT_TRUE(eventually(
        [&] {
            auto more = take_published();
            sent.insert(sent.end(), more.begin(), more.end());
            return !sent.empty();
        },
        5000));
    EXPECT_EQ(sent[0].payload, position_json(9, 1234, 4321));
    app_stop_set(true);
    run.join();
    EXPECT_EQ(result, 0);
    std::string text = log_text();
    EXPECT_NE(text.find("设备为串口打开设备"), std::string::npos);
    EXPECT_NE(text.find("串口启动成功"), std::string::npos);
}

TEST_F(Pg0403Test, WithoutAModuleTheRunEndsAtOnce)
{
    ASSERT_EQ(setting_set("RCAGENT_SERIAL_PORT", log.root().path("/dev/ttyUSB0").c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pg0403_serial_run(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Failed to open serial port " +
                                                          log.root().path("/dev/ttyUSB0") +
                                                          " - No such file or directory\n");
    std::string text = log_text();
    EXPECT_NE(text.find("[INFO] 串口启动失败"), std::string::npos);
    EXPECT_NE(text.find("[ERROR] Error: Port not open."), std::string::npos);
    EXPECT_TRUE(take_published().empty());
}
