// Audio seen from outside: a linked file plays through the (fake) player and is answered
// with 3001; text sent in 2027 is acknowledged, synthesised by the cloud stand-in and
// played by the (fake) ffmpeg.
#include "e2e/fixture.h"

#include <sstream>

namespace e2e {
namespace {

class AudioTest : public AgentTest {
protected:
    // Lines of the fake programs' call log that start with `program`.
    std::vector<std::string> calls_of(const std::string &program) const
    {
        std::stringstream ss(read_text(w.dev.root() + "/fake_calls.log"));
        std::vector<std::string> out;
        for (std::string l; std::getline(ss, l);)
            if (l.rfind(program + "\t", 0) == 0) out.push_back(l);
        return out;
    }
};

TEST_F(AudioTest, LinkedAudioIsPlayedAndReported)
{
    ASSERT_TRUE(w.start_all("0101")) << w.where();
    auto app = w.app();
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->publish(
        w.dev.app2dev(),
        R"({"head":{"message_type":2001},"body":{"audioLink":"http://h/a.mp3;x","key":"k1","status":0,"volume":0.5}})"));
    const std::string reply =
        R"({"body":{"type":"audio","audioLink":"http://h/a.mp3;x","key":"k1","status":1,"volume":0.5},"head":{"message_type":3001}})";
    EXPECT_TRUE(app->wait_for(
        [&](const mqtt_message &m) { return m.topic == w.dev.number() && m.payload == reply; }, 10000));
    const auto plays = calls_of("ffplay");
    ASSERT_FALSE(plays.empty());
    EXPECT_EQ(
        plays.back(),
        "ffplay\t-nodisp\t-autoexit\t-loglevel\tquiet\t-protocol_whitelist\thttp,https,tls,tcp\t-af\tvolume=0."
        "500\thttp://h/a.mp3;x");
}

// A link that is no web address (a local file, an ffmpeg protocol) is refused with a
// line and answered as failed; root's ffplay never runs for it.
TEST_F(AudioTest, ALinkThatIsNoWebAddressIsRefused)
{
    ASSERT_TRUE(w.start_all("0101")) << w.where();
    auto app = w.app();
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->publish(
        w.dev.app2dev(),
        R"({"head":{"message_type":2001},"body":{"audioLink":"file:///etc/shadow","key":"k2","status":0,"volume":0.5}})"));
    const std::string reply =
        R"({"body":{"type":"audio","audioLink":"file:///etc/shadow","key":"k2","status":2,"volume":0.5},"head":{"message_type":3001}})";
    EXPECT_TRUE(app->wait_for(
        [&](const mqtt_message &m) { return m.topic == w.dev.number() && m.payload == reply; }, 10000));
    for (const std::string &c : calls_of("ffplay")) EXPECT_EQ(c.find("shadow"), std::string::npos) << c;
    // The log is written by its own thread: the line may follow the answer.
    EXPECT_TRUE(w.dev.wait_log("音频链接只接受 http:// 或 https://，已拒绝: file:///etc/shadow", 5000))
        << w.dev.log();
}

TEST_F(AudioTest, TextIsAcknowledgedSynthesisedAndPlayed)
{
    ASSERT_TRUE(w.start_all("0101")) << w.where();
    auto app = w.app();
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->publish(
        w.dev.app2dev(),
        R"({"head":{"message_type":2027},"body":{"type":"tts_audio","date":"hello","status":1,"volume":1.5}})"));
    const std::string ack = R"({"body":{"type":"tts_audio","status":1},"head":{"message_type":3020}})";
    EXPECT_TRUE(app->wait_for([&](const mqtt_message &m) { return m.topic == w.dev.number() && m.payload == ack; },
                              10000));
    const std::string speech = w.dev.root() + "/home/orangepi/car/master/audio.mp3";
    EXPECT_TRUE(wait_until([&] { return !calls_of("ffmpeg").empty(); }, 20000)) << w.where();
    EXPECT_EQ(calls_of("ffmpeg").front(), "ffmpeg\t-i\t" + speech + "\t-af\tvolume=1.5\t-f\talsa\tdefault");
    const std::string mp3 = read_text(speech);
    ASSERT_GE(mp3.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(mp3[0]), 0xFF); // an MPEG audio frame
    EXPECT_NE(w.cloudsim.requests().find("POST /api/v1/tts\n"), std::string::npos);
}

} // namespace
} // namespace e2e
