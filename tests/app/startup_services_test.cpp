// Start-up rows 7 (I2C bus) and 10 (cloud configuration) inside the real start-up table.
#include "app/main_app.h"
#include "identity/http_config_mqtt.h"
#include "platform/settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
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

// A loopback port with nobody listening.
std::string unreachable_url()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0) ::close(fd);
    return "http://127.0.0.1:" + std::to_string(port);
}

class StartupServices : public ::testing::Test {
protected:
    // The Wi-Fi set-up finds the network up at once: every ping is answered.
    // Its prompt downloads fail at once (nobody listens at the store).
    void SetUp() override
    {
        setenv("RCAGENT_FAKE_STATUS_ping", "0", 1);
        setenv("RCAGENT_PROMPT_STORE_URL", (unreachable_url() + "/").c_str(), 1);
        // Settings a start can use (the cloud address is set per case).
        setenv("RCAGENT_CONFIG_URL", unreachable_url().c_str(), 1);
        setenv("RCAGENT_BROKER_PASSWORD", "test-only", 1);
    }
    void TearDown() override
    {
        unsetenv("RCAGENT_FAKE_STATUS_ping");
        unsetenv("RCAGENT_PROMPT_STORE_URL");
        unsetenv("RCAGENT_CONFIG_URL");
        unsetenv("RCAGENT_BROKER_PASSWORD");
        unsetenv("RCAGENT_DEFAULT_BROKER");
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

TEST_F(StartupServices, UnreachableConfigurationServiceEndsWithMinusSix)
{
    device_files(root);
    root.write("/boot/orangepiEnv.txt", "overlays=i2c2-m1\n");
    setenv("RCAGENT_CONFIG_URL", unreachable_url().c_str(), 1);
    setenv("RCAGENT_DEFAULT_BROKER", "broker.default.test", 1);
    fake_log_begin();
    EXPECT_EQ(app_main(), -6);
    EXPECT_FALSE(reboot_issued());
    std::string log = log_text();
    EXPECT_NE(log.find("I2C 设备 "), std::string::npos);
    EXPECT_NE(log.find("[ERROR] RCAGENT_MESSAGE_KEY 未设置"), std::string::npos);
    EXPECT_NE(log.find("[ERROR] http_mqtt_video_init failure\n"), std::string::npos);
    EXPECT_NE(log.find("[ERROR] 请求mqtt服务器和video数据失败\n"), std::string::npos);
    EXPECT_STREQ(cam_config_copy().mqtt_servers[0], "broker.default.test");
}

} // namespace
