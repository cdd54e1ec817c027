// Heartbeat documents, their cadence, and the turret-angle reports of tanks 0202-0204.
#include "devcontrol/device_init.h"
#include "drivers/tank_angle.h"
#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "identity/http_config_mqtt.h"
#include "mqtt/ip_reader.h"
#include "mqtt/mqtt_heartbeat.h"
#include "mqtt/mqtt_init.h"
#include "platform/gpio_sim.h"
#include "platform/json.h"
#include "platform/stop_flag.h"
#include "publish_capture.h"
#include "support/i2c_test_bus.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <vector>

namespace {

const char *NUMBER = "AB0101CDEFGHIJ";

class HeartbeatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.write("/home/orangepi/car/master/Deviceld.txt", std::string(NUMBER) + "\n");
        root.write("/home/orangepi/car/master/version.conf", "2.4.1\n");
        root.write("/sys/class/thermal/thermal_zone0/temp", "45230\n");
        start_test_log();
        sim_board_reset();
        device_id_file_init();
        device_mqtt_topic_init();
        open_sim_i2c_bus(root);
        capture_begin();
        heartbeat_reports_start();
    }
    void TearDown() override
    {
        mqtt_set_publish_hook(nullptr);
        hardware_iic_close();
    }

    // One 100 ms tick of the heartbeat thread with a usable broker.
    static void tick()
    {
        heartbeat_count_add(1);
        heartbeat_report_tick();
        mqtt_beat_wirte();
    }

    static std::vector<published_message> on_topic(const std::vector<published_message> &all,
                                                   const std::string &topic)
    {
        std::vector<published_message> out;
        for (const auto &m : all)
            if (m.topic == topic) out.push_back(m);
        return out;
    }

    TempRoot root;
};

TEST_F(HeartbeatTest, DocumentOnBothTopics)
{
    sim_set_adc(0, 4.8);
    sim_set_adc(1, 4.9);
    ASSERT_EQ(heartbeat_send(), 0);
    auto sent = take_published();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].topic, std::string("dev2app/") + NUMBER);
    EXPECT_EQ(sent[1].topic, NUMBER);
    EXPECT_EQ(sent[0].payload, sent[1].payload);
    EXPECT_EQ(sent[0].qos, 0);

    in_addr parsed{};
    const std::string ip = ip_address_text();
    ASSERT_EQ(inet_pton(AF_INET, ip.c_str(), &parsed), 1) << ip;
    EXPECT_EQ(sent[0].payload, std::string("{\"body\":{\"ip\":\"") + ip + "\",\"ID\":\"app2dev/" + NUMBER +
                                   "\",\"V\":\"12.00\",\"I\":\"2.50\",\"Tem\":\"45.23°C\","
                                   "\"version\":\"2.4.1\"},\"head\":{\"message_type\":1}}");
}

TEST_F(HeartbeatTest, ValuesFollowTheReadings)
{
    struct {
        double ch0, ch1;
        const char *v, *i;
    } const cases[] = {
        {4.8, 4.9, "12.00", "2.50"},
        {0.0, 0.0, "0.00", "0.00"},
        {4.0, 3.9, "10.00", "-2.50"},
        {5.0, 5.0, "12.50", "0.00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ch0);
        sim_set_adc(0, c.ch0);
        sim_set_adc(1, c.ch1);
        heartbeat_send();
        auto sent = take_published();
        ASSERT_FALSE(sent.empty());
        json_ptr doc = json_parse(sent[0].payload);
        ASSERT_TRUE(doc);
        const cJSON *body = cJSON_GetObjectItem(doc.get(), "body");
        EXPECT_STREQ(cJSON_GetObjectItem(body, "V")->valuestring, c.v);
        EXPECT_STREQ(cJSON_GetObjectItem(body, "I")->valuestring, c.i);
    }
    // A converter that cannot be read reports 0 V.
    hardware_iic_close();
    heartbeat_send();
    auto sent = take_published();
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(sent[0].payload.find("\"V\":\"0.00\",\"I\":\"0.00\""), std::string::npos);
}

TEST_F(HeartbeatTest, EveryThirtyTicks)
{
    sim_set_adc(2, 1.0);
    device_bind_for_tests(101); // a car: no turret reports
    std::vector<int> heartbeat_ticks;
    for (int t = 1; t <= 95; ++t) {
        tick();
        auto sent = take_published();
        if (!on_topic(sent, std::string("dev2app/") + NUMBER).empty()) heartbeat_ticks.push_back(t);
        EXPECT_TRUE(on_topic(sent, std::string("dev_rtinfo/") + NUMBER).empty());
    }
    EXPECT_EQ(heartbeat_ticks, (std::vector<int>{30, 60, 90}));

    // Ticks counted while no broker was usable: the first tick with one sends at once.
    heartbeat_count_set(200);
    mqtt_beat_wirte();
    EXPECT_EQ(on_topic(take_published(), NUMBER).size(), 1u);
    EXPECT_EQ(heartbeat_count(), 0);
}

TEST_F(HeartbeatTest, TurretReportsOnTanks)
{
    const char *models[] = {"202", "203", "204"};
    for (const char *model : models) {
        SCOPED_TRACE(model);
        device_bind_for_tests(std::stoi(model));
        sim_set_adc(2, 100.0 * 5.05 / 360.0); // about 100 degrees

        int reports = 0;
        for (int t = 1; t <= 30; ++t) {
            tick();
            reports += static_cast<int>(on_topic(take_published(), std::string("dev_rtinfo/") + NUMBER).size());
        }
        EXPECT_EQ(reports, 10);
    }
}

TEST_F(HeartbeatTest, TurretReportFiltersAndReseedsEveryTenthCall)
{
    device_bind_for_tests(204);
    sim_set_adc(2, 100.0 * 5.05 / 360.0);
    std::vector<double> angles;
    for (int call = 0; call < 12; ++call) {
        tank_turret_report();
        auto sent = take_published();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].topic, std::string("dev_rtinfo/") + NUMBER);
        json_ptr doc = json_parse(sent[0].payload);
        ASSERT_TRUE(doc);
        EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "type")->valuestring, "tank_angle");
        EXPECT_EQ(sent[0].payload.rfind("{\"type\":\"tank_angle\",\"angle\":", 0), 0u);
        angles.push_back(cJSON_GetObjectItem(doc.get(), "angle")->valuedouble);
    }
    // The first ten start from 0 degrees, the later ones from a fresh reading.
    for (int call = 0; call < 10; ++call) EXPECT_NEAR(angles[call], 70.0, 0.05) << call;
    EXPECT_NEAR(angles[10], 100.0, 0.05);
    EXPECT_NEAR(angles[11], 100.0, 0.05);
}

TEST_F(HeartbeatTest, ZeroAngleIsNotReported)
{
    device_bind_for_tests(204);
    sim_set_adc(2, 0.0);
    tank_turret_report();
    EXPECT_TRUE(take_published().empty());
}

TEST(TurretReportValue, EndZonesShowAsTheirEdges)
{
    struct {
        double filtered, reported;
    } const cases[] = {
        {170.3, 160.0}, {160.01, 160.0}, {179.99, 160.0}, {185.0, 200.0}, {199.99, 200.0}, {180.0, 180.0},
        {160.0, 160.0}, {200.0, 200.0},  {159.5, 159.5},  {250.0, 250.0}, {0.0, 0.0},
    };
    for (const auto &c : cases) EXPECT_DOUBLE_EQ(tank_angle_report_value(c.filtered), c.reported) << c.filtered;
}

TEST_F(HeartbeatTest, HeartbeatStartSkipsTheQueryWithoutABroker)
{
    mqtt_cam_config_t cfg = cam_config_copy();
    cfg.mqtt_server_count = 0;
    cam_config_set(cfg);
    app_stop_set(true); // the 15 s wait ends at once
    EXPECT_FALSE(heartbeat_start_verify());
    EXPECT_NE(log_text().find("MQTT未就绪，跳过首次验证开关查询(3013)"), std::string::npos);
}

TEST_F(HeartbeatTest, HeartbeatTickCountsAndFlagsAMissingBroker)
{
    mqtt_cam_config_t cfg = cam_config_copy();
    cfg.mqtt_server_count = 0;
    cam_config_set(cfg);
    heartbeat_count_set(0);
    EXPECT_EQ(1, heartbeat_plan_sleep()) << "no broker: every tick is due";
    heartbeat_tick();
    heartbeat_tick();
    EXPECT_EQ(2, heartbeat_count());
    EXPECT_EQ(1, mqtt_grc());
}

} // namespace
