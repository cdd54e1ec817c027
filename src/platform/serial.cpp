#include "platform/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "modules/logger/mylog.h"
#include "platform/flight_ring.h"
#include "platform/os_error.h"
#include "platform/settings.h"
#include "platform/unique_fd.h"

namespace {

speed_t speed_of(int baud)
{
    switch (baud) {
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    default:
        return B115200;
    }
}

} // namespace

int serial_configure(int fd, int baud)
{
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return SERIAL_GETATTR_FAILED;
    cfsetispeed(&tio, speed_of(baud));
    cfsetospeed(&tio, speed_of(baud));
    // No software flow control; and no CR/NL translation or bit stripping either: the
    // position frames are binary, and a tty's default ICRNL would turn a 0x0D
    // coordinate byte into 0x0A.
    tio.c_iflag &= ~(IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP);
    tio.c_oflag &= ~OPOST;
    tio.c_cflag &= ~(PARENB | CSTOPB | CSIZE);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return SERIAL_SETATTR_FAILED;
    tcflush(fd, TCIOFLUSH);
    return SERIAL_OPEN_OK;
}

int serial_open(serial_port_t *port, const char *path, int baud)
{
    port->handle = -1;
    port->open_flag = 0;
    std::snprintf(port->path, sizeof port->path, "%s", path ? path : "");
    unique_fd fd(::open(port->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return SERIAL_OPEN_FAILED;
    fcntl(fd.get(), F_SETFL, 0); // blocking writes from here on
    int rc = serial_configure(fd.get(), baud);
    if (rc != SERIAL_OPEN_OK) return rc; // closed on the way out, errno kept
    port->handle = fd.release();
    port->open_flag = 1;
    return SERIAL_OPEN_OK;
}

int serial_open_reported(serial_port_t *port, const char *path, int baud)
{
    int rc;
    int err;
    {
        std::lock_guard<std::mutex> g(port->lock);
        serial_close(port);
        rc = serial_open(port, path, baud);
        err = errno;
    }
    switch (rc) {
    case SERIAL_OPEN_OK:
        my_zlog_info("Serial port %s opened successfully.", port->path);
        return 0;
    case SERIAL_OPEN_FAILED:
        std::fprintf(stderr, "Error: Failed to open serial port %s - %s\n", port->path, os_error_text(err));
        return -1;
    case SERIAL_GETATTR_FAILED:
        std::fprintf(stderr, "Error: tcgetattr failed - %s\n", os_error_text(err));
        return -1;
    default:
        std::fprintf(stderr, "Error: tcsetattr failed - %s\n", os_error_text(err));
        return -1;
    }
}

void serial_close(serial_port_t *port)
{
    int fd = port->handle.exchange(-1);
    port->open_flag = 0;
    if (fd >= 0) ::close(fd);
}

namespace {

// How long a write may wait for room in the port's output buffer: a peer that stopped
// reading fails the command (EAGAIN) instead of holding its caller for ever.
constexpr int WRITE_WAIT_MS = 100;

// True once `fd` takes more bytes; false (errno EAGAIN) after WRITE_WAIT_MS.
bool wait_writable(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        const int n = ::poll(&p, 1, WRITE_WAIT_MS);
        if (n > 0) return true;
        if (n == 0) {
            errno = EAGAIN;
            return false;
        }
        if (errno != EINTR) return false;
    }
}

} // namespace

ssize_t serial_write_all(serial_port_t *port, const void *data, size_t len)
{
    int fd = port->handle;
    if (!port->open_flag || fd < 0) {
        errno = EBADF;
        return -1;
    }
    const auto *p = static_cast<const unsigned char *>(data);
    size_t done = 0;
    while (done < len) {
        if (!wait_writable(fd)) break;
        ssize_t n = ::write(fd, p + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // What reached the controller, a frame cut short by a failure too.
    const int err = errno;
    flight_serial_frame(p, done);
    errno = err;
    return done == len ? static_cast<ssize_t>(len) : -1;
}

ssize_t serial_write_once(serial_port_t *port, const void *data, size_t len)
{
    int fd = port->handle;
    if (!port->open_flag || fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (!wait_writable(fd)) return -1;
    const ssize_t n = ::write(fd, data, len);
    if (n > 0) flight_serial_frame(data, size_t(n));
    return n;
}

ssize_t serial_read(serial_port_t *port, void *buf, size_t len)
{
    int fd = port->handle;
    if (!port->open_flag || fd < 0) {
        errno = EBADF;
        return -1;
    }
    ssize_t n = ::read(fd, buf, len);
    if (n < 0 && errno == EAGAIN) return 0;
    return n;
}

std::string serial_default_path() { return setting_str("RCAGENT_SERIAL_PORT"); }
