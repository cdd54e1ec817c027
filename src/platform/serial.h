// Serial ports of the serial-driven models (those with serial supervision in their
// record): one raw 8N1 set-up shared by all of them. Each driver keeps its own port
// record; this module only opens, configures, writes, reads and closes it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>

struct serial_port_t {
    // Taken by every writer (and by whoever opens or closes the port while other threads
    // may write), so that commands from different threads never interleave on the wire.
    std::mutex lock;
    std::atomic<int> handle{-1};   // -1 when closed
    char path[64] = {};            // at most 63 characters, always NUL-terminated
    std::atomic<int> open_flag{0}; // 1 once opened and configured
};

// Results of serial_open(); errno tells why.
enum serial_open_result {
    SERIAL_OPEN_OK = 0,
    SERIAL_OPEN_FAILED = -1,    // open() failed
    SERIAL_GETATTR_FAILED = -2, // tcgetattr() failed (the port is closed again)
    SERIAL_SETATTR_FAILED = -3, // tcsetattr() failed (the port is closed again)
};

// Copies `path` (cut to 63 characters) into the record and opens it read-write, without
// controlling terminal, non-blocking; then clears the file status flags (blocking
// writes) and applies serial_configure(). Sets the open flag on success. The caller
// holds port->lock when other threads may use the port.
[[nodiscard]] int serial_open(serial_port_t *port, const char *path, int baud);

// serial_open() under the port's lock (closing the port first if it is open), with the
// report the serial models give: a failure prints "Error: Failed to open serial port %s
// - %s\n", "Error: tcgetattr failed - %s\n" or "Error: tcsetattr failed - %s\n" (with
// the system's reason) to standard error; success logs info "Serial port %s opened
// successfully.". 0, or -1 with the port closed.
[[nodiscard]] int serial_open_reported(serial_port_t *port, const char *path, int baud);

// Raw 8N1 at `baud` (9600 or 115200) in and out: no software flow control, no output
// processing, no input translation, no echo, no signals, no canonical mode; VMIN 0 and
// VTIME 0 (a read returns at once with what is there). Applied at once, then both
// queues flushed. 0, or a serial_open_result.
[[nodiscard]] int serial_configure(int fd, int baud);

// Closes the handle if it is open; handle -1, open flag 0. Caller holds port->lock
// when other threads may use the port.
void serial_close(serial_port_t *port);

// Writes all `len` bytes, continuing after partial writes and repeating writes
// interrupted by a signal. Returns len, or -1 with errno (EAGAIN: the output buffer
// stayed full for 100 ms, the peer reads nothing; EBADF when the port is not open).
// Caller holds port->lock.
[[nodiscard]] ssize_t serial_write_all(serial_port_t *port, const void *data, size_t len);

// One write call (a short write is not completed), after waiting at most 100 ms for
// room (EAGAIN after that). Bytes written or -1 with errno. Caller holds port->lock.
[[nodiscard]] ssize_t serial_write_once(serial_port_t *port, const void *data, size_t len);

// One read of up to `len` bytes; returns at once (VMIN/VTIME 0). Bytes read, 0 when
// nothing is there, -1 with errno.
[[nodiscard]] ssize_t serial_read(serial_port_t *port, void *buf, size_t len);

// The port path of the serial models: setting RCAGENT_SERIAL_PORT, used as given (it
// names a device, not a file under the agent's root).
std::string serial_default_path();
