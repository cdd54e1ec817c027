// Reading the device number (with and without backups) and the version file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "identity/device_fileopen.h"
#include "platform/stop_flag.h"
#include "support/test_support.h"

namespace {

constexpr const char *NUMBER_FILE = "/home/orangepi/car/master/Deviceld.txt";
constexpr const char *BACKUP_DIR = "/home/orangepi/car/master/deviceback/";
constexpr const char *VERSION_FILE = "/home/orangepi/car/master/version.conf";

struct number_case {
    const char *what;
    const char *file; // null: no number file
    std::vector<std::pair<std::string, std::string>> backups;
    const char *expected;
};

// Test names and failure messages show the case by its name.
void PrintTo(const number_case &c, std::ostream *os) { *os << c.what; }

class NumberTest : public ::testing::TestWithParam<number_case> {};

TEST_P(NumberTest, ReadsFileOrNewestBackup)
{
    const number_case &c = GetParam();
    TempRoot root;
    if (c.file) root.write(NUMBER_FILE, c.file);
    for (const auto &[name, content] : c.backups) root.write(BACKUP_DIR + name, content);
    start_test_log();

    ASSERT_EQ(device_id_file_init(), 0);
    EXPECT_EQ(device_id_function(), c.expected);
    std::string log = log_text();
    // With a backup at hand there is never a wait.
    EXPECT_EQ(log.find("等待中"), std::string::npos);
    if (c.file && c.file[0]) {
        EXPECT_NE(log.find(std::string("[INFO] 读取到文件内容: ") + c.expected + "\n"), std::string::npos);
    }
}

const std::vector<std::pair<std::string, std::string>> s_two_backups = {
    {"Deviceld.txt.202401010000", "OLD0101AAAAAAAA\n"},
    {"Deviceld.txt.202501010000", "NEW0102BBBBBBBB\nsecond line\n"},
    {"notes.txt", "not a backup\n"},
    {"Deviceld.txt.garbage", "no date\n"},
};

INSTANTIATE_TEST_SUITE_P(
    Files, NumberTest,
    ::testing::Values(
        number_case{"file_only", "AB0204CDEFGHIJ\n", {}, "AB0204CDEFGHIJ"},
        number_case{"file_wins_over_backup", "AB0204CDEFGHIJ", s_two_backups, "AB0204CDEFGHIJ"},
        number_case{"missing_file_newest_backup", nullptr, s_two_backups, "NEW0102BBBBBBBB\n"},
        number_case{"empty_file_newest_backup", "", s_two_backups, "NEW0102BBBBBBBB\n"},
        number_case{"first_line_only", "AB0101CDEFGHIJ\nsecond\n", {}, "AB0101CDEFGHIJ"},
        number_case{"cut_to_29", "123456789012345678901234567890123\n", {}, "12345678901234567890123456789"}),
    [](const ::testing::TestParamInfo<number_case> &info) { return info.param.what; });

// An empty number file makes the reader look at the newest backup a second time. When
// that backup can no longer be read by then, the line it gave a moment earlier is used:
// row 4 still succeeds. The number file is a FIFO, so the backup changes exactly while
// the reader holds the file open, between its two looks at the backup.
TEST(NumberBackup, BackupGoneBetweenTheTwoReadsKeepsTheFirstLine)
{
    struct {
        const char *what;
        void (*change)(const TempRoot &);
    } const cases[] = {
        {"removed",
         [](const TempRoot &r) {
             ::unlink(r.path(std::string(BACKUP_DIR) + "Deviceld.txt.202501010000").c_str());
         }},
        {"emptied", [](const TempRoot &r) { r.write(std::string(BACKUP_DIR) + "Deviceld.txt.202501010000", ""); }},
        {"directory gone", [](const TempRoot &r) { std::filesystem::remove_all(r.path(BACKUP_DIR)); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        root.write(std::string(BACKUP_DIR) + "Deviceld.txt.202501010000", "NEW0102BBBBBBBB\n");
        root.write(NUMBER_FILE, "");
        const std::string fifo = root.path(NUMBER_FILE);
        ASSERT_EQ(::unlink(fifo.c_str()), 0);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        start_test_log();
        std::thread writer([&] {
            // Opening blocks until the reader has opened the file; closing without a
            // byte gives it an empty file.
            int fd = ::open(fifo.c_str(), O_WRONLY);
            c.change(root);
            if (fd >= 0) ::close(fd);
        });
        const int rc = device_id_file_init();
        writer.join();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(device_id_function(), "NEW0102BBBBBBBB\n");
    }
}

// Without a backup the read waits for the file, trying once a second.
TEST(NumberWait, WaitsUntilTheFileAppears)
{
    TempRoot root;
    start_test_log();
    int rc = -99;
    std::thread reader([&] { rc = device_id_file_init(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    root.write(NUMBER_FILE, "AB0204CDEFGHIJ\n");
    reader.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(device_id_function(), "AB0204CDEFGHIJ");
    EXPECT_NE(log_text().find("[INFO] 文件 " + root.path(NUMBER_FILE) + " 打开失败，等待中..."),
              std::string::npos);
}

TEST(NumberWait, EmptyFileWaitEndsWhenTheAgentStops)
{
    TempRoot root;
    root.write(NUMBER_FILE, "");
    start_test_log();
    int rc = -99;
    std::thread reader([&] { rc = device_id_file_init(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    app_stop_set(true);
    reader.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(device_id_function(), "");
    EXPECT_NE(log_text().find("[INFO] 文件为空，等待中..."), std::string::npos);
}

TEST(Version, RereadEachCallAndKeptWhenUnreadable)
{
    TempRoot root;
    EXPECT_EQ(program_version(), "unknown");
    root.write(VERSION_FILE, "1.2.3\n");
    EXPECT_EQ(program_version(), "1.2.3");
    root.write(VERSION_FILE, "1.3.0");
    EXPECT_EQ(program_version(), "1.3.0");
    std::remove(root.path(VERSION_FILE).c_str());
    EXPECT_EQ(program_version(), "1.3.0");
}

} // namespace
