// Playback messages 2001 and 2017, the player loop, the 3001 reply, sound device
// registration and the PulseAudio profile, through the fake players and pactl.
#include "audio/audioplay.h"

#include "audio/audio_offline.h"
#include "audio_test_support.h"
#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "mqtt/mqtt_infor_handle.h"
#include "mqtt/publish_capture.h"
#include "platform/json.h"
#include "platform/stop_flag.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <thread>

namespace {

const char *NUMBER = "AB0101CDEFGHIJ";
const std::string AUDIO = "/home/orangepi/audio";
using argv_t = std::vector<std::string>;

argv_t linked(const std::string &filter, const std::string &link)
{
    return {"ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", "-protocol_whitelist", "http,https,tls,tcp",
            "-af",    filter,    link};
}
// Linked playback runs through sudo; the fake sudo runs the fake ffplay, so both log.
std::vector<argv_t> through_sudo(const argv_t &ffplay)
{
    argv_t sudo = {"sudo"};
    sudo.insert(sudo.end(), ffplay.begin(), ffplay.end());
    return {sudo, ffplay};
}
argv_t prompt(const std::string &path) { return {"ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", path}; }

void receive(int type, const std::string &body)
{
    const std::string doc = "{\"head\":{\"message_type\":" + std::to_string(type) + "},\"body\":" + body + "}";
    json_ptr parsed = json_parse(doc);
    ASSERT_TRUE(parsed) << doc;
    device_message_receive(parsed.get());
}

class AudioPlay : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.write("/home/orangepi/car/master/Deviceld.txt", std::string(NUMBER) + "\n");
        start_test_log();
        device_id_file_init();
        device_mqtt_topic_init();
        fake_log_begin();
        capture_begin();
    }
    void TearDown() override { mqtt_set_publish_hook(nullptr); }
    std::string added_log()
    {
        const std::string all = log_text();
        std::string out = all.substr(seen_);
        seen_ = all.size();
        return out;
    }
    std::string path(const std::string &absolute) const { return root_.path(absolute); }
    TempRoot root_;
    size_t seen_ = 0;
};

TEST_F(AudioPlay, LinkPlaysAndTheReplyReportsTheOutcome)
{
    struct {
        const char *name;
        std::string body;
        int ffplay_status;
        argv_t ffplay;
        std::string reply;
    } const cases[] = {
        {"volume above the range", R"({"audioLink":"http://h/L","key":"k","status":0,"volume":5})", 0,
         linked("volume=2.000", "http://h/L"),
         R"({"body":{"type":"audio","audioLink":"http://h/L","key":"k","status":1,"volume":2},"head":{"message_type":3001}})"},
        {"negative volume", R"({"audioLink":"http://h/a.mp3","key":"k2","status":0,"volume":-1})", 0,
         linked("volume=0.000", "http://h/a.mp3"),
         R"({"body":{"type":"audio","audioLink":"http://h/a.mp3","key":"k2","status":1,"volume":0},"head":{"message_type":3001}})"},
        {"fraction", R"({"audioLink":"http://h/L","key":"k","status":0,"volume":1.2345})", 0,
         linked("volume=1.234", "http://h/L"),
         R"({"body":{"type":"audio","audioLink":"http://h/L","key":"k","status":1,"volume":1.2345},"head":{"message_type":3001}})"},
        {"player fails", R"({"audioLink":"http://h/L","key":"k","status":0,"volume":0.5})", 1,
         linked("volume=0.500", "http://h/L"),
         R"({"body":{"type":"audio","audioLink":"http://h/L","key":"k","status":2,"volume":0.5},"head":{"message_type":3001}})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_log_begin();
        fake_set_status("ffplay", c.ffplay_status);
        receive(2001, c.body);
        EXPECT_EQ(audioplay_status(), 0);
        EXPECT_TRUE(fake_calls().empty()); // the handler never plays itself
        audioplay_tick();
        EXPECT_EQ(fake_calls(), through_sudo(c.ffplay));
        const auto sent = take_published();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].topic, NUMBER);
        EXPECT_EQ(sent[0].qos, 0);
        EXPECT_EQ(sent[0].payload, c.reply);
        const std::string log = added_log();
        const bool failed = c.ffplay_status != 0;
        EXPECT_EQ(log.find("[ERROR] 播放失败\n") != std::string::npos, failed) << log;
        EXPECT_EQ(log.find("[WARN] 播放失败或中断: http://h/L \n") != std::string::npos, failed) << log;
        // Played once: the next pass does nothing.
        fake_log_begin();
        audioplay_tick();
        EXPECT_TRUE(fake_calls().empty());
        EXPECT_TRUE(take_published().empty());
    }
}

TEST_F(AudioPlay, LinkReachesThePlayerAsOneUnchangedArgument)
{
    const std::string link =
        "http://h/a b.mp3;reboot $(reboot) `reboot` | reboot && reboot > /tmp/x 'q' \"d\" \\ *";
    cJSON *body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "audioLink", link.c_str());
    cJSON_AddStringToObject(body, "key", "k");
    cJSON_AddNumberToObject(body, "status", 0);
    cJSON_AddNumberToObject(body, "volume", 1);
    json_ptr doc = json_envelope(2001, body);
    device_message_receive(doc.get());
    audioplay_tick();
    EXPECT_EQ(fake_calls(), through_sudo(linked("volume=1.000", link)));
    EXPECT_FALSE(root_.exists("/tmp/x"));
}

TEST_F(AudioPlay, LinkThatLooksLikeAnOptionIsRefused)
{
    receive(2001, R"({"audioLink":"-f lavfi -i sine","key":"k","status":0,"volume":1})");
    audioplay_tick();
    EXPECT_TRUE(fake_calls().empty());
    const auto sent = take_published();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(
        sent[0].payload,
        R"({"body":{"type":"audio","audioLink":"-f lavfi -i sine","key":"k","status":2,"volume":1},"head":{"message_type":3001}})");
    const std::string log = added_log();
    EXPECT_NE(log.find("[WARN] 音频链接不能以 - 开头: -f lavfi -i sine"), std::string::npos) << log;
    EXPECT_NE(log.find("[WARN] 播放失败或中断: -f lavfi -i sine \n"), std::string::npos) << log;
}

// Root's ffplay opens whatever ffmpeg can: local files, concatenations, devices. Only
// web links are played; the scheme is matched ignoring letter case.
TEST_F(AudioPlay, OnlyWebLinksArePlayed)
{
    for (const char *link : {"file:///etc/shadow", "/etc/shadow", "concat:/etc/passwd|/etc/shadow",
                             "subfile,,start,0,end,100,,:/etc/shadow", "ftp://h/a.mp3", "rtmp://h/live",
                             "httpx://h/a.mp3", "http:/h", "data:audio/mp3;base64,AAAA"}) {
        SCOPED_TRACE(link);
        cJSON *body = cJSON_CreateObject();
        cJSON_AddStringToObject(body, "audioLink", link);
        cJSON_AddStringToObject(body, "key", "k");
        cJSON_AddNumberToObject(body, "status", 0);
        cJSON_AddNumberToObject(body, "volume", 1);
        json_ptr doc = json_envelope(2001, body);
        device_message_receive(doc.get());
        audioplay_tick();
        EXPECT_TRUE(fake_calls().empty());
        const auto sent = take_published();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_NE(sent[0].payload.find("\"status\":2"), std::string::npos) << sent[0].payload;
        EXPECT_NE(added_log().find("[WARN] 音频链接只接受 http:// 或 https://，已拒绝: "), std::string::npos);
    }
    for (const char *link : {"HTTPS://h/a.mp3", "Http://127.0.0.1:8/a"}) {
        receive(2001, std::string(R"({"audioLink":")") + link + R"(","key":"k","status":0,"volume":1})");
        audioplay_tick();
        EXPECT_EQ(fake_calls(), through_sudo(linked("volume=1.000", link)));
        take_published();
        fake_log_begin();
    }
}

TEST_F(AudioPlay, MissingFieldsWarnAndLeaveTheOthersInEffect)
{
    receive(2001, R"({"audioLink":"first","key":"old key","status":3,"volume":1.5})");
    EXPECT_EQ(audioplay_status(), 3); // any other number is only stored
    audioplay_tick();
    EXPECT_TRUE(fake_calls().empty());
    EXPECT_TRUE(take_published().empty());
    added_log();

    struct {
        const char *body;
        const char *warning;
        int status;
        const char *link, *key;
        double volume;
    } const cases[] = {
        {R"({"audioLink":"second","status":4,"volume":0.5})", "错误：无法解析音频链接\n", 4, "second", "old key",
         0.5},
        {R"({"audioLink":"third","volume":0.25})", "错误：无法解析音频链接\n", 5, "third", "old key", 0.25},
        {R"({"key":"k2","status":6,"volume":1})", "错误：无法解析音频链接字段", 6, "third", "k2", 1.0},
        {R"({"audioLink":4,"key":"k3","status":6,"volume":1})", "错误：无法解析音频链接字段", 6, "third", "k3",
         1.0},
        {R"({"audioLink":"fourth","key":"k4","volume":2})", "错误：无法解析标志字段", 6, "fourth", "k4", 2.0},
        {R"({"audioLink":"fifth","key":"k5","status":8})", "错误：无法解析声量字段", 8, "fifth", "k5", 2.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        receive(2001, c.body);
        EXPECT_EQ(audioplay_status(), c.status);
        EXPECT_EQ(audioplay_link(), c.link);
        EXPECT_EQ(audioplay_key(), c.key);
        EXPECT_DOUBLE_EQ(audioplay_volume(), c.volume);
        EXPECT_EQ(log_count(added_log(), std::string("[WARN] ") + c.warning), 1u);
    }

    // No key but status 0: status 5 then 0; it plays and replies with the previous key.
    receive(2001, R"({"audioLink":"http://h/sixth","status":0,"volume":1})");
    EXPECT_EQ(audioplay_status(), 0);
    audioplay_tick();
    EXPECT_EQ(fake_calls(), through_sudo(linked("volume=1.000", "http://h/sixth")));
    const auto sent = take_published();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(
        sent[0].payload,
        R"({"body":{"type":"audio","audioLink":"http://h/sixth","key":"k5","status":1,"volume":1},"head":{"message_type":3001}})");
}

TEST_F(AudioPlay, LongLinkAndKeyAreCut)
{
    const std::string link(700, 'l'), key(300, 'k');
    receive(2001, "{\"audioLink\":\"" + link + "\",\"key\":\"" + key + "\",\"status\":7,\"volume\":1}");
    EXPECT_EQ(audioplay_link(), link.substr(0, 511));
    EXPECT_EQ(audioplay_key(), key.substr(0, 255));
}

TEST_F(AudioPlay, StoredPromptsByLevelAndLanguage)
{
    root_.write(AUDIO + "/DrivingLevel12.mp3", "zh");
    root_.write(AUDIO + "/Speedupforoneminute.mp3", "zh");
    root_.write(AUDIO + "/EN/DrivingLevel5.mp3", "en");
    root_.write(AUDIO + "/EN/Speedupforoneminute.mp3", "en");
    const std::string zh12 = path(AUDIO + "/DrivingLevel12.mp3");
    struct {
        const char *current;
        const char *body;
        std::string queued; // empty: nothing queued
        std::string line;   // expected log line
    } const cases[] = {
        {"zh", R"({"status":"speed"})", path(AUDIO + "/Speedupforoneminute.mp3"), "[INFO] 2017 已排队本地音频: "},
        {"EN", R"({"status":"speed"})", path(AUDIO + "/EN/Speedupforoneminute.mp3"),
         "[INFO] 2017 已排队本地音频: "},
        {"zh", R"({"status":"drivinglevel","level":"31"})", "", "[WARN] 2017 drivinglevel level 无效: 31 (1-30)"},
        {"zh", R"({"status":"drivinglevel","level":0})", "", "[WARN] 2017 drivinglevel level 无效: 0 (1-30)"},
        {"zh", R"({"status":"drivinglevel","level":"x"})", "", "[WARN] 2017 drivinglevel level 无效: 0 (1-30)"},
        {"zh", R"({"status":"drivinglevel"})", "", "[WARN] 2017 drivinglevel 缺少 level"},
        {"zh", R"({"status":"drivinglevel","level":true})", "", "[WARN] 2017 drivinglevel 缺少 level"},
        // Asked for explicitly: no Chinese fallback.
        {"zh", R"({"status":"drivinglevel","level":12,"language":"EN"})", "",
         "[WARN] 2017 本地音频不存在: DrivingLevel12.mp3"},
        // The current language: the Chinese file stands in.
        {"EN", R"({"status":"drivinglevel","level":12})", zh12, "[INFO] 2017 已排队本地音频: " + zh12},
        {"EN", R"({"status":"drivinglevel","level":12,"language":"DeFault"})", zh12,
         "[INFO] 2017 已排队本地音频: "},
        {"EN", R"({"status":"drivinglevel","level":12,"language":""})", zh12, "[INFO] 2017 已排队本地音频: "},
        {"EN", R"({"status":"drivinglevel","level":12,"language":null})", zh12, "[INFO] 2017 已排队本地音频: "},
        {"EN", R"({"status":"drivinglevel","level":"12","language":"cn"})", zh12, "[INFO] 2017 已排队本地音频: "},
        {"zh", R"({"status":"drivinglevel","level":5.9,"language":"en"})", path(AUDIO + "/EN/DrivingLevel5.mp3"),
         "[INFO] 2017 已排队本地音频: "},
        {"EN", R"({"status":"drivinglevel","level":12,"language":"ja"})", "",
         "[WARN] 2017 未知 language: ja，使用当前语言: EN"},
        {"EN", R"({"status":"drivinglevel","level":12,"language":"Zh"})", "",
         "[WARN] 2017 本地音频不存在: DrivingLevel12.mp3"},
        {"zh", R"({"level":3})", "", "[WARN] 2017 缺少 status"},
        {"zh", R"({"status":1})", "", "[WARN] 2017 缺少 status"},
        {"zh", R"({"status":"fast"})", "", "[WARN] 2017 未知 status: fast"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.current) + " " + c.body);
        audio_set_language(c.current);
        added_log();
        fake_log_begin();
        receive(2017, c.body);
        const std::string log = added_log();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(audioplay_local_pending(), !c.queued.empty());
        audioplay_tick();
        if (c.queued.empty())
            EXPECT_TRUE(fake_calls().empty());
        else
            EXPECT_EQ(fake_calls(), std::vector<argv_t>{prompt(c.queued)}); // no sudo, no volume filter
        EXPECT_FALSE(audioplay_local_pending());
    }
    EXPECT_TRUE(take_published().empty()); // stored prompts get no reply

    json_ptr array = json_parse("[1]");
    audioplay_local_mqtt_receive(array.get());
    EXPECT_NE(added_log().find("[WARN] 2017 body 无效"), std::string::npos);
}

TEST_F(AudioPlay, StoredPromptSlotKeepsTheLastRequestAndReportsFailures)
{
    root_.write(AUDIO + "/DrivingLevel1.mp3", "1");
    root_.write(AUDIO + "/DrivingLevel2.mp3", "2");
    receive(2017, R"({"status":"drivinglevel","level":1})");
    receive(2017, R"({"status":"drivinglevel","level":2})");
    fake_set_status("ffplay", 1);
    audioplay_tick();
    const std::string second = path(AUDIO + "/DrivingLevel2.mp3");
    EXPECT_EQ(fake_calls(), std::vector<argv_t>{prompt(second)});
    EXPECT_NE(added_log().find("[WARN] 本地音频播放失败: " + second), std::string::npos);
}

TEST_F(AudioPlay, SoundDeviceRegistration)
{
    const argv_t sink = {"pactl", "load-module", "module-alsa-sink", "device=hw:2,0"};
    const argv_t source = {"pactl", "load-module", "module-alsa-source", "device=hw:2,0"};
    added_log();
    receive(5, "{}");
    EXPECT_EQ(fake_calls(), (std::vector<argv_t>{sink, source}));
    EXPECT_EQ(added_log().find("[WARN]"), std::string::npos);

    fake_log_begin();
    fake_set_status("pactl", 4);
    EXPECT_EQ(audio_wheat_init(), -1);
    EXPECT_EQ(audio_speaker_init(), -1);
    EXPECT_EQ(audio_init(), 0); // start-up goes on whatever pactl says
    EXPECT_EQ(fake_calls(), (std::vector<argv_t>{sink, source, sink, source}));
    const std::string log = added_log();
    EXPECT_NE(log.find("[WARN] 喇叭命令执行失败，返回状态码: 4"), std::string::npos) << log;
    EXPECT_NE(log.find("[WARN] 麦命令执行失败，返回状态码: 4"), std::string::npos) << log;
}

std::string reply(const std::string &link, const std::string &key, int status)
{
    return R"({"body":{"type":"audio","audioLink":")" + link + R"(","key":")" + key + R"(","status":)" +
           std::to_string(status) + R"(,"volume":1},"head":{"message_type":3001}})";
}

// Each 2001 that asks for a playback gets its own 3001 answer, with its own link, key
// and outcome. A request replaced before the player took it, by a newer request or by
// a status other than 0, is answered as failed (2) and never played.
TEST_F(AudioPlay, EveryRequestIsAnsweredWithItsOwnOutcome)
{
    struct {
        const char *name;
        std::vector<std::string> bodies; // received in this order, before one player pass
        std::vector<argv_t> played;
        std::vector<std::string> replies;
        int status; // afterwards
    } const cases[] = {
        {"a newer request replaces a waiting one",
         {R"({"audioLink":"http://h/A","key":"kA","status":0,"volume":1})",
          R"({"audioLink":"http://h/B","key":"kB","status":0,"volume":1})"},
         through_sudo(linked("volume=1.000", "http://h/B")),
         {reply("http://h/A", "kA", 2), reply("http://h/B", "kB", 1)},
         1},
        {"three in a row",
         {R"({"audioLink":"http://h/A","key":"kA","status":0,"volume":1})",
          R"({"audioLink":"http://h/B","key":"kB","status":0,"volume":1})",
          R"({"audioLink":"http://h/C","key":"kC","status":0,"volume":1})"},
         through_sudo(linked("volume=1.000", "http://h/C")),
         {reply("http://h/A", "kA", 2), reply("http://h/B", "kB", 2), reply("http://h/C", "kC", 1)},
         1},
        {"withdrawn by another status",
         {R"({"audioLink":"http://h/A","key":"kA","status":0,"volume":1})",
          R"({"audioLink":"http://h/D","key":"kD","status":3,"volume":1})"},
         {},
         {reply("http://h/A", "kA", 2)},
         3},
        {"a message without a status leaves it waiting",
         {R"({"audioLink":"http://h/A","key":"kA","status":0,"volume":1})",
          R"({"audioLink":"http://h/E","key":"kE","volume":1})"},
         through_sudo(linked("volume=1.000", "http://h/E")),
         {reply("http://h/E", "kE", 1)},
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_log_begin();
        for (const std::string &b : c.bodies) receive(2001, b);
        audioplay_tick();
        EXPECT_EQ(fake_calls(), c.played);
        std::vector<std::string> payloads;
        for (const auto &m : take_published()) payloads.push_back(m.payload);
        EXPECT_EQ(payloads, c.replies);
        EXPECT_EQ(audioplay_status(), c.status);
        audioplay_tick(); // nothing is left over
        EXPECT_TRUE(take_published().empty());
    }
}

// A request during a playback replaces it: the playing ffplay is ended and answered
// as interrupted (2) with its own link and key, then the new one plays and is answered.
TEST_F(AudioPlay, ANewRequestEndsThePlaybackItReplaces)
{
    // This ffplay plays "endless" links until it is ended, any other link at once.
    const std::string bin = root_.path("/bin");
    root_.write("/bin/ffplay", "#!/bin/sh\nfor a; do last=$a; done\n"
                               "case \"$last\" in *endless*) exec sleep 600;; esac\nexit 0\n");
    ASSERT_EQ(::chmod((bin + "/ffplay").c_str(), 0755), 0);
    for (const char *f : {"sudo", "fake_lib.sh"})
        std::filesystem::create_symlink(std::string(RCAGENT_FAKES_DIR) + "/" + f, bin + "/" + f);
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    app_stop_set(false);
    std::thread player([] { audioplay_cycle(); });

    receive(2001, R"({"audioLink":"http://radio/endless","key":"k1","status":0,"volume":1})");
    // Generous bound: the player takes the request within a pass or two.
    for (int i = 0; i < 500 && fake_calls().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(fake_calls().empty());
    receive(2001, R"({"audioLink":"http://h/next.mp3","key":"k2","status":0,"volume":1})");
    std::vector<published_message> sent;
    for (int i = 0; i < 1000 && sent.size() < 2; ++i) {
        for (auto &m : take_published()) sent.push_back(m);
        if (sent.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    app_stop_set(true);
    player.join();
    ::setenv("PATH", old_path.c_str(), 1);
    for (auto &m : take_published()) sent.push_back(m);
    std::vector<std::string> payloads;
    for (const auto &m : sent) payloads.push_back(m.payload);
    EXPECT_EQ(payloads, (std::vector<std::string>{reply("http://radio/endless", "k1", 2),
                                                  reply("http://h/next.mp3", "k2", 1)}));
    EXPECT_EQ(audioplay_status(), 1);
}

TEST_F(AudioPlay, PlayerLoopEndsOnStop)
{
    receive(2001, R"({"audioLink":"http://h/L","key":"k","status":0,"volume":1})");
    std::thread player([] { audioplay_cycle(); });
    for (int i = 0; i < 500 && audioplay_status() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    app_stop_set(true);
    player.join();
    EXPECT_EQ(audioplay_status(), 1);
    EXPECT_EQ(take_published().size(), 1u);
}

TEST_F(AudioPlay, StopRequestEndsAPlaybackThatWouldNotEnd)
{
    // An endless stream: this ffplay only ends when it is killed.
    const std::string bin = root_.path("/bin");
    root_.write("/bin/ffplay", "#!/bin/sh\nexec sleep 600\n");
    ASSERT_EQ(::chmod((bin + "/ffplay").c_str(), 0755), 0);
    // The fake sudo runs what lies next to it.
    for (const char *f : {"sudo", "fake_lib.sh"})
        std::filesystem::create_symlink(std::string(RCAGENT_FAKES_DIR) + "/" + f, bin + "/" + f);
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    receive(2001, R"({"audioLink":"http://radio/stream","key":"k","status":0,"volume":1})");
    std::thread player([] { audioplay_cycle(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    app_stop_set(true);
    player.join(); // hangs (and the test times out) when the player is not ended
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(audioplay_status(), 2);
    const auto sent = take_published();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].payload.find(R"("status":2)"), std::string::npos);
}

const char *PROFILE_SET = "/usr/share/pulseaudio/alsa-mixer/profile-sets/default.conf";
// PulseAudio's profile-set syntax, line by line as the file must hold it.
const std::string PROFILE = "# 为 Yundea 1076 USB 二合一设备添加配置\n"
                            "[Mapping yundea-input]\n"
                            "device-strings = hw:%f,0\n"
                            "direction = input\n"
                            "priority = 100\n"
                            "channel-map = mono\n"
                            "\n"
                            "[Mapping yundea-output]\n"
                            "device-strings = hw:%f,0\n"
                            "direction = output\n"
                            "priority = 100\n"
                            "channel-map = left,right\n"
                            "\n"
                            "[Profile yundea-duplex]\n"
                            "input-mappings = yundea-input\n"
                            "output-mappings = yundea-output\n"
                            "priority = 200\n";

TEST_F(AudioPlay, ProfileIsAppendedOnceNeverTwice)
{
    const std::string original = "[General]\nauto-profiles = yes\n";
    root_.write(PROFILE_SET, original);
    EXPECT_EQ(audio_config_init(), 0);
    EXPECT_EQ(root_.read(PROFILE_SET), original + "\n" + PROFILE);
    std::string log = added_log();
    EXPECT_NE(log.find("[INFO] 未找到指定配置，正在追加到文件末尾..."), std::string::npos);
    EXPECT_NE(log.find("[INFO] 配置已成功追加。"), std::string::npos);

    EXPECT_EQ(audio_config_init(), 0);
    EXPECT_EQ(root_.read(PROFILE_SET), original + "\n" + PROFILE);
    EXPECT_EQ(added_log(), "");

    // Already present in the middle of the file: left alone.
    const std::string with = original + PROFILE + "[Mapping other]\n";
    root_.write(PROFILE_SET, with);
    EXPECT_EQ(audio_config_init(), 0);
    EXPECT_EQ(root_.read(PROFILE_SET), with);

    // Present but changed in one line: appended.
    std::string changed = PROFILE;
    changed.replace(changed.find("priority = 200"), 14, "priority = 201");
    root_.write(PROFILE_SET, changed);
    EXPECT_EQ(audio_config_init(), 0);
    EXPECT_EQ(root_.read(PROFILE_SET), changed + "\n" + PROFILE);
}

TEST_F(AudioPlay, MissingProfileSetFailsTheStep)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(audio_config_init(), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("无法打开配置文件进行读取"), std::string::npos);
    EXPECT_FALSE(root_.exists(PROFILE_SET));
}

} // namespace
