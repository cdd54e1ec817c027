// A configuration service reached over plain http (here the stand-in through 0.0.0.0:
// this machine, but no https and no loopback address) names no broker and no program:
// the agent logs in only to its default broker unless RCAGENT_ALLOW_PLAIN_CLOUD=on.
#include "e2e/fixture.h"

namespace e2e {
namespace {

class PlainLinks : public AgentTest {
protected:
    // Two brokers, both named by the stand-in; the default broker is the second.
    bool start(const std::vector<std::string> &env)
    {
        if (!w.start_brokers(2) || !w.start_cloud()) return false;
        w.dev.prepare(w.dir + "/root", "0101");
        std::string url = w.cloudsim.url();
        url.replace(url.find("127.0.0.1"), 9, "0.0.0.0");
        std::vector<std::string> all = {"RCAGENT_DEFAULT_BROKER=" + w.brokers[1].addr()};
        all.insert(all.end(), env.begin(), env.end());
        return w.dev.start(url, w.broker_port, all);
    }
};

TEST_F(PlainLinks, APlainServicesBrokerListIsNotUsed)
{
    ASSERT_TRUE(start({})) << w.where();
    ASSERT_TRUE(w.wait_subscribed(1, 1, 60000)) << w.where();
    // Logged before the connection, written by the log thread maybe after it.
    EXPECT_TRUE(w.dev.wait_log("配置服务地址不是 https，不使用其 MQTT 服务器列表，改用默认服务器", 5000))
        << w.dev.log();
    // The stand-in's first broker is never logged in to.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(w.brokers[0].subscriptions(w.dev.app2dev()), 0);
}

TEST_F(PlainLinks, TheOperatorMayAcceptAPlainService)
{
    ASSERT_TRUE(start({"RCAGENT_ALLOW_PLAIN_CLOUD=on"})) << w.where();
    EXPECT_TRUE(w.wait_subscribed(0, 1, 60000)) << w.where();
    EXPECT_TRUE(w.wait_subscribed(1, 1, 60000)) << w.where();
    // Logged after the choice of brokers: the log thread writes in order, so the refusal
    // would stand before it.
    ASSERT_TRUE(w.dev.wait_log("MQTT已连接", 10000)) << w.dev.log();
    EXPECT_FALSE(w.dev.log_has("不使用其 MQTT 服务器列表"));
}

} // namespace
} // namespace e2e
