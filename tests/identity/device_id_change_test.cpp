// Renaming (message 2002): backup, new number, reboot; refusals; the newest backup.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "identity/device_id_change.h"
#include "identity/device_reboot.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using calls = std::vector<std::vector<std::string>>;

constexpr const char *NUMBER_FILE = "/home/orangepi/car/master/Deviceld.txt";
constexpr const char *BACKUP_DIR = "/home/orangepi/car/master/deviceback";

class RenameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_test_log();
        fake_log_begin();
    }
    // A rename's reboot runs on its own task; it reads the environment that root_ puts
    // back when it goes, so the task ends first.
    void TearDown() override { device_reboot_reset_for_tests(); }
    TempRoot root_;
};

TEST_F(RenameTest, BacksUpWritesTheNewNumberAndReboots)
{
    root_.write(NUMBER_FILE, "AB0000OLDOLDOL\n");
    EXPECT_EQ(device_changename_back("202503071015", "AB0101CDEFGHIJ"), 0);
    EXPECT_EQ(root_.read(std::string(BACKUP_DIR) + "/Deviceld.txt.202503071015"), "AB0000OLDOLDOL\n");
    EXPECT_EQ(root_.read(NUMBER_FILE), "AB0101CDEFGHIJ");
    // Nothing drives: the reboot follows at once, on the reboot's own task.
    EXPECT_TRUE(poll_until([] { return fake_calls().size() == 2; }));
    EXPECT_EQ(fake_calls(), (calls{{"sudo", "reboot"}, {"reboot"}}));
    EXPECT_EQ(fs::status(root_.path(BACKUP_DIR)).permissions() & fs::perms::all, fs::perms(0755));
    // The renamed unit comes back with the number just written, the backup is the old one.
    EXPECT_EQ(read_device_back_fail(), "AB0000OLDOLDOL\n");
}

// The same rename delivered twice (once per broker): the old number's backup survives.
TEST_F(RenameTest, RepeatedRenameKeepsTheFirstBackup)
{
    root_.write(NUMBER_FILE, "AB0000OLDOLDOL");
    int first_rc = -1, second_rc = -1;
    std::thread first([&] { first_rc = device_changename_back("202503071015", "AB0101CDEFGHIJ"); });
    std::thread second([&] { second_rc = device_changename_back("202503071015", "AB0101CDEFGHIJ"); });
    first.join();
    second.join();
    // One of them renames; the repeat finds the backup there and is refused.
    EXPECT_EQ(std::max(first_rc, second_rc), 0);
    EXPECT_EQ(std::min(first_rc, second_rc), -1);
    EXPECT_EQ(root_.read(std::string(BACKUP_DIR) + "/Deviceld.txt.202503071015"), "AB0000OLDOLDOL");
    EXPECT_EQ(root_.read(NUMBER_FILE), "AB0101CDEFGHIJ");
    EXPECT_NE(log_text().find("[WARN] 备份文件已存在: "), std::string::npos);
}

TEST_F(RenameTest, FailedRebootIsLoggedButTheRenameStands)
{
    root_.write(NUMBER_FILE, "AB0000OLDOLDOL");
    fake_set_status("sudo", 1);
    EXPECT_EQ(device_changename_back("202503071015", "AB0101CDEFGHIJ"), 0);
    EXPECT_EQ(root_.read(NUMBER_FILE), "AB0101CDEFGHIJ");
    EXPECT_TRUE(poll_until([] { return log_text().find("[ERROR] reboot fail") != std::string::npos; }))
        << log_text();
}

TEST_F(RenameTest, MissingNumberFileChangesNothing)
{
    EXPECT_EQ(device_changename_back("202503071015", "AB0101CDEFGHIJ"), 0);
    EXPECT_FALSE(root_.exists(NUMBER_FILE));
    EXPECT_FALSE(root_.exists(BACKUP_DIR));
    EXPECT_TRUE(fake_calls().empty());
    EXPECT_NE(log_text().find("[WARN] 设备文件不存在: " + root_.path(NUMBER_FILE)), std::string::npos);
}

// The date names a file in the backup directory: nothing may escape it.
TEST_F(RenameTest, RefusesDatesThatAreEmptyOrHoldASlash)
{
    root_.write(NUMBER_FILE, "AB0000OLDOLDOL");
    for (const char *date : {"", "../x", "a/b", "/etc/passwd"}) {
        SCOPED_TRACE(date);
        EXPECT_EQ(device_changename_back(date, "AB0101CDEFGHIJ"), -1);
    }
    EXPECT_EQ(device_changename_back(nullptr, "AB0101CDEFGHIJ"), -1);
    EXPECT_EQ(root_.read(NUMBER_FILE), "AB0000OLDOLDOL");
    EXPECT_FALSE(root_.exists(BACKUP_DIR));
    EXPECT_FALSE(root_.exists("/home/orangepi/car/master/x"));
    EXPECT_TRUE(fake_calls().empty());
    EXPECT_NE(log_text().find("[WARN] 设备改名被拒绝: 日期为空或含有\"/\""), std::string::npos);
}

// The id is written as the number the next start reads: only a well-formed device
// number of a model this agent drives is taken.
TEST_F(RenameTest, RefusesIdsThatAreNoDeviceNumber)
{
    root_.write(NUMBER_FILE, "AB0101OLDOLDOL");
    for (const char *id :
         {"", "not-a-number\n../../x", "AB0101CDEFGHI", "AB0101CDEFGHIJK", "AB0101CDEF-HIJ", "AB0101CDEFGHI\n",
          "AB0101 DEFGHIJ", "AB0201CDEFGHIJ", "AB9999CDEFGHIJ", "ABCDEFGHIJKLMN"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(device_changename_back("202503071015", id), -1);
    }
    EXPECT_EQ(device_changename_back("202503071015", nullptr), -1);
    EXPECT_EQ(root_.read(NUMBER_FILE), "AB0101OLDOLDOL");
    EXPECT_FALSE(root_.exists(BACKUP_DIR));
    EXPECT_TRUE(fake_calls().empty());
    const std::string log = log_text();
    EXPECT_NE(
        log.find("[WARN] 设备改名被拒绝: 设备号无效 (需 14 位字母或数字，型号为已知型号): not?a?number???????x"),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("../../x"), std::string::npos) << "the refused id reaches the log as it came";
}

// Another model's code is allowed (a board moved into another vehicle), said at warn
// with both codes; the same model's code is no warning.
TEST_F(RenameTest, ARenameToAnotherModelIsLoggedWithBothCodes)
{
    root_.write(NUMBER_FILE, "AB0101OLDOLDOL\n");
    EXPECT_EQ(device_changename_back("202503071015", "xx0204xxxxxxxx"), 0);
    EXPECT_EQ(root_.read(NUMBER_FILE), "xx0204xxxxxxxx");
    EXPECT_NE(log_text().find("[WARN] 设备改名为另一型号: 0101 -> 0204"), std::string::npos) << log_text();
    EXPECT_TRUE(poll_until([] { return fake_calls().size() == 2; }));

    EXPECT_EQ(device_changename_back("202503071016", "xx0204yyyyyyyy"), 0);
    EXPECT_EQ(root_.read(NUMBER_FILE), "xx0204yyyyyyyy");
    size_t warnings = 0;
    const std::string log = log_text();
    for (size_t p = log.find("设备改名为另一型号"); p != std::string::npos;
         p = log.find("设备改名为另一型号", p + 1))
        warnings++;
    EXPECT_EQ(warnings, 1u);
}

TEST_F(RenameTest, BackupPathTakenByAFileLeavesTheNumber)
{
    root_.write(NUMBER_FILE, "AB0000OLDOLDOL");
    root_.write(BACKUP_DIR, "a file where the directory should be");
    EXPECT_EQ(device_changename_back("202503071015", "AB0101CDEFGHIJ"), -1);
    EXPECT_EQ(root_.read(NUMBER_FILE), "AB0000OLDOLDOL");
    EXPECT_TRUE(fake_calls().empty());
    std::string log = log_text();
    EXPECT_NE(log.find("[WARN] rename()失败: "), std::string::npos);
    EXPECT_NE(log.find("[WARN] 设备文件备份失败"), std::string::npos);
}

// A backup directory on another file system: rename() gives EXDEV, copy and remove.
TEST_F(RenameTest, AcrossFileSystemsTheMoveCopiesAndRemoves)
{
    std::string other = "/dev/shm/rcagent_backup_" + std::to_string(getpid());
    fs::create_directories(other);
    struct stat a, b;
    ASSERT_EQ(stat(other.c_str(), &a), 0);
    ASSERT_EQ(stat(root_.dir().c_str(), &b), 0);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is not a separate file system here";
    root_.write(NUMBER_FILE, "AB0000OLDOLDOL\n");
    fs::create_symlink(other, root_.path(BACKUP_DIR));

    EXPECT_EQ(device_changename_back("202503071015", "AB0101CDEFGHIJ"), 0);
    EXPECT_EQ(read_file(other + "/Deviceld.txt.202503071015"), "AB0000OLDOLDOL\n");
    EXPECT_EQ(root_.read(NUMBER_FILE), "AB0101CDEFGHIJ");
    EXPECT_NE(log_text().find("[WARN] rename()失败: "), std::string::npos);
    fs::remove_all(other);
}

struct latest_case {
    const char *what;
    std::vector<std::string> files; // in the backup directory
    const char *expected;           // first line of the newest, or null
};

// Test names and failure messages show the case by its name.
void PrintTo(const latest_case &c, std::ostream *os) { *os << c.what; }

class LatestBackupTest : public ::testing::TestWithParam<latest_case> {};

TEST_P(LatestBackupTest, PicksTheLatestDate)
{
    const latest_case &c = GetParam();
    setenv("TZ", "UTC", 1);
    tzset();
    TempRoot root;
    start_test_log();
    for (const std::string &f : c.files) {
        if (f.back() == '/')
            fs::create_directories(root.path(std::string(BACKUP_DIR) + "/" + f));
        else
            root.write(std::string(BACKUP_DIR) + "/" + f, "line of " + f + "\nmore\n");
    }
    const std::string line = read_device_back_fail();
    if (c.expected) {
        EXPECT_EQ(line, std::string(c.expected) + "\n");
    } else {
        EXPECT_EQ(line, "");
        EXPECT_NE(log_text().find("[WARN] 未找到任何备份文件"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Directories, LatestBackupTest,
    ::testing::Values(latest_case{"newest_of_two",
                                  {"Deviceld.txt.202401010000", "Deviceld.txt.202501010000", "notes.txt"},
                                  "line of Deviceld.txt.202501010000"},
                      latest_case{"minutes_count",
                                  {"Deviceld.txt.202501010001", "Deviceld.txt.202501010000"},
                                  "line of Deviceld.txt.202501010001"},
                      latest_case{"text_after_the_date_allowed",
                                  {"Deviceld.txt.202301010000", "Deviceld.txt.202401010000x"},
                                  "line of Deviceld.txt.202401010000x"},
                      latest_case{"directories_skipped",
                                  {"Deviceld.txt.202001010000", "Deviceld.txt.209901010000/"},
                                  "line of Deviceld.txt.202001010000"},
                      latest_case{"no_dated_file", {"notes.txt", "Deviceld", "Deviceld.txt.abc"}, nullptr},
                      latest_case{"epoch_never_wins", {"Deviceld.txt.197001010000"}, nullptr},
                      latest_case{"no_directory", {}, nullptr}),
    [](const ::testing::TestParamInfo<latest_case> &info) { return info.param.what; });

} // namespace
