// Reads of one TCP socket served from a buffer of our own. One recvmsg takes what the
// kernel holds together with its arrival stamp; a library that reads the socket with
// read(2), a call for each part of a packet, is then served from the buffer by this
// process's own read(). That read() hands every other descriptor, every other thread
// and a socket no longer its owner's straight to the C library's.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

constexpr size_t SOCKET_READS_SIZE = 4096;

struct socket_reads {
    int fd = -1;
    // The owner's socket now: the buffer serves `fd` only while it is still that one
    // (once closed, its number may come back as another descriptor).
    int (*current_fd)(void *owner) = nullptr;
    void *owner = nullptr;
    size_t head = 0, tail = 0;
    bool end = false; // a fill found the stream's end: the next read returns 0
    int error = 0;    // a fill failed: the next read fails so
    bool stamped = false;
    timespec stamp{}; // the kernel's stamp (real-time clock) of the newest data filled
    char data[SOCKET_READS_SIZE];
};

// Serves the calling thread's reads of `r->fd` from `r` from now on (null: none).
void socket_reads_attach(socket_reads *r);
// A new socket `fd` (or -1): nothing buffered, no stamp.
void socket_reads_reset(socket_reads *r, int fd);
// Bytes buffered, or an end or failure still to hand on.
bool socket_reads_pending(const socket_reads *r);
size_t socket_reads_buffered(const socket_reads *r);
// Fills an empty buffer from the socket (MSG_DONTWAIT): the bytes taken; 0 when the
// stream ended or failed (kept for the next read); -1 with errno when nothing came
// (EAGAIN, EINTR) or the buffer is not empty (EBUSY).
ssize_t socket_reads_fill(socket_reads *r);
// When the buffered data arrived, on the clock of `now_us` (read at the call): the
// kernel's stamp of the newest data the fill took, so none of it looks older than it
// is; `now_us` without a stamp.
int64_t socket_reads_arrival_us(const socket_reads *r, int64_t now_us);
