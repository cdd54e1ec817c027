// Text to speech (see audiotts_play.h).
#include "audio/audiotts_play.h"

#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "platform/fsroot.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/module_state.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/service_publish.h"
#include "platform/settings.h"
#include "platform/stop_flag.h"

#include <openssl/evp.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

namespace {

// Text and volume are written by the MQTT threads and read by the player, under the
// state's lock; the request flag is set after them and cleared by the player.
struct tts_t {
    // Holds 255 bytes of text plus the terminator; store_text cuts longer input to fit.
    char text[256] = "";
    // Survives from one request to the next: a message without a numeric "volume" is spoken at the
    // value set before it, or at 1.0 when none was set.
    double volume = 1.0;
};
// A single slot, not a queue: a new request overwrites the text of one the player has not yet
// copied.
module_state<tts_t> s_tts;
module_atomic<bool> s_audio_tts_index{false};

// audio_tts runs on the player thread, so linked audio and stored prompts wait while a synthesis
// request is under way; these limits bound that wait.
constexpr long TTS_TIMEOUT_S = 15;
constexpr long TTS_CONNECT_TIMEOUT_S = 10;
constexpr int TTS_SUCCESS = 3000;

// Copies at most sizeof(t.text)-1 bytes, never cutting a UTF-8 character in half (a
// broken character would make the request's JSON text invalid).
void store_text(tts_t &t, const char *s)
{
    size_t n = std::strlen(s);
    if (n >= sizeof t.text) {
        // s[n] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut lies
        // inside a character, so n moves back to that character's first byte and the whole
        // character is dropped. Example: one ASCII letter followed by three-byte characters puts
        // byte 255 inside the character that starts at 253, so 253 bytes are kept.
        n = sizeof t.text - 1;
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(t.text, s, n);
    t.text[n] = '\0';
}

// Decoded bytes of Base64 without line breaks; empty when it is not valid Base64.
std::vector<unsigned char> base64_decode(const std::string &in)
{
    std::vector<unsigned char> out;
    // Rejecting empty input here also keeps the two reads from the end of the string further down
    // in range.
    if (in.empty() || in.size() % 4 != 0) return out;
    try {
        // Four characters decode to three bytes; the rest is slack. An allocation failure gives
        // the same empty result as invalid input, which the caller treats as an error.
        out.resize(in.size() / 4 * 3 + 1024);
    } catch (const std::bad_alloc &) {
        return {};
    }
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(in.data()),
                                  static_cast<int>(in.size()));
    if (n < 0) return {};
    // EVP_DecodeBlock counts the padding as decoded zero bytes, so they are taken off by hand:
    // "TQ==" returns 3, has two '=' and leaves 1 byte.
    size_t pad = 0;
    if (in[in.size() - 1] == '=') ++pad;
    if (in[in.size() - 2] == '=') ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// Writes the whole audio; on any failure logs, removes a short file and returns -1.
int save_audio_file(const std::string &path, const std::vector<unsigned char> &data)
{
    // Opening for writing empties the previous request's audio at once, so a write that fails
    // afterwards leaves no older speech behind.
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        my_zlog_error("Open file %s failed: %s\n", path.c_str(), os_error_text(errno));
        return -1;
    }
    size_t written = std::fwrite(data.data(), 1, data.size(), f);
    // fwrite may only have filled the stream's buffer, so a full disk can first show at fclose.
    // Zeroing the count sends that case through the same logging and removal as a short write.
    if (std::fclose(f) != 0 && written == data.size()) written = 0; // lost on close
    if (written != data.size()) {
        my_zlog_error("Write file %s incomplete: %zu/%zu bytes", path.c_str(), written, data.size());
        std::remove(path.c_str());
        return -1;
    }
    return 0;
}

// The clock is mixed in so that seeds still differ between starts where random_device yields a
// fixed sequence; it also fills bits above the 32 that random_device delivers.
uint64_t random_seed()
{
    return std::random_device{}() ^
           static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
}
// The request ids' source, seeded once per process.
struct random_t {
    // Each draw changes the engine, so it is used through module_state and not as a bare global.
    std::mt19937_64 rng{random_seed()};
};
module_state<random_t> s_random;

} // namespace

// One fixed path for all requests: audio_tts overwrites it and video_tts_play hands it to ffmpeg.
std::string audio_tts_file() { return root_path("/home/orangepi/car/master/audio.mp3"); }

// Ten decimal digits, built as text because leading zeros count.
std::string audio_tts_new_uid()
{
    return s_random.with([](random_t &r) {
        std::uniform_int_distribution<int> digit(0, 9);
        std::string uid;
        for (int i = 0; i < 10; ++i) uid += static_cast<char>('0' + digit(r.rng));
        return uid;
    });
}

// Sixteen random UUID bytes written as 32 lowercase hex digits without dashes; a byte 0xA7 becomes
// "a7". It does not use the shared random engine.
std::string audio_tts_new_reqid()
{
    uuid_t id;
    uuid_generate_random(id);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : id) {
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    return out;
}

// Returns an empty string when the document cannot be built. The nested objects belong to root and
// are freed with it on each return.
std::string audio_tts_request_json(const char *speech, const std::string &uid, const std::string &reqid)
{
    json_ptr root(cJSON_CreateObject());
    if (!root) return "";
    cJSON *app = cJSON_AddObjectToObject(root.get(), "app");
    cJSON_AddStringToObject(app, "appid", setting_str("RCAGENT_TTS_APPID").c_str());
    cJSON_AddStringToObject(app, "token", setting_str("RCAGENT_TTS_TOKEN").c_str());
    cJSON_AddStringToObject(app, "cluster", "volcano_tts");
    cJSON *user = cJSON_AddObjectToObject(root.get(), "user");
    cJSON_AddStringToObject(user, "uid", uid.c_str());
    cJSON *audio = cJSON_AddObjectToObject(root.get(), "audio");
    cJSON_AddStringToObject(audio, "voice_type", "zh_female_linjianvhai_moon_bigtts");
    cJSON_AddStringToObject(audio, "encoding", "mp3");
    cJSON_AddNumberToObject(audio, "speed_ratio", 1.0);
    cJSON_AddNumberToObject(audio, "rate", 16000);
    cJSON_AddNumberToObject(audio, "loudness_ratio", 1.0);
    cJSON_AddBoolToObject(audio, "enable_emotion", 1);
    cJSON_AddStringToObject(audio, "emotion", "gentle");
    cJSON_AddNumberToObject(audio, "emotion_scale", 4.0);
    cJSON *request = cJSON_AddObjectToObject(root.get(), "request");
    cJSON_AddStringToObject(request, "reqid", reqid.c_str());
    cJSON_AddStringToObject(request, "text", speech ? speech : "");
    cJSON_AddStringToObject(request, "operation", "query");
    // The value is JSON text inside a string, not a nested object; its quotes are escaped when the
    // document is printed.
    cJSON_AddStringToObject(request, "extra_param", "{\"disable_markdown_filter\":true}");
    // The cJSON add functions accept a null parent and do nothing, so one check after all the
    // calls covers a failed allocation of these objects.
    if (!app || !user || !audio || !request) return "";
    return json_print(root.get());
}

// Runs the whole exchange on the calling thread: build the request, check the settings, post,
// check the answer, decode and save. Returns 0 only once the audio file is completely written;
// each failure is logged and returns 1.
int audio_tts(const char *speech)
{
    const std::string payload = audio_tts_request_json(speech, audio_tts_new_uid(), audio_tts_new_reqid());
    if (payload.empty()) {
        my_zlog_error("Generate JSON payload failed");
        return 1;
    }
    http_request req;
    req.url = setting_str("RCAGENT_TTS_URL");
    req.method = "POST";
    // The token goes only into this header, never into the log.
    req.headers = {"Authorization: Bearer;" + setting_str("RCAGENT_TTS_TOKEN"), "Content-Type: application/json",
                   "Accept: application/json"};
    req.body = payload;
    req.timeout_s = TTS_TIMEOUT_S;
    req.connect_timeout_s = TTS_CONNECT_TIMEOUT_S;
    http_response resp;
    // The address and token checks come before http_perform, so a device without these settings
    // sends no request.
    if (req.url.empty()) {
        my_zlog_error("curl_easy_perform failed: %s", "RCAGENT_TTS_URL 未设置");
        return 1;
    }
    if (setting_str("RCAGENT_TTS_TOKEN").empty()) {
        my_zlog_error("RCAGENT_TTS_TOKEN 未设置，不请求语音合成");
        return 1;
    }
    // The token travels in every request: only to an https service, or over plain http
    // to this machine (a stand-in for the service).
    if (!http_url_protected(req.url)) {
        my_zlog_error("语音服务地址不是 https，不发送访问令牌: %s", req.url.c_str());
        return 1;
    }
    if (http_perform(req, &resp) != 0) {
        my_zlog_error("curl_easy_perform failed: %s", resp.error.c_str());
        return 1;
    }
    if (resp.body.empty()) {
        my_zlog_error("Empty response from server");
        return 1;
    }
    json_ptr answer = json_parse(resp.body);
    if (!answer) {
        const char *where = cJSON_GetErrorPtr();
        my_zlog_error("Parse response JSON failed: %s", where ? where : "");
        return 1;
    }
    const cJSON *code = cJSON_GetObjectItemCaseSensitive(answer.get(), "code");
    const cJSON *message = cJSON_GetObjectItemCaseSensitive(answer.get(), "message");
    const char *message_text = cJSON_IsString(message) && message->valuestring ? message->valuestring : nullptr;
    if (!cJSON_IsNumber(code)) {
        my_zlog_error("Request failed! Code: %d, Message: %s", -1, message_text ? message_text : "No message");
        return 1;
    }
    const int code_value = json_number_to_int(code);
    // Both parts must match: code 3000 with any message other than exactly "Success" still counts
    // as a failure.
    if (code_value != TTS_SUCCESS || !message_text || std::strcmp(message_text, "Success") != 0) {
        my_zlog_error("Request failed! Code: %d, Message: %s", code_value,
                      message_text ? message_text : "No message");
        return 1;
    }
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(answer.get(), "data");
    // Tested apart from the decoding so that the log tells an answer without audio from one with
    // damaged Base64.
    if (!cJSON_IsString(data) || !data->valuestring || !data->valuestring[0]) {
        my_zlog_error("Response missing audio data (data field is empty)");
        return 1;
    }
    const std::vector<unsigned char> audio = base64_decode(data->valuestring);
    if (audio.empty()) {
        my_zlog_error("Base64 decode audio failed");
        return 1;
    }
    if (save_audio_file(audio_tts_file(), audio) != 0) {
        my_zlog_error("save_audio_file fail");
        return 1;
    }
    return 0;
}

// Returns 1 when the message cannot be built. The publish result is dropped, so 0 does not mean
// the report was delivered.
int mqtt_audio_tts_send(int status)
{
    cJSON *body = cJSON_CreateObject();
    if (!body) return 1;
    cJSON_AddStringToObject(body, "type", "tts_audio");
    cJSON_AddNumberToObject(body, "status", status);
    json_ptr doc = json_envelope(3020, body);
    if (!doc) return 1;
    const std::string out = json_print(doc.get());
    if (out.empty()) return 1;
    (void)service_publish(mqtt_topic_pure_number(), out.c_str(), 0); // at most once, as every report
    return 0;
}

// Records a speech request for the player and answers it at once. The text to speak comes in
// "date"; a nonzero "status" asks for speech, whereas message 2001 starts playback with 0. A wrong
// type, or a missing text or status, returns before the stored state changes.
int mqtt_audio_tts(cJSON *body)
{
    const cJSON *type = cJSON_GetObjectItem(body, "type");
    if (!cJSON_IsString(type) || !type->valuestring || std::strcmp(type->valuestring, "tts_audio") != 0) {
        my_zlog_error("type is tts_audio error");
        return 1;
    }
    const cJSON *date = cJSON_GetObjectItem(body, "date");
    if (!cJSON_IsString(date) || !date->valuestring) return 1;
    const cJSON *status = cJSON_GetObjectItem(body, "status");
    if (!cJSON_IsNumber(status)) return 1;
    const int status_value = json_number_to_int(status);
    s_tts.with([&](tts_t &t) { store_text(t, date->valuestring); });
    // The reply echoes the request's status before anything is synthesised, so it confirms receipt
    // and not playback. If it cannot be built, the flag is cleared, because the text of any
    // earlier waiting request has already been replaced.
    if (mqtt_audio_tts_send(status_value) != 0) {
        s_audio_tts_index = false;
        my_zlog_error("statis error");
        return 1;
    }
    const cJSON *volume = cJSON_GetObjectItem(body, "volume");
    if (cJSON_IsNumber(volume)) s_tts.with([&](tts_t &t) { t.volume = volume->valuedouble; });
    // Set after text and volume, so a player that sees the flag finds both in place. Status 0
    // withdraws a request the player has not started.
    s_audio_tts_index = status_value != 0;
    app_stop_wake(); // the player sleeps until there is something to play
    return 0;
}

// Called on each player tick; returns at once when nothing is requested. Otherwise it synthesises
// the speech to the file, then starts ffmpeg on it.
void video_tts_play()
{
    if (!s_audio_tts_index.load()) return;
    // Working on a copy keeps the state's lock free during the network request, so MQTT threads
    // can store a new text meanwhile.
    const tts_t request = s_tts.copy();
    const std::string speech = request.text;
    const double volume = request.volume;
    if (audio_tts(speech.c_str()) != 0) {
        my_zlog_error("audio_tts fail");
        // Cleared on failure too, so a failed synthesis is not retried on the next tick.
        s_audio_tts_index = false;
        return;
    }
    char filter[48];
    // One decimal is kept: a volume of 1.26 becomes "volume=1.3".
    std::snprintf(filter, sizeof filter, "volume=%.1f", volume);
    // In its own session with its streams on /dev/null; reaped in the background.
    if (proc_spawn_detached({"ffmpeg", "-i", audio_tts_file(), "-af", filter, "-f", "alsa", "default"}) < 0)
        my_zlog_error("fork()失败");
    // Cleared once ffmpeg has been launched, not when the speech ends; the player loop goes on
    // while it sounds.
    s_audio_tts_index = false;
}

// Part of the wake condition in audioplay_cycle: while it is true the player keeps ticking and
// does not go to sleep.
bool audio_tts_pending() { return s_audio_tts_index.load(); }

// Returns a copy, so the caller holds no pointer into the buffer that the next request overwrites.
std::string audio_tts_text()
{
    return s_tts.with([](const tts_t &t) { return std::string(t.text); });
}

double audio_tts_volume()
{
    return s_tts.with([](const tts_t &t) { return t.volume; });
}
