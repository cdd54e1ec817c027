// Text to speech: message 2027 and its 3020 acknowledgement, the request as a loopback
// speech service sees it, the audio file, the service's error answers and the
// background ffmpeg (fake).
#include "audio/audiotts_play.h"

#include "audio/audioplay.h"
#include "audio_test_support.h"
#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "mqtt/mqtt_infor_handle.h"
#include "mqtt/publish_capture.h"
#include "platform/json.h"
#include "platform/settings.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <mutex>
#include <regex>

namespace {

// Written to the identity file in SetUp and later expected as the topic of the acknowledgement.
const char *NUMBER = "AB0101CDEFGHIJ";
// Letters and digits only, so the body pattern can embed it without regex escaping, and
// distinctive enough that finding it in a log is proof of a leak.
const char *TOKEN = "TestToken4Speech9x";
// The path as the program names it. root_.path() gives the real location under the temporary root,
// which is what the ffmpeg arguments and the log lines contain.
const std::string SPEECH = "/home/orangepi/car/master/audio.mp3";
using argv_t = std::vector<std::string>;

std::string base64(const std::string &bytes)
{
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // terminating NUL that its return value leaves out. For 4 bytes the buffer is 4 * 2 + 1 = 9
    // and the result 8, so the resize below drops the NUL. Empty input gives an empty string.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                        reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string success_answer(const std::string &audio)
{
    // The base64 alphabet has no quote or backslash, so the audio can go into the JSON text
    // unescaped.
    return R"({"code":3000,"message":"Success","data":")" + base64(audio) + "\"}";
}

// The handler in SetUp fills this by position, so the order of the fields must match the order of
// the header lookups there.
struct seen_request {
    std::string body, authorization, content_type, accept;
};

// Speech takes two steps here: handle() delivers a message, which is checked and acknowledged, and
// audioplay_tick() then does the synthesis. The loopback service records what it was sent and
// replies with answer_, while the log, the captured publishes and the fake ffmpeg calls show the
// outcome.
class Tts : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The number must be on disk before device_id_file_init() and the topic setup run, because
        // the acknowledgement topic is expected to equal it.
        root_.write("/home/orangepi/car/master/Deviceld.txt", std::string(NUMBER) + "\n");
        start_test_log();
        device_id_file_init();
        device_mqtt_topic_init();
        fake_log_begin();
        capture_begin();
        // Registered before the server starts. It runs on a server thread, so both requests_ and
        // answer_ are touched only under the lock.
        service_.server().Post("/api/v1/tts", [this](const httplib::Request &rq, httplib::Response &rs) {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back({rq.body, rq.get_header_value("Authorization"),
                                 rq.get_header_value("Content-Type"), rq.get_header_value("Accept")});
            rs.set_content(answer_, "application/json");
        });
        service_.start();
        // The address comes from base() of the server that has just been started.
        ASSERT_EQ(setting_set("RCAGENT_TTS_URL", (service_.base() + "/api/v1/tts").c_str()), 0);
        ASSERT_EQ(setting_set("RCAGENT_TTS_TOKEN", TOKEN), 0);
    }
    void TearDown() override { mqtt_set_publish_hook(nullptr); }
    // The reply stays in force for every later request until it is replaced. Before the first call
    // it is an empty body.
    void answer(const std::string &a)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ = a;
    }
    // Hands over the recorded requests and leaves the list empty, so each call returns just those
    // that arrived since the previous one.
    std::vector<seen_request> requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<seen_request> out;
        out.swap(requests_);
        return out;
    }
    // The parsed message is released on return, while synthesis happens in a later tick. The text
    // therefore has to be kept by the code under test, not borrowed from the JSON.
    static int handle(const std::string &body)
    {
        json_ptr b = json_parse(body);
        return mqtt_audio_tts(b.get());
    }
    // The detached ffmpeg logs its call some moments after it was started.
    static std::vector<argv_t> wait_for_calls(size_t n)
    {
        std::vector<argv_t> calls;
        // Polls for at most 500 * 10 ms, about 5 seconds, then returns whatever has been logged,
        // which may be fewer than n calls.
        for (int i = 0; i < 500; ++i) {
            calls = fake_calls();
            if (calls.size() >= n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return calls;
    }
    // Returns the log written since the previous call and moves the mark to the end. A call whose
    // result is ignored just skips what is already there. The log must only grow, as substr throws
    // if seen_ lies past its end.
    std::string added_log()
    {
        const std::string all = log_text();
        std::string out = all.substr(seen_);
        seen_ = all.size();
        return out;
    }

    TempRoot root_;
    std::mutex mutex_;
    std::vector<seen_request> requests_;
    std::string answer_;
    size_t seen_ = 0;
    // Last, so it goes first: its handler reads the members above until it has stopped.
    LoopbackServer service_;
};

TEST_F(Tts, TextIsSynthesisedStoredAndPlayedInTheBackground)
{
    const std::string mp3 = tiny_mp3(4);
    answer(success_answer(mp3));
    EXPECT_EQ(handle(R"({"type":"tts_audio","date":"你好, \"car\"","status":1,"volume":1.5})"), 0);
    const auto acks = take_published();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].topic, NUMBER);
    EXPECT_EQ(acks[0].payload, R"({"body":{"type":"tts_audio","status":1},"head":{"message_type":3020}})");
    EXPECT_TRUE(requests().empty()); // synthesis waits for the player

    audioplay_tick();
    const auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    // The scheme word is followed by a semicolon, not the usual space, and the header is compared
    // exactly.
    EXPECT_EQ(seen[0].authorization, std::string("Bearer;") + TOKEN);
    EXPECT_EQ(seen[0].content_type, "application/json");
    EXPECT_EQ(seen[0].accept, "application/json");

    // The match holds iterators into seen[0].body, so seen must stay alive and unchanged as long
    // as m is read, which is until the second reqid is compared.
    std::smatch m;
    // Pins the whole body, including member order and whole numbers printed without decimals.
    // Group 1 is the uid and group 2 the reqid. The quotes in the text must arrive escaped, and
    // extra_param is a string that itself holds JSON, hence its escaped quotes.
    const std::regex shape(
        R"re(^\{"app":\{"appid":"3186240791","token":")re" + std::string(TOKEN) +
        R"re(","cluster":"volcano_tts"\},"user":\{"uid":"([0-9]{10})"\},)re"
        R"re("audio":\{"voice_type":"zh_female_linjianvhai_moon_bigtts","encoding":"mp3","speed_ratio":1,)re"
        R"re("rate":16000,"loudness_ratio":1,"enable_emotion":true,"emotion":"gentle","emotion_scale":4\},)re"
        R"re("request":\{"reqid":"([0-9a-f]{32})","text":"你好, \\"car\\"","operation":"query",)re"
        R"re("extra_param":"\{\\"disable_markdown_filter\\":true\}"\}\}$)re");
    ASSERT_TRUE(std::regex_match(seen[0].body, m, shape)) << seen[0].body;
    // Without dashes the version digit follows the first 8 + 4 digits, which puts it at index 12.
    EXPECT_EQ(m[2].str()[12], '4'); // a version 4 (random) UUID

    EXPECT_EQ(root_.read(SPEECH), mp3); // byte for byte
    EXPECT_EQ(wait_for_calls(1), (std::vector<argv_t>{{"ffmpeg", "-i", root_.path(SPEECH), "-af", "volume=1.5",
                                                       "-f", "alsa", "default"}}));
    EXPECT_FALSE(audio_tts_pending());
    EXPECT_EQ(log_text().find(TOKEN), std::string::npos); // the token is never logged

    // Every request has its own ids; the volume stays for later speech.
    fake_log_begin();
    // This message carries no volume, so the 1.5 set by the first one must still apply.
    EXPECT_EQ(handle(R"({"type":"tts_audio","date":"again","status":2})"), 0);
    audioplay_tick();
    const auto again = requests();
    ASSERT_EQ(again.size(), 1u);
    std::smatch m2;
    ASSERT_TRUE(
        std::regex_search(again[0].body, m2, std::regex(R"re("uid":"([0-9]{10})".*"reqid":"([0-9a-f]{32})")re")));
    // Only the reqid has to differ between requests; the uid is checked for its shape alone.
    EXPECT_NE(m2[2].str(), m[2].str());
    // Index 4 is the value after "-af" in the argument list checked above.
    EXPECT_EQ(wait_for_calls(1)[0][4], "volume=1.5");
}

TEST_F(Tts, MessageChecks)
{
    // Status 0 is acknowledged but leaves nothing pending, and its volume is still stored. Member
    // names match in any letter case, and the acknowledgement echoes the status, as with 7. A
    // wrong or absent type, an absent date or a status given as a string returns 1 and publishes
    // nothing.
    struct {
        const char *body;
        int result;
        const char *ack; // null: none
        bool pending;
        const char *line; // null: nothing in particular
    } const cases[] = {
        {R"({"type":"tts_audio","date":"x","status":0,"volume":3})", 0,
         R"({"body":{"type":"tts_audio","status":0},"head":{"message_type":3020}})", false, nullptr},
        {R"({"TYPE":"tts_audio","Date":"x","STATUS":7})", 0,
         R"({"body":{"type":"tts_audio","status":7},"head":{"message_type":3020}})", true, nullptr},
        {R"({"type":"audio","date":"x","status":1})", 1, nullptr, false, "[ERROR] type is tts_audio error"},
        {R"({"date":"x","status":1})", 1, nullptr, false, "[ERROR] type is tts_audio error"},
        {R"({"type":"tts_audio","status":1})", 1, nullptr, false, nullptr},
        {R"({"type":"tts_audio","date":"x","status":"1"})", 1, nullptr, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        // Status 0 clears a request left pending by the previous row, so the pending check below
        // speaks for this row only. The two calls that follow discard the acknowledgement and log
        // lines of this reset.
        handle(R"({"type":"tts_audio","date":"reset","status":0})");
        take_published();
        added_log();
        EXPECT_EQ(handle(c.body), c.result);
        const auto sent = take_published();
        if (c.ack) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].payload, c.ack);
        } else {
            EXPECT_TRUE(sent.empty());
        }
        EXPECT_EQ(audio_tts_pending(), c.pending);
        if (c.line) {
            EXPECT_NE(added_log().find(c.line), std::string::npos);
        }
    }
    // The 3 comes from the first row; the later rows carry no volume and must not disturb it.
    EXPECT_DOUBLE_EQ(audio_tts_volume(), 3.0); // no limits on the speech volume

    // Through the dispatcher; a text longer than the buffer is cut on a character boundary.
    std::string chinese;
    // Each character takes 3 bytes in UTF-8, so the text is 1 + 300 = 301 bytes. The expected
    // result keeps 84 characters, 1 + 252 = 253 bytes, as one more would make 256.
    for (int i = 0; i < 100; ++i) chinese += "你";
    const std::string doc =
        R"({"head":{"message_type":2027},"body":{"type":"tts_audio","date":"a)" + chinese + R"(","status":0}})";
    json_ptr d = json_parse(doc);
    device_message_receive(d.get());
    EXPECT_EQ(audio_tts_text(), "a" + chinese.substr(0, 84 * 3));
    EXPECT_EQ(take_published().size(), 1u);
}

TEST_F(Tts, ServiceErrorsAreLoggedAndTheNextRequestWorks)
{
    // A missing code is reported as -1 and a missing message as "No message". Code 3000 is not
    // enough by itself: the message must be "Success" and the data present and decodable. The last
    // line is only a prefix, since the parser's own detail follows it.
    struct {
        std::string answer;
        std::string line;
    } const cases[] = {
        {R"({"code":3050,"message":"x"})", "Request failed! Code: 3050, Message: x"},
        {R"({"message":"busy"})", "Request failed! Code: -1, Message: busy"},
        {R"({"code":3000})", "Request failed! Code: 3000, Message: No message"},
        {R"({"code":3000,"message":"Partly"})", "Request failed! Code: 3000, Message: Partly"},
        {R"({"code":3000,"message":"Success","data":""})", "Response missing audio data (data field is empty)"},
        {R"({"code":3000,"message":"Success"})", "Response missing audio data (data field is empty)"},
        {R"({"code":3000,"message":"Success","data":"@@@@"})", "Base64 decode audio failed"},
        {"", "Empty response from server"},
        {"<html>", "Parse response JSON failed: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        answer(c.answer);
        fake_log_begin();
        added_log();
        // The message itself is accepted with 0; the failure appears only in the tick, and only in
        // the log.
        ASSERT_EQ(handle(R"({"type":"tts_audio","date":"t","status":1})"), 0);
        audioplay_tick();
        const std::string log = added_log();
        EXPECT_NE(log.find("[ERROR] " + c.line), std::string::npos) << log;
        EXPECT_NE(log.find("[ERROR] audio_tts fail"), std::string::npos) << log;
        // A failed request is dropped, not kept for another try at the next tick.
        EXPECT_FALSE(audio_tts_pending());
        EXPECT_FALSE(root_.exists(SPEECH));
        // The absence of a call cannot be polled for, so a wrongly started player gets a fixed
        // time to show up.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(fake_calls().empty()); // no ffmpeg
    }
    // The loop never drains the list, so the total shows exactly one request per case, with no
    // retries.
    EXPECT_EQ(requests().size(), std::size(cases));

    answer(success_answer(tiny_mp3(1)));
    fake_log_begin();
    handle(R"({"type":"tts_audio","date":"t","status":1})");
    audioplay_tick();
    EXPECT_EQ(root_.read(SPEECH), tiny_mp3(1));
    EXPECT_EQ(wait_for_calls(1).size(), 1u);
}

TEST_F(Tts, UnreachableServiceAndUnwritableFileFailTheSynthesis)
{
    answer(success_answer(tiny_mp3(1)));
    // The output path is a directory: the audio cannot be stored, so nothing plays.
    std::filesystem::create_directories(root_.path(SPEECH));
    // The service's answer is valid here, so the failure can only come from storing the audio.
    handle(R"({"type":"tts_audio","date":"t","status":1})");
    audioplay_tick();
    std::string log = added_log();
    EXPECT_NE(log.find("[ERROR] Open file " + root_.path(SPEECH) + " failed: "), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR] save_audio_file fail"), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR] audio_tts fail"), std::string::npos) << log;
    // Called directly, the synthesis reports the same failure through its return value.
    EXPECT_EQ(audio_tts("t"), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fake_calls().empty());
    // Clears the storage obstacle, so that the next failure is down to the connection. Nothing is
    // expected to listen on port 1.
    std::filesystem::remove(root_.path(SPEECH));

    ASSERT_EQ(setting_set("RCAGENT_TTS_URL", "http://127.0.0.1:1/api/v1/tts"), 0);
    EXPECT_EQ(audio_tts("t"), 1);
    EXPECT_NE(added_log().find("[ERROR] curl_easy_perform failed: "), std::string::npos);
}

// The path of the example address that packaging/rcagent.conf.example documents for
// `key` (the first https:// address in the comment above the key's line).
std::string documented_path(const std::string &key)
{
    const std::string text = read_file(std::string(RCAGENT_SOURCE_DIR) + "/packaging/rcagent.conf.example");
    // The key is looked for as a commented-out setting at the start of a line. The blank line
    // before it bounds its comment block, and an address found after the key belongs to something
    // else and does not count.
    const size_t line = text.find("\n#" + key + "=");
    if (line == std::string::npos) return "key not found";
    const size_t block = text.rfind("\n\n", line);
    const size_t at = text.find("https://", block == std::string::npos ? 0 : block);
    if (at == std::string::npos || at > line) return "no example";
    const size_t end = text.find_first_of(" \n", at);
    const std::string url = text.substr(at, end - at);
    const size_t path = url.find('/', 8);
    return path == std::string::npos ? "/" : url.substr(path);
}

// An operator who follows the example file sends the speech request to the endpoint.
TEST_F(Tts, TheDocumentedAddressReachesTheEndpoint)
{
    const std::string path = documented_path("RCAGENT_TTS_URL");
    EXPECT_EQ(path, "/api/v1/tts");
    // Keeps the documented path but swaps the host for the loopback server, which answers only on
    // its registered route.
    ASSERT_EQ(setting_set("RCAGENT_TTS_URL", (service_.base() + path).c_str()), 0);
    answer(success_answer("mp3"));
    EXPECT_EQ(audio_tts("hello"), 0);
    EXPECT_EQ(requests().size(), 1u);
}

// The token goes only to an https service, or over plain http to this machine.
TEST_F(Tts, TheTokenTravelsOnlyOverHttpsOrToThisMachine)
{
    // The refused rows include a host name that merely begins with a loopback address, so a prefix
    // comparison would not do. The accepted rows all use port 1: they pass the address check and
    // then fail to connect.
    const struct {
        std::string url;
        bool refused;
    } cases[] = {
        {"http://192.0.2.1/api/v1/tts", true},     {"http://tts.example.com/api/v1/tts", true},
        {"http://10.0.0.1:8080/api/v1/tts", true}, {"http://127.0.0.1.example.com/api/v1/tts", true},
        {"http://[2001:db8::1]/api/v1/tts", true}, {"https://127.0.0.1:1/api/v1/tts", false},
        {"http://127.0.0.2:1/api/v1/tts", false},  {"http://localhost:1/api/v1/tts", false},
        {"http://[::1]:1/api/v1/tts", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        ASSERT_EQ(setting_set("RCAGENT_TTS_URL", c.url.c_str()), 0);
        added_log();
        // Both kinds of row return 1, so only the log tells a refusal from a failed connection.
        EXPECT_EQ(audio_tts("t"), 1);
        // Taken once, because a second added_log() call would no longer contain these lines.
        const std::string log = added_log();
        EXPECT_EQ(log.find("[ERROR] 语音服务地址不是 https，不发送访问令牌: " + c.url) != std::string::npos,
                  c.refused)
            << log;
        // A refused address must show no transfer error either, which would mean that a connection
        // had been tried.
        EXPECT_EQ(log.find("[ERROR] curl_easy_perform failed: ") != std::string::npos, !c.refused) << log;
        EXPECT_EQ(log.find(TOKEN), std::string::npos);
    }
}

} // namespace
