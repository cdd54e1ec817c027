// Playback messages, the player loop and the sound device set-up (see audioplay.h).
#include "audio/audioplay.h"

#include "audio/audio_offline.h"
#include "audio/audiotts_play.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "platform/delay.h"
#include "platform/fsroot.h"
#include "platform/json.h"
#include "platform/module_state.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/service_publish.h"
#include "platform/stop_flag.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace {

// What ffplay may open for a 2001 link, nested protocols included (https runs over tls
// and tcp).
constexpr const char *PLAYER_PROTOCOLS = "http,https,tls,tcp";

bool web_link(const std::string &link)
{
    return strncasecmp(link.c_str(), "http://", 7) == 0 || strncasecmp(link.c_str(), "https://", 8) == 0;
}

// Every request that starts a playback (2001 with status 0) gets its own 3001 answer.
// A newer request replaces the one playing (ffplay is ended; answered with status 2,
// interrupted) or the one still waiting for the player (answered with status 2, never
// played); each answer carries the link, key and volume of its own request.
struct playback_t {
    std::string link, key;
    double volume;
};
constexpr size_t UNPLAYED_MAX = 16;

// The text fields and the volume are written by the MQTT threads and read by the
// player, under the state's lock, with the request's hand-over between them; the
// atomics below are set after the data and read by the player before it.
struct player_t {
    char url[512] = "";
    char key[256] = "";
    double volume = 0.8;
    char local_path[512] = "";
    bool request_pending = false;     // a request waits for the player
    bool playing = false;             // the player runs a request
    std::vector<playback_t> unplayed; // replaced before they started, to be answered
};
module_state<player_t> s_player;

// 0 = play requested, 1 = finished, 2 = failed, 5 = request without key, 7 = idle.
module_atomic<int> s_audio_status{7};
module_atomic<bool> s_local_play_pending{false};
module_atomic<bool> s_playback_replaced{false};

constexpr int MAX_LEVEL = 30;
constexpr int PLAYER_TICK_MS = 100;
constexpr int IDLE_RECHECK_MS = 60000; // an idle player looks again at least this often

// The USB sound device: ALSA card 2, device 0.
constexpr const char *SINK_ARG = "module-alsa-sink";
constexpr const char *SOURCE_ARG = "module-alsa-source";
constexpr const char *DEVICE_ARG = "device=hw:2,0";

constexpr const char *PROFILE_SET = "/usr/share/pulseaudio/alsa-mixer/profile-sets/default.conf";
// "%f" stays literal: PulseAudio puts the card number there.
constexpr const char *PROFILE_TEXT = "# 为 Yundea 1076 USB 二合一设备添加配置\n"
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

template <size_t N> void copy_field(char (&field)[N], const char *text)
{
    std::snprintf(field, N, "%s", text ? text : "");
}

double clamp_volume(double v)
{
    if (!(v >= 0.0)) return 0.0; // also NaN
    return v > 2.0 ? 2.0 : v;
}

bool file_exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

// A link may be an endless stream: a stop request ends the player, so the audio thread
// (and with it the shutdown) never waits for the end of a playback.
proc_options player_options()
{
    proc_options opt;
    opt.cancel = &app_stop_atomic();
    return opt;
}

std::string reply_json(const playback_t &p, int status)
{
    cJSON *body = cJSON_CreateObject();
    if (!body) return "";
    cJSON_AddStringToObject(body, "type", "audio");
    cJSON_AddStringToObject(body, "audioLink", p.link.c_str());
    cJSON_AddStringToObject(body, "key", p.key.c_str());
    cJSON_AddNumberToObject(body, "status", status);
    cJSON_AddNumberToObject(body, "volume", p.volume);
    json_ptr doc = json_envelope(3001, body);
    return doc ? json_print(doc.get()) : "";
}

void send_reply(const playback_t &p, int status)
{
    const std::string text = reply_json(p, status);
    if (!text.empty()) service_publish(mqtt_topic_pure_number(), text.c_str(), 0);
}

// The request now waiting, as the fields hold it. Under the state's lock.
playback_t waiting_request_locked(const player_t &pl) { return {pl.url, pl.key, clamp_volume(pl.volume)}; }

bool unplayed_waiting()
{
    return s_player.with([](const player_t &pl) { return !pl.unplayed.empty(); });
}

// Requests replaced before the player took them: answered as failed, not played.
void answer_unplayed()
{
    std::vector<playback_t> unplayed;
    s_player.with([&](player_t &pl) { unplayed.swap(pl.unplayed); });
    for (const playback_t &p : unplayed) {
        my_zlog_warn("播放请求被新的请求替换，未播放: %s", p.link.c_str());
        send_reply(p, 2);
    }
}

void play_requested_link()
{
    playback_t p;
    const bool taken = s_player.with([&](player_t &pl) {
        if (!pl.request_pending || s_audio_status.load() != 0) return false;
        pl.volume = clamp_volume(pl.volume);
        p = waiting_request_locked(pl);
        pl.request_pending = false;
        pl.playing = true;
        s_playback_replaced = false;
        return true;
    });
    if (!taken) return;
    char filter[32];
    std::snprintf(filter, sizeof filter, "volume=%.3f", p.volume);
    int rc;
    if (!p.link.empty() && p.link[0] == '-') {
        // ffplay would read it as an option: such a link is refused, never run.
        my_zlog_warn("音频链接不能以 - 开头: %s", p.link.c_str());
        rc = -1;
    } else if (!web_link(p.link)) {
        // Root's ffplay would open local files (file:, concat:, subfile: ...) and every
        // protocol ffmpeg has: only web links are played.
        my_zlog_warn("音频链接只接受 http:// 或 https://，已拒绝: %s", p.link.c_str());
        rc = -1;
    } else {
        // The link is outside input: one argument, no shell. A newer request ends it.
        // The whitelist holds for whatever the stream leads to (redirects, playlists).
        proc_options opt = player_options();
        opt.cancel_also = &s_playback_replaced.atomic();
        rc = proc_run({"sudo", "ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", "-protocol_whitelist",
                       PLAYER_PROTOCOLS, "-af", filter, p.link},
                      opt);
    }
    const int outcome = rc == 0 ? 1 : 2;
    if (rc != 0) {
        my_zlog_error("播放失败");
        my_zlog_warn("播放失败或中断: %s ", p.link.c_str());
    }
    s_player.with([&](player_t &pl) {
        pl.playing = false;
        // A newer request keeps its status 0 for the next pass.
        if (!pl.request_pending) s_audio_status = outcome;
    });
    send_reply(p, outcome);
}

void play_waiting_prompt()
{
    const std::string path = s_player.with([](const player_t &pl) { return std::string(pl.local_path); });
    if (proc_run({"ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", path}, player_options()) != 0)
        my_zlog_warn("本地音频播放失败: %s", path.c_str());
}

struct request_fields_t {
    const cJSON *link, *key, *status, *volume;
};

// Takes a 2001 request's fields; whether it set a status. The status is stored last,
// after the data it hands over. Under the state's lock.
bool store_request_locked(player_t &pl, const request_fields_t &f, std::vector<const char *> &warnings)
{
    int new_status = -1;
    bool have_status = false;
    // A request that waits for the player and is replaced by this one (or withdrawn by a
    // status other than 0) is answered with its own fields.
    const bool takes_status = cJSON_IsNumber(f.status) || !(cJSON_IsString(f.key) && f.key->valuestring);
    if (pl.request_pending && takes_status) {
        if (pl.unplayed.size() < UNPLAYED_MAX) pl.unplayed.push_back(waiting_request_locked(pl));
        pl.request_pending = false;
    }
    if (cJSON_IsString(f.link) && f.link->valuestring)
        copy_field(pl.url, f.link->valuestring);
    else
        warnings.push_back("错误：无法解析音频链接字段");
    if (cJSON_IsString(f.key) && f.key->valuestring) {
        copy_field(pl.key, f.key->valuestring);
    } else {
        warnings.push_back("错误：无法解析音频链接");
        new_status = 5;
        have_status = true;
    }
    if (cJSON_IsNumber(f.status)) {
        new_status = json_number_to_int(f.status);
        have_status = true;
    } else {
        warnings.push_back("错误：无法解析标志字段");
    }
    if (cJSON_IsNumber(f.volume))
        pl.volume = clamp_volume(f.volume->valuedouble);
    else
        warnings.push_back("错误：无法解析声量字段");
    if (!have_status) return false;
    if (new_status == 0) {
        pl.request_pending = true;
        if (pl.playing) s_playback_replaced = true; // ends the running player
    }
    s_audio_status = new_status;
    return true;
}

int load_module(const char *module, const char *warning)
{
    const int rc = proc_run({"pactl", "load-module", module, DEVICE_ARG});
    if (rc == 0) return 0;
    my_zlog_warn(warning, rc);
    return -1;
}

} // namespace

void audioplay_mqtt_receive(cJSON *body)
{
    const request_fields_t fields{cJSON_GetObjectItem(body, "audioLink"), cJSON_GetObjectItem(body, "key"),
                                  cJSON_GetObjectItem(body, "status"), cJSON_GetObjectItem(body, "volume")};
    // Warnings in field order, logged once the lock is released.
    std::vector<const char *> warnings;
    const bool have_status =
        s_player.with([&](player_t &pl) { return store_request_locked(pl, fields, warnings); });
    for (const char *w : warnings) my_zlog_warn("%s", w);
    if (have_status) app_stop_wake(); // the player sleeps until there is something to play
}

void local_queue_play(const char *name, const char *language)
{
    const char *lang;
    bool fallback = false;
    if (!language || !*language || strcasecmp(language, "default") == 0) {
        lang = audio_get_language();
        fallback = true;
    } else if (std::strcmp(language, "zh") == 0 || std::strcmp(language, "cn") == 0) {
        lang = "zh";
    } else if (std::strcmp(language, "EN") == 0 || std::strcmp(language, "en") == 0) {
        lang = "EN";
    } else {
        lang = audio_get_language();
        my_zlog_warn("2017 未知 language: %s，使用当前语言: %s", language, lang);
    }
    std::string path = audio_prompt_path(lang, name);
    if (!file_exists(path) && fallback && std::strcmp(lang, "zh") != 0) path = audio_prompt_path("zh", name);
    if (!file_exists(path)) {
        my_zlog_warn("2017 本地音频不存在: %s", name);
        return;
    }
    s_player.with([&](player_t &pl) { copy_field(pl.local_path, path.c_str()); });
    s_local_play_pending = true;
    app_stop_wake();
    my_zlog_info("2017 已排队本地音频: %s", path.c_str());
}

void audioplay_local_mqtt_receive(cJSON *body)
{
    if (!cJSON_IsObject(body)) {
        my_zlog_warn("2017 body 无效");
        return;
    }
    const cJSON *status = cJSON_GetObjectItem(body, "status");
    if (!cJSON_IsString(status) || !status->valuestring) {
        my_zlog_warn("2017 缺少 status");
        return;
    }
    const cJSON *lang_item = cJSON_GetObjectItem(body, "language");
    const char *language =
        cJSON_IsString(lang_item) && lang_item->valuestring ? lang_item->valuestring : "default";
    if (std::strcmp(status->valuestring, "speed") == 0) {
        local_queue_play("Speedupforoneminute.mp3", language);
    } else if (std::strcmp(status->valuestring, "drivinglevel") == 0) {
        const cJSON *level_item = cJSON_GetObjectItem(body, "level");
        int level;
        if (cJSON_IsString(level_item) && level_item->valuestring) {
            level = static_cast<int>(std::strtol(level_item->valuestring, nullptr, 10));
        } else if (cJSON_IsNumber(level_item)) {
            level = json_number_to_int(level_item);
        } else {
            my_zlog_warn("2017 drivinglevel 缺少 level");
            return;
        }
        if (level < 1 || level > MAX_LEVEL) {
            my_zlog_warn("2017 drivinglevel level 无效: %d (1-%d)", level, MAX_LEVEL);
            return;
        }
        char name[32];
        std::snprintf(name, sizeof name, "DrivingLevel%d.mp3", level);
        local_queue_play(name, language);
    } else {
        my_zlog_warn("2017 未知 status: %s", status->valuestring);
    }
}

std::string audioplay_status_json()
{
    playback_t p;
    int status = 0;
    s_player.with([&](const player_t &pl) {
        p = {pl.url, pl.key, pl.volume};
        status = s_audio_status.load();
    });
    return reply_json(p, status);
}

void audioplay_send_mqtt()
{
    const std::string text = audioplay_status_json();
    if (!text.empty()) service_publish(mqtt_topic_pure_number(), text.c_str(), 0);
}

void audioplay_tick()
{
    answer_unplayed();
    play_requested_link();
    if (s_local_play_pending.exchange(false)) play_waiting_prompt();
    video_tts_play();
}

// One pass every 100 ms while something waits; otherwise asleep until a request (or
// the stop) wakes it, so an idle player costs no wake-ups.
void audioplay_cycle()
{
    while (!app_stopping()) {
        audioplay_tick();
        delay_ms(PLAYER_TICK_MS);
        while (!app_stop_wait_ms(IDLE_RECHECK_MS, [] {
            return s_audio_status.load() == 0 || s_local_play_pending.load() || audio_tts_pending() ||
                   unplayed_waiting();
        })) {
        }
    }
}

int audio_wheat_init() { return load_module(SINK_ARG, "喇叭命令执行失败，返回状态码: %d"); }

int audio_speaker_init() { return load_module(SOURCE_ARG, "麦命令执行失败，返回状态码: %d"); }

int audio_init()
{
    startup_wait_ms(10000);
    // Each logs its own failure; the other device is set up either way.
    (void)audio_wheat_init();
    startup_wait_ms(3000);
    (void)audio_speaker_init();
    return 0;
}

int audio_config_init()
{
    startup_wait_ms(20000);
    const std::string path = root_path(PROFILE_SET);
    std::FILE *in = std::fopen(path.c_str(), "r");
    if (!in) {
        std::fprintf(stderr, "无法打开配置文件进行读取: %s\n", os_error_text(errno));
        return 1;
    }
    std::string content;
    long size = 0;
    if (std::fseek(in, 0, SEEK_END) == 0) size = std::ftell(in);
    std::rewind(in);
    try {
        content.resize(size > 0 ? static_cast<size_t>(size) : 0);
    } catch (const std::bad_alloc &) {
        std::fclose(in);
        my_zlog_error("内存分配失败");
        return 1;
    }
    const size_t got = content.empty() ? 0 : std::fread(content.data(), 1, content.size(), in);
    std::fclose(in);
    if (got < content.size()) {
        my_zlog_warn("Error: Failed to read audio data");
        content.resize(got);
    }
    if (content.find(PROFILE_TEXT) != std::string::npos) return 0;

    my_zlog_info("未找到指定配置，正在追加到文件末尾...");
    std::FILE *out = std::fopen(path.c_str(), "a");
    if (!out) {
        my_zlog_error("无法打开配置文件进行写入");
        return 1;
    }
    const std::string text = std::string("\n") + PROFILE_TEXT;
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if (std::fclose(out) != 0 || !written) {
        my_zlog_error("无法打开配置文件进行写入");
        return 1;
    }
    my_zlog_info("配置已成功追加。");
    return 0;
}

int audioplay_status() { return s_audio_status.load(); }

double audioplay_volume()
{
    return s_player.with([](const player_t &pl) { return pl.volume; });
}

std::string audioplay_link()
{
    return s_player.with([](const player_t &pl) { return std::string(pl.url); });
}

std::string audioplay_key()
{
    return s_player.with([](const player_t &pl) { return std::string(pl.key); });
}

bool audioplay_local_pending() { return s_local_play_pending.load(); }

std::string audioplay_local_path()
{
    return s_player.with([](const player_t &pl) { return std::string(pl.local_path); });
}
