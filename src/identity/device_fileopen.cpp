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
#include "platform/stop_flag.h"
#include "platform/unique_fd.h"

namespace {

constexpr const char *DEVICE_FILE = "/home/orangepi/car/master/Deviceld.txt";
constexpr const char *VERSION_FILE = "/home/orangepi/car/master/version.conf";

char s_buffer_device[30]; // first line of Deviceld.txt, newline removed
char s_buffer_backup[40]; // the newest backup's first line, as read
char s_buffer_version[30] = "unknown";
char *s_device_id = nullptr; // whichever of the two was used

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

char *use_backup(const char *line)
{
    snprintf(s_buffer_backup, sizeof s_buffer_backup, "%s", line);
    return s_buffer_backup;
}

// The device number: from Deviceld.txt, or the newest backup's line when the file is
// missing or empty. Without a backup it waits for the file, once a second, until it
// is there or the agent is told to stop (then null).
char *device_inspect()
{
    std::string path = root_path(DEVICE_FILE);
    const char *backup = read_device_back_fail();
    if (backup) {
        switch (read_first_line(path, s_buffer_device, sizeof s_buffer_device)) {
        case READ_NO_FILE:
            return use_backup(backup);
        case READ_EMPTY: {
            // The newest backup is read again; when it can no longer be read, the line
            // found a moment ago still stands.
            char *found = use_backup(backup);
            if ((backup = read_device_back_fail()) != nullptr) return use_backup(backup);
            return found;
        }
        case READ_LINE:
            break;
        }
    } else {
        for (;;) {
            read_result r = read_first_line(path, s_buffer_device, sizeof s_buffer_device);
            if (r == READ_LINE) break;
            if (r == READ_NO_FILE)
                my_zlog_info("文件 %s 打开失败，等待中...", path.c_str());
            else
                my_zlog_info("文件为空，等待中...");
            // 1 s between attempts, in steps short enough to notice a stop request.
            for (int i = 0; i < 10; ++i) {
                if (app_stopping()) return nullptr;
                delay_ms(100);
            }
        }
    }
    strip_one_newline(s_buffer_device);
    my_zlog_info("读取到文件内容: %s", s_buffer_device);
    return s_buffer_device;
}

} // namespace

int device_id_file_init()
{
    s_device_id = device_inspect();
    return s_device_id ? 0 : -1;
}

const char *device_id_function() { return s_device_id ? s_device_id : ""; }

void device_id_cut(size_t len)
{
    if (s_device_id && strlen(s_device_id) > len) s_device_id[len] = '\0';
}

const char *program_version()
{
    char line[30];
    if (read_first_line(root_path(VERSION_FILE), line, sizeof line) == READ_LINE) {
        strip_one_newline(line);
        // Rewritten only when the text changed, so that a reader on another thread
        // never sees the unchanged version half-copied.
        if (strcmp(line, s_buffer_version) != 0) memcpy(s_buffer_version, line, sizeof line);
    }
    return s_buffer_version;
}
