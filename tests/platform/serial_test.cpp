// The serial helper on real pseudo-terminals: the settings the port really has after
// opening, that binary bytes pass both ways unchanged, the failure codes, and the
// open-and-report the serial models share.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/flight_file.h"
#include "platform/flight_ring.h"
#include "platform/serial.h"
#include "support/pty_pair.h"
#include "support/test_support.h"

namespace {

struct speed_case {
    int baud;
    speed_t speed;
};

class SerialTest : public ::testing::TestWithParam<speed_case> {};

} // namespace

TEST_P(SerialTest, OpenLeavesTheTerminalRaw8N1AtTheSpeedAndBlocking)
{
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    // Start from a cooked terminal with the flags the helper must clear.
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
    before.c_iflag |= IXON | IXOFF | IXANY | ICRNL;
    before.c_oflag |= OPOST;
    before.c_cflag |= PARENB | CSTOPB;
    before.c_lflag |= ICANON | ECHO | ECHOE | ISIG;
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &before), 0);

    serial_port_t port;
    ASSERT_EQ(serial_open(&port, pty.path().c_str(), GetParam().baud), SERIAL_OPEN_OK);
    EXPECT_EQ(port.open_flag, 1);
    EXPECT_EQ(std::string(port.path), pty.path());
    EXPECT_EQ(fcntl(port.handle, F_GETFL) & O_NONBLOCK, 0);

    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    EXPECT_EQ(cfgetispeed(&t), GetParam().speed);
    EXPECT_EQ(cfgetospeed(&t), GetParam().speed);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    serial_close(&port);
    EXPECT_EQ(port.handle, -1);
    EXPECT_EQ(port.open_flag, 0);
}

INSTANTIATE_TEST_SUITE_P(Speeds, SerialTest,
                         ::testing::Values(speed_case{9600, B9600}, speed_case{115200, B115200}),
                         [](const auto &info) { return "baud" + std::to_string(info.param.baud); });

// Bytes that a cooked terminal would translate or act on (CR, NL, XON, XOFF, Ctrl-C,
// 0xFF) arrive and leave unchanged; a read with nothing there returns 0 at once.
TEST(Serial, BinaryBytesPassBothWaysUnchanged)
{
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    serial_port_t port;
    ASSERT_EQ(serial_open(&port, pty.path().c_str(), 115200), SERIAL_OPEN_OK);
    const bytes_t data = {0x0D, 0x0A, 0x11, 0x13, 0x03, 0x00, 0xFF, 0x7F, 0x0D};

    unsigned char buf[64];
    EXPECT_EQ(serial_read(&port, buf, sizeof buf), 0);
    ASSERT_TRUE(pty.send(data));
    ssize_t n = serial_read(&port, buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(hex_of(bytes_t(buf, buf + n)), hex_of(data));

    ASSERT_EQ(serial_write_all(&port, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(hex_of(pty.take()), hex_of(data));
    ASSERT_EQ(serial_write_once(&port, data.data(), 3), 3);
    EXPECT_EQ(hex_of(pty.take()), "0D 0A 11");
    serial_close(&port);
}

TEST(Serial, FailuresLeaveThePortClosed)
{
    TempRoot root;
    root.write("/plain.txt", "not a terminal");
    serial_port_t port;
    EXPECT_EQ(serial_open(&port, root.path("/missing-tty").c_str(), 9600), SERIAL_OPEN_FAILED);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(port.handle, -1);
    EXPECT_EQ(serial_open(&port, root.path("/plain.txt").c_str(), 9600), SERIAL_GETATTR_FAILED);
    EXPECT_EQ(port.handle, -1);
    EXPECT_EQ(port.open_flag, 0);

    unsigned char b = 0;
    EXPECT_EQ(serial_write_all(&port, &b, 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(serial_write_once(&port, &b, 1), -1);
    EXPECT_EQ(serial_read(&port, &b, 1), -1);

    // The record keeps at most 63 characters of the path.
    std::string long_path = "/dev/" + std::string(100, 'x');
    EXPECT_EQ(serial_open(&port, long_path.c_str(), 9600), SERIAL_OPEN_FAILED);
    EXPECT_EQ(std::string(port.path), long_path.substr(0, 63));
}

// The shared open-and-report of the serial models: a port that was open is closed
// first, success is logged, each failure prints its line with the system's reason and
// leaves the port closed.
TEST(Serial, OpenReportedOnARealTerminalLogsAndReplacesTheOldHandle)
{
    TempRoot root;
    start_test_log();
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    serial_port_t port;
    ASSERT_EQ(serial_open_reported(&port, pty.path().c_str(), 115200), 0);
    const int first = port.handle;
    ASSERT_EQ(serial_open_reported(&port, pty.path().c_str(), 115200), 0);
    EXPECT_EQ(port.open_flag, 1);
    if (port.handle != first) {
        EXPECT_EQ(fcntl(first, F_GETFD), -1) << "the first handle was left open";
    }
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_NE(log_text().find("Serial port " + pty.path() + " opened successfully."), std::string::npos);
    serial_close(&port);
}

TEST(Serial, OpenReportedFailuresPrintTheReasonAndLeaveThePortClosed)
{
    TempRoot root;
    root.write("/plain.txt", "not a terminal");
    struct {
        std::string path;
        std::string printed;
    } const cases[] = {
        {root.path("/dev/ttyUSB9"),
         "Error: Failed to open serial port " + root.path("/dev/ttyUSB9") + " - No such file or directory\n"},
        {root.path("/plain.txt"), "Error: tcgetattr failed - Inappropriate ioctl for device\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        serial_port_t port;
        ::testing::internal::CaptureStderr();
        const int rc = serial_open_reported(&port, c.path.c_str(), 9600);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.printed);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(port.handle, -1);
        EXPECT_EQ(port.open_flag, 0);
    }
}

// A peer that stopped reading: once the output buffer is full a write fails with EAGAIN
// after its 100 ms wait instead of blocking its caller for ever; room again, it writes.
TEST(Serial, WritesToAPeerThatReadsNothingGiveUp)
{
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    serial_port_t port;
    ASSERT_EQ(serial_open(&port, pty.path().c_str(), 9600), SERIAL_OPEN_OK);
    ASSERT_TRUE(pty.fill_toward_master());
    const unsigned char cmd[3] = {0x00, 0x02, 0xFF};
    const auto t0 = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(serial_write_all(&port, cmd, sizeof cmd), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(serial_write_once(&port, cmd, sizeof cmd), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    // The peer reads again: the next command goes out.
    while (!pty.take(20).empty()) {
    }
    EXPECT_EQ(serial_write_all(&port, cmd, sizeof cmd), 3);
    serial_close(&port);
}

// The flight recorder sees what reached the controller: every frame written (the same
// frame twice is two commands), with its length and checksum, and nothing for a write
// that the peer never took.
TEST(Serial, TheFramesThatReachTheControllerAreRecorded)
{
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    serial_port_t port;
    ASSERT_EQ(serial_open(&port, pty.path().c_str(), 9600), SERIAL_OPEN_OK);
    std::unique_ptr<flight_ring> ring(flight_ring::create_anonymous(64));
    flight_ring_install(ring.get());
    const unsigned char stop[3] = {0x00, 0x01, 0xFF};
    const unsigned char frame[11] = {0x01, 0x03, 0x00, 0x10, 0x00, 0x1e, 0x45, 0xc3, 0x00, 0x01, 0x02};
    ASSERT_EQ(serial_write_all(&port, stop, sizeof stop), 3);
    ASSERT_EQ(serial_write_all(&port, stop, sizeof stop), 3);
    ASSERT_EQ(serial_write_once(&port, frame, sizeof frame), 11);
    EXPECT_EQ(hex_of(pty.take()), "00 01 FF 00 01 FF 01 03 00 10 00 1E 45 C3 00 01 02");
    ASSERT_TRUE(pty.fill_toward_master());
    const uint64_t before_full = ring->head();
    EXPECT_EQ(serial_write_all(&port, stop, sizeof stop), -1);
    EXPECT_EQ(serial_write_once(&port, stop, sizeof stop), -1);
    const uint64_t after_full = ring->head();
    flight_ring_install(nullptr);
    serial_close(&port);

    struct piece {
        int len, offset;
        uint32_t crc;
        std::string hex;
        bool operator==(const piece &) const = default;
    };
    std::vector<piece> got;
    for (uint64_t i = 0; i < ring->head(); i++) {
        flight_event e;
        ASSERT_TRUE(ring->read(i, &e));
        if (e.type == uint16_t(flight_ev::serial_frame)) got.push_back({e.a, e.b, uint32_t(e.c), e.text});
    }
    const uint32_t stop_crc = flight_crc32(0, stop, sizeof stop), frame_crc = flight_crc32(0, frame, sizeof frame);
    const std::vector<piece> want = {{3, 0, stop_crc, "0001ff"},
                                     {3, 0, stop_crc, "0001ff"},
                                     {11, 0, frame_crc, "01030010001e45c300"},
                                     {11, 9, frame_crc, "0102"}};
    EXPECT_TRUE(want == got) << got.size() << " pieces";
    EXPECT_EQ(before_full, after_full) << "a write that did not reach the controller was recorded";
}
