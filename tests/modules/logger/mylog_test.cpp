#include "modules/logger/mylog.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/settings.h"
#include "support/test_support.h"

namespace {

const std::string LOG_DIR = "/home/orangepi/car/master/log";
const std::regex
    LINE_RE(R"(^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) \[(INFO|NOTICE|WARN|ERROR|FATAL)\] (.*)$)");

// "YYYY-MM-DD" of the local day `days_ago` days before today.
std::string local_day(int days_ago)
{
    time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    t.tm_mday -= days_ago;
    t.tm_hour = 12;
    t.tm_min = t.tm_sec = 0;
    t.tm_isdst = -1;
    mktime(&t);
    char buf[32];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return buf;
}

std::string log_name(int days_ago) { return "log_" + local_day(days_ago) + ".log"; }

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(Log, LinesHaveTheExactFormatAndLevelNames)
{
    TempRoot root;
    ASSERT_EQ(mylog_init(), 0);
    EXPECT_EQ(std::string(mylog_file_path()), root.path(LOG_DIR + "/" + log_name(0)));

    struct {
        void (*fn)(const char *, ...);
        const char *level;
    } cases[] = {
        {my_zlog_info, "INFO"},   {my_zlog_notice, "NOTICE"}, {my_zlog_warn, "WARN"},
        {my_zlog_error, "ERROR"}, {my_zlog_fatal, "FATAL"},
    };
    for (const auto &c : cases) c.fn("msg %s %d {} 100%%", c.level, 7);
    std::string text = log_text();

    std::vector<std::string> got;
    for (const auto &l : lines_of(text)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, LINE_RE)) << "bad line: " << l;
        if (m[9].str().rfind("msg ", 0) == 0) got.push_back(m[8].str() + " " + m[9].str());
        EXPECT_EQ(m[1].str() + "-" + m[2].str() + "-" + m[3].str(), local_day(0)) << l;
    }
    std::vector<std::string> want;
    for (const auto &c : cases) want.push_back(std::string(c.level) + " msg " + c.level + " 7 {} 100%");
    EXPECT_EQ(got, want);

    // The start-up progress, early lines included, is in the file.
    EXPECT_NE(text.find("] ===== 系统启动 =====\n"), std::string::npos);
    EXPECT_NE(text.find("[INFO] 日志文件: " + std::string(mylog_file_path()) + "\n"), std::string::npos);
    EXPECT_NE(text.find("[INFO] 日志初始化成功: " + std::string(mylog_file_path()) + "\n"), std::string::npos);

    EXPECT_EQ(my_log_close(), 0);
}

// Root writes, the board user's group reads, nobody else: also a file an older version
// left world-writable. The group follows the board user's setting.
TEST(Log, TheFileIsWritableByItsOwnerAndReadableByTheBoardUsersGroup)
{
    TempRoot root;
    // As root the group is given away; any other user can only keep its own.
    const char *user = geteuid() == 0 ? "nobody" : getpwuid(geteuid())->pw_name;
    const passwd *pw = getpwnam(user);
    ASSERT_NE(pw, nullptr);
    const gid_t want_gid = pw->pw_gid;
    ASSERT_EQ(setting_set("RCAGENT_DESKTOP_USER", user), 0);
    root.write(LOG_DIR + "/" + log_name(0), "old line\n");
    ASSERT_EQ(chmod(root.path(LOG_DIR + "/" + log_name(0)).c_str(), 0666), 0);
    ASSERT_EQ(mylog_init(), 0);
    struct stat st {};
    ASSERT_EQ(stat(mylog_file_path(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, want_gid);
    my_log_close();

    // A board user unknown here: the mode still, the group left alone.
    TempRoot fresh;
    ASSERT_EQ(setting_set("RCAGENT_DESKTOP_USER", "no-such-user-here"), 0);
    ASSERT_EQ(mylog_init(), 0);
    ASSERT_EQ(stat(mylog_file_path(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, getegid());
    my_log_close();
}

TEST(Log, MessagesBeforeStartAndAfterCloseAreDropped)
{
    TempRoot root;
    my_zlog_error("before start %d", 1);
    EXPECT_FALSE(mylog_is_open());
    EXPECT_FALSE(root.exists(LOG_DIR)) << "a message before start created the log";
    EXPECT_EQ(my_log_close(), 0); // nothing open

    ASSERT_EQ(mylog_init(), 0);
    my_zlog_info("while open");
    EXPECT_EQ(my_log_close(), 0);
    EXPECT_FALSE(mylog_is_open());
    my_zlog_error("after close");
    my_zlog_info("after close too");
    std::string text = read_file(mylog_file_path());
    EXPECT_NE(text.find("[INFO] while open\n"), std::string::npos);
    EXPECT_EQ(text.find("before start"), std::string::npos);
    EXPECT_EQ(text.find("after close"), std::string::npos);
}

TEST(Log, TwoStartsOnOneDayAppendToOneFile)
{
    TempRoot root;
    ASSERT_EQ(mylog_init(), 0);
    my_zlog_info("first run");
    ASSERT_EQ(my_log_close(), 0);
    ASSERT_EQ(mylog_init(), 0);
    my_zlog_info("second run");
    std::string text = log_text();
    ASSERT_EQ(my_log_close(), 0);
    size_t first = text.find("[INFO] first run\n");
    size_t second = text.find("[INFO] second run\n");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    size_t starts = 0;
    for (size_t p = 0; (p = text.find("===== 系统启动 =====", p)) != std::string::npos; p++) starts++;
    EXPECT_EQ(starts, 2u);
}

TEST(Log, StartCleansOldOversizedAndOldLayoutLogs)
{
    TempRoot root;
    const std::string dir = root.path(LOG_DIR);
    struct file_case {
        std::string name;
        off_t size;
        bool deleted;
        std::string line; // early-log line expected for a deletion
    };
    const file_case cases[] = {
        {"log_2020-01-01.log", 10, true, "[INFO] 删除过期日志: log_2020-01-01.log ("},
        {log_name(30), 10, true, "[INFO] 删除过期日志: " + log_name(30) + " ("},
        {log_name(29), 10, false, ""},
        {log_name(2), 250 * 1048576L, true, "[WARN] 删除过大日志: " + log_name(2) + " (250.0MB)"},
        {log_name(1), 200 * 1048576L, false, ""}, // exactly 200 MiB is not above the limit
        {"log.log", 10, true, "[INFO] 删除旧格式日志: log.log"},
        {"notes.txt", 10, false, ""},
        {"log_2020-01-01.log.bak", 10, false, ""},
    };
    for (const auto &c : cases) {
        root.write(LOG_DIR + "/" + c.name, "x");
        ASSERT_EQ(truncate((dir + "/" + c.name).c_str(), c.size), 0) << c.name;
    }
    testing::internal::CaptureStderr();
    int rc = mylog_init();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0);
    std::string text = log_text();
    for (const auto &c : cases) {
        EXPECT_EQ(!root.exists(LOG_DIR + "/" + c.name), c.deleted) << c.name;
        if (c.deleted) {
            EXPECT_NE(text.find(c.line), std::string::npos) << c.line;
            EXPECT_NE(err.find(c.line), std::string::npos) << "not on stderr: " << c.line;
        } else {
            EXPECT_EQ(text.find(": " + c.name + " ("), std::string::npos) << c.name;
        }
    }
    my_log_close();
}

// A log that cannot be opened does not stop start-up: standard error says why, and
// every later record goes to standard error (the journal), leaving whatever holds the
// log's place untouched.
TEST(Log, AFileThatCannotBeOpenedSendsTheRecordsToStandardError)
{
    struct {
        const char *what;
        std::string blocker; // a file written here takes the log's place
        const char *stderr_text;
    } cases[] = {
        {"log file name taken by a directory", LOG_DIR + "/" + log_name(0) + "/x", "Failed to open log file "},
        {"log directory cannot be created", "/home/orangepi/car", "Failed to create directory: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        root.write(c.blocker, "in the way");
        testing::internal::CaptureStderr();
        int rc = mylog_init();
        my_zlog_error("the reason start-up ends %d", 248);
        my_zlog_info("a second record");
        mylog_flush();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 0);
        EXPECT_NE(err.find(c.stderr_text), std::string::npos) << err;
        EXPECT_EQ(err.find("[FATAL]"), std::string::npos) << err;
        std::vector<std::string> records;
        for (const auto &l : lines_of(err))
            if (std::regex_match(l, LINE_RE) && l.find("日志") == std::string::npos &&
                l.find("=====") == std::string::npos && l.find("Failed to") == std::string::npos)
                records.push_back(l.substr(24));
        EXPECT_EQ(records,
                  (std::vector<std::string>{"[ERROR] the reason start-up ends 248", "[INFO] a second record"}))
            << err;
        EXPECT_EQ(root.read(c.blocker), "in the way");
        EXPECT_EQ(my_log_close(), 0);
    }
}

// A full disk, here a file-size limit: the records that cannot be written are counted,
// standard error hears of the failure once, and the first record written afterwards is
// preceded by how many were lost and why. Nothing is written torn after that.
TEST(Log, WriteErrorsAreCountedReportedOnceAndNoted)
{
    TempRoot root;
    ASSERT_EQ(mylog_init(), 0);
    my_zlog_info("before the disk filled");
    const std::string before = log_text();
    ASSERT_NE(before.find("[INFO] before the disk filled\n"), std::string::npos);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto old_handler = signal(SIGXFSZ, SIG_IGN); // EFBIG instead of the signal
    rlimit full = saved;
    full.rlim_cur = before.size() + 40; // room for a part of one line
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; i++) my_zlog_warn("lost record %d with some length to it", i);
    mylog_flush();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, old_handler);

    size_t reports = 0;
    for (size_t p = err.find("cannot be written"); p != std::string::npos;
         p = err.find("cannot be written", p + 1))
        reports++;
    EXPECT_EQ(reports, 1u) << err;
    EXPECT_NE(err.find("File too large"), std::string::npos) << err;

    my_zlog_info("the disk has room again");
    const std::string text = log_text();
    // Whatever part of a record got in stays on a line of its own.
    for (const auto &l : lines_of(text)) ASSERT_TRUE(std::regex_match(l, LINE_RE)) << l;
    const size_t note = text.find("[ERROR] log write failed: 5 records lost (File too large)\n");
    ASSERT_NE(note, std::string::npos) << text;
    EXPECT_EQ(text[note - 25], '\n') << "the note starts its own line";
    EXPECT_LT(note, text.find("[INFO] the disk has room again\n"));
    EXPECT_EQ(text.find("lost record 1"), std::string::npos);
    my_log_close();
}

// Identical records in a row are written once and counted; the count is written when
// another record comes, at a flush, or when the repeats have been held for the window.
// Records that differ in text or level, or that alternate, are all written.
TEST(Log, RepeatedRecordsAreFoldedIntoOneLine)
{
    TempRoot root;
    ASSERT_EQ(mylog_init(), 0);
    for (int i = 0; i < 40; i++) my_zlog_warn("不使用验证");
    my_zlog_info("另一条");
    my_zlog_warn("A");
    my_zlog_warn("B");
    my_zlog_warn("A");
    my_zlog_warn("B");
    my_zlog_warn("same text");
    my_zlog_error("same text");
    my_zlog_info("once");
    std::vector<std::string> got;
    const std::string text = log_text();
    for (const auto &l : lines_of(text.substr(text.rfind('\n', text.find("日志初始化成功")) + 1))) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, LINE_RE)) << l;
        got.push_back(m[8].str() + " " + m[9].str());
    }
    ASSERT_EQ(got.size(), 11u) << text;
    EXPECT_EQ(got[1], "WARN 不使用验证");
    EXPECT_TRUE(std::regex_match(got[2], std::regex(R"(WARN 不使用验证 \(repeated 39 times in \d+\.\d s\))")))
        << got[2];
    const std::vector<std::string> rest(got.begin() + 3, got.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"INFO 另一条", "WARN A", "WARN B", "WARN A", "WARN B",
                                              "WARN same text", "ERROR same text", "INFO once"}));
    my_log_close();
}

TEST(Log, HeldRepeatsAreWrittenWhenTheWindowEndsAndAtClose)
{
    TempRoot root;
    ASSERT_EQ(setting_set("RCAGENT_LOG_REPEAT_SECONDS", "1"), 0);
    ASSERT_EQ(mylog_init(), 0);
    const std::string file = mylog_file_path();
    for (int i = 0; i < 20; i++) my_zlog_warn("不使用验证");
    // No other record and no flush: the timer writes the count once the window ended.
    std::string text;
    for (int waited = 0; waited < 10000; waited += 50) {
        text = read_file(file);
        if (text.find("repeated") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(text.find("[WARN] 不使用验证 (repeated 19 times in "), std::string::npos) << text;
    // The next repeats count from there; close writes what it holds.
    for (int i = 0; i < 3; i++) my_zlog_warn("不使用验证");
    my_log_close();
    text = read_file(file);
    EXPECT_NE(text.find("[WARN] 不使用验证 (repeated 3 times in "), std::string::npos) << text;
    size_t lines = 0;
    for (const auto &l : lines_of(text))
        if (l.find("不使用验证") != std::string::npos) lines++;
    EXPECT_EQ(lines, 3u) << text;
    setting_set("RCAGENT_LOG_REPEAT_SECONDS", "30");
}

TEST(Log, ConcurrentWritersProduceWholeLines)
{
    TempRoot root;
    // Room for every record, so none is dropped and each one can be looked for.
    ASSERT_EQ(setting_set("RCAGENT_LOG_QUEUE", "8192"), 0);
    ASSERT_EQ(mylog_init(), 0);
    constexpr int THREADS = 8, EACH = 500;
    std::vector<std::thread> ts;
    for (int t = 0; t < THREADS; t++) {
        ts.emplace_back([t] {
            for (int i = 0; i < EACH; i++) my_zlog_notice("worker %d message %d end", t, i);
        });
    }
    for (auto &t : ts) t.join();
    std::set<std::string> seen;
    for (const auto &l : lines_of(log_text())) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, LINE_RE)) << "torn line: " << l;
        if (m[9].str().rfind("worker ", 0) == 0) seen.insert(m[9].str());
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(THREADS * EACH));
    my_log_close();
    setting_set("RCAGENT_LOG_QUEUE", "1024");
}

TEST(Log, CloseWhileOtherThreadsLog)
{
    TempRoot root;
    ASSERT_EQ(mylog_init(), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++) {
        ts.emplace_back([&, t] {
            for (int i = 0; !stop.load(); i++) my_zlog_warn("racer %d %d", t, i);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(my_log_close(), 0);
    const std::string after_close = read_file(root.path(LOG_DIR + "/" + log_name(0)));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop = true;
    for (auto &t : ts) t.join();
    // Nothing reaches the file once close has returned, and every line is whole.
    const std::string text = read_file(root.path(LOG_DIR + "/" + log_name(0)));
    EXPECT_EQ(text, after_close);
    EXPECT_NE(text.find("[WARN] racer "), std::string::npos);
    for (const auto &l : lines_of(text)) ASSERT_TRUE(std::regex_match(l, LINE_RE)) << l;
}

// Handed over in batches, and never held: a lone record reaches the file on the batch's
// timer (no flush, no other record); a warning brings what waits before it, in order.
TEST(Log, RecordsReachTheFileWithoutAFlush)
{
    TempRoot root;
    ASSERT_EQ(mylog_init(), 0);
    const std::string file = mylog_file_path();
    auto wait_for_text = [&](const std::string &what) {
        for (int waited = 0; waited < 10000; waited += 10) {
            if (read_file(file).find(what) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    my_zlog_info("a lone record");
    EXPECT_TRUE(wait_for_text("[INFO] a lone record\n")) << read_file(file);
    my_zlog_info("queued first");
    my_zlog_warn("a warning");
    ASSERT_TRUE(wait_for_text("[WARN] a warning\n")) << read_file(file);
    const std::string text = read_file(file);
    EXPECT_LT(text.find("[INFO] queued first\n"), text.find("[WARN] a warning\n")) << text;
    my_log_close();
}

// Voluntary context switches of all this process's threads: each time one of them slept.
long long voluntary_switches()
{
    long long sum = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::istringstream in(read_file(std::string("/proc/self/task/") + e->d_name + "/status"));
        for (std::string l; std::getline(in, l);)
            if (l.rfind("voluntary_ctxt_switches:", 0) == 0) sum += std::stoll(l.substr(24));
    }
    closedir(d);
    return sum;
}

// A stream of records (one a millisecond for 300 ms, the caller never sleeping) wakes the
// writer once per batch, not once per record, and every record is written.
TEST(Log, AStreamOfRecordsWakesTheWriterPerBatch)
{
    TempRoot root;
    ASSERT_EQ(mylog_init(), 0);
    my_zlog_info("start");
    mylog_flush();
    constexpr int COUNT = 300;
    const long long before = voluntary_switches();
    for (int i = 0; i < COUNT; i++) {
        my_zlog_info("record %d", i);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    const long long woken = voluntary_switches() - before;
    // Per batch: 300 ms / 50 ms of timer, 300 / 64 at the mark.
    EXPECT_LT(woken, COUNT / 10) << woken << " sleeps for " << COUNT << " records";
    const std::string text = log_text();
    for (int i = 0; i < COUNT; i++)
        ASSERT_NE(text.find("[INFO] record " + std::to_string(i) + "\n"), std::string::npos) << i;
    my_log_close();
}

// A process that exits without closing the log (exit from anywhere) still has its last
// records in the file; SIGTERM's orderly shutdown is the agent's (its last line,
// "程序关闭成功", is checked where the agent is run).
TEST(Log, TheLastRecordsBeforeExitAreInTheFile)
{
    TempRoot root;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (mylog_init() != 0) _exit(3);
        for (int i = 0; i < 200; i++) my_zlog_info("last words %d", i);
        std::exit(0);
    }
    int st = -1;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    const std::string text = read_file(root.path(LOG_DIR + "/" + log_name(0)));
    for (int i = 0; i < 200; i++)
        ASSERT_NE(text.find("[INFO] last words " + std::to_string(i) + "\n"), std::string::npos) << i << text;
}

TEST(Log, FullQueueDropsInsteadOfWaiting)
{
    TempRoot root;
    ASSERT_EQ(setting_set("RCAGENT_LOG_QUEUE", "16"), 0);
    ASSERT_EQ(mylog_init(), 0);
    for (int i = 0; i < 100000; i++) my_zlog_info("burst %d", i);
    std::string text = log_text();
    for (const auto &l : lines_of(text)) ASSERT_TRUE(std::regex_match(l, LINE_RE)) << l;
    // Old records give way to new ones: the newest always arrives.
    EXPECT_NE(text.find("[INFO] burst 99999\n"), std::string::npos);
    my_log_close();
}

// Under a flood the running log never passes its cap: the file starts again empty with
// the oversized-log warning, keeps its name, and every line keeps its format. The
// start-up clean-up uses the same cap.
TEST(Log, TheRunningLogNeverGrowsPastItsCap)
{
    TempRoot root;
    constexpr long CAP = 64 * 1024;
    ASSERT_EQ(setting_set("RCAGENT_LOG_MAX_BYTES", std::to_string(CAP).c_str()), 0);
    ASSERT_EQ(setting_set("RCAGENT_LOG_QUEUE", "1048576"), 0);
    const std::string file = root.path(LOG_DIR + "/" + log_name(0));
    ASSERT_EQ(mylog_init(), 0);
    off_t largest = 0;
    int restarts = 0;
    for (int i = 0; i < 20000; i++) {
        my_zlog_warn("drive %d: throttle 50 turn 0 (a line of about the usual length)", i);
        if (i % 500 == 0) {
            mylog_flush();
            struct stat st {};
            ASSERT_EQ(stat(file.c_str(), &st), 0);
            largest = std::max(largest, st.st_size);
        }
    }
    mylog_flush();
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_LE(std::max(largest, st.st_size), CAP);
    const std::string text = read_file(file);
    for (const auto &l : lines_of(text)) ASSERT_TRUE(std::regex_match(l, LINE_RE)) << l;
    const std::string warning = "[WARN] 删除过大日志: " + log_name(0) + " (";
    for (size_t p = text.find(warning); p != std::string::npos; p = text.find(warning, p + 1)) restarts++;
    EXPECT_EQ(restarts, 1) << "the file holds what came after its last restart";
    EXPECT_EQ(text.find("[WARN] 删除过大日志"), 24u) << "the warning opens the restarted file";
    EXPECT_NE(text.find("drive 19999:"), std::string::npos);
    my_log_close();

    // A file above the cap at start-up is deleted as before.
    ASSERT_EQ(truncate(file.c_str(), CAP + 1), 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(mylog_init(), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[WARN] 删除过大日志: " + log_name(0) + " (0.1MB)"),
              std::string::npos);
    my_log_close();
    EXPECT_EQ(read_file(file).find("drive 19999:"), std::string::npos);
    setting_set("RCAGENT_LOG_MAX_BYTES", "209715200");
}

} // namespace
