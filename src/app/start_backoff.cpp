// The failed-start count kept across restarts.
#include "app/start_backoff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/fsroot.h"
#include "platform/unique_fd.h"

namespace {

constexpr const char *STATE_DIR = "/run/rcagent";
constexpr const char *STATE_FILE = "/run/rcagent/failed-starts";

// The count on file: 0 when there is none, it cannot be read or it is stale.
int read_count(const std::string &file)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    if (std::time(nullptr) - st.st_mtime > START_BACKOFF_FORGET_S) return 0;
    unique_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    char buf[16] = {};
    const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return 0;
    char *end = nullptr;
    const long v = std::strtol(buf, &end, 10);
    return v > 0 && v < 1000000 ? int(v) : 0;
}

} // namespace

int start_backoff_record_failure()
{
    const std::string file = root_path(STATE_FILE);
    const int count = read_count(file) + 1;
    if (make_dirs(root_path(STATE_DIR)) != 0) return count;
    // Written beside and renamed: a crash while writing never leaves half a number.
    const std::string tmp = file + ".new";
    unique_fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return count;
    char buf[16];
    const int len = std::snprintf(buf, sizeof buf, "%d\n", count);
    const bool ok = len > 0 && ::write(fd.get(), buf, size_t(len)) == len;
    fd.reset();
    if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) ::unlink(tmp.c_str());
    return count;
}

void start_backoff_clear() { ::unlink(root_path(STATE_FILE).c_str()); }

int start_backoff_delay_ms(int failures)
{
    if (failures <= 0) return 0;
    long ms = START_BACKOFF_FIRST_MS;
    for (int i = 1; i < failures && ms < START_BACKOFF_MAX_MS; i++) ms *= 2;
    return int(ms < START_BACKOFF_MAX_MS ? ms : START_BACKOFF_MAX_MS);
}
