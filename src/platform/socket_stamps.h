// What the kernel knows about a TCP socket's incoming data: when the data at its head
// arrived, and how far into the stream it is. Evidence for judging whether data waited.
#pragma once

#include <cstdint>

// Asks the kernel to stamp the arrival of incoming data on `fd` (SO_TIMESTAMPNS).
bool socket_stamp_arrivals(int fd);
// Arrival of the data at the head of `fd`'s receive queue (peeked, nothing is read), on
// the clock of `now_us` (monotonic microseconds, read at the call); `now_us` when
// nothing is waiting or no stamp came. The kernel merges data that waits into one
// buffer stamped with its newest arrival.
int64_t socket_head_arrival_us(int fd, int64_t now_us);
// Bytes of the stream that have arrived, and the offset of the next byte to be read;
// -1 when unknown (not TCP).
int64_t socket_bytes_received(int fd);
int64_t socket_read_offset(int fd);
