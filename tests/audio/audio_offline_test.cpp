// The offline prompt library: the language file, downloads with the real wget from a
// loopback store, and playback with its fallback chain through the fake players.
#include "audio/audio_offline.h"

#include "audio_test_support.h"
#include "platform/settings.h"
#include "platform/stop_flag.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>

namespace {

const std::string AUDIO = "/home/orangepi/audio";
const std::string LANG_FILE = AUDIO + "/offline_lang.txt";

using argv_t = std::vector<std::string>;

argv_t ffplay(const std::string &path) { return {"ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", path}; }

TEST(OfflineLanguage, LoadingTheFile)
{
    struct {
        const char *name;
        const char *content; // null: no file
        const char *language;
        const char *warning; // null: none
    } const cases[] = {
        {"no file", nullptr, "zh", nullptr},
        {"empty file", "", "zh", nullptr},
        {"en with carriage return", "en\r\n", "EN", nullptr},
        {"EN", "EN\n", "EN", nullptr},
        {"cn reads as zh", "cn\n", "zh", nullptr},
        {"ko without newline", "ko", "ko", nullptr},
        {"es", "es\n", "es", nullptr},
        {"fr", "fr\n", "zh", "离线语言配置无效: fr，回退中文"},
        {"case matters", "JA\n", "zh", "离线语言配置无效: JA，回退中文"},
        {"trailing blank", "ja \n", "zh", "离线语言配置无效: ja ，回退中文"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        start_test_log();
        audio_set_language("ja"); // a value every case visibly replaces (also saved)
        std::filesystem::remove(root.path(LANG_FILE));
        if (c.content) root.write(LANG_FILE, c.content);
        const size_t before = log_text().size();
        audio_init_offline_language();
        EXPECT_STREQ(audio_get_language(), c.language);
        const std::string added = log_text().substr(before);
        if (c.warning)
            EXPECT_NE(added.find(std::string("[WARN] ") + c.warning), std::string::npos) << added;
        else
            EXPECT_EQ(added.find("离线语言配置无效"), std::string::npos) << added;
        // Loading never writes the file.
        if (c.content) {
            EXPECT_EQ(root.read(LANG_FILE), c.content);
        }
    }
}

TEST(OfflineLanguage, SettingSavesAcceptedCodesOnly)
{
    struct {
        const char *code;
        const char *language; // after, starting from "EN"
        const char *file;     // file content after; null: not written
        const char *line;     // expected log line; null: none of the language lines
    } const cases[] = {
        {"ko", "ko", "ko\n", nullptr},
        {"ja", "ja", "ja\n", nullptr},
        {"es", "es", "es\n", nullptr},
        {"en", "EN", "EN\n", nullptr},
        {"cn", "zh", "zh\n", "[INFO] 离线音频语言已切换为: 中文"},
        {"zh", "zh", "zh\n", "[INFO] 离线音频语言已切换为: 中文"},
        {"JA", "EN", nullptr, "[WARN] 未知语言代码: JA，保持当前语言: EN"},
        {"Zh", "EN", nullptr, "[WARN] 未知语言代码: Zh，保持当前语言: EN"},
        {"", "EN", nullptr, nullptr},
        {nullptr, "EN", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code ? c.code : "null");
        TempRoot root;
        start_test_log();
        audio_set_language("EN");
        std::filesystem::remove_all(root.path(AUDIO));
        const size_t before = log_text().size();
        audio_set_language(c.code);
        EXPECT_STREQ(audio_get_language(), c.language);
        if (c.file) {
            EXPECT_EQ(root.read(LANG_FILE), c.file);
            struct stat st {};
            ASSERT_EQ(::stat(root.path(AUDIO).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0755u);
        } else {
            EXPECT_FALSE(root.exists(AUDIO));
        }
        const std::string added = log_text().substr(before);
        if (c.line)
            EXPECT_NE(added.find(c.line), std::string::npos) << added;
        else
            EXPECT_EQ(added, "");
    }
}

TEST(OfflineLanguage, UnwritableDirectoryOnlyWarns)
{
    TempRoot root;
    start_test_log();
    root.write("/home/orangepi/audio", "a file where the directory belongs");
    audio_set_language("ko");
    EXPECT_STREQ(audio_get_language(), "ko"); // the choice holds for this run
    const std::string log = log_text();
    EXPECT_NE(log.find("[WARN] 创建音频目录失败: " + root.path(AUDIO)), std::string::npos) << log;
    EXPECT_NE(log.find("[WARN] 保存离线语言配置失败: " + root.path(LANG_FILE)), std::string::npos) << log;
}

// The prompt store: every file is served with a body naming its path; selected paths
// answer 404 or drop the connection half way.
class PromptStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_test_log();
        store_.server().Get("/car/audio/(.*)", [this](const httplib::Request &rq, httplib::Response &rs) {
            const std::string path = rq.matches[1];
            bool missing, dropping;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(path);
                missing = missing_.count(path) > 0;
                dropping = dropping_.count(path) > 0;
            }
            if (missing) {
                rs.status = 404;
                return;
            }
            if (dropping) {
                const size_t total = 64 * 1024;
                rs.set_content_provider(total, "audio/mpeg", [](size_t offset, size_t, httplib::DataSink &sink) {
                    if (offset > 0) return false; // connection dropped
                    const std::string half(32 * 1024, 'x');
                    sink.write(half.data(), half.size());
                    return true;
                });
                return;
            }
            rs.set_content(body_of(path), "audio/mpeg");
        });
        store_.start();
        ASSERT_EQ(setting_set("RCAGENT_PROMPT_STORE_URL", (store_.base() + "/car/audio/").c_str()), 0);
    }
    static std::string body_of(const std::string &path) { return "mp3 of " + path; }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        out.swap(requests_);
        return out;
    }
    // Every prompt path of the store, relative to car/audio/.
    static std::vector<std::string> all_paths()
    {
        std::vector<std::string> names = {"noCameraDetected.mp3",     "connectionFailed.mp3",
                                          "connectionSuccessful.mp3", "scanSuccessful.mp3",
                                          "toScanQRCode.mp3",         "Speedupforoneminute.mp3"};
        for (int i = 1; i <= 30; ++i) names.push_back("DrivingLevel" + std::to_string(i) + ".mp3");
        std::vector<std::string> out = names;
        for (const char *lang : {"EN", "ja", "ko", "es"})
            for (const auto &n : names) out.push_back(std::string(lang) + "/" + n);
        return out;
    }
    // Every file under the audio directory, relative to it.
    std::set<std::string> files_on_disk() const
    {
        std::set<std::string> out;
        const std::string dir = root_.path(AUDIO);
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
             it != std::filesystem::recursive_directory_iterator(); ++it)
            if (it->is_regular_file()) out.insert(std::filesystem::relative(it->path(), dir).string());
        return out;
    }

    TempRoot root_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::set<std::string> missing_, dropping_;
    // Last, so it goes first: its handlers read the members above until it has stopped.
    LoopbackServer store_;
};

TEST_F(PromptStore, EveryMissingFileFetchedOncePresentFilesNever)
{
    root_.write(AUDIO + "/connectionFailed.mp3", "kept zh");
    root_.write(AUDIO + "/ja/DrivingLevel7.mp3", "kept ja");
    download_audio_files();

    std::vector<std::string> expected;
    for (const auto &p : all_paths())
        if (p != "connectionFailed.mp3" && p != "ja/DrivingLevel7.mp3") expected.push_back(p);
    EXPECT_EQ(requests(), expected); // in order: Chinese, then EN, ja, ko, es
    EXPECT_EQ(expected.size(), 178u);
    for (const auto &p : expected) ASSERT_EQ(root_.read(AUDIO + "/" + p), body_of(p)) << p;
    EXPECT_EQ(root_.read(AUDIO + "/connectionFailed.mp3"), "kept zh");
    EXPECT_EQ(root_.read(AUDIO + "/ja/DrivingLevel7.mp3"), "kept ja");
    EXPECT_EQ(log_text().find("下载失败"), std::string::npos);

    download_audio_files(); // everything present: no download at all
    EXPECT_TRUE(requests().empty());
}

// The folder address that packaging/rcagent.conf.example documents, used as documented
// (with or without its final /), is where the prompts are fetched from.
TEST_F(PromptStore, TheDocumentedFolderAddressIsWhereThePromptsAre)
{
    const std::string text = read_file(std::string(RCAGENT_SOURCE_DIR) + "/packaging/rcagent.conf.example");
    const size_t line = text.find("\n#RCAGENT_PROMPT_STORE_URL=");
    ASSERT_NE(line, std::string::npos);
    const size_t at = text.find("https://", text.rfind("\n\n", line));
    ASSERT_LT(at, line);
    const std::string url = text.substr(at, text.find_first_of(" \n", at) - at);
    const std::string path = url.substr(url.find('/', 8));
    EXPECT_EQ(path, "/car/audio/");
    for (const std::string &value : {path, path.substr(0, path.size() - 1)}) {
        SCOPED_TRACE(value);
        ASSERT_EQ(setting_set("RCAGENT_PROMPT_STORE_URL", (store_.base() + value).c_str()), 0);
        for (const char *lang : {"EN", "ja"}) download_lang_audio(lang, "toScanQRCode.mp3");
        EXPECT_EQ(requests(), (std::vector<std::string>{"EN/toScanQRCode.mp3", "ja/toScanQRCode.mp3"}));
        EXPECT_EQ(root_.read(AUDIO + "/ja/toScanQRCode.mp3"), body_of("ja/toScanQRCode.mp3"));
        std::filesystem::remove_all(root_.path(AUDIO));
    }
}

TEST_F(PromptStore, FailedDownloadsLeaveNoFileAndAreRetriedNextTime)
{
    const std::set<std::string> missing = {"toScanQRCode.mp3", "DrivingLevel2.mp3", "EN/scanSuccessful.mp3"};
    const std::set<std::string> dropping = {"connectionSuccessful.mp3", "ko/DrivingLevel30.mp3"};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        missing_ = missing;
        dropping_ = dropping;
    }
    download_audio_files();
    requests();

    std::set<std::string> expected;
    for (const auto &p : all_paths())
        if (!missing.count(p) && !dropping.count(p)) expected.insert(p);
    expected.insert("offline_lang.txt");
    expected.erase("offline_lang.txt");
    // No partial file and no temporary file anywhere.
    EXPECT_EQ(files_on_disk(), expected);

    const std::string log = log_text();
    // Only the six named Chinese prompts are warned about.
    EXPECT_NE(log.find("[WARN] 下载失败 [zh]: toScanQRCode.mp3"), std::string::npos) << log;
    EXPECT_NE(log.find("[WARN] 下载失败 [zh]: connectionSuccessful.mp3"), std::string::npos) << log;
    EXPECT_EQ(log.find("DrivingLevel2"), std::string::npos) << log;
    EXPECT_EQ(log.find("scanSuccessful"), std::string::npos) << log;

    // The store recovers: the next call fetches exactly the failed files.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        missing_.clear();
        dropping_.clear();
    }
    download_audio_files();
    std::vector<std::string> again = requests();
    EXPECT_EQ(std::set<std::string>(again.begin(), again.end()),
              (std::set<std::string>{"toScanQRCode.mp3", "DrivingLevel2.mp3", "EN/scanSuccessful.mp3",
                                     "connectionSuccessful.mp3", "ko/DrivingLevel30.mp3"}));
    EXPECT_EQ(again.size(), 5u);
    EXPECT_EQ(root_.read(AUDIO + "/connectionSuccessful.mp3"), body_of("connectionSuccessful.mp3"));
}

TEST_F(PromptStore, NoStoreConfiguredMeansNoDownloadAttempt)
{
    ASSERT_EQ(setting_set("RCAGENT_PROMPT_STORE_URL", ""), 0);
    download_audio_files();
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(files_on_disk().empty());
    EXPECT_NE(log_text().find("[WARN] RCAGENT_PROMPT_STORE_URL 未设置"), std::string::npos);
}

class Playback : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_test_log();
        fake_log_begin();
    }
    std::string zh(const std::string &name) const { return root_.path(AUDIO + "/" + name); }
    std::string in(const std::string &lang, const std::string &name) const
    {
        return root_.path(AUDIO + "/" + lang + "/" + name);
    }
    std::string sound(const std::string &theme, const std::string &name, const char *ext) const
    {
        return root_.path("/usr/share/sounds/" + theme + "/stereo/" + name + ext);
    }
    TempRoot root_;
};

TEST_F(Playback, PromptInTheCurrentLanguageWithChineseFallback)
{
    root_.write(AUDIO + "/toScanQRCode.mp3", "zh");
    root_.write(AUDIO + "/EN/toScanQRCode.mp3", "en");
    struct {
        const char *language;
        std::vector<argv_t> calls;
    } const cases[] = {
        {"zh", {ffplay(zh("toScanQRCode.mp3"))}},
        {"EN", {ffplay(in("EN", "toScanQRCode.mp3"))}},
        {"ja", {ffplay(zh("toScanQRCode.mp3"))}}, // ja file missing: the Chinese one
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.language);
        audio_set_language(c.language);
        fake_log_begin();
        play_audio_file("toScanQRCode.mp3");
        EXPECT_EQ(fake_calls(), c.calls);
    }
    EXPECT_EQ(log_text().find("回退音"), std::string::npos);
}

TEST_F(Playback, FailingFfplayFallsToPaplayThenTheSystemSound)
{
    root_.write(AUDIO + "/connectionFailed.mp3", "zh");
    fake_set_status("ffplay", 1);
    play_audio_file("connectionFailed.mp3");
    // paplay plays the file: done.
    EXPECT_EQ(fake_calls(),
              (std::vector<argv_t>{ffplay(zh("connectionFailed.mp3")), {"paplay", zh("connectionFailed.mp3")}}));

    fake_log_begin();
    fake_set_status("paplay", 1);
    play_audio_file("connectionFailed.mp3");
    const std::string ubuntu = sound("ubuntu", "dialog-error", ".ogg");
    EXPECT_EQ(fake_calls(), (std::vector<argv_t>{ffplay(zh("connectionFailed.mp3")),
                                                 {"paplay", zh("connectionFailed.mp3")},
                                                 {"paplay", ubuntu},
                                                 {"paplay", sound("freedesktop", "dialog-error", ".oga")},
                                                 ffplay(ubuntu)}));
    const std::string log = log_text();
    EXPECT_NE(log.find("[WARN] 音频播放失败: " + zh("connectionFailed.mp3")), std::string::npos) << log;
    EXPECT_NE(log.find("[WARN] 中文音频不存在: " + zh("connectionFailed.mp3") + "，准备播放系统回退音。"),
              std::string::npos);
    EXPECT_NE(log.find("[ERROR] 所有播放尝试均失败！"), std::string::npos);
}

TEST_F(Playback, MissingPromptPlaysTheSystemSoundOfItsKind)
{
    struct {
        const char *name;
        const char *sound;
    } const cases[] = {
        {"noCameraDetected.mp3", "software-error"},    {"connectionFailed.mp3", "dialog-error"},
        {"connectionSuccessful.mp3", "service-login"}, {"scanSuccessful.mp3", "service-login"},
        {"toScanQRCode.mp3", "dialog-question"},       {"Speedupforoneminute.mp3", "dialog-information"},
        {"DrivingLevel7.mp3", "dialog-information"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_log_begin();
        play_audio_file(c.name);
        // No file: no player is tried on it; the first system sound plays.
        EXPECT_EQ(fake_calls(), (std::vector<argv_t>{{"paplay", sound("ubuntu", c.sound, ".ogg")}}));
    }
    audio_set_language("es");
    play_audio_file("scanSuccessful.mp3");
    EXPECT_NE(log_text().find("[WARN] 音频文件不存在 (es 及中文回退路径)，准备播放系统回退音。"),
              std::string::npos);
}

TEST_F(Playback, OnlyTheAvailablePlayersAreRun)
{
    root_.write(AUDIO + "/scanSuccessful.mp3", "zh");
    {
        FakePath path({"paplay"}); // no ffplay
        play_audio_file("scanSuccessful.mp3");
        EXPECT_EQ(fake_calls(), (std::vector<argv_t>{{"paplay", zh("scanSuccessful.mp3")}}));
    }
    {
        fake_log_begin();
        FakePath path({"ffplay"}); // no paplay: straight to ffplay's system sound
        fake_set_status("ffplay", 1);
        play_audio_file("scanSuccessful.mp3");
        const std::string ubuntu = sound("ubuntu", "service-login", ".ogg");
        EXPECT_EQ(fake_calls(), (std::vector<argv_t>{ffplay(zh("scanSuccessful.mp3")), ffplay(ubuntu)}));
    }
    {
        fake_log_begin();
        FakePath path({});
        EXPECT_EQ(try_play_filepath(zh("scanSuccessful.mp3").c_str()), 0);
        play_audio_file("scanSuccessful.mp3");
        EXPECT_TRUE(fake_calls().empty());
    }
}

} // namespace

// The ready prompt plays while the start-up ends; a stop request that comes meanwhile
// ends a player that would not end by itself, so the shutdown goes on.
TEST_F(Playback, StopRequestEndsAPromptThatWouldNotEnd)
{
    root_.write(AUDIO + "/connectionSuccessful.mp3", "zh");
    const std::string bin = root_.path("/bin");
    root_.write("/bin/ffplay", "#!/bin/sh\nexec sleep 30\n"); // far beyond the wait below
    ASSERT_EQ(::chmod((bin + "/ffplay").c_str(), 0755), 0);
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    app_stop_set(false);
    auto played = std::async(std::launch::async, [] { play_audio_file("connectionSuccessful.mp3"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    app_stop_set(true);
    // The player gets SIGTERM within 100 ms of the stop (SIGKILL 1 s later at most).
    const bool ended = played.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_TRUE(ended) << "the prompt player held up the stop";
    if (!ended) {
        std::fflush(stdout); // the player thread cannot be joined: end here, failed
        std::quick_exit(1);
    }
    app_stop_set(false);
}
