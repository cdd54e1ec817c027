// A TCP socket's reads served from one recvmsg: the stream comes out whole and in order
// whatever the writes and reads look like, its end and failures come as read(2) gives
// them, every other descriptor, thread and a socket no longer the owner's are read from
// the kernel, and the stamp is the data's arrival, never the read's.
#include "platform/socket_reads.h"

#include "platform/socket_stamps.h"
#include "platform/unique_fd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t mono_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int queued(int fd)
{
    int n = -1;
    ioctl(fd, SIOCINQ, &n);
    return n;
}

// A loopback TCP connection: `out` writes, `in` (non-blocking, stamped) is read through
// `r`, attached on the test's thread, whose owner's socket is `owner_fd`.
class SocketReads : public ::testing::Test {
protected:
    void SetUp() override
    {
        unique_fd l(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(0, bind(l.get(), reinterpret_cast<sockaddr *>(&a), sizeof a));
        ASSERT_EQ(0, listen(l.get(), 1));
        ASSERT_EQ(0, getsockname(l.get(), reinterpret_cast<sockaddr *>(&a), &len));
        out.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(0, connect(out.get(), reinterpret_cast<sockaddr *>(&a), sizeof a));
        in.reset(accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        ASSERT_TRUE(in);
        const int one = 1;
        setsockopt(out.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Refused under qemu-user, which has no such option to hand on.
        stamps = socket_stamp_arrivals(in.get());
        owner_fd = in.get();
        r.owner = &owner_fd;
        r.current_fd = [](void *owner) { return *static_cast<int *>(owner); };
        socket_reads_reset(&r, in.get());
        socket_reads_attach(&r);
    }
    void TearDown() override { socket_reads_attach(nullptr); }

    // The kernel turns arrival stamps on for the whole system from a work queue, a while
    // after the first socket asks (longer on a loaded machine); until then data is
    // stamped as it is read. Waits until a byte that waited is stamped as older.
    void await_live_stamps()
    {
        for (int i = 0; i < 200; i++) {
            send_all("w");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_EQ(1, socket_reads_fill(&r));
            const int64_t now = mono_us();
            const bool live = socket_reads_arrival_us(&r, now) <= now - 5000;
            char c = 0;
            ASSERT_EQ(1, read(in.get(), &c, 1));
            if (live) return;
        }
        FAIL() << "the kernel never stamped an arrival";
    }

    // Writes and waits until all of it is in `in`'s queue.
    void send_all(const std::string &data)
    {
        const int before = queued(in.get());
        ASSERT_EQ(ssize_t(data.size()), send(out.get(), data.data(), data.size(), MSG_NOSIGNAL));
        for (int i = 0; i < 2000 && queued(in.get()) < before + int(data.size()); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(before + int(data.size()), queued(in.get()));
    }
    // Reads as the MQTT library does: the type byte, the length a byte at a time, then
    // the body in as many reads as it takes. "" when the socket ran dry first; what was
    // read of a packet is kept in `part` for the next call.
    std::string next_packet()
    {
        for (;;) {
            const size_t want = wanted();
            if (want == 0) {
                std::string p = part;
                part.clear();
                return p;
            }
            std::string buf(want, '\0');
            const ssize_t n = read(in.get(), buf.data(), want);
            if (n <= 0) return "";
            part.append(buf, 0, size_t(n));
        }
    }
    // Bytes still to read of the packet in `part` (0: whole).
    size_t wanted() const
    {
        if (part.empty()) return 1;
        size_t len = 0, i = 1;
        for (int shift = 0;; shift += 7, i++) {
            if (i >= part.size()) return 1;
            len |= size_t(part[i] & 0x7f) << shift;
            if (!(part[i] & 0x80)) break;
        }
        return i + 1 + len - part.size();
    }
    static std::string packet(size_t body, char fill)
    {
        std::string p(1, char(0x30));
        for (size_t n = body;;) {
            const char b = char(n & 0x7f);
            n >>= 7;
            p += n ? char(b | 0x80) : b;
            if (!n) break;
        }
        return p + std::string(body, fill);
    }

    unique_fd out, in;
    bool stamps = false;
    int owner_fd = -1;
    socket_reads r;
    std::string part;
};

struct shape {
    const char *name;
    std::vector<size_t> bodies; // the packets' body sizes, in order
    std::vector<size_t> writes; // bytes of the stream each write takes (the rest last)
};

// Whatever the packets and the writes, every packet comes out whole and in order, and
// nothing is left behind. Data once buffered is read from there, ahead of what the
// kernel got after it.
TEST_F(SocketReads, TheStreamComesOutWholeAndInOrder)
{
    const shape shapes[] = {
        {"two packets in one write", {20, 90}, {}},
        {"a packet split across writes", {120}, {40}},
        {"split inside the length", {300}, {2}},
        {"many packets past the buffer's size", std::vector<size_t>(120, 60), {}},
        {"a packet larger than the buffer", {10, 10000, 10}, {5000}},
    };
    for (const shape &s : shapes) {
        SCOPED_TRACE(s.name);
        std::string stream;
        std::vector<std::string> want;
        for (size_t i = 0; i < s.bodies.size(); i++) {
            want.push_back(packet(s.bodies[i], char('a' + i % 26)));
            stream += want.back();
        }
        std::vector<std::string> writes;
        size_t at = 0;
        for (size_t n : s.writes) {
            writes.push_back(stream.substr(at, n));
            at += n;
        }
        writes.push_back(stream.substr(at));
        std::vector<std::string> got;
        for (const std::string &w : writes) {
            send_all(w);
            for (std::string p = next_packet(); !p.empty(); p = next_packet()) got.push_back(p);
            EXPECT_EQ(EAGAIN, errno) << "the socket ran dry";
        }
        EXPECT_EQ(want, got);
        EXPECT_FALSE(socket_reads_pending(&r));
        EXPECT_EQ(0, queued(in.get()));
    }
    // Buffered: the kernel's queue is empty, the bytes still come, ahead of later ones.
    send_all("0123456789");
    ASSERT_EQ(10, socket_reads_fill(&r));
    EXPECT_EQ(0, queued(in.get()));
    send_all("abc");
    char buf[16] = {};
    EXPECT_EQ(4, read(in.get(), buf, 4));
    EXPECT_EQ(-1, socket_reads_fill(&r)) << "a fill over buffered data";
    EXPECT_EQ(EBUSY, errno);
    EXPECT_EQ(6, read(in.get(), buf + 4, sizeof buf - 4));
    EXPECT_EQ(3, read(in.get(), buf + 10, sizeof buf - 10));
    EXPECT_EQ("0123456789abc", std::string(buf));
}

// The stream's end and a reset come after the data buffered before them, once each, as
// read(2) gives them; a dry socket reads as EAGAIN and keeps nothing.
TEST_F(SocketReads, EndAndFailureComeAsReadGivesThem)
{
    char buf[8];
    EXPECT_EQ(-1, socket_reads_fill(&r));
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_FALSE(socket_reads_pending(&r));
    errno = 0;
    EXPECT_EQ(-1, read(in.get(), buf, 1));
    EXPECT_EQ(EAGAIN, errno);

    send_all("xy");
    ASSERT_EQ(2, socket_reads_fill(&r));
    out.reset(); // the end
    EXPECT_EQ(1, read(in.get(), buf, 1));
    EXPECT_EQ(1, read(in.get(), buf, 1));
    for (int i = 0; i < 2000 && read(in.get(), buf, 1) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(0, read(in.get(), buf, 1)) << "the end, again";

    TearDown();
    SetUp();
    const linger hard{1, 0};
    ASSERT_EQ(0, setsockopt(out.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard));
    out.reset(); // a reset
    for (int i = 0; i < 2000 && socket_reads_fill(&r) < 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(socket_reads_pending(&r)) << "the fill kept the failure";
    errno = 0;
    EXPECT_EQ(-1, read(in.get(), buf, 1));
    EXPECT_EQ(ECONNRESET, errno);
    EXPECT_FALSE(socket_reads_pending(&r));
}

// With bytes buffered: another descriptor, the same socket on another thread, the
// socket once its owner no longer has it (its number taken by a pipe) and a thread
// without the buffer all read the kernel's data.
TEST_F(SocketReads, EverythingElseReadsTheKernel)
{
    send_all("buffered");
    ASSERT_EQ(8, socket_reads_fill(&r));
    send_all("kernel");
    char buf[16] = {};

    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    unique_fd pr(p[0]), pw(p[1]);
    ASSERT_EQ(4, write(pw.get(), "pipe", 4));
    EXPECT_EQ(4, read(pr.get(), buf, sizeof buf));
    EXPECT_EQ("pipe", std::string(buf, 4));

    ssize_t other = -1;
    std::thread([&] { other = read(in.get(), buf, sizeof buf); }).join();
    EXPECT_EQ(6, other);
    EXPECT_EQ("kernel", std::string(buf, 6));

    // The owner closed it and the number now names a pipe.
    owner_fd = -1;
    ASSERT_EQ(4, write(pw.get(), "next", 4));
    const int saved = dup(in.get());
    ASSERT_EQ(in.get(), dup2(pr.get(), in.get()));
    EXPECT_EQ(4, read(in.get(), buf, sizeof buf));
    EXPECT_EQ("next", std::string(buf, 4));
    ASSERT_EQ(in.get(), dup2(saved, in.get()));
    close(saved);

    owner_fd = in.get();
    EXPECT_EQ(3, read(in.get(), buf, 3));
    EXPECT_EQ("buf", std::string(buf, 3));
    socket_reads_attach(nullptr);
    send_all("late");
    EXPECT_EQ(4, read(in.get(), buf, sizeof buf)) << "a thread without the buffer";
    EXPECT_EQ("late", std::string(buf, 4));
    EXPECT_EQ(5u, socket_reads_buffered(&r));
}

// The stamp is when the data arrived: data that waited in the kernel or in the buffer
// is as old as it is, fresh data is fresh, and a fill that found nothing never lends
// the old stamp to what comes next.
TEST_F(SocketReads, TheStampIsTheArrivalNotTheRead)
{
    if (!stamps) GTEST_SKIP() << "the socket gives no arrival stamps here";
    ASSERT_NO_FATAL_FAILURE(await_live_stamps());
    constexpr int64_t WAIT_US = 450000;
    const int64_t sent = mono_us();
    send_all("old");
    std::this_thread::sleep_for(std::chrono::microseconds(WAIT_US));
    ASSERT_EQ(3, socket_reads_fill(&r));
    int64_t now = mono_us();
    EXPECT_LE(socket_reads_arrival_us(&r, now), now - WAIT_US) << "waited in the kernel";
    std::this_thread::sleep_for(std::chrono::microseconds(WAIT_US));
    now = mono_us();
    EXPECT_LE(socket_reads_arrival_us(&r, now), now - 2 * WAIT_US) << "waited in the buffer too";
    EXPECT_GE(socket_reads_arrival_us(&r, now), sent - 5000);

    char buf[4];
    ASSERT_EQ(3, read(in.get(), buf, sizeof buf));
    EXPECT_EQ(-1, socket_reads_fill(&r));
    now = mono_us();
    EXPECT_EQ(now, socket_reads_arrival_us(&r, now)) << "nothing came: no stamp";

    const int64_t before = mono_us();
    send_all("new");
    ASSERT_EQ(3, socket_reads_fill(&r));
    now = mono_us();
    const int64_t arrival = socket_reads_arrival_us(&r, now);
    EXPECT_GE(arrival, before - 5000);
    EXPECT_LE(arrival, now);
}

} // namespace
