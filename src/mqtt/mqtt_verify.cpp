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
#include "platform/tick_clock.h"

#include <sys/random.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int VERIFY_RESEND_TICKS = 12000; // 5 ms ticks: one minute between confirmations
constexpr int VERIFY_FORCE_TICKS = 12001;  // makes the next gated command confirm again
constexpr int VERIFY_MAX_REFUSALS = 3;
constexpr int VERIFY_RETRY_DELAY_S = 1;
constexpr int OPEN_QUERY_MAX = 3;
constexpr int OPEN_QUERY_SPACING_S = 2; // a new query once the clock moved by more than this
constexpr int REQUEST_ID_LEN = 10;

module_atomic<uint8_t> s_verified_mode{0}; // access-check switch
module_atomic<int> s_verify_index{0};      // 0 = commands allowed

// The verification clock (its reads and sets take its own lock).
tick_counter s_verify_count{6000, 20000, 5000};

// Token state. Commands arrive on every broker's network thread and on the socket
// thread at once, so it is kept under one lock; messages are published after it is
// released.
struct token_t {
    bool service_verify = true; // the back end has not refused the current token
    std::string only_id_middle; // request id of the latest 3006
    std::string pending_verify_token;
    std::string last_seen_token;
    std::string secret_key; // last token the back end confirmed
    int verify_retry_count = 0;
    int64_t verify_retry_after_time = 0; // 0 = no retry due
};
module_state<token_t> s_token;

// The 3013 query series: the heartbeat thread polls, a 2013 on a network thread ends it.
struct open_query_t {
    bool got_reply = false;
    bool gave_up = false;
    int send_count = 0;
    int64_t last_send_time = 0;
};
module_state<open_query_t> s_open_query;

int64_t system_clock_s() { return static_cast<int64_t>(std::time(nullptr)); }
module_atomic<int64_t (*)()> s_clock{system_clock_s};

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

// 3006 text for `token`, storing its new request id in `t` (held under its lock).
std::string build_3006_locked(token_t &t, const std::string &token)
{
    std::string id = new_request_id();
    cJSON *body = cJSON_CreateObject();
    if (!body) return {};
    cJSON_AddStringToObject(body, "data", token.c_str());
    cJSON_AddStringToObject(body, "only_id", id.c_str());
    std::string text = envelope_text(3006, body);
    if (!text.empty()) t.only_id_middle = id;
    return text;
}

void reset_verify_clock(int value) { s_verify_count = value; }

int verify_clock() { return s_verify_count; }

const char *string_or_empty(const cJSON *item)
{
    return cJSON_IsString(item) && item->valuestring ? item->valuestring : "";
}

} // namespace

uint8_t verified_mode() { return s_verified_mode.load(); }
void verified_mode_set(uint8_t mode) { s_verified_mode.store(mode); }
int verify_index() { return s_verify_index.load(); }
void verify_index_set(int index) { s_verify_index.store(index); }
int verify_count() { return s_verify_count.load(); }
void verify_count_set(int ticks) { s_verify_count.store(ticks); }
void verify_count_start() { s_verify_count.start(); }
void verify_count_stop() { s_verify_count.stop(); }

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
    std::string text = s_token.with([&](token_t &t) { return build_3006_locked(t, token ? token : ""); });
    if (text.empty()) return -1;
    publish(text);
    return 0;
}

namespace {

// A refused confirmation is retried once its pause has passed. Under s_token's lock.
void retry_refused_locked(token_t &t, int64_t now, std::vector<std::string> &outbox)
{
    if ((t.verify_retry_count == 1 || t.verify_retry_count == 2) && t.verify_retry_after_time != 0 &&
        now >= t.verify_retry_after_time) {
        t.verify_retry_after_time = 0;
        outbox.push_back(build_3006_locked(t, t.pending_verify_token));
        my_zlog_info("距上次失败已过%d秒，发起第%d次重试验证, token=%s", VERIFY_RETRY_DELAY_S,
                     t.verify_retry_count + 1, token_redacted(t.pending_verify_token.c_str()).c_str());
    }
}

// A token not seen before is sent for confirmation at once. Under s_token's lock.
void confirm_new_token_locked(token_t &t, const char *token, std::vector<std::string> &outbox)
{
    if (!t.last_seen_token.empty() && t.last_seen_token == token) return;
    bool first = t.last_seen_token.empty();
    t.last_seen_token = token;
    t.pending_verify_token = token;
    t.verify_retry_count = 0;
    outbox.push_back(build_3006_locked(t, t.pending_verify_token));
    reset_verify_clock(0);
    if (first)
        my_zlog_info("首次token，发起验证, token=%s", token_redacted(token).c_str());
    else
        my_zlog_info("token变化，发起验证, token=%s", token_redacted(token).c_str());
}

// Why a token was refused, logged once its lock is released.
enum class token_refusal { none, expired, unconfirmed };

// The verdict on `token` valid until `token_time` (0: verified). Decided under
// s_token's lock for this command alone: another broker's command may change the
// shared verdict before the caller acts.
int token_verdict_locked(token_t &t, const char *token, bool expired, bool strict, token_refusal &refusal,
                         std::vector<std::string> &outbox)
{
    if (expired) {
        refusal = token_refusal::expired;
        s_verify_index.store(1);
        return 1;
    }
    // Strict: a token drives only once the back end has confirmed it; until its 2006
    // arrives the commands are refused (the 3006 went out above).
    const bool confirmed = !strict || (t.service_verify && t.secret_key == token);
    if (!confirmed) {
        refusal = token_refusal::unconfirmed;
        s_verify_index.store(1);
    } else if (t.service_verify) {
        s_verify_index.store(0);
    }
    const int verdict = t.service_verify && confirmed ? 0 : 1;
    if (verify_clock() > VERIFY_RESEND_TICKS) {
        outbox.push_back(build_3006_locked(t, token));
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
        s_verify_index.store(1);
        return 1;
    }
    const char *token = string_or_empty(token_item);
    const char *token_time = string_or_empty(time_item);
    if (!*token || !*token_time) {
        my_zlog_error("JWT验证失败: token或token_time为空");
        s_verify_index.store(1);
        return 1;
    }

    std::vector<std::string> outbox;
    const int64_t now = now_s();
    // Decimal digits only: strtoull would turn "-1" into a time that never comes.
    unsigned long long expiry = 0;
    if (*token_time >= '0' && *token_time <= '9') expiry = std::strtoull(token_time, nullptr, 10);
    const bool expired = now < 0 || expiry <= static_cast<unsigned long long>(now);
    const bool strict = access_strict();
    token_refusal refusal = token_refusal::none;
    out = s_token.with([&](token_t &t) {
        retry_refused_locked(t, now, outbox);
        confirm_new_token_locked(t, token, outbox);
        return token_verdict_locked(t, token, expired, strict, refusal, outbox);
    });
    if (refusal == token_refusal::expired)
        my_zlog_warn("JWT验证失败: token已过期, token=%s", token_redacted(token).c_str());
    else if (refusal == token_refusal::unconfirmed)
        my_zlog_warn("token尚未经后端确认，不执行 (RCAGENT_ACCESS_STRICT=on), token=%s",
                     token_redacted(token).c_str());
    for (const std::string &text : outbox)
        if (!text.empty()) publish(text);
    return 0;
}

namespace {

// What an answer 2006 did to the token state, with what its warning shows.
struct answer_t {
    int rc = 0;
    enum { none, empty, mismatch, refused } warning = none;
    std::string shown; // the refused token, redacted
};

} // namespace

int message2006_verify(cJSON *body)
{
    const cJSON *status = cJSON_GetObjectItemCaseSensitive(body, "status");
    const cJSON *only_id = cJSON_GetObjectItemCaseSensitive(body, "only_id");
    const answer_t answer = s_token.with([&](token_t &t) -> answer_t {
        if (!status || !only_id) {
            s_verify_index.store(1);
            t.service_verify = false;
            return {1, answer_t::empty, {}};
        }
        // Only an answer to the outstanding request counts (none is outstanding before the
        // first 3006, so an empty id never matches).
        if (!cJSON_IsString(status) || !cJSON_IsString(only_id) || t.only_id_middle.empty() ||
            t.only_id_middle != string_or_empty(only_id)) {
            s_verify_index.store(1);
            t.service_verify = false;
            return {2, answer_t::mismatch, {}};
        }
        if (std::strcmp(status->valuestring, "1") == 0) {
            my_zlog_info("获得验证正确, onlyid=%s", only_id->valuestring);
            t.service_verify = true;
            s_verify_index.store(0);
            t.secret_key = t.pending_verify_token;
            t.verify_retry_count = 0;
            t.verify_retry_after_time = 0;
            return {0, answer_t::none, {}};
        }
        ++t.verify_retry_count;
        std::string shown = token_redacted(t.pending_verify_token.c_str());
        if (t.verify_retry_count < VERIFY_MAX_REFUSALS) {
            my_zlog_notice("验证不通过，第%d次，将在下次收到消息且距本次超过%ds后重试, token=%s",
                           t.verify_retry_count, VERIFY_RETRY_DELAY_S, shown.c_str());
            t.verify_retry_after_time = now_s() + VERIFY_RETRY_DELAY_S;
            return {0, answer_t::none, {}};
        }
        s_verify_index.store(1);
        t.service_verify = false;
        return {2, answer_t::refused, std::move(shown)};
    });
    switch (answer.warning) {
    case answer_t::empty:
        my_zlog_warn("验证为空");
        break;
    case answer_t::mismatch:
        my_zlog_warn("获得验证错误，禁止使用, onlyid=%s status=%s", string_or_empty(only_id),
                     string_or_empty(status));
        break;
    case answer_t::refused:
        my_zlog_warn("topic验证超过%d次不通过，禁止使用, token=%s", VERIFY_MAX_REFUSALS, answer.shown.c_str());
        break;
    case answer_t::none:
        break;
    }
    return answer.rc;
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
    s_open_query.with([](open_query_t &q) {
        q.got_reply = true;
        q.gave_up = false;
    });
    int value = json_number_to_int(status); // outside numbers: saturated, never undefined
    if (value == 1) {
        s_verified_mode.store(1);
        flight_emit(flight_ev::access_check, 1);
        my_zlog_info("开启验证成功(加密校验通过), verify_status=1");
        return 0;
    }
    if (value == 0) {
        s_verified_mode.store(0);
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
    flight_emit(flight_ev::access_check, s_verified_mode.load());
    s_open_query.with([](open_query_t &q) { q = open_query_t{}; });
    if (message_sendopen_verify() != 0) return -1;
    const int64_t now = now_s();
    s_open_query.with([&](open_query_t &q) {
        q.send_count = 1;
        q.last_send_time = now;
    });
    my_zlog_info("发送验证开关查询(3013), 第%d/%d次", 1, OPEN_QUERY_MAX);
    return 0;
}

void verify_open_query_poll()
{
    enum { wait, give_up, send } step = wait;
    int sent = 0;
    int64_t now = 0;
    s_open_query.with([&](open_query_t &q) {
        sent = q.send_count;
        if (q.got_reply || q.gave_up || sent == 0) return;
        now = now_s();
        if (now - q.last_send_time <= OPEN_QUERY_SPACING_S) return;
        if (sent >= OPEN_QUERY_MAX) {
            q.gave_up = true;
            step = give_up;
            return;
        }
        step = send;
    });
    if (step == give_up)
        my_zlog_warn("验证开关查询(3013)已发送%d次仍未收到后端2013回复，停止重试", OPEN_QUERY_MAX);
    if (step != send) return;
    if (message_sendopen_verify() != 0) return;
    s_open_query.with([&](open_query_t &q) {
        q.send_count = sent + 1;
        q.last_send_time = now;
    });
    my_zlog_info("发送验证开关查询(3013), 第%d/%d次", sent + 1, OPEN_QUERY_MAX);
}

bool verify_open_query_pending()
{
    return s_open_query.with([](const open_query_t &q) { return q.send_count > 0 && !q.got_reply && !q.gave_up; });
}

int verify_open_query_quiet_s()
{
    const open_query_t q = s_open_query.copy();
    if (q.send_count == 0 || q.got_reply || q.gave_up) return INT32_MAX;
    // On a whole-second clock, n seconds later the difference has grown by n at most.
    const int64_t since = now_s() - q.last_send_time;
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
