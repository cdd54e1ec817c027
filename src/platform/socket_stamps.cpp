// Arrival stamps and stream offsets of TCP sockets.
#include "platform/socket_stamps.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include <cstddef>
#include <cstring>

bool socket_stamp_arrivals(int fd)
{
    const int one = 1;
    return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) == 0;
}

int64_t socket_head_arrival_us(int fd, int64_t now_us)
{
    char byte;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + 64];
    iovec io{&byte, 1};
    msghdr mh{};
    mh.msg_iov = &io;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    if (recvmsg(fd, &mh, MSG_PEEK | MSG_DONTWAIT) != 1) return now_us;
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec at{};
        memcpy(&at, CMSG_DATA(c), sizeof at);
        // The stamp is on the real-time clock: its age moves it onto the caller's.
        const int64_t age_us = (int64_t(real.tv_sec) - int64_t(at.tv_sec)) * 1000000 +
                               (int64_t(real.tv_nsec) - int64_t(at.tv_nsec)) / 1000;
        return age_us > 0 ? now_us - age_us : now_us;
    }
    return now_us;
}

int64_t socket_bytes_received(int fd)
{
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_bytes_received) + sizeof ti.tcpi_bytes_received)
        return -1;
    return int64_t(ti.tcpi_bytes_received);
}

int64_t socket_read_offset(int fd)
{
    // The unread count first: data arriving in between can only move the offset later.
    int unread = 0;
    if (ioctl(fd, SIOCINQ, &unread) != 0) return -1;
    const int64_t received = socket_bytes_received(fd);
    return received < 0 ? -1 : received - unread;
}
