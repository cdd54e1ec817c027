// I2C bus layer and the boot overlay check (see hardware_iic.h).
#include "sensors/hardware_iic.h"

#include "modules/logger/mylog.h"
#include "platform/delay.h"
#include "platform/fsroot.h"
#include "platform/gpio.h"
#include "platform/module_state.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "sensors/i2c_sim.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *BOOT_ENV_FILE = "/boot/orangepiEnv.txt";
constexpr const char *I2C_OVERLAY = "i2c2-m1";
constexpr unsigned long I2C_SLAVE_REQUEST = 0x0703; // Linux I2C_SLAVE ioctl

// The four bus operations, on the character device or on the simulated bus.
struct iic_backend {
    int (*open)(const char *path);
    void (*close)(int fd);
    int (*select)(int fd, uint8_t addr);
    long (*write)(int fd, const uint8_t *data, size_t len);
    long (*read)(int fd, uint8_t *buf, size_t len);
};

int dev_open(const char *path) { return ::open(path, O_RDWR | O_CLOEXEC); }
void dev_close(int fd) { ::close(fd); }
int dev_select(int fd, uint8_t addr)
{
    return ::ioctl(fd, I2C_SLAVE_REQUEST, static_cast<unsigned long>(addr)) < 0 ? -1 : 0;
}
long dev_write(int fd, const uint8_t *data, size_t len) { return ::write(fd, data, len); }
long dev_read(int fd, uint8_t *buf, size_t len) { return ::read(fd, buf, len); }

int sim_open(const char *) { return sim_i2c_open(); }

constexpr iic_backend s_device_backend = {dev_open, dev_close, dev_select, dev_write, dev_read};
constexpr iic_backend s_sim_backend = {sim_open, sim_i2c_close, sim_i2c_select, sim_i2c_write, sim_i2c_read};

// The open bus: closes itself when reset or destroyed.
class bus_handle {
public:
    bus_handle() = default;
    ~bus_handle() { reset(); }
    bus_handle(const bus_handle &) = delete;
    bus_handle &operator=(const bus_handle &) = delete;
    bus_handle &operator=(bus_handle &&other) noexcept
    {
        if (this != &other) {
            reset();
            ops_ = other.ops_;
            fd_ = other.fd_;
            other.ops_ = nullptr;
            other.fd_ = 0;
        }
        return *this;
    }
    void assign(const iic_backend *ops, int fd)
    {
        reset();
        ops_ = ops;
        fd_ = fd;
    }
    void reset()
    {
        if (ops_ && fd_ > 0) ops_->close(fd_);
        ops_ = nullptr;
        fd_ = 0;
    }
    bool is_open() const { return ops_ && fd_ > 0; }
    int fd() const { return fd_; }
    const iic_backend *ops() const { return ops_; }

private:
    const iic_backend *ops_ = nullptr;
    int fd_ = 0; // <= 0: not open
};

// The open bus and the address selected on it. Its lock is the bus lock: one transfer
// (with its address selection) at a time, so it is held across the transfer itself.
struct bus_t {
    bus_handle handle;
    uint8_t current_addr = 0; // 0 = nothing selected yet
};
module_state<bus_t> s_bus;
module_atomic<const char *> s_forced_backend{nullptr};

const iic_backend *chosen_backend()
{
    const char *name = s_forced_backend.load();
    if (!name) name = wpi::backend_name();
    if (name && std::strcmp(name, "board") == 0) return &s_device_backend;
    return &s_sim_backend;
}

// The overlay counts as present only as a whole comma-separated item.
bool overlay_present(const std::string &value)
{
    const std::string name = I2C_OVERLAY;
    if (value == name) return true;
    if (value.rfind(name + ",", 0) == 0) return true;
    if (value.find("," + name + ",") != std::string::npos) return true;
    return value.size() > name.size() + 1 &&
           value.compare(value.size() - name.size() - 1, std::string::npos, "," + name) == 0;
}

// Value of an "overlays=" line, cut at the first carriage return or line feed.
std::string overlay_value(const std::string &line)
{
    std::string value = line.substr(std::strlen("overlays="));
    size_t end = value.find_first_of("\r\n");
    if (end != std::string::npos) value.erase(end);
    return value;
}

bool is_overlays_line(const std::string &line) { return line.rfind("overlays=", 0) == 0; }

// Splits into lines that keep their "\n" (the last one may have none).
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// Writes `text` into a new file created next to `target` (mkstemp: a fresh name, no
// link followed) with the target's permissions; its path goes to `*tmp`. 0 or -1 (and
// then nothing is left behind).
int write_new_file_beside(const std::string &target, const std::string &text, std::string *tmp)
{
    std::string name = target + ".XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return -1;
    struct stat st {};
    bool ok = ::stat(target.c_str(), &st) != 0 || ::fchmod(fd, st.st_mode & 07777) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        ::unlink(name.c_str());
        return -1;
    }
    *tmp = name;
    return 0;
}

bool read_whole(const std::string &path, std::string *text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *text = ss.str();
    return true;
}

// What a transfer under the bus lock ran into; logged once the lock is released.
enum class bus_fault { none, closed, bad_args, select_failed, write_failed, read_failed };
struct transfer_t {
    bus_fault fault = bus_fault::none;
    bool selected = false; // a new address was selected
};

// Under the bus lock, bus open.
void select_address_locked(bus_t &bus, uint8_t addr, transfer_t &t)
{
    if (addr == bus.current_addr) return;
    if (bus.handle.ops()->select(bus.handle.fd(), addr) != 0) {
        t.fault = bus_fault::select_failed;
        return;
    }
    bus.current_addr = addr;
    t.selected = true;
}

// A transfer's start under the bus lock: the bus open, `len` bytes at `data` valid, the
// address selected. The fault, if any, ends the transfer.
transfer_t begin_transfer_locked(bus_t &bus, uint8_t addr, int len, const void *data)
{
    transfer_t r;
    if (!bus.handle.is_open()) {
        r.fault = bus_fault::closed;
        return r;
    }
    if (len < 0 || (len > 0 && !data)) {
        r.fault = bus_fault::bad_args;
        return r;
    }
    select_address_locked(bus, addr, r);
    return r;
}

// Logs what the transfer did; 0 when it went through.
int report_transfer(const transfer_t &t, uint8_t addr, uint8_t reg, int len, bool reading)
{
    if (t.selected) my_zlog_info("I2C 地址设置为 0x%02X。", addr);
    switch (t.fault) {
    case bus_fault::none:
        return 0;
    case bus_fault::closed:
        my_zlog_error("I2C 设备未初始化或已关闭。");
        break;
    case bus_fault::bad_args:
        break;
    case bus_fault::select_failed:
        my_zlog_warn("错误：无法设置 I2C 地址 0x%02X", addr);
        break;
    case bus_fault::write_failed:
        if (reading)
            my_zlog_warn("错误：向设备 0x%02X 设置读取寄存器 0x%02X 失败。", addr, reg);
        else
            my_zlog_warn("错误：向设备 0x%02X 寄存器 0x%02X 写入数据失败。", addr, reg);
        break;
    case bus_fault::read_failed:
        my_zlog_warn("错误：从设备 0x%02X 寄存器 0x%02X 读取 %d 字节数据失败。", addr, reg, len);
        break;
    }
    return 1;
}

} // namespace

int hardware_iic_config()
{
    const std::string boot = root_path(BOOT_ENV_FILE);

    my_zlog_info("正在检查文件 %s...", boot.c_str());
    std::string text;
    if (!read_whole(boot, &text)) {
        my_zlog_warn("无法打开文件");
        return 1;
    }
    std::vector<std::string> lines = split_lines(text);

    bool found = false;
    for (const std::string &line : lines) {
        if (!is_overlays_line(line)) continue;
        found = true;
        std::string value = overlay_value(line);
        if (!value.empty() && overlay_present(value)) {
            my_zlog_info("目标overlay已存在，无需修改");
            my_zlog_info("文件无需修改，返回。");
            return 10;
        }
        my_zlog_info("当前overlays值: %s", value.c_str());
        my_zlog_info("需要添加: %s", I2C_OVERLAY);
        break; // only the first overlays line counts
    }
    if (!found) my_zlog_info("未找到overlays行，需要添加");

    my_zlog_info("开始修改文件...");
    std::string edited;
    bool replaced = false;
    for (const std::string &line : lines) {
        if (replaced || !is_overlays_line(line)) {
            edited += line;
            continue;
        }
        replaced = true;
        std::string value = overlay_value(line);
        if (value.empty())
            edited += std::string("overlays=") + I2C_OVERLAY + "\n";
        else if (value.back() == ',')
            edited += "overlays=" + value + I2C_OVERLAY + "\n";
        else
            edited += "overlays=" + value + "," + I2C_OVERLAY + "\n";
    }
    if (!replaced) {
        // A last line without its newline must not run into the added line.
        if (!edited.empty() && edited.back() != '\n') edited += "\n";
        edited += std::string("overlays=") + I2C_OVERLAY + "\n";
    }

    // The new text goes into a file of our own beside the boot file (never a fixed name
    // in a directory others can write to), so the move below is a rename in place.
    std::string tmp;
    if (write_new_file_beside(boot, edited, &tmp) != 0) {
        my_zlog_error("无法创建临时文件");
        return 1;
    }

    my_zlog_info("创建备份文件...");
    if (proc_run({"cp", boot, boot + ".bak"}) != 0) {
        my_zlog_info("备份文件创建失败");
        std::remove(tmp.c_str());
        return 1;
    }
    my_zlog_info("更新文件...");
    if (proc_run({"mv", tmp, boot}) != 0) {
        my_zlog_info("文件更新失败");
        std::remove(tmp.c_str());
        return 1;
    }
    my_zlog_info("文件更新完成！原文件已备份为%s.bak", boot.c_str());
    return 0;
}

int hardware_iic_init()
{
    int config = hardware_iic_config();
    if (config == 0) {
        // The new overlay only takes effect after a reboot.
        delay_ms(200);
        // 1 either way: start-up ends, and the overlay waits for the next boot if this failed.
        static_cast<void>(proc_run({"sudo", "reboot"}));
        return 1;
    }

    const std::string device = root_path(setting_str("RCAGENT_I2C_DEVICE"));
    const iic_backend *ops = chosen_backend();
    const bool opened = s_bus.with([&](bus_t &bus) {
        bus.current_addr = 0;
        int fd = ops->open(device.c_str());
        if (fd <= 0) {
            bus.handle.reset();
            return false;
        }
        bus.handle.assign(ops, fd);
        return true;
    });
    if (!opened) {
        my_zlog_error("错误：无法打开 I2C 设备 %s\n", device.c_str());
        return 1;
    }
    my_zlog_info("I2C 设备 %s 打开成功。", device.c_str());
    return 0;
}

int set_hardware_iic(uint8_t addr)
{
    const transfer_t t = s_bus.with([&](bus_t &bus) {
        transfer_t r;
        if (!bus.handle.is_open())
            r.fault = bus_fault::bad_args; // quietly: nothing to select on
        else
            select_address_locked(bus, addr, r);
        return r;
    });
    return report_transfer(t, addr, 0, 0, false);
}

int hardware_iic_write(uint8_t addr, uint8_t reg, const uint8_t *data, int len)
{
    const transfer_t t = s_bus.with([&](bus_t &bus) {
        transfer_t r = begin_transfer_locked(bus, addr, len, data);
        if (r.fault != bus_fault::none) return r;
        std::vector<uint8_t> buf(static_cast<size_t>(len) + 1);
        buf[0] = reg;
        if (len > 0) std::memcpy(buf.data() + 1, data, static_cast<size_t>(len));
        if (bus.handle.ops()->write(bus.handle.fd(), buf.data(), buf.size()) != static_cast<long>(buf.size()))
            r.fault = bus_fault::write_failed;
        return r;
    });
    return report_transfer(t, addr, reg, len, false);
}

int hardware_iic_read(uint8_t addr, uint8_t reg, uint8_t *buf, int len)
{
    const transfer_t t = s_bus.with([&](bus_t &bus) {
        transfer_t r = begin_transfer_locked(bus, addr, len, buf);
        if (r.fault != bus_fault::none) return r;
        if (bus.handle.ops()->write(bus.handle.fd(), &reg, 1) != 1)
            r.fault = bus_fault::write_failed;
        else if (bus.handle.ops()->read(bus.handle.fd(), buf, static_cast<size_t>(len)) < len)
            r.fault = bus_fault::read_failed;
        return r;
    });
    return report_transfer(t, addr, reg, len, true);
}

int hardware_iic_close()
{
    const bool closed = s_bus.with([](bus_t &bus) {
        if (!bus.handle.is_open()) return false;
        bus.handle.reset();
        bus.current_addr = 0;
        return true;
    });
    if (closed) my_zlog_info("关闭 I2C 设备。");
    return 0;
}

static module_renewal s_renewal_iic{[] { hardware_iic_close(); }, nullptr};

void hardware_iic_force_backend(const char *name) { s_forced_backend = name; }
