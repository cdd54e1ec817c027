// Broker connections against real mosquitto brokers on loopback.
#include "mqtt/mqtt_init.h"

#include "app/command_watchdog.h"
#include "devcontrol/device_init.h"
#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "identity/http_config_mqtt.h"
#include "mqtt/broker_support.h"
#include "mqtt/mqtt_heartbeat.h"
#include "mqtt/mqtt_verify.h"
#include "platform/gpio_sim.h"
#include "platform/settings.h"
#include "publish_capture.h"
#include "selfcontrol/self_devicecontrol.h"
#include "support/i2c_test_bus.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

using broker_test::Broker;
using broker_test::Client;
using broker_test::wait_until;

namespace {

// An unknown model code: the agent runs without a model on the fallback topics.
const char *const NUMBER = "00000000000000";
const std::string APP2DEV = std::string("app2dev/") + NUMBER;
const std::string SER2DEV = std::string("ser2dev/") + NUMBER;
const std::string DEV2APP = std::string("dev2app/") + NUMBER;
const char *const USER = "admin";
const char *const PASSWORD = "s3cret-pw";

class MqttInit : public ::testing::Test {
protected:
    void SetUp() override
    {
        setting_set("RCAGENT_STARTUP_WAIT_SCALE", "0");
        setting_set("RCAGENT_BROKER_USER", USER);
        setting_set("RCAGENT_BROKER_PASSWORD", PASSWORD);
        port_ = broker_test::free_port({"127.0.0.1", "127.0.0.2", "127.0.0.3"});
        ASSERT_GT(port_, 0);
        setting_set("RCAGENT_BROKER_PORT", std::to_string(port_).c_str());
        root_.write("/home/orangepi/car/master/Deviceld.txt", "AB9999CDEFGHIJ\n");
        start_test_log();
        device_id_file_init();
        device_mqtt_topic_init();
        ASSERT_EQ(APP2DEV, mqtt_topic_app2dev_number());
        mqtt_set_reconnect_delay_ms(50, 200);
    }
    void TearDown() override { mqtt_close_all(); }

    void configure(const std::vector<std::string> &hosts)
    {
        mqtt_cam_config_t cfg = cam_config_copy();
        cfg.mqtt_server_count = int(hosts.size());
        for (size_t i = 0; i < hosts.size(); i++) snprintf(cfg.mqtt_servers[i], 256, "%s", hosts[i].c_str());
        cam_config_set(cfg);
    }

    // True when a message published by `client` on `topic` reaches the dispatcher
    // (seen as the watchdog counter being reset), i.e. the agent is subscribed there.
    static bool delivered(Client &client, const std::string &topic)
    {
        return wait_until(
            [&] {
                watchdog_set_count_for_tests(77);
                client.publish(
                    topic,
                    R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":80},"pin_setctrl":{}}})");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return watchdog_count_for_tests() == 0;
            },
            5000);
    }

    TempRoot root_;
    int port_ = -1;
};

TEST_F(MqttInit, TwoBrokersGiveTwoSubscribedSlotsAndPublishReachesBoth)
{
    Broker b1(root_.dir(), "127.0.0.1", port_, USER, PASSWORD);
    Broker b2(root_.dir(), "127.0.0.2", port_, USER, PASSWORD);
    configure({"127.0.0.1", "127.0.0.2"});

    ASSERT_EQ(0, mqtt_init());
    EXPECT_TRUE(mqtt_has_connected());
    EXPECT_EQ(2, mqtt_usable_count());

    Client c1("127.0.0.1", port_, USER, PASSWORD), c2("127.0.0.2", port_, USER, PASSWORD);
    ASSERT_TRUE(c1.ok() && c2.ok());
    ASSERT_TRUE(c1.subscribe(DEV2APP) && c2.subscribe(DEV2APP));
    // Both command topics are subscribed on both connections.
    EXPECT_TRUE(delivered(c1, APP2DEV));
    EXPECT_TRUE(delivered(c1, SER2DEV));
    EXPECT_TRUE(delivered(c2, APP2DEV));
    EXPECT_TRUE(delivered(c2, SER2DEV));

    EXPECT_EQ(2, mqtt_publish_to_all(DEV2APP.c_str(), "hello", 0));
    ASSERT_TRUE(
        wait_until([&] { return !c1.payloads_on(DEV2APP).empty() && !c2.payloads_on(DEV2APP).empty(); }, 5000));
    EXPECT_EQ(std::vector<std::string>{"hello"}, c1.payloads_on(DEV2APP));
    EXPECT_EQ(std::vector<std::string>{"hello"}, c2.payloads_on(DEV2APP));

    // Both topics, each through both brokers.
    EXPECT_EQ(4, mqtt_publish_to_topics(DEV2APP.c_str(), NUMBER, "x", 0));
    EXPECT_EQ(2, mqtt_publish_to_topics(nullptr, NUMBER, "x", 0));
    EXPECT_EQ(0, mqtt_publish_to_all(nullptr, "x", 0));
    EXPECT_EQ(0, mqtt_publish_to_all(DEV2APP.c_str(), nullptr, 0));

    const std::string log = log_text();
    EXPECT_NE(log.find("MQTT初始化结果: success=2 failure=0 total=2"), std::string::npos);
    EXPECT_NE(log.find("MQTT已连接 127.0.0.1:" + std::to_string(port_)), std::string::npos);
    EXPECT_NE(log.find("MQTT已连接 127.0.0.2:" + std::to_string(port_)), std::string::npos);
    EXPECT_EQ(log.find(PASSWORD), std::string::npos) << "the broker password must never be logged";
}

TEST_F(MqttInit, ReconnectsAndResubscribesAfterTheBrokerRestarts)
{
    Broker b1(root_.dir(), "127.0.0.1", port_, USER, PASSWORD);
    configure({"127.0.0.1"});
    ASSERT_EQ(0, mqtt_init());
    {
        Client c("127.0.0.1", port_, USER, PASSWORD);
        ASSERT_TRUE(delivered(c, APP2DEV));
    }
    b1.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    b1.start();
    Client c("127.0.0.1", port_, USER, PASSWORD);
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(delivered(c, APP2DEV)) << "no resubscription after the reconnect";
    EXPECT_TRUE(mqtt_has_connected());
    EXPECT_EQ(0, mqtt_slot_info(0).retry_count);
}

// Only refusals count toward giving a broker up, and only before the first success: a
// broker that is not there, or goes away, or refuses after it once let us in, is tried
// again for ever; one that refused the first ten logins is marked failed, announced
// once, and asked again slowly, so it comes back when it lets us in.
struct failing_case {
    const char *name;
    const char *password;      // of the failing broker at first; null: no broker there yet
    bool kill_after_connect;   // it goes away after the first connection
    bool refuse_after_connect; // it changes its password after the first connection
    bool given_up;             // ten refusals before any success
};

class MqttGiveUp : public MqttInit, public ::testing::WithParamInterface<failing_case> {};

TEST_P(MqttGiveUp, OnlyRefusalsBeforeAnySuccessGiveASlotUpAndItComesBack)
{
    const failing_case &c = GetParam();
    Broker good(root_.dir(), "127.0.0.1", port_, USER, PASSWORD);
    std::unique_ptr<Broker> failing;
    if (c.password) failing = std::make_unique<Broker>(root_.dir(), "127.0.0.3", port_, USER, c.password);
    Client watcher("127.0.0.1", port_, USER, PASSWORD);
    ASSERT_TRUE(watcher.ok());
    ASSERT_TRUE(watcher.subscribe(DEV2APP) && watcher.subscribe(NUMBER));

    mqtt_set_reconnect_delay_ms(10, 40, 1500);
    configure({"127.0.0.1", "127.0.0.3"});
    ASSERT_EQ(0, mqtt_init());
    const std::string where = "客户端 127.0.0.3:" + std::to_string(port_);
    const std::string connected = "MQTT已连接 127.0.0.3:" + std::to_string(port_);
    if (c.kill_after_connect || c.refuse_after_connect) {
        ASSERT_TRUE(wait_until([&] { return log_text().find(connected) != std::string::npos; }, 5000));
        if (c.kill_after_connect) failing->stop();
        if (c.refuse_after_connect) {
            failing->set_password(USER, "changed");
            failing->stop(); // drop our session; the broker comes back refusing it
            failing->start();
        }
    }

    if (c.given_up) {
        ASSERT_TRUE(wait_until([] { return mqtt_slot_info(1).failed == 1; }, 20000));
        EXPECT_EQ(1, mqtt_usable_count());
        ASSERT_TRUE(wait_until([&] { return !watcher.payloads_on(NUMBER).empty(); }, 5000));
        const std::regex event(
            R"(\{"event_type":"server_failure","failed_host":"127\.0\.0\.3","failed_port":)" +
            std::to_string(port_) +
            R"(,"failed_client_id":"[0-9a-f]{8}","message":"MQTT server permanently disconnected after multiple retries\.","message_type":9999\})");
        EXPECT_TRUE(std::regex_match(watcher.payloads_on(DEV2APP).at(0), event))
            << watcher.payloads_on(DEV2APP)[0];
        EXPECT_EQ(watcher.payloads_on(DEV2APP)[0], watcher.payloads_on(NUMBER)[0]);
        const std::string log = log_text();
        for (int i = 1; i <= 10; i++)
            EXPECT_NE(log.find(where + " 连接失败。重试次数: " + std::to_string(i) + "/10"), std::string::npos)
                << i;
        EXPECT_NE(log.find(where + " 达到最大重试次数，不再尝试连接。标记为永久失败。"), std::string::npos);
        // A retry of the broker thread leaves the failed slot to its own slow retries.
        const std::string id1 = mqtt_slot_info(1).client_id;
        EXPECT_EQ(0, mqtt_retry_failed_clients());
        EXPECT_EQ(id1, mqtt_slot_info(1).client_id);
        // Slow: no new refusal right after the mark.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(log_text().find(where + " 连接失败。重试次数: 11/10"), std::string::npos);
        failing->set_password(USER, PASSWORD);
    } else {
        // Long past ten attempts at the short delays: still there, nothing announced.
        ASSERT_TRUE(wait_until(
            [&] {
                const std::string log = log_text();
                size_t n = 0;
                for (const char *line : {"MQTT 连接未建立 127.0.0.3", "重试次数: "})
                    for (size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1)) n++;
                return n >= 15;
            },
            20000));
        EXPECT_EQ(0, mqtt_slot_info(1).failed);
        EXPECT_EQ(2, mqtt_usable_count());
        EXPECT_EQ(log_text().find("标记为永久失败"), std::string::npos);
        EXPECT_TRUE(watcher.payloads_on(NUMBER).empty());
        if (c.refuse_after_connect) {
            failing->set_password(USER, PASSWORD);
        } else if (failing) {
            failing->start();
        } else {
            failing = std::make_unique<Broker>(root_.dir(), "127.0.0.3", port_, USER, PASSWORD);
        }
    }

    // The broker lets us in again: the slot connects, subscribes and is usable.
    Client app("127.0.0.3", port_, USER, PASSWORD);
    ASSERT_TRUE(app.ok());
    EXPECT_TRUE(delivered(app, APP2DEV));
    EXPECT_EQ(0, mqtt_slot_info(1).failed);
    EXPECT_EQ(2, mqtt_usable_count());
    EXPECT_EQ(c.given_up ? 1u : 0u, watcher.payloads_on(NUMBER).size()) << "announced once at most";
}

INSTANTIATE_TEST_SUITE_P(Cases, MqttGiveUp,
                         ::testing::Values(failing_case{"nothing_listening", nullptr, false, false, false},
                                           failing_case{"broker_gone", PASSWORD, true, false, false},
                                           failing_case{"refused_after_connect", PASSWORD, false, true, false},
                                           failing_case{"login_refused", "other-password", false, false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MqttInit, ASuccessResetsTheFailureCount)
{
    Broker b(root_.dir(), "127.0.0.1", port_, USER, "not-yet");
    mqtt_set_reconnect_delay_ms(200, 200);
    configure({"127.0.0.1"});
    ASSERT_EQ(0, mqtt_init());
    ASSERT_TRUE(wait_until([] { return mqtt_slot_info(0).retry_count >= 3; }, 5000));
    b.set_password(USER, PASSWORD);
    ASSERT_TRUE(wait_until([] { return mqtt_slot_info(0).retry_count == 0; }, 5000));
    EXPECT_EQ(0, mqtt_slot_info(0).failed);
    // The next refusal counts from 1 again (a broker that is merely gone counts nothing).
    b.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(0, mqtt_slot_info(0).retry_count);
    b.set_password(USER, "changed");
    b.start();
    ASSERT_TRUE(wait_until([] { return mqtt_slot_info(0).retry_count == 1; }, 5000));
    // The broker thread counts the refusal before it logs it: wait for its line.
    const std::string fail = "客户端 127.0.0.1:" + std::to_string(port_) + " 连接失败。重试次数: ";
    std::string log;
    size_t connected = std::string::npos;
    EXPECT_TRUE(wait_until(
        [&] {
            log = log_text();
            connected = log.find("MQTT已连接 127.0.0.1");
            return connected != std::string::npos && log.find(fail + "1/10", connected) != std::string::npos;
        },
        5000))
        << log;
    ASSERT_NE(connected, std::string::npos);
    EXPECT_LT(log.find(fail + "3/10"), connected);
    EXPECT_NE(log.find(fail + "1/10", connected), std::string::npos);
    EXPECT_EQ(log.find(fail + "10/10"), std::string::npos);
}

TEST_F(MqttInit, BrokerStartGivesUpAfterThreeRetries)
{
    configure({});
    EXPECT_EQ(-1, broker_start());
    EXPECT_EQ(1, mqtt_grc());
    const std::string log = log_text();
    const size_t r1 = log.find("wait... mqtt reconect,retry:1/3");
    const size_t r2 = log.find("wait... mqtt reconect,retry:2/3");
    const size_t r3 = log.find("wait... mqtt reconect,retry:3/3");
    const size_t err = log.find("mqtt init failed after 3 retries");
    ASSERT_NE(r1, std::string::npos);
    EXPECT_LT(r1, r2);
    EXPECT_LT(r2, r3);
    EXPECT_LT(r3, err);
    EXPECT_NE(err, std::string::npos);
    EXPECT_EQ(log.find("mqtt success"), std::string::npos);
}

// The broker and heartbeat threads' steps against a real broker.
TEST_F(MqttInit, BrokerStartThenHeartbeatStartAndTicks)
{
    Broker b(root_.dir(), "127.0.0.1", port_, USER, PASSWORD);
    Client watcher("127.0.0.1", port_, USER, PASSWORD);
    ASSERT_TRUE(watcher.ok());
    ASSERT_TRUE(watcher.subscribe(DEV2APP) && watcher.subscribe(NUMBER));
    configure({"127.0.0.1"});

    ASSERT_EQ(0, broker_start());
    EXPECT_EQ(0, mqtt_grc());
    EXPECT_NE(log_text().find("mqtt success"), std::string::npos);

    // A usable broker: the access-check switch query goes out on the bare topic. (A
    // slot counts as usable before its connection is up; wait for it so that the query
    // is not published into a connection still being made.)
    ASSERT_TRUE(wait_until([] { return log_text().find("MQTT已连接") != std::string::npos; }, 5000));
    EXPECT_TRUE(heartbeat_start_verify());
    ASSERT_TRUE(wait_until([&] { return !watcher.payloads_on(NUMBER).empty(); }, 5000));
    EXPECT_NE(watcher.payloads_on(NUMBER)[0].find(R"("message_type":3013)"), std::string::npos)
        << watcher.payloads_on(NUMBER)[0];

    // The tick that brings the count to 30 sends the heartbeat at once.
    heartbeat_count_set(28);
    heartbeat_tick();
    EXPECT_EQ(29, heartbeat_count());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(watcher.payloads_on(DEV2APP).empty());
    heartbeat_tick();
    EXPECT_EQ(0, heartbeat_count());
    ASSERT_TRUE(wait_until([&] { return !watcher.payloads_on(DEV2APP).empty(); }, 5000));
    EXPECT_NE(watcher.payloads_on(DEV2APP)[0].find(R"("head":{"message_type":1})"), std::string::npos)
        << watcher.payloads_on(DEV2APP)[0];
    EXPECT_EQ(0, mqtt_grc());

    // The connect-failure event: a flat object on both topics.
    send_fail_mqtt_conect();
    const std::string event = R"({"event_type":"server_connect_failure","message_type":9999})";
    for (const std::string &topic : {DEV2APP, std::string(NUMBER)}) {
        EXPECT_TRUE(wait_until(
            [&] {
                auto p = watcher.payloads_on(topic);
                return std::find(p.begin(), p.end(), event) != p.end();
            },
            5000))
            << topic;
    }
}

// The heartbeat thread sleeps through the ticks that have nothing to do, and its
// heartbeats and turret reports still come on the ticks that a tick every 100 ms gives.
std::atomic<int64_t> s_verify_now{1000};
int64_t verify_now() { return s_verify_now.load(); }

TEST_F(MqttInit, HeartbeatSleepsToItsNextReportOnTheSameTicks)
{
    Broker b(root_.dir(), "127.0.0.1", port_, USER, PASSWORD);
    configure({"127.0.0.1"});
    sim_board_reset();
    open_sim_i2c_bus(root_);
    sim_set_adc(2, 100.0 * 5.05 / 360.0); // a turret at about 100 degrees
    ASSERT_EQ(0, broker_start());
    ASSERT_TRUE(wait_until([] { return log_text().find("MQTT已连接") != std::string::npos; }, 5000));
    capture_begin();
    heartbeat_reports_start();
    mqtt_verify_set_clock(verify_now);
    mqtt_heartbeat_reset_for_tests();

    // The 3019 request not gone yet: every tick is due. Then the 3013 series: sleeps no
    // longer than the whole seconds before its next query may be due.
    self_control_reset_for_tests();
    s_verify_now = 1000;
    ASSERT_TRUE(heartbeat_start_verify());
    EXPECT_EQ(1, heartbeat_plan_sleep());
    heartbeat_tick();
    ASSERT_TRUE(self_control_configuration_requested());
    EXPECT_EQ(20, heartbeat_plan_sleep());
    heartbeat_tick();
    s_verify_now = 1002;
    EXPECT_EQ(1, heartbeat_plan_sleep()) << "the next query may be due within the second";
    for (int i = 0; i < 20 && verify_open_query_pending(); i++) {
        heartbeat_tick();
        s_verify_now += 1;
    }
    EXPECT_FALSE(verify_open_query_pending()) << "the series gives up after its third query";

    struct {
        int model;
        int most_wakes; // in 90 ticks
    } const cases[] = {{101, 3}, {204, 30}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.model);
        device_bind_for_tests(c.model);
        mqtt_heartbeat_reset_for_tests();
        (void)take_published();
        std::vector<int> beats, reports, expect_beats, expect_reports;
        int wakes = 0;
        for (int t = 0; t < 90;) {
            t += heartbeat_plan_sleep();
            heartbeat_tick();
            wakes++;
            for (const auto &m : take_published()) {
                if (m.topic == DEV2APP) beats.push_back(t);
                if (m.topic == std::string("dev_rtinfo/") + NUMBER) reports.push_back(t);
            }
        }
        for (int t = 1; t <= 90; t++) {
            if (t % 30 == 0) expect_beats.push_back(t);
            if (c.model == 204 && t % 3 == 0) expect_reports.push_back(t);
        }
        EXPECT_EQ(beats, expect_beats);
        EXPECT_EQ(reports, expect_reports);
        EXPECT_LE(wakes, c.most_wakes);
    }

    // A broker lost: every tick is due again, so the first one with a broker back sends.
    mqtt_close_all();
    EXPECT_EQ(1, heartbeat_plan_sleep());
    device_bind_for_tests(0);
    mqtt_verify_set_clock(nullptr);
    mqtt_set_publish_hook(nullptr);
    hardware_iic_close();
}

TEST_F(MqttInit, SlotCreationKeepsReplacesAndRefuses)
{
    Broker b1(root_.dir(), "127.0.0.1", port_, USER, PASSWORD);
    configure({"127.0.0.1"});
    ASSERT_EQ(0, add_mqtt_create("127.0.0.1", port_, 0));
    const std::string id = mqtt_slot_info(0).client_id;
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}"))) << id;

    // Same host and port: nothing changes.
    EXPECT_EQ(0, add_mqtt_create("127.0.0.1", port_, 0));
    EXPECT_EQ(id, mqtt_slot_info(0).client_id);
    // Another host: a new client with a new identifier.
    EXPECT_EQ(0, add_mqtt_create("127.0.0.2", port_, 0));
    EXPECT_EQ("127.0.0.2", mqtt_slot_info(0).host);
    EXPECT_NE(id, mqtt_slot_info(0).client_id);

    EXPECT_EQ(-1, add_mqtt_create("127.0.0.1", port_, 15));
    EXPECT_EQ(-1, add_mqtt_create("", port_, 1));
    EXPECT_EQ(-1, add_mqtt_create(nullptr, port_, 1));
    const std::string log = log_text();
    EXPECT_NE(log.find("达到最大服务器限制，索引 15。"), std::string::npos);
    EXPECT_NE(log.find("主机名为空，索引 1。"), std::string::npos);
}

// Identifiers made during the same 100 ms by two processes on one machine (one network
// address: like vehicles of a fleet started together) never coincide; time-based ones
// shared all eight digits within each 6.5 ms, and the devices took each other's session.
TEST(MqttClientId, TwoProcessesAtTheSameTimeDrawDifferentIdentifiers)
{
    // One identifier a millisecond for 100 ms (random ones: about 1e-6 to meet by chance).
    const auto draw = [] {
        std::vector<std::string> ids;
        char id[16];
        for (int i = 0; i < 100; i++) {
            mqtt_client_id_text(id, sizeof id);
            ids.push_back(id);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return ids;
    };
    int go[2], back[2];
    ASSERT_EQ(0, pipe(go));
    ASSERT_EQ(0, pipe(back));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c;
        if (read(go[0], &c, 1) != 1) _exit(1);
        std::string all;
        for (const auto &id : draw()) all += id + "\n";
        [[maybe_unused]] ssize_t w = write(back[1], all.data(), all.size());
        _exit(0);
    }
    close(back[1]);
    ASSERT_EQ(1, write(go[1], "g", 1)); // both start together
    const std::vector<std::string> mine = draw();
    std::string theirs;
    char buf[4096];
    for (ssize_t n; (n = read(back[0], buf, sizeof buf)) > 0;) theirs.append(buf, size_t(n));
    close(back[0]);
    close(go[0]);
    close(go[1]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(900u, theirs.size());
    for (const auto &id : mine) {
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}"))) << id;
        EXPECT_EQ(theirs.find(id + "\n"), std::string::npos) << id << " drawn by both";
    }
}

TEST_F(MqttInit, NoBrokerConfiguredFailsAndPublishesToNobody)
{
    configure({});
    EXPECT_EQ(-1, mqtt_init());
    EXPECT_FALSE(mqtt_has_connected());
    EXPECT_EQ(0, mqtt_publish_to_all(DEV2APP.c_str(), "x", 0));
    EXPECT_NE(log_text().find("MQTT初始化结果: success=0 failure=0 total=0"), std::string::npos);
}

TEST_F(MqttInit, StatusLineOnlyWhenTheCountChanges)
{
    Broker b1(root_.dir(), "127.0.0.1", port_, USER, PASSWORD);
    configure({"127.0.0.1"});
    ASSERT_EQ(0, mqtt_init());
    mqtt_cycle_tick();
    mqtt_cycle_tick();
    mqtt_close_all();
    mqtt_cycle_tick();
    const std::string log = log_text();
    auto count = [&](const std::string &s) {
        size_t n = 0;
        for (size_t p = log.find(s); p != std::string::npos; p = log.find(s, p + 1)) n++;
        return n;
    };
    EXPECT_EQ(1u, count("MQTT 连接状态: 1/1 活跃"));
    EXPECT_EQ(1u, count("MQTT 连接状态: 0/1 活跃"));
}

// Publishers on several threads keep using every slot while one slot fails its ten
// attempts over and over and the released clients are destroyed behind them. Run it
// under ThreadSanitizer (tsan preset) to see the ownership hand-over is race-free.
TEST_F(MqttInit, PublishersNeverTouchAReleasedClient)
{
    Broker good(root_.dir(), "127.0.0.1", port_, USER, PASSWORD);
    Broker refusing(root_.dir(), "127.0.0.3", port_, USER, "other-password");
    mqtt_set_reconnect_delay_ms(0, 0);
    configure({"127.0.0.1", "127.0.0.3", "127.0.0.3"});

    std::atomic<bool> done{false};
    std::atomic<long> sent{0};
    std::vector<std::thread> publishers;
    for (int t = 0; t < 4; t++)
        publishers.emplace_back([&] {
            while (!done) sent += mqtt_publish_to_all(DEV2APP.c_str(), "hammer", 0);
        });
    std::thread reaper([&] {
        while (!done) {
            mqtt_release_pending();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    int rounds_failed = 0;
    for (int round = 0; round < 5; round++) {
        if (mqtt_init() != 0) break;
        if (!wait_until([] { return mqtt_slot_info(1).failed == 1 && mqtt_slot_info(2).failed == 1; }, 20000))
            break;
        if (mqtt_usable_count() == 1) rounds_failed++;
    }
    done = true;
    for (auto &t : publishers) t.join();
    reaper.join();
    EXPECT_EQ(5, rounds_failed);
    EXPECT_GT(sent.load(), 0);
    // The network thread that marked the last slot failed still holds that client until
    // its callback returns (on a loaded machine it may be preempted just then): every
    // released client goes once its last user let go of it.
    EXPECT_TRUE(wait_until([] { return mqtt_release_pending() == 0; }, 20000));
}

} // namespace
