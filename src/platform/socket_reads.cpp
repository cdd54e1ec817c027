// Reads of a TCP socket from a buffer of our own, and the process's read() that serves
// them.
#include "platform/socket_reads.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

// A sanitizer's own read(), where one is linked in: it keeps seeing every read.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the runtimes' own name for it
extern "C" ssize_t __interceptor_read(int fd, void *buf, size_t n) __attribute__((weak));

namespace {

using read_fn = ssize_t (*)(int, void *, size_t);

std::atomic<read_fn> s_next_read{nullptr};

__attribute__((constructor)) void find_next_read()
{
    read_fn f = __interceptor_read;
    if (!f) f = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
    s_next_read.store(f, std::memory_order_release);
}

// The read() ours stands in front of. Before it is found (another constructor reading
// early), the system call itself: async-signal-safe like read(2), as callers expect.
ssize_t next_read(int fd, void *buf, size_t n)
{
    if (read_fn f = s_next_read.load(std::memory_order_acquire)) return f(fd, buf, n);
    return ssize_t(syscall(SYS_read, fd, buf, n));
}

// Plain pointer, initial-exec: reading it allocates nothing, also in a signal handler.
thread_local socket_reads *t_reads __attribute__((tls_model("initial-exec"))) = nullptr;

bool serves(const socket_reads *r, int fd)
{
    return r && fd >= 0 && fd == r->fd && (!r->current_fd || r->current_fd(r->owner) == fd);
}

// Takes what the socket holds into the empty buffer: the bytes; 0 at the end or on a
// failure (kept to hand on); -1 when nothing came (errno as recvmsg left it).
ssize_t fill(socket_reads *r, int flags)
{
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + 64];
    iovec io{r->data, sizeof r->data};
    msghdr mh{};
    mh.msg_iov = &io;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    r->stamped = false; // an old stamp never stands for what comes next
    const ssize_t got = recvmsg(r->fd, &mh, flags);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
        r->error = errno;
        return 0;
    }
    if (got == 0) {
        r->end = true;
        return 0;
    }
    r->head = 0;
    r->tail = size_t(got);
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        memcpy(&r->stamp, CMSG_DATA(c), sizeof r->stamp);
        r->stamped = true;
    }
    return got;
}

// The end or failure a fill found, handed on once as read(2) would have.
ssize_t hand_on(socket_reads *r)
{
    if (r->error != 0) {
        errno = r->error;
        r->error = 0;
        return -1;
    }
    r->end = false;
    return 0;
}

// One read of the socket: from the buffer, which is filled first when empty. A read
// as large as the buffer goes straight to the socket.
ssize_t serve(socket_reads *r, void *buf, size_t n)
{
    if (n == 0) return 0;
    if (r->head == r->tail) {
        if (r->end || r->error != 0) return hand_on(r);
        if (n >= sizeof r->data) return next_read(r->fd, buf, n);
        const ssize_t got = fill(r, 0);
        if (got < 0) return -1;
        if (got == 0) return hand_on(r);
    }
    const size_t k = std::min(n, r->tail - r->head);
    memcpy(buf, r->data + r->head, k);
    r->head += k;
    if (r->head == r->tail) r->head = r->tail = 0;
    return ssize_t(k);
}

} // namespace

// Every read() of the process that is not the C library's own comes here: a thread's
// reads of the socket it attached are served from its buffer, the rest go on at once.
extern "C" ssize_t read(int fd, void *buf, size_t n)
{
    socket_reads *r = t_reads;
    if (!serves(r, fd)) return next_read(fd, buf, n);
    return serve(r, buf, n);
}

void socket_reads_attach(socket_reads *r) { t_reads = r; }

void socket_reads_reset(socket_reads *r, int fd)
{
    r->fd = fd;
    r->head = r->tail = 0;
    r->end = false;
    r->error = 0;
    r->stamped = false;
}

bool socket_reads_pending(const socket_reads *r) { return r->head != r->tail || r->end || r->error != 0; }

size_t socket_reads_buffered(const socket_reads *r) { return r->tail - r->head; }

ssize_t socket_reads_fill(socket_reads *r)
{
    if (socket_reads_pending(r) || r->fd < 0) {
        errno = r->fd < 0 ? EBADF : EBUSY;
        return -1;
    }
    return fill(r, MSG_DONTWAIT);
}

int64_t socket_reads_arrival_us(const socket_reads *r, int64_t now_us)
{
    if (!r->stamped) return now_us;
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    // The stamp is on the real-time clock: its age moves it onto the caller's.
    const int64_t age_us = (int64_t(real.tv_sec) - int64_t(r->stamp.tv_sec)) * 1000000 +
                           (int64_t(real.tv_nsec) - int64_t(r->stamp.tv_nsec)) / 1000;
    return age_us > 0 ? now_us - age_us : now_us;
}
