// Start-up row 7 (I2C bus) inside the real start-up table.
#include "app/main_app.h"
#include "platform/settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

void device_files(const TempRoot &root)
{
    root.write("/home/orangepi/car/master/Deviceld.txt", "AB0101CDEFGHIJ\n");
    root.write("/home/orangepi/car/master/version.conf", "1.0.0\n");
}

bool reboot_issued()
{
    for (const auto &call : fake_calls())
        if (call == std::vector<std::string>{"sudo", "reboot"}) return true;
    return false;
}

class StartupServices : public ::testing::Test {
protected:
    void TearDown() override
    {
        settings_load();
    }
    TempRoot root;
};

TEST_F(StartupServices, BootFileChangedRebootsAndEndsWithMinusSeven)
{
    device_files(root);
    root.write("/boot/orangepiEnv.txt", "overlays=uart3\n");
    fake_log_begin();
    EXPECT_EQ(app_main(), -7);
    EXPECT_TRUE(reboot_issued());
    EXPECT_EQ(root.read("/boot/orangepiEnv.txt"), "overlays=uart3,i2c2-m1\n");
    std::string log = log_text();
    EXPECT_NE(log.find("[INFO] app init stage: device_driver\n"), std::string::npos);
    EXPECT_NE(log.find("[ERROR] 硬件iic初始化失败\n"), std::string::npos);
    EXPECT_EQ(log.find("HTTP Mode 2"), std::string::npos); // no later row ran
}

} // namespace
