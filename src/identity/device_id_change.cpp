// Renaming the device (message 2002) and the number-file backups.
#include "identity/device_id_change.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "devcontrol/model_registry.h"
#include "identity/device_reboot.h"
#include "modules/logger/mylog.h"
#include "platform/fsroot.h"
#include "platform/module_state.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace {

constexpr const char *DEVICE_FILE = "/home/orangepi/car/master/Deviceld.txt";
constexpr const char *BACKUP_DIR = "/home/orangepi/car/master/deviceback";
constexpr size_t DEVICE_NUMBER_LEN = 14;

// Message 2002 arrives on every broker connection's thread; one rename at a time. What
// the lock protects is on disk: the number file and its backups.
struct rename_t {};
module_state<rename_t> s_rename;

struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

int create_directory_if_not_exists(const std::string &path)
{
    if (path.size() >= 1024) {
        my_zlog_error("路径过长: %s", path.c_str());
        return -1;
    }
    std::string p = path;
    if (p.empty() || p.back() != '/') p += '/';
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i] != '/') continue;
        std::string prefix = p.substr(0, i);
        struct stat st;
        if (stat(prefix.c_str(), &st) == 0) continue;
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            my_zlog_error("创建目录失败: %s (%s)", prefix.c_str(), os_error_text(errno));
            return -1;
        }
    }
    return 0;
}

int copy_file(const std::string &source, const std::string &target)
{
    file_ptr in(fopen(source.c_str(), "rb"));
    if (!in) {
        my_zlog_warn("无法打开源文件: %s", source.c_str());
        return -1;
    }
    file_ptr out(fopen(target.c_str(), "wb"));
    if (!out) {
        my_zlog_warn("无法打开目标文件: %s", target.c_str());
        return -1;
    }
    char chunk[1024];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, in.get())) > 0) {
        if (fwrite(chunk, 1, n, out.get()) != n) {
            my_zlog_warn("写入文件出错: %s", target.c_str());
            return -1;
        }
    }
    // A failed flush on close is a short write too: the copy must be whole before the
    // source is removed.
    if (ferror(in.get()) || fclose(out.release()) != 0) {
        my_zlog_warn("写入文件出错: %s", target.c_str());
        return -1;
    }
    return 0;
}

int rename_and_move_file(const std::string &source, const std::string &name, const std::string &directory)
{
    std::string target = directory + "/" + name;
    if (target.size() > 1023) target.resize(1023);
    // An existing backup is never replaced: the same 2002 delivered twice (once per
    // broker) would otherwise overwrite the old number's backup with the new number.
    if (access(target.c_str(), F_OK) == 0) {
        my_zlog_warn("备份文件已存在: %s", target.c_str());
        return -1;
    }
    if (rename(source.c_str(), target.c_str()) == 0) return 0;
    int err = errno;
    my_zlog_warn("rename()失败: %s -> %s, 错误: %s", source.c_str(), target.c_str(), os_error_text(err));
    if (err != EXDEV) {
        my_zlog_warn("移动文件失败: %s", os_error_text(err));
        return -1;
    }
    if (copy_file(source, target) != 0) {
        my_zlog_warn("复制文件失败: %s -> %s", source.c_str(), target.c_str());
        return -1;
    }
    if (unlink(source.c_str()) != 0) {
        my_zlog_warn("删除源文件失败: %s", source.c_str());
        return -1;
    }
    return 0;
}

// Name of the regular file whose suffix after the last "." is the latest
// "%Y%m%d%H%M" time; empty when there is none.
std::string find_latest_file(const std::string &directory)
{
    dir_ptr dir(opendir(directory.c_str()));
    if (!dir) {
        my_zlog_warn("无法打开目录: %s", directory.c_str());
        return {};
    }
    std::string latest;
    time_t latest_time = 0; // times at or before the epoch never win
    while (struct dirent *e = readdir(dir.get())) {
        std::string full = directory + "/" + e->d_name;
        struct stat st;
        if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const char *dot = strrchr(e->d_name, '.');
        if (!dot) continue;
        char stamp[20];
        snprintf(stamp, sizeof stamp, "%s", dot + 1);
        struct tm tm;
        memset(&tm, 0, sizeof tm);
        if (!strptime(stamp, "%Y%m%d%H%M", &tm)) continue;
        tm.tm_isdst = 0;
        time_t t = mktime(&tm);
        if (t > latest_time) {
            latest_time = t;
            latest = e->d_name;
        }
    }
    return latest;
}

// The model code inside a device number (characters 2..5).
std::string model_code_of(const std::string &number) { return number.size() >= 6 ? number.substr(2, 4) : ""; }

bool model_code_known(const std::string &code)
{
    for (const device_model_t *m : model_registry())
        if (m->code != nullptr && code == m->code) return true;
    return false;
}

// A device number: 14 letters or digits whose model code names a model this agent
// drives. Anything else would be written as the number and read at the next start.
bool device_number_valid(const char *id)
{
    const size_t len = strlen(id);
    if (len != DEVICE_NUMBER_LEN) return false;
    for (size_t i = 0; i < len; ++i)
        if (!isalnum(static_cast<unsigned char>(id[i]))) return false;
    return model_code_known(model_code_of(id));
}

// `text` for a log line: at most 32 characters, anything but letters and digits as '?'.
std::string printable(const char *text)
{
    std::string out;
    for (const char *c = text; *c != '\0' && out.size() < 32; ++c)
        out += isalnum(static_cast<unsigned char>(*c)) ? *c : '?';
    return out;
}

// The first line of the number file, without its newline (empty when unreadable).
std::string current_number(const std::string &path)
{
    file_ptr f(fopen(path.c_str(), "r"));
    char line[64] = "";
    if (!f || !fgets(line, sizeof line, f.get())) return {};
    std::string n = line;
    while (!n.empty() && (n.back() == '\n' || n.back() == '\r')) n.pop_back();
    return n;
}

} // namespace

std::string read_device_back_fail()
{
    std::string dir = root_path(BACKUP_DIR);
    std::string name = find_latest_file(dir);
    if (name.empty()) {
        my_zlog_warn("未找到任何备份文件");
        return {};
    }
    file_ptr f(fopen((dir + "/" + name).c_str(), "r"));
    char line[40];
    if (!f || !fgets(line, sizeof line, f.get())) return {};
    return line;
}

int device_changename_back(const char *date, const char *id)
{
    // The date becomes part of a file name in the backup directory.
    if (!date || !id || date[0] == '\0' || strchr(date, '/')) {
        my_zlog_warn("设备改名被拒绝: 日期为空或含有\"/\"");
        return -1;
    }
    if (!device_number_valid(id)) {
        my_zlog_warn("设备改名被拒绝: 设备号无效 (需 14 位字母或数字，型号为已知型号): %s", printable(id).c_str());
        return -1;
    }
    // 1: renamed, the reboot follows once the lock is released.
    const int rc = s_rename.with([&](rename_t &) {
        std::string device_file = root_path(DEVICE_FILE);
        if (access(device_file.c_str(), F_OK) != 0) {
            my_zlog_warn("设备文件不存在: %s", device_file.c_str());
            return 0;
        }
        // Another model's code is a use of renaming (a board moved into another vehicle),
        // but the next start drives other pins: said loudly.
        const std::string old_code = model_code_of(current_number(device_file));
        const std::string new_code = model_code_of(id);
        if (old_code != new_code)
            my_zlog_warn("设备改名为另一型号: %s -> %s，重启后按型号 %s 驱动", printable(old_code.c_str()).c_str(),
                         new_code.c_str(), new_code.c_str());
        std::string backup_dir = root_path(BACKUP_DIR);
        if (create_directory_if_not_exists(backup_dir) != 0) {
            my_zlog_error("创建备份目录失败");
            return -1;
        }
        char name[256];
        snprintf(name, sizeof name, "Deviceld.txt.%s", date);
        if (rename_and_move_file(device_file, name, backup_dir) != 0) {
            my_zlog_warn("设备文件备份失败");
            return -1;
        }
        {
            file_ptr f(fopen(device_file.c_str(), "w"));
            if (!f) {
                my_zlog_error("无法写入文件: %s", device_file.c_str());
                return -1;
            }
            size_t len = strlen(id);
            if (fwrite(id, 1, len, f.get()) != len || fclose(f.release()) != 0) {
                my_zlog_error("无法写入文件: %s", device_file.c_str());
                return -1;
            }
        }
        return 1;
    });
    if (rc != 1) return rc;
    device_reboot_request("设备改名");
    return 0;
}
