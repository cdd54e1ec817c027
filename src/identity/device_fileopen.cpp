// Device number and version files.
#include "identity/device_fileopen.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "identity/device_id_change.h"
#include "modules/logger/mylog.h"
#include "platform/delay.h"
#include "platform/fsroot.h"
#include "platform/module_state.h"
#include "platform/stop_flag.h"
#include "platform/unique_fd.h"

namespace {

constexpr const char *DEVICE_FILE = "/home/orangepi/car/master/Deviceld.txt";
constexpr const char *VERSION_FILE = "/home/orangepi/car/master/version.conf";
constexpr int NUMBER_LINE_MAX = 30; // the number file's first line, as read
constexpr int BACKUP_LINE_MAX = 40; // a backup's first line, as read

// The number start-up read (the number file's first line without its newline, or the
// newest backup's line as read) and the version last read.
struct files_t {
    std::string number;
    std::string version = "unknown";
};
module_state<files_t> s_files;

void strip_one_newline(char *s)
{
    size_t n = strlen(s);
    if (n > 0 && s[n - 1] == '\n') s[n - 1] = '\0';
}

enum read_result { READ_LINE, READ_NO_FILE, READ_EMPTY };

// Reads the first line (at most size - 1 characters) of `path` into `buf`.
read_result read_first_line(const std::string &path, char *buf, int size)
{
    file_ptr f(fopen(path.c_str(), "r"));
    if (!f) return READ_NO_FILE;
    if (!fgets(buf, size, f.get())) return READ_EMPTY;
    return READ_LINE;
}

// A backup's line as it would have been kept.
std::string backup_line(const std::string &line) { return line.substr(0, BACKUP_LINE_MAX - 1); }

// The device number: from Deviceld.txt, or the newest backup's line when the file is
// missing or empty. Without a backup it waits for the file, once a second, until it
// is there or the agent is told to stop (then false).
bool device_inspect(std::string &number)
{
    std::string path = root_path(DEVICE_FILE);
    char line[NUMBER_LINE_MAX];
    std::string backup = read_device_back_fail();
    if (!backup.empty()) {
        switch (read_first_line(path, line, sizeof line)) {
        case READ_NO_FILE:
            number = backup_line(backup);
            return true;
        case READ_EMPTY: {
            // The newest backup is read again; when it can no longer be read, the line
            // found a moment ago still stands.
            number = backup_line(backup);
            if (!(backup = read_device_back_fail()).empty()) number = backup_line(backup);
            return true;
        }
        case READ_LINE:
            break;
        }
    } else {
        for (;;) {
            read_result r = read_first_line(path, line, sizeof line);
            if (r == READ_LINE) break;
            if (r == READ_NO_FILE)
                my_zlog_info("文件 %s 打开失败，等待中...", path.c_str());
            else
                my_zlog_info("文件为空，等待中...");
            // 1 s between attempts, in steps short enough to notice a stop request.
            for (int i = 0; i < 10; ++i) {
                if (app_stopping()) return false;
                delay_ms(100);
            }
        }
    }
    strip_one_newline(line);
    my_zlog_info("读取到文件内容: %s", line);
    number = line;
    return true;
}

} // namespace

int device_id_file_init()
{
    std::string number;
    const bool read = device_inspect(number);
    s_files.with([&](files_t &f) { f.number = read ? number : std::string(); });
    return read ? 0 : -1;
}

std::string device_id_function()
{
    return s_files.with([](const files_t &f) { return f.number; });
}

void device_id_cut(size_t len)
{
    s_files.with([&](files_t &f) {
        if (f.number.size() > len) f.number.resize(len);
    });
}

std::string program_version()
{
    char line[30];
    if (read_first_line(root_path(VERSION_FILE), line, sizeof line) == READ_LINE) {
        strip_one_newline(line);
        s_files.with([&](files_t &f) { f.version = line; });
    }
    return s_files.with([](const files_t &f) { return f.version; });
}
