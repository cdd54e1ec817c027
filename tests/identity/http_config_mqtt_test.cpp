// The getConfig request against a real HTTP server on loopback: every answer shape, the
// failures and the region language.
#include "audio/audio_offline.h"
#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "identity/http_config_mqtt.h"
#include "platform/settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Written to the identity file by SetUp and expected back as the deviceNo of the requests, so a
// match shows the number travelled from the file into the query.
const char *NUMBER = "AB0101CDEFGHIJ";
// Neither default appears in an answer used below, so finding one in the record means a fallback
// was applied and not that an old or received value stayed.
const char *DEFAULT_BROKER = "broker.default.test";
const char *DEFAULT_PAGE = "https://video.default.test/page?dev=";

// A getConfig service on 127.0.0.1 answering with `answer`.
class ConfigService {
public:
    // Binding comes before the thread starts, so port_ is fixed when base() is first called. The
    // constructor returns only once the server runs; otherwise a test could send its request too
    // early, or the destructor could call stop() on a server not yet listening.
    ConfigService()
    {
        server_.Get("/device/getConfig", [this](const httplib::Request &req, httplib::Response &res) {
            // The handler runs on a server thread while the test thread changes the answer and
            // reads the records, so all three shared members are touched under this mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            device_numbers_.push_back(req.get_param_value("deviceNo"));
            user_agent_ = req.get_header_value("User-Agent");
            // The HTTP status stays 200 for each answer. The error codes of the tests exist only
            // inside the JSON body, so the client must read the body to see them.
            res.set_content(answer_, "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ConfigService()
    {
        // stop() has to precede join(): listen_after_bind() returns only after the server is
        // stopped, so joining first would hang.
        server_.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void answer(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ = text;
    }
    // Hands out a copy, so the caller can loop over it without holding the lock while further
    // requests are recorded.
    std::vector<std::string> device_numbers()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return device_numbers_;
    }
    std::string user_agent()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return user_agent_;
    }

private:
    httplib::Server server_;
    // Started in the constructor body and not in an initialiser, because the handler uses the
    // mutex and strings declared below, which must be constructed first.
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::string answer_;
    std::vector<std::string> device_numbers_;
    std::string user_agent_;
};

// A loopback port with nobody listening: bound for a moment, never listened on.
std::string unreachable_base()
{
    // The port in addr is 0, so the system picks a free one and getsockname() reads back which.
    // The socket is closed before returning, so a connection there is refused at once and the
    // failure tests need no timeout. If a step fails, the port in the address stays 0.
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

std::vector<std::string> brokers()
{
    // Count and names come from one copy of the record, so they belong together. Entries beyond
    // the count are not reported, even if an earlier, longer list left text there.
    const mqtt_cam_config_t cfg = cam_config_copy();
    std::vector<std::string> out;
    for (int i = 0; i < cfg.mqtt_server_count; ++i) out.emplace_back(cfg.mqtt_servers[i]);
    return out;
}

// A known record: one broker "kept", camera base "old".
void set_kept_record()
{
    mqtt_cam_config_t cfg{};
    std::strcpy(cfg.mqtt_servers[0], "kept");
    cfg.mqtt_server_count = 1;
    std::strcpy(cfg.video_url, "old");
    cam_config_set(cfg);
}

class HttpConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The file must exist before device_id_file_init() below, and the log must be started
        // after the temporary root is in place.
        root.write("/home/orangepi/car/master/Deviceld.txt", std::string(NUMBER) + "\n");
        start_test_log();
        device_id_file_init();
        device_mqtt_topic_init();
        // This is a plain http address, yet its broker lists are accepted without further settings
        // because it is loopback; BrokerListOfAPlainLinkIsUsedOnlyWhenAllowed pins that rule.
        ASSERT_EQ(setting_set("RCAGENT_CONFIG_URL", service.base().c_str()), 0);
        ASSERT_EQ(setting_set("RCAGENT_DEFAULT_BROKER", DEFAULT_BROKER), 0);
        ASSERT_EQ(setting_set("RCAGENT_CAMERA_PAGE_BASE", DEFAULT_PAGE), 0);
    }
    // Declared before the service, so it is destroyed after it: the server thread has ended by the
    // time the temporary root goes away.
    TempRoot root;
    ConfigService service;
};

// Each answer is tried twice: handed straight to parse_device_config() for its result and
// language, then fetched through http_mqtt_video_init() for the brokers and video address left in
// the record. In the table an empty language means the answer must not change it.
TEST_F(HttpConfigTest, AnswerShapes)
{
    // Builds ["h0","h1",...,"h11"]. The table expects h0 to h9, so the first ten names are kept
    // and the surplus is dropped without failing the answer.
    std::string twelve = "[";
    for (int i = 0; i < 12; ++i) twelve += (i ? ",\"h" : "\"h") + std::to_string(i) + "\"";
    twelve += "]";
    // Longer than the record takes: of the 600 characters the first 511 are expected to remain,
    // cut and not rejected.
    const std::string long_url(600, 'u');
    const std::vector<std::string> untouched = {"kept"};
    struct shape {
        const char *name;
        std::string answer;
        int parse_result;
        std::vector<std::string> brokers;
        std::string video;
        std::string language;
    } const cases[] = {
        {"full answer",
         R"({"code":200,"message":"ok","data":{"mqtt":["a","b"],"videoUrlForDevice":"V","moreInfo":{"language":"en"}}})",
         0,
         {"a", "b"},
         "V",
         "EN"},
        {"twelve brokers",
         R"({"code":200,"data":{"mqtt":)" + twelve + "}}",
         0,
         {"h0", "h1", "h2", "h3", "h4", "h5", "h6", "h7", "h8", "h9"},
         "old",
         "zh"},
        {"non-strings skipped", R"({"code":200,"data":{"mqtt":["a",5,null,"b"]}})", 0, {"a", "b"}, "old", "zh"},
        {"empty broker list", R"({"code":200,"data":{"mqtt":[]}})", 0, {}, "old", "zh"},
        {"broker list not an array", R"({"code":200,"data":{"mqtt":"a"}})", 0, untouched, "old", "zh"},
        {"service error", R"({"code":500,"message":"x"})", -1, {DEFAULT_BROKER}, DEFAULT_PAGE, ""},
        {"error code without message", R"({"code":500})", 0, untouched, "old", ""},
        // Codes outside the int range are errors, never 200 by a wrap-around.
        {"code far above the int range",
         R"({"code":1e300,"message":"x"})",
         -1,
         {DEFAULT_BROKER},
         DEFAULT_PAGE,
         ""},
        {"code far below the int range",
         R"({"code":-1e300,"message":"x"})",
         -1,
         {DEFAULT_BROKER},
         DEFAULT_PAGE,
         ""},
        {"200 plus 2 to the 32nd", R"({"code":4294967496,"message":"x"})", -1, {DEFAULT_BROKER}, DEFAULT_PAGE, ""},
        {"no data", R"({"code":200,"message":"ok"})", 0, untouched, "old", ""},
        {"no moreInfo", R"({"code":200,"data":{"videoUrlForDevice":"W"}})", 0, untouched, "W", "zh"},
        {"empty language", R"({"code":200,"data":{"moreInfo":{"language":""}}})", 0, untouched, "old", "zh"},
        {"Chinese", R"({"code":200,"data":{"moreInfo":{"language":"Zh"}}})", 0, untouched, "old", "zh"},
        {"long video address", R"({"code":200,"data":{"videoUrlForDevice":")" + long_url + "\"}}", 0, untouched,
         long_url.substr(0, 511), "zh"},
        {"not JSON", "<html>busy</html>", -1, untouched, "old", ""},
        {"empty body", "", -1, untouched, "old", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Start from a known record: one broker "kept", camera base "old", no language.
        set_kept_record();
        // A language the answer would change visibly.
        apply_region_language_code(c.language == "EN" ? "CN" : "EN");
        // Read back and not assumed, since the code passed in and the name reported differ: "CN"
        // is reported as "zh".
        std::string before_language = audio_get_language();

        service.answer(c.answer);
        EXPECT_EQ(parse_device_config(c.answer.c_str()), c.parse_result);
        // Taken before the start-up step below, which handles the same answer again and could hide
        // what the direct call did.
        std::string language_after_parse = audio_get_language();

        // The direct call has already changed the record. Without this reset the broker and video
        // checks could pass on its leftovers even if the HTTP path stored nothing.
        set_kept_record();
        // Whatever the answer, an answer is a successful try.
        EXPECT_EQ(http_mqtt_video_init(), 0);
        EXPECT_EQ(brokers(), c.brokers);
        EXPECT_EQ(std::string(cam_config_copy().video_url), c.video);
        EXPECT_EQ(language_after_parse, c.language.empty() ? before_language : c.language);
    }
    // Also shows that an unusable answer is not asked for again within the step, unlike a failed
    // transfer, which is tried three times.
    EXPECT_EQ(service.device_numbers().size(), std::size(cases)); // one request per start-up step
    for (const auto &number : service.device_numbers()) EXPECT_EQ(number, NUMBER);
    EXPECT_EQ(service.user_agent(), "libcurl-agent/1.0");
    // The log covers all cases together, so these searches show that some case wrote the line, not
    // which one.
    std::string log = log_text();
    EXPECT_NE(log.find("http_mqtt_video_init success"), std::string::npos);
    EXPECT_NE(log.find("code error"), std::string::npos);
    EXPECT_NE(log.find("JSON parse error"), std::string::npos);
    EXPECT_NE(log.find("区域语言: 英语 (EN)"), std::string::npos);
}

TEST_F(HttpConfigTest, UnreachableServiceThreeTimesFailsTheStep)
{
    // Replaces the address set by SetUp. The fixture's own service keeps running but is no longer
    // the one addressed.
    ASSERT_EQ(setting_set("RCAGENT_CONFIG_URL", unreachable_base().c_str()), 0);
    EXPECT_EQ(http_mqtt_video_init(), -1);
    // The step reports failure and still leaves usable defaults in the record, so the result alone
    // does not tell whether a broker is available.
    EXPECT_EQ(brokers(), std::vector<std::string>{DEFAULT_BROKER});
    EXPECT_STREQ(cam_config_copy().video_url, DEFAULT_PAGE);
    std::string log = log_text();
    EXPECT_EQ(log_count(log, "curl_easy_perform() failed"), 3u);
    EXPECT_NE(log.find("http_mqtt_video_init failure"), std::string::npos);
}

TEST_F(HttpConfigTest, UnsetServiceAddressFailsLikeAnUnreachableService)
{
    ASSERT_EQ(setting_set("RCAGENT_CONFIG_URL", ""), 0);
    EXPECT_EQ(http_mqtt_video_init(), -1);
    EXPECT_EQ(brokers(), std::vector<std::string>{DEFAULT_BROKER});
    EXPECT_NE(log_text().find("RCAGENT_CONFIG_URL 未设置"), std::string::npos);
    // The fixture's service is still up, so an empty list proves that no request went to the
    // address configured earlier.
    EXPECT_TRUE(service.device_numbers().empty());
    EXPECT_EQ(device_fetch_region_language(), -1);
}

TEST_F(HttpConfigTest, RegionLanguageRequest)
{
    // The language request is stricter than parse_device_config(): a code that is the string "200"
    // is an error, and so is 4294967496, which is 4294967296 + 200 and would become 200 if cut to
    // 32 bits. The failing JSON answers carry "EN", so a language applied despite the bad code
    // would show.
    struct {
        const char *answer;
        int result;
        const char *language; // after the request, starting from "zh"
        const char *line;
    } const cases[] = {
        {R"({"code":200,"data":{"moreInfo":{"language":"EN"}}})", 0, "EN", "区域语言: 英语 (EN)"},
        {R"({"code":200})", 0, "zh", "区域语言: 中文 (CN)"},
        {R"({"code":500,"data":{"moreInfo":{"language":"EN"}}})", -1, "zh", "getConfig 返回码异常"},
        {R"({"code":"200","data":{"moreInfo":{"language":"EN"}}})", -1, "zh", "getConfig 返回码异常"},
        {R"({"code":1e300,"data":{"moreInfo":{"language":"EN"}}})", -1, "zh", "getConfig 返回码异常"},
        {R"({"code":-1e300,"data":{"moreInfo":{"language":"EN"}}})", -1, "zh", "getConfig 返回码异常"},
        {R"({"code":4294967496,"data":{"moreInfo":{"language":"EN"}}})", -1, "zh", "getConfig 返回码异常"},
        {"not json", -1, "zh", "getConfig JSON 解析失败"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        apply_region_language_code("CN");
        // An empty record has a broker count of 0, which makes a write by the language request
        // visible below.
        cam_config_set(mqtt_cam_config_t{});
        // The log keeps growing and several cases expect the same line, so the search starts at
        // the length reached before this case.
        size_t before = log_text().size();
        service.answer(c.answer);
        EXPECT_EQ(device_fetch_region_language(), c.result);
        EXPECT_STREQ(audio_get_language(), c.language);
        EXPECT_EQ(cam_config_copy().mqtt_server_count, 0); // never touches the record
        EXPECT_NE(log_text().find(c.line, before), std::string::npos);
    }
    ASSERT_EQ(setting_set("RCAGENT_CONFIG_URL", unreachable_base().c_str()), 0);
    EXPECT_EQ(device_fetch_region_language(), -1);
    EXPECT_NE(log_text().find("getConfig 请求失败: "), std::string::npos);
}

TEST(RegionLanguage, CodesMapToChineseOrEnglish)
{
    TempRoot root;
    start_test_log();
    struct {
        const char *code;
        const char *language;
        const char *line; // null: no region line (the audio library logs the switch itself)
    } const cases[] = {
        {nullptr, "zh", nullptr},
        {"", "zh", nullptr},
        {"CN", "zh", "区域语言: 中文 (CN)"},
        {"cn", "zh", "区域语言: 中文 (CN)"},
        {"zH", "zh", "区域语言: 中文 (CN)"},
        {"en", "EN", "区域语言: 英语 (EN)"},
        {"fr", "zh", "未知区域语言: fr，默认中文"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code ? c.code : "null");
        // Starting from English makes a switch to Chinese visible, also for null and the empty
        // string. For "en" the language is the same before and after, so there the log line is the
        // real check.
        apply_region_language_code("EN");
        // Measured after the reset above, because that call logs a region line of its own, which
        // would break the cases expecting none.
        size_t before = log_text().size();
        apply_region_language_code(c.code);
        EXPECT_STREQ(audio_get_language(), c.language);
        std::string added = log_text().substr(before);
        if (c.line)
            EXPECT_NE(added.find(c.line), std::string::npos);
        else
            EXPECT_EQ(added.find("区域语言"), std::string::npos);
    }
}

// A broker list decides where the fleet's login goes: taken only from a service
// nobody on the way can change, or when the operator accepts a plain link.
TEST_F(HttpConfigTest, BrokerListOfAPlainLinkIsUsedOnlyWhenAllowed)
{
    // The same answer serves all cases; only the address and the permission vary. It goes directly
    // to the parser, so none of the named hosts is contacted.
    const char *answer =
        R"({"code":200,"message":"ok","data":{"mqtt":["evil.example","b"],"videoUrlForDevice":"V"}})";
    struct {
        const char *url, *allow;
        std::vector<std::string> brokers;
    } cases[] = {
        {"http://config.example.com", "off", {DEFAULT_BROKER}},
        {"http://10.1.2.3:8080", "off", {DEFAULT_BROKER}},
        {"http://config.example.com", "on", {"evil.example", "b"}},
        {"https://config.example.com", "off", {"evil.example", "b"}},
        {"http://127.0.0.1:8080", "off", {"evil.example", "b"}},
        {"http://localhost:8080", "off", {"evil.example", "b"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.url) + " allow=" + c.allow);
        ASSERT_EQ(setting_set("RCAGENT_CONFIG_URL", c.url), 0);
        ASSERT_EQ(setting_set("RCAGENT_ALLOW_PLAIN_CLOUD", c.allow), 0);
        // Refusing the broker list does not fail the answer: the result is still 0 and the video
        // address is still taken, while the brokers become the default one.
        EXPECT_EQ(parse_device_config(answer), 0);
        EXPECT_EQ(brokers(), c.brokers);
        EXPECT_STREQ(cam_config_copy().video_url, "V");
    }
    EXPECT_NE(log_text().find("[WARN] 配置服务地址不是 https，不使用其 MQTT 服务器列表，改用默认服务器 "
                              "(RCAGENT_ALLOW_PLAIN_CLOUD=on 则照用): http://config.example.com"),
              std::string::npos)
        << log_text();
}

TEST(DeviceConfigUrl, NumberIsEscapedIntoTheQuery)
{
    ASSERT_EQ(setting_set("RCAGENT_CONFIG_URL", "https://config.test"), 0);
    std::string url;
    ASSERT_EQ(device_config_url("AB0101CDEFGHIJ", &url), 0);
    EXPECT_EQ(url, "https://config.test/device/getConfig?deviceNo=AB0101CDEFGHIJ");
    // The space becomes %20, & becomes %26, = becomes %3D and # becomes %23. Unescaped, &x=1 would
    // be read as a second parameter and # would end the query.
    ASSERT_EQ(device_config_url("AB 01&x=1#", &url), 0);
    EXPECT_EQ(url, "https://config.test/device/getConfig?deviceNo=AB%2001%26x%3D1%23");
    ASSERT_EQ(setting_set("RCAGENT_CONFIG_URL", ""), 0);
    EXPECT_EQ(device_config_url("AB0101CDEFGHIJ", &url), -1);
}

} // namespace

namespace {
// Kept outside the test because the callback is a plain function and cannot capture a local
// counter.
int s_arrivals = 0;
void count_arrival() { ++s_arrivals; }
} // namespace

// Start-up goes on with the defaults when the service answers but not with a
// configuration; the configuration is then asked for again, 2 s after start-up and
// with the pause doubling to 60 s, until it arrives, and applied when it comes.
TEST_F(HttpConfigTest, WithoutAConfigurationAtStartItIsAskedForUntilItArrives)
{
    // Bodies that are not a configuration leave it missing.
    for (const char *body :
         {"<html>busy</html>", R"({"code":200,"message":"ok"})", R"({"code":500,"message":"x"})"})
        parse_device_config(body);
    // One of these bodies has code 200 but no data, which the parser accepts with result 0. So a
    // result of 0 does not mean a configuration was received; this flag has to be asked.
    ASSERT_FALSE(cloud_config_received());

    service.answer(R"({"code":500,"message":"busy"})");
    config_retry_on_received(count_arrival);
    // One hour for both the first and the longest pause keeps the background thread silent, so the
    // request counts below come from the start-up step and the test's own ticks alone.
    config_retry_set_delays_ms(3600000, 3600000); // the thread started below never asks
    EXPECT_EQ(http_mqtt_video_init(), 0);
    EXPECT_NE(log_text().find("[WARN] 云端配置未取得，暂用默认配置，后台继续请求"), std::string::npos);
    EXPECT_EQ(brokers(), std::vector<std::string>{DEFAULT_BROKER});
    // The thread must be gone before the ticks are driven by hand, otherwise both would advance
    // the same schedule.
    config_retry_stop();
    ASSERT_EQ(service.device_numbers().size(), 1u);

    // The ticks, driven with their own clock: a request at 2, 6, 14, 30, 62, 122, 182 s.
    config_retry_set_delays_ms(2000, 60000);
    // The pauses are 2, 4, 8, 16 and 32 s, then 60 s twice, because doubling 32 gives 64, above
    // the limit. Added up: 2, 6, 14, 30, 62, 122, 182.
    const int64_t due[] = {2000, 6000, 14000, 30000, 62000, 122000, 182000};
    // The first tick only sets the starting point of the schedule; it asks nothing, and the first
    // request is due 2000 ms later.
    EXPECT_EQ(config_retry_tick(0), 0);
    size_t asked = 1;
    for (int64_t at : due) {
        // One millisecond early must not ask: the tick at 5999 leaves the count alone, the one at
        // 6000 raises it.
        EXPECT_EQ(config_retry_tick(at - 1), 0) << at;
        EXPECT_EQ(service.device_numbers().size(), asked) << "asked before " << at;
        if (at == 182000)
            service.answer(R"({"code":200,"message":"ok","data":{"mqtt":["b1","b2"],"videoUrlForDevice":"V2",)"
                           R"("moreInfo":{"language":"EN"}}})");
        // A tick returns 1 once the configuration is there and 0 while it is missing. The request
        // is finished when it returns, so the count can be checked right after.
        EXPECT_EQ(config_retry_tick(at), at == 182000 ? 1 : 0) << at;
        EXPECT_EQ(service.device_numbers().size(), ++asked) << "not asked at " << at;
    }
    EXPECT_TRUE(cloud_config_received());
    EXPECT_EQ(brokers(), (std::vector<std::string>{"b1", "b2"}));
    EXPECT_STREQ(cam_config_copy().video_url, "V2");
    EXPECT_STREQ(audio_get_language(), "EN");
    EXPECT_EQ(s_arrivals, 1);
    EXPECT_NE(log_text().find("[INFO] 云端配置已取得: 2 个 MQTT 服务器"), std::string::npos);
    // Nothing more is asked once it is there.
    EXPECT_EQ(config_retry_tick(400000), 1);
    // 400000 is far beyond the next 60 s pause after 182000, so an unchanged count means asking
    // has ended and is not merely waiting.
    EXPECT_EQ(service.device_numbers().size(), asked);
    EXPECT_EQ(s_arrivals, 1);
}
