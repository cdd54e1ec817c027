// Offline voice prompts (see audio_offline.h).
#include "audio/audio_offline.h"

#include "modules/logger/mylog.h"
#include "platform/fsroot.h"
#include "platform/module_state.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/stop_flag.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A prompt or a download in progress must not hold up the shutdown: a stop request ends
// the program (a player stuck in its audio server would otherwise block it for good).
proc_options stoppable()
{
    proc_options opt;
    opt.cancel = &app_stop_atomic();
    return opt;
}

// The language is an index into this table, so that the MQTT threads read it without
// a lock while start-up may still change it.
const char *const s_languages[] = {"zh", "EN", "ja", "ko", "es"};
module_atomic<int> s_current_lang{0};

const char *const s_foreign_langs[] = {"EN", "ja", "ko", "es"};

const char *const s_audio_files[] = {
    "noCameraDetected.mp3", "connectionFailed.mp3", "connectionSuccessful.mp3",
    "scanSuccessful.mp3",   "toScanQRCode.mp3",     "Speedupforoneminute.mp3",
};
constexpr int DRIVING_LEVELS = 30;
constexpr const char *OFFLINE_LANG_FILE = "offline_lang.txt";

// Index of an accepted code in s_languages, -1 when unknown. "cn" and "en" are the
// only aliases; everything else must match exactly.
int language_index(const char *code)
{
    if (std::strcmp(code, "zh") == 0 || std::strcmp(code, "cn") == 0) return 0;
    if (std::strcmp(code, "EN") == 0 || std::strcmp(code, "en") == 0) return 1;
    for (int i = 2; i < 5; ++i)
        if (std::strcmp(code, s_languages[i]) == 0) return i;
    return -1;
}

bool file_exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

// Creates `dir` (0755) when missing; warns and goes on when that fails.
void ensure_dir(const std::string &dir)
{
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    if (make_dirs(dir) != 0) my_zlog_warn("创建音频目录失败: %s", dir.c_str());
}

// wget into a hidden temporary name in the target directory, renamed into place only
// when wget succeeded, so an interrupted transfer never leaves a file that counts as
// present. Two tries and a 30 s read time-out keep a stalled store from blocking the
// start-up for long. Returns wget's exit status (or -1).
int fetch(const std::string &url, const std::string &dir, const char *name)
{
    const std::string target = dir + "/" + name;
    const std::string tmp = dir + "/." + name + ".part";
    int rc = proc_run({"wget", "-q", "--tries=2", "--timeout=30", "-O", tmp, "--", url}, stoppable());
    if (rc == 0 && std::rename(tmp.c_str(), target.c_str()) == 0) return 0;
    std::remove(tmp.c_str());
    return rc == 0 ? -1 : rc;
}

// The prompts' folder; file names are appended, so it ends in "/".
std::string store_url()
{
    std::string url = setting_str("RCAGENT_PROMPT_STORE_URL");
    if (!url.empty() && url.back() != '/') url += '/';
    return url;
}

bool player_ok(const std::vector<std::string> &argv)
{
    return proc_have_program(argv[0]) && proc_run(argv, stoppable()) == 0;
}

} // namespace

std::string audio_dir() { return root_path("/home/orangepi/audio"); }

std::string audio_prompt_path(const char *language, const char *name)
{
    if (language_index(language) == 0) return audio_dir() + "/" + name;
    return audio_dir() + "/" + language + "/" + name;
}

const char *audio_get_language() { return s_languages[s_current_lang.load()]; }

void audio_init_offline_language()
{
    const std::string path = audio_dir() + "/" + OFFLINE_LANG_FILE;
    std::FILE *f = std::fopen(path.c_str(), "r");
    if (!f) {
        s_current_lang = 0;
        return;
    }
    char line[16] = {0};
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!got) {
        s_current_lang = 0;
        return;
    }
    line[std::strcspn(line, "\r\n")] = '\0';
    const int idx = language_index(line);
    if (idx < 0) {
        my_zlog_warn("离线语言配置无效: %s，回退中文", line);
        s_current_lang = 0;
        return;
    }
    s_current_lang = idx;
}

void audio_save_offline_language()
{
    const std::string dir = audio_dir();
    ensure_dir(dir);
    const std::string path = dir + "/" + OFFLINE_LANG_FILE;
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (!f) {
        my_zlog_warn("保存离线语言配置失败: %s", path.c_str());
        return;
    }
    std::fprintf(f, "%s\n", audio_get_language());
    std::fclose(f);
}

void audio_set_language(const char *code)
{
    if (!code || !*code) return;
    const int idx = language_index(code);
    if (idx < 0) {
        my_zlog_warn("未知语言代码: %s，保持当前语言: %s", code, audio_get_language());
        return;
    }
    s_current_lang = idx;
    if (idx == 0) my_zlog_info("离线音频语言已切换为: 中文");
    audio_save_offline_language();
}

void download_lang_audio(const char *language, const char *name)
{
    const std::string dir = audio_dir() + "/" + language;
    ensure_dir(dir);
    if (file_exists(dir + "/" + name)) return;
    fetch(store_url() + language + "/" + name, dir, name);
}

void download_audio_files()
{
    // Without a store every name would be taken for a host name: one slow DNS failure
    // per prompt, about 180 of them, at every start-up.
    if (store_url().empty()) {
        my_zlog_warn("RCAGENT_PROMPT_STORE_URL 未设置, 跳过提示音下载");
        return;
    }
    const std::string dir = audio_dir();
    ensure_dir(dir);
    for (const char *name : s_audio_files) {
        if (file_exists(dir + "/" + name)) continue;
        if (fetch(store_url() + name, dir, name) != 0) my_zlog_warn("下载失败 [zh]: %s", name);
    }
    char level[32];
    for (int i = 1; i <= DRIVING_LEVELS; ++i) {
        std::snprintf(level, sizeof level, "DrivingLevel%d.mp3", i);
        if (!file_exists(dir + "/" + level)) fetch(store_url() + level, dir, level);
    }
    for (const char *lang : s_foreign_langs) {
        for (const char *name : s_audio_files) download_lang_audio(lang, name);
        for (int i = 1; i <= DRIVING_LEVELS; ++i) {
            std::snprintf(level, sizeof level, "DrivingLevel%d.mp3", i);
            download_lang_audio(lang, level);
        }
    }
}

int try_play_filepath(const char *path)
{
    if (!path || !file_exists(path)) return 0;
    // The path is ours (under the audio directory), never outside input.
    if (player_ok({"ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", path})) return 1;
    if (player_ok({"paplay", path})) return 1;
    my_zlog_warn("音频播放失败: %s", path);
    return 0;
}

const char *audio_fallback_sound(const char *name)
{
    if (std::strstr(name, "noCamera")) return "software-error";
    if (std::strstr(name, "Failed")) return "dialog-error";
    if (std::strstr(name, "Success")) return "service-login";
    if (std::strstr(name, "toScan")) return "dialog-question";
    return "dialog-information";
}

void play_audio_file(const char *name)
{
    if (!name) return;
    const char *lang = audio_get_language();
    if (language_index(lang) == 0) {
        const std::string path = audio_prompt_path("zh", name);
        if (try_play_filepath(path.c_str())) return;
        my_zlog_warn("中文音频不存在: %s，准备播放系统回退音。", path.c_str());
    } else {
        if (try_play_filepath(audio_prompt_path(lang, name).c_str())) return;
        if (try_play_filepath(audio_prompt_path("zh", name).c_str())) return;
        my_zlog_warn("音频文件不存在 (%s 及中文回退路径)，准备播放系统回退音。", lang);
    }
    const std::string sound = audio_fallback_sound(name);
    const std::string ubuntu = root_path("/usr/share/sounds/ubuntu/stereo/" + sound + ".ogg");
    const std::string freedesktop = root_path("/usr/share/sounds/freedesktop/stereo/" + sound + ".oga");
    if (proc_have_program("paplay")) {
        if (proc_run({"paplay", ubuntu}, stoppable()) == 0) return;
        if (proc_run({"paplay", freedesktop}, stoppable()) == 0) return;
    }
    if (player_ok({"ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", ubuntu})) return;
    my_zlog_error("所有播放尝试均失败！");
}
