// A pseudo-terminal for the serial drivers' tests: the driver opens the slave by its
// path as it would open /dev/ttyUSB0; the test plays the device on the master side.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

using bytes_t = std::vector<unsigned char>;

class pty_pair {
public:
    pty_pair()
    {
        char name[128] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) == 0) path_ = name;
    }
    ~pty_pair()
    {
        close_master();
        if (slave_ >= 0) ::close(slave_);
    }
    pty_pair(const pty_pair &) = delete;
    pty_pair &operator=(const pty_pair &) = delete;

    bool ok() const { return master_ >= 0 && slave_ >= 0; }
    const std::string &path() const { return path_; }
    // The test's own slave descriptor (kept open so the master never sees a hang-up):
    // the same terminal as the driver's, so tcgetattr() on it shows the driver's settings.
    int slave() const { return slave_; }
    int master() const { return master_; }
    void close_master()
    {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

    // Fills the terminal's buffer toward the master (the peer, when it reads nothing):
    // writes through a descriptor of the terminal's own until it takes nothing more for
    // `quiet_ms` (the kernel frees room in steps). A driver's writes then find no room.
    bool fill_toward_master(int quiet_ms = 300) const
    {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return false;
        const unsigned char junk[256] = {};
        for (auto quiet_since = std::chrono::steady_clock::now();
             std::chrono::steady_clock::now() - quiet_since < std::chrono::milliseconds(quiet_ms);) {
            if (::write(fd, junk, sizeof junk) > 0)
                quiet_since = std::chrono::steady_clock::now();
            else
                ::poll(nullptr, 0, 5);
        }
        ::close(fd);
        return true;
    }
    // What the driver wrote: reads the master until nothing more arrives for `quiet_ms`.
    bytes_t take(int quiet_ms = 60)
    {
        bytes_t out;
        unsigned char buf[4096];
        for (;;) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, quiet_ms) <= 0 || !(p.revents & POLLIN)) break;
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

    // Plays the device: writes `data` on the master and waits until the driver's side
    // can read it (the terminal moves it to the slave's input asynchronously). Without
    // `wait` (a driver thread reading at the same time) only writes.
    bool send(const bytes_t &data, bool wait = true)
    {
        if (::write(master_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return false;
        if (!wait) return true;
        pollfd p{slave_, POLLIN, 0};
        return ::poll(&p, 1, 2000) == 1;
    }

    // Drops unread input on the driver's side.
    void drain_input() { tcflush(slave_, TCIFLUSH); }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// "00 F1 FF" style text of some bytes, for readable failure messages.
inline std::string hex_of(const bytes_t &b)
{
    static const char *digits = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i) s += ' ';
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

inline bytes_t bytes_of(const std::string &text) { return bytes_t(text.begin(), text.end()); }
