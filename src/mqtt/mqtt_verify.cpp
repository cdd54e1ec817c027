// Access verification (see mqtt_verify.h).
#include "mqtt/mqtt_verify.h"

#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_aes.h"
#include "platform/flight_ring.h"
#include "platform/json.h"
#include "platform/module_state.h"
#include "platform/service_publish.h"
#include "platform/settings.h"

#include <sys/random.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

std::atomic<uint8_t> g_verified_mode{0};
std::atomic<int> g_verify_index{0};

tick_counter g_verify_count{6000, 20000, 5000};

namespace {

constexpr int VERIFY_RESEND_TICKS = 12000; // 5 ms ticks: one minute between confirmations
constexpr int VERIFY_FORCE_TICKS = 12001;  // makes the next gated command confirm again
constexpr int VERIFY_MAX_REFUSALS = 3;
constexpr int VERIFY_RETRY_DELAY_S = 1;
constexpr int OPEN_QUERY_MAX = 3;
constexpr int OPEN_QUERY_SPACING_S = 2; // a new query once the clock moved by more than this
constexpr int REQUEST_ID_LEN = 10;

// Token state. Commands arrive on every broker's network thread and on the socket
// thread at once, so it is kept under one lock; messages are published after it is
// released.
std::mutex s_token_mutex;
bool s_service_verify = true; // the back end has not refused the current token
std::string s_only_id_middle; // request id of the latest 3006
std::string s_pending_verify_token;
std::string s_last_seen_token;
std::string s_secret_key; // last token the back end confirmed
int s_verify_retry_count = 0;
int64_t s_verify_retry_after_time = 0; // 0 = no retry due

// The 3013 query series: the heartbeat thread polls, a 2013 on a network thread ends it.
std::atomic<bool> s_verify_open_got_reply{false};
std::atomic<bool> s_verify_open_query_gave_up{false};
std::atomic<int> s_verify_open_send_count{0};
std::atomic<int64_t> s_verify_open_last_send_time{0};

int64_t system_clock_s() { return static_cast<int64_t>(std::time(nullptr)); }
std::atomic<int64_t (*)()> s_clock{system_clock_s};

int64_t now_s() { return s_clock.load()(); }

// Request ids come from the kernel's random source: an id that repeats after a
// restart would let a recorded 2006 answer pass again. Bytes of 248 and above are
// drawn again, so that every character is equally likely.
std::string new_request_id()
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string id;
    while (id.size() < REQUEST_ID_LEN) {
        unsigned char bytes[32];
        ssize_t n = getrandom(bytes, sizeof bytes, 0);
        if (n <= 0) {
            // Only before the kernel's pool is ready at early boot, or when interrupted.
            std::random_device rd;
            for (auto &b : bytes) b = static_cast<unsigned char>(rd());
            n = sizeof bytes;
        }
        for (ssize_t i = 0; i < n && id.size() < REQUEST_ID_LEN; ++i)
            if (bytes[i] < 248) id += alphabet[bytes[i] % 62];
    }
    return id;
}

// Unformatted envelope text of `body` (taken over), or empty.
std::string envelope_text(int type, cJSON *body)
{
    if (!body) return {};
    json_ptr doc = json_envelope(type, body);
    return doc ? json_print(doc.get()) : std::string();
}

void publish(const std::string &text)
{
    // At most once, as every report: the queries that need an answer retry on their own.
    (void)service_publish(mqtt_topic_pure_number(), text.c_str(), 0);
}

// 3006 text for `token`, storing its new request id; caller holds s_token_mutex.
std::string build_3006_locked(const std::string &token)
{
    std::string id = new_request_id();
    cJSON *body = cJSON_CreateObject();
    if (!body) return {};
    cJSON_AddStringToObject(body, "data", token.c_str());
    cJSON_AddStringToObject(body, "only_id", id.c_str());
    std::string text = envelope_text(3006, body);
    if (!text.empty()) s_only_id_middle = id;
    return text;
}

void reset_verify_clock(int value) { g_verify_count = value; }

int verify_clock() { return g_verify_count; }

const char *string_or_empty(const cJSON *item)
{
    return cJSON_IsString(item) && item->valuestring ? item->valuestring : "";
}

} // namespace

bool access_strict()
{
    // Asked for every message: the key is looked up once. A load or a set writes into
    // the same value, so the reference always shows the current one.
    static const std::string &strict = setting_str("RCAGENT_ACCESS_STRICT");
    return strict == "on";
}

bool is_backend_message(int type)
{
    return type == 2002 || type == 2006 || type == 2011 || type == 2013 || type == 2016 || type == 2028;
}

std::string token_redacted(const char *token)
{
    size_t len = token ? std::strlen(token) : 0;
    std::string shown = len >= 16 ? std::string(token, 4) : std::string();
    return shown + "...(len=" + std::to_string(len) + ")";
}

void mqtt_verify_set_clock(int64_t (*now)()) { s_clock.store(now ? now : system_clock_s); }

int send_jwtser(const char *token)
{
    std::string text;
    {
        std::lock_guard<std::mutex> lock(s_token_mutex);
        text = build_3006_locked(token ? token : "");
    }
    if (text.empty()) return -1;
    publish(text);
    return 0;
}

namespace {

// A refused confirmation is retried once its pause has passed. Under s_token_mutex.
void retry_refused_locked(int64_t now, std::vector<std::string> &outbox)
{
    if ((s_verify_retry_count == 1 || s_verify_retry_count == 2) && s_verify_retry_after_time != 0 &&
        now >= s_verify_retry_after_time) {
        s_verify_retry_after_time = 0;
        outbox.push_back(build_3006_locked(s_pending_verify_token));
        my_zlog_info("距上次失败已过%d秒，发起第%d次重试验证, token=%s", VERIFY_RETRY_DELAY_S,
                     s_verify_retry_count + 1, token_redacted(s_pending_verify_token.c_str()).c_str());
    }
}

// A token not seen before is sent for confirmation at once. Under s_token_mutex.
void confirm_new_token_locked(const char *token, std::vector<std::string> &outbox)
{
    if (!s_last_seen_token.empty() && s_last_seen_token == token) return;
    bool first = s_last_seen_token.empty();
    s_last_seen_token = token;
    s_pending_verify_token = token;
    s_verify_retry_count = 0;
    outbox.push_back(build_3006_locked(s_pending_verify_token));
    reset_verify_clock(0);
    if (first)
        my_zlog_info("首次token，发起验证, token=%s", token_redacted(token).c_str());
    else
        my_zlog_info("token变化，发起验证, token=%s", token_redacted(token).c_str());
}

// The verdict on `token` valid until `token_time` (0: verified). Decided under
// s_token_mutex for this command alone: another broker's command may change the
// shared verdict before the caller acts.
int token_verdict_locked(const char *token, const char *token_time, int64_t now, std::vector<std::string> &outbox)
{
    // Decimal digits only: strtoull would turn "-1" into a time that never comes.
    unsigned long long expiry = 0;
    if (*token_time >= '0' && *token_time <= '9') expiry = std::strtoull(token_time, nullptr, 10);
    if (now < 0 || expiry <= static_cast<unsigned long long>(now)) {
        my_zlog_warn("JWT验证失败: token已过期, token=%s", token_redacted(token).c_str());
        g_verify_index.store(1);
        return 1;
    }
    // Strict: a token drives only once the back end has confirmed it; until its 2006
    // arrives the commands are refused (the 3006 went out above).
    const bool confirmed = !access_strict() || (s_service_verify && s_secret_key == token);
    if (!confirmed) {
        my_zlog_warn("token尚未经后端确认，不执行 (RCAGENT_ACCESS_STRICT=on), token=%s",
                     token_redacted(token).c_str());
        g_verify_index.store(1);
    } else if (s_service_verify) {
        g_verify_index.store(0);
    }
    const int verdict = s_service_verify && confirmed ? 0 : 1;
    if (verify_clock() > VERIFY_RESEND_TICKS) {
        outbox.push_back(build_3006_locked(token));
        reset_verify_clock(0);
    }
    return verdict;
}

} // namespace

int receive_jwt(cJSON *body, int *verdict)
{
    int local = 1;
    int &out = verdict ? *verdict : local;
    out = 1;
    const cJSON *token_item = cJSON_GetObjectItemCaseSensitive(body, "token");
    const cJSON *time_item = cJSON_GetObjectItemCaseSensitive(body, "token_time");
    if (!token_item || !time_item) {
        my_zlog_warn("JWT验证失败: token或token_time字段缺失");
        g_verify_index.store(1);
        return 1;
    }
    const char *token = string_or_empty(token_item);
    const char *token_time = string_or_empty(time_item);
    if (!*token || !*token_time) {
        my_zlog_error("JWT验证失败: token或token_time为空");
        g_verify_index.store(1);
        return 1;
    }

    std::vector<std::string> outbox;
    const int64_t now = now_s();
    {
        std::lock_guard<std::mutex> lock(s_token_mutex);
        retry_refused_locked(now, outbox);
        confirm_new_token_locked(token, outbox);
        out = token_verdict_locked(token, token_time, now, outbox);
    }
    for (const std::string &text : outbox)
        if (!text.empty()) publish(text);
    return 0;
}

int message2006_verify(cJSON *body)
{
    const cJSON *status = cJSON_GetObjectItemCaseSensitive(body, "status");
    const cJSON *only_id = cJSON_GetObjectItemCaseSensitive(body, "only_id");
    std::lock_guard<std::mutex> lock(s_token_mutex);
    if (!status || !only_id) {
        my_zlog_warn("验证为空");
        g_verify_index.store(1);
        s_service_verify = false;
        return 1;
    }
    // Only an answer to the outstanding request counts (none is outstanding before the
    // first 3006, so an empty id never matches).
    if (!cJSON_IsString(status) || !cJSON_IsString(only_id) || s_only_id_middle.empty() ||
        s_only_id_middle != string_or_empty(only_id)) {
        my_zlog_warn("获得验证错误，禁止使用, onlyid=%s status=%s", string_or_empty(only_id),
                     string_or_empty(status));
        g_verify_index.store(1);
        s_service_verify = false;
        return 2;
    }
    if (std::strcmp(status->valuestring, "1") == 0) {
        my_zlog_info("获得验证正确, onlyid=%s", only_id->valuestring);
        s_service_verify = true;
        g_verify_index.store(0);
        s_secret_key = s_pending_verify_token;
        s_verify_retry_count = 0;
        s_verify_retry_after_time = 0;
        return 0;
    }
    ++s_verify_retry_count;
    const std::string shown = token_redacted(s_pending_verify_token.c_str());
    if (s_verify_retry_count < VERIFY_MAX_REFUSALS) {
        my_zlog_notice("验证不通过，第%d次，将在下次收到消息且距本次超过%ds后重试, token=%s", s_verify_retry_count,
                       VERIFY_RETRY_DELAY_S, shown.c_str());
        s_verify_retry_after_time = now_s() + VERIFY_RETRY_DELAY_S;
        return 0;
    }
    my_zlog_warn("topic验证超过%d次不通过，禁止使用, token=%s", VERIFY_MAX_REFUSALS, shown.c_str());
    g_verify_index.store(1);
    s_service_verify = false;
    return 2;
}

int message2013_recverigy_open(cJSON *body)
{
    if (!body) {
        my_zlog_warn("2013 body为空");
        return -1;
    }
    if (cJSON_IsObject(body)) {
        my_zlog_warn("2013 必须加密下发，明文拒绝");
        return -1;
    }
    if (!cJSON_IsString(body) || !body->valuestring) {
        my_zlog_warn("2013 body类型无效");
        return -1;
    }
    const std::string &key = setting_str("RCAGENT_MESSAGE_KEY");
    char *plain_raw = nullptr;
    if (key.empty() || mqtt_aes_decrypt_body(body->valuestring, key.c_str(), &plain_raw) != 0) {
        my_zlog_warn("2013 body解密失败");
        return -1;
    }
    std::unique_ptr<char, decltype(&std::free)> plain(plain_raw, &std::free);
    json_ptr doc = json_parse(plain.get(), std::strlen(plain.get()));
    if (!doc) {
        my_zlog_warn("2013 解密后JSON解析失败");
        return -1;
    }
    const cJSON *status = cJSON_GetObjectItemCaseSensitive(doc.get(), "verify_status");
    if (!cJSON_IsNumber(status)) {
        my_zlog_warn("2013 解密后缺少verify_status");
        return -1;
    }
    s_verify_open_got_reply.store(true);
    s_verify_open_query_gave_up.store(false);
    int value = json_number_to_int(status); // outside numbers: saturated, never undefined
    if (value == 1) {
        g_verified_mode.store(1);
        flight_emit(flight_ev::access_check, 1);
        my_zlog_info("开启验证成功(加密校验通过), verify_status=1");
        return 0;
    }
    if (value == 0) {
        g_verified_mode.store(0);
        flight_emit(flight_ev::access_check, 0);
        my_zlog_info("关闭验证成功(加密校验通过), verify_status=0");
        return 0;
    }
    my_zlog_warn("2013 verify_status无效: %d", value);
    return -1;
}

int message_sendopen_verify()
{
    cJSON *body = cJSON_CreateObject();
    if (!body) return -1;
    cJSON_AddNumberToObject(body, "verify_status", 0);
    std::string text = envelope_text(3013, body);
    if (text.empty()) return -1;
    publish(text);
    return 0;
}

int verify_open_index_init()
{
    // The state the agent runs with until the back end answers: without this event a
    // reader of the stream knows nothing of the access check until the 2013.
    flight_emit(flight_ev::access_check, g_verified_mode.load());
    s_verify_open_got_reply.store(false);
    s_verify_open_query_gave_up.store(false);
    s_verify_open_send_count.store(0);
    s_verify_open_last_send_time.store(0);
    if (message_sendopen_verify() != 0) return -1;
    s_verify_open_send_count.store(1);
    s_verify_open_last_send_time.store(now_s());
    my_zlog_info("发送验证开关查询(3013), 第%d/%d次", 1, OPEN_QUERY_MAX);
    return 0;
}

void verify_open_query_poll()
{
    if (s_verify_open_got_reply.load() || s_verify_open_query_gave_up.load()) return;
    int sent = s_verify_open_send_count.load();
    if (sent == 0) return;
    int64_t now = now_s();
    if (now - s_verify_open_last_send_time.load() <= OPEN_QUERY_SPACING_S) return;
    if (sent >= OPEN_QUERY_MAX) {
        my_zlog_warn("验证开关查询(3013)已发送%d次仍未收到后端2013回复，停止重试", OPEN_QUERY_MAX);
        s_verify_open_query_gave_up.store(true);
        return;
    }
    if (message_sendopen_verify() != 0) return;
    s_verify_open_send_count.store(sent + 1);
    s_verify_open_last_send_time.store(now);
    my_zlog_info("发送验证开关查询(3013), 第%d/%d次", sent + 1, OPEN_QUERY_MAX);
}

bool verify_open_query_pending()
{
    return s_verify_open_send_count.load() > 0 && !s_verify_open_got_reply.load() &&
           !s_verify_open_query_gave_up.load();
}

int verify_open_query_quiet_s()
{
    if (!verify_open_query_pending()) return INT32_MAX;
    // On a whole-second clock, n seconds later the difference has grown by n at most.
    const int64_t since = now_s() - s_verify_open_last_send_time.load();
    return since >= OPEN_QUERY_SPACING_S ? 0 : int(OPEN_QUERY_SPACING_S - since);
}

int mqtt_verify_clear_send(const char *status)
{
    cJSON *body = cJSON_CreateObject();
    if (!body) return -1;
    cJSON_AddStringToObject(body, "verify_clear_item", "clear");
    cJSON_AddStringToObject(body, "verify_clear_status", status ? status : "");
    std::string text = envelope_text(3021, body);
    if (text.empty()) return -1;
    publish(text);
    return 0;
}

int mqtt_verify_data_clear(cJSON *body)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(body, "verify_clear_item");
    if (!cJSON_IsString(item) || !item->valuestring) {
        my_zlog_warn("verify_clear_item 字段不存在或不是字符串类型");
        return mqtt_verify_clear_send("2");
    }
    if (std::strcmp(item->valuestring, "clear") == 0) {
        reset_verify_clock(VERIFY_FORCE_TICKS);
        return mqtt_verify_clear_send("1");
    }
    return mqtt_verify_clear_send("0");
}

int mqtt_verify_key_check()
{
    if (setting_str("RCAGENT_MESSAGE_KEY").empty()) {
        my_zlog_error("RCAGENT_MESSAGE_KEY 未设置：2013 验证开关消息无法解密，将一律拒绝");
        return -1;
    }
    return 0;
}

static void renew_state()
{
    g_verified_mode = 0;
    g_verify_index = 0;
    g_verify_count = 6000;
    {
        std::lock_guard<std::mutex> lock(s_token_mutex);
        s_service_verify = true;
        s_only_id_middle.clear();
        s_pending_verify_token.clear();
        s_last_seen_token.clear();
        s_secret_key.clear();
        s_verify_retry_count = 0;
        s_verify_retry_after_time = 0;
    }
    s_verify_open_got_reply = false;
    s_verify_open_query_gave_up = false;
    s_verify_open_send_count = 0;
    s_verify_open_last_send_time = 0;
}

static module_renewal s_renewal_mqtt_verify{nullptr, renew_state};
