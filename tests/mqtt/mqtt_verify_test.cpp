// Access verification: token checks with 3006/2006, the 2013 switch, the 3013 query
// series and the 2016/3021 forced re-confirmation.
#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "mqtt/mqtt_verify.h"
#include "openssl_cli.h"
#include "platform/flight_ring.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "publish_capture.h"
#include "support/test_support.h"

#include "platform/tick_clock.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// SetUp stores this as RCAGENT_MESSAGE_KEY, and the tests encrypt their 2013 bodies with it, so
// both ends share one key. The log must not contain it, which the test without a message key
// checks at its end.
const char *KEY = "k3y-0f-16-chars!";
// Both tokens begin with the same 20 characters, so their redacted forms differ just in length:
// TOKEN is logged as eyJh...(len=42), TOKEN2 as eyJh...(len=43). Log checks rely on that
// difference to tell which token a line is about.
const char *TOKEN = "eyJhbGciOiJIUzI1NiJ9.first-token.signature";
const char *TOKEN2 = "eyJhbGciOiJIUzI1NiJ9.second-token.signature";
const char *NUMBER = "AB0101CDEFGHIJ";

// Seconds, moved by hand. SetUp does not put it back, so a test that advances it leaves the later
// time to the tests after it in the same process; expiries are therefore written relative to
// s_now, or as fixed times no later than this start value.
int64_t s_now = 1700000000;
int64_t fake_now() { return s_now; }

// The module under test keeps its state in the process, not in an object, so the fixture works
// through setters and hooks. The outcome of a command is read from verify_index(): 0 means
// commands may run, 1 means they are refused.
class VerifyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The number file must exist before the two init calls below. It is written with a
        // newline, and the check on the topic number proves that the newline does not end up in
        // the topic.
        root.write("/home/orangepi/car/master/Deviceld.txt", std::string(NUMBER) + "\n");
        start_test_log();
        device_id_file_init();
        device_mqtt_topic_init();
        // A fatal failure here makes gtest skip the test body while TearDown still runs, so a
        // wrong device number shows up once instead of as a topic mismatch in each test.
        ASSERT_STREQ(mqtt_topic_pure_number(), NUMBER);
        ASSERT_EQ(setting_set("RCAGENT_MESSAGE_KEY", KEY), 0);
        mqtt_verify_set_clock(fake_now);
        capture_begin();
    }
    void TearDown() override
    {
        // Both the hook and the clock are plain function pointers into this test, so they are
        // taken out again before the next fixture is built.
        mqtt_set_publish_hook(nullptr);
        mqtt_verify_set_clock(nullptr);
    }

    // A gated command's body with the token fields.
    static json_ptr command(const char *token, int64_t expires)
    {
        json_ptr body(cJSON_CreateObject());
        cJSON_AddStringToObject(body.get(), "token", token);
        // The expiry travels as decimal text. A JSON number in this field is refused as empty, see
        // the "numeric time" case below.
        cJSON_AddStringToObject(body.get(), "token_time", std::to_string(expires).c_str());
        return body;
    }
    static json_ptr parse(const std::string &text) { return json_parse(text); }

    // The 3006 requests published since the last call: {token, request id}.
    std::vector<std::pair<std::string, std::string>> take_requests()
    {
        // Reading drains the capture, so a second call returns just what was published in between.
        // Some tests call this, or take_published(), merely to drop messages they do not care
        // about. A message of another type in the capture fails the test here.
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto &m : take_published()) {
            EXPECT_EQ(m.topic, NUMBER);
            EXPECT_EQ(m.qos, 0);
            json_ptr doc = parse(m.payload);
            EXPECT_TRUE(doc);
            if (!doc) continue;
            EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(doc.get(), "head"), "message_type")->valueint, 3006);
            const cJSON *body = cJSON_GetObjectItem(doc.get(), "body");
            out.emplace_back(cJSON_GetObjectItem(body, "data")->valuestring,
                             cJSON_GetObjectItem(body, "only_id")->valuestring);
        }
        return out;
    }

    static int answer_2006(const std::string &id, const char *status)
    {
        // The result is 0 when the answer confirms the token or a refusal will be retried, 1 when
        // a field is missing, and 2 when the answer leads to refusal: a foreign id, a status that
        // is not text, or the third "0" in a row.
        json_ptr body(cJSON_CreateObject());
        cJSON_AddStringToObject(body.get(), "status", status);
        cJSON_AddStringToObject(body.get(), "only_id", id.c_str());
        return message2006_verify(body.get());
    }

    static int run_command(const char *token, int64_t expires)
    {
        // The return value does not say whether the command may run: it is 1 for missing or empty
        // fields but 0 for an expired token, which is refused too. Look at verify_index(), or pass
        // a verdict pointer to receive_jwt() directly.
        json_ptr body = command(token, expires);
        return receive_jwt(body.get());
    }

    // Ticks of 5 ms since the last request, so 12000 is one minute.
    static int verify_clock() { return verify_count(); }

    TempRoot root;
};

// Strict access: a token drives only once the back end has confirmed it. A made-up
// token with a far expiry is refused; the same token drives after its 2006.
TEST_F(VerifyTest, StrictAccessDrivesOnlyConfirmedTokens)
{
    ASSERT_EQ(setting_set("RCAGENT_ACCESS_STRICT", "on"), 0);
    int verdict = 0;
    json_ptr first = command(TOKEN, s_now + 3600);
    // The call returns 0 because both fields are present and the token has not expired. The
    // refusal is visible in the verdict alone.
    EXPECT_EQ(receive_jwt(first.get(), &verdict), 0);
    EXPECT_EQ(verdict, 1) << "an unconfirmed token drove";
    auto requests = take_requests();
    ASSERT_EQ(requests.size(), 1u);
    json_ptr again = command(TOKEN, s_now + 3600);
    receive_jwt(again.get(), &verdict);
    EXPECT_EQ(verdict, 1);
    EXPECT_TRUE(take_requests().empty()) << "one request per token";
    EXPECT_NE(
        log_text().find("token尚未经后端确认，不执行 (RCAGENT_ACCESS_STRICT=on), token=" + token_redacted(TOKEN)),
        std::string::npos);

    // An answer to another request confirms nothing; the right one does.
    EXPECT_EQ(answer_2006("wrongid123", "1"), 2);
    // The foreign answer must neither confirm the token nor use up the open request: the right id
    // still works two lines further down.
    receive_jwt(again.get(), &verdict);
    EXPECT_EQ(verdict, 1);
    EXPECT_EQ(answer_2006(requests[0].second, "1"), 0);
    receive_jwt(again.get(), &verdict);
    EXPECT_EQ(verdict, 0) << "the confirmed token must drive";
    EXPECT_EQ(verify_index(), 0);

    // Another token: refused until it is confirmed in turn; expired ones never drive.
    json_ptr other = command(TOKEN2, s_now + 3600);
    receive_jwt(other.get(), &verdict);
    EXPECT_EQ(verdict, 1);
    requests = take_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(answer_2006(requests[0].second, "1"), 0);
    receive_jwt(other.get(), &verdict);
    EXPECT_EQ(verdict, 0);
    // TOKEN2 has just been confirmed, so the past expiry is the one reason left for refusing it.
    json_ptr expired = command(TOKEN2, s_now - 1);
    receive_jwt(expired.get(), &verdict);
    EXPECT_EQ(verdict, 1);

    // Off (the default): the first command of a new token drives at once, as the peers
    // expect.
    ASSERT_EQ(setting_set("RCAGENT_ACCESS_STRICT", "off"), 0);
    // No 2006 answer is given for this token, so a verdict of 0 shows that it ran unconfirmed.
    json_ptr third = command("eyJhbGciOiJIUzI1NiJ9.third-token.signature", s_now + 3600);
    receive_jwt(third.get(), &verdict);
    EXPECT_EQ(verdict, 0);
}

// The strictness is read for every message, so it must follow each change of the
// setting at once: a value kept from an earlier call would let a switched-on check pass
// back-end messages from any topic, or keep refusing after it was switched off.
TEST_F(VerifyTest, StrictnessFollowsEverySetAndReload)
{
    // Exactly one of set and reload is non-null in a step, and the loop picks the action by
    // testing set.
    struct step {
        const char *set;    // setting_set() with this value, or
        const char *reload; // settings_load() with this in the environment ("": not there)
        bool strict;
    };
    // The expected values alternate from false to true and back through the whole table, so a
    // result kept from the previous step is wrong at the next one. The last two steps also show
    // that a reload with "off" replaces an "on" made by setting_set().
    const step steps[] = {
        {"off", nullptr, false}, {"on", nullptr, true}, {"off", nullptr, false}, {nullptr, "on", true},
        {nullptr, "", false},    {"on", nullptr, true}, {nullptr, "off", false},
    };
    for (const step &s : steps) {
        if (s.set) {
            ASSERT_EQ(setting_set("RCAGENT_ACCESS_STRICT", s.set), 0);
        } else {
            // An empty reload string removes the variable instead of setting it to empty text,
            // which tests the default: not strict.
            if (*s.reload)
                ::setenv("RCAGENT_ACCESS_STRICT", s.reload, 1);
            else
                ::unsetenv("RCAGENT_ACCESS_STRICT");
            ASSERT_EQ(settings_load(), 0);
        }
        EXPECT_EQ(access_strict(), s.strict) << (s.set ? "set " : "reload with ") << (s.set ? s.set : s.reload);
    }
    ::unsetenv("RCAGENT_ACCESS_STRICT");
    // With the variable gone, this reload leaves the strictness at its default. The message key is
    // then set again, as SetUp did before the reloads.
    ASSERT_EQ(settings_load(), 0);
    ASSERT_EQ(setting_set("RCAGENT_MESSAGE_KEY", KEY), 0);
}

TEST_F(VerifyTest, FirstTokenIsConfirmedAndRunsAtOnce)
{
    ASSERT_EQ(run_command(TOKEN, s_now + 3600), 0);
    // The token counts as allowed while its 2006 answer is still outstanding.
    EXPECT_EQ(verify_index(), 0);
    auto requests = take_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].first, TOKEN);
    const std::string &id = requests[0].second;
    ASSERT_EQ(id.size(), 10u);
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
              std::string::npos);
    // Sending the request restarts the count, and the minute until the next confirmation runs from
    // there.
    EXPECT_EQ(verify_clock(), 0);

    // Body members in order, "body" before "head".
    ASSERT_EQ(send_jwtser("t"), 0);
    auto raw = take_published();
    ASSERT_EQ(raw.size(), 1u);
    // The payload is compared as text because parsing would hide the member order. rfind() with
    // position 0 matches at the start of the string and nowhere else; the random id sits between
    // this prefix and the tail checked next.
    EXPECT_EQ(raw[0].payload.rfind("{\"body\":{\"data\":\"t\",\"only_id\":\"", 0), 0u);
    EXPECT_NE(raw[0].payload.find("\"},\"head\":{\"message_type\":3006}}"), std::string::npos);

    std::string log = log_text();
    EXPECT_NE(log.find("首次token，发起验证, token=" + token_redacted(TOKEN)), std::string::npos);
    EXPECT_EQ(log.find(TOKEN), std::string::npos); // never in the clear
}

TEST_F(VerifyTest, SameTokenIsReconfirmedOnlyAfterAMinute)
{
    run_command(TOKEN, s_now + 3600);
    take_requests();
    {
        // The limit is exclusive: 12000 ticks of 5 ms are exactly 60 s and send nothing, while
        // 12001 ticks do. Setting the count directly saves the test from waiting.
        verify_count_set(12000); // exactly a minute: not yet
    }
    run_command(TOKEN, s_now + 3600);
    EXPECT_TRUE(take_requests().empty());
    {
        verify_count_set(12001);
    }
    run_command(TOKEN, s_now + 3600);
    auto requests = take_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].first, TOKEN);
    EXPECT_EQ(verify_clock(), 0);

    // The count was reset a moment ago, so this request can come from the change of token and not
    // from the minute.
    run_command(TOKEN2, s_now + 3600);
    requests = take_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].first, TOKEN2);
    EXPECT_NE(log_text().find("token变化，发起验证, token=" + token_redacted(TOKEN2)), std::string::npos);
}

// Microseconds for the tick clock, 5000 to a tick. This is separate from s_now, which stands for
// the time of day in seconds.
std::atomic<int64_t> s_fake_us{0};
int64_t fake_us() { return s_fake_us.load(); }

// With the 5 ms clock running: the same token is confirmed again only once more than a
// minute has passed since the request (60.005 s, not 60.000 s).
TEST_F(VerifyTest, TheMinuteOfTheConfirmationIsSixtySecondsOfTheClock)
{
    // The count is stopped before its time source is swapped and started again afterwards. The end
    // of the test keeps the same order, so that the count does not run across two unrelated time
    // bases.
    verify_count_stop();
    tick_clock_set_source(fake_us);
    s_fake_us = 5000000;
    verify_count_start();
    run_command(TOKEN, s_now + 3600); // first token: a request, the clock reset to 0
    ASSERT_EQ(take_requests().size(), 1u);
    const int64_t t0 = s_fake_us;
    // 60000000 us divided by 5000 gives 12000 ticks, which is not yet over the limit.
    s_fake_us = t0 + 60000000;
    run_command(TOKEN, s_now + 3600);
    EXPECT_TRUE(take_requests().empty());
    // 60005000 us gives 12001 ticks. The time is still measured from t0, because the command in
    // between sent no request and so did not restart the count.
    s_fake_us = t0 + 60005000;
    run_command(TOKEN, s_now + 3600);
    EXPECT_EQ(take_requests().size(), 1u);
    verify_count_stop();
    tick_clock_set_source(nullptr);
}

TEST_F(VerifyTest, MissingEmptyOrExpiredTokensAreRefused)
{
    // Two kinds of refusal: result 1 when a field is missing, empty or not text, and 0 when the
    // fields are readable but the time is not later than now. An expiry equal to the current
    // second is already expired, and text such as "soon" or "-1" falls into the same branch.
    struct {
        const char *name;
        const char *body;
        int result;
        const char *line;
    } const cases[] = {
        {"no token", R"({"token_time":"99999999999"})", 1, "JWT验证失败: token或token_time字段缺失"},
        {"no time", R"({"token":"abc"})", 1, "JWT验证失败: token或token_time字段缺失"},
        {"empty token", R"({"token":"","token_time":"99999999999"})", 1, "JWT验证失败: token或token_time为空"},
        {"numeric time", R"({"token":"abc","token_time":99999999999})", 1, "JWT验证失败: token或token_time为空"},
        {"expired", R"({"token":"abc","token_time":"1600000000"})", 0, "JWT验证失败: token已过期"},
        {"expires now", R"({"token":"abc","token_time":"1700000000"})", 0, "JWT验证失败: token已过期"},
        {"negative time", R"({"token":"abc","token_time":"-1"})", 0, "JWT验证失败: token已过期"},
        {"not a number", R"({"token":"abc","token_time":"soon"})", 0, "JWT验证失败: token已过期"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from "allowed" makes each case prove that it sets the refusal itself and does
        // not inherit it from the case before.
        verify_index_set(0);
        // Several cases expect the same log line, so the search starts where the log ended before
        // this case.
        size_t before = log_text().size();
        json_ptr body = parse(c.body);
        EXPECT_EQ(receive_jwt(body.get()), c.result);
        EXPECT_EQ(verify_index(), 1);
        EXPECT_NE(log_text().find(c.line, before), std::string::npos);
    }
}

TEST_F(VerifyTest, ConfirmationAnswers)
{
    run_command(TOKEN, s_now + 3600);
    std::string id = take_requests().at(0).second;

    // A status of "1" does not help when the id is wrong: the answer switches commands off, even
    // though the token was running until then.
    EXPECT_EQ(answer_2006("wrongid123", "1"), 2); // an older or foreign id
    EXPECT_EQ(verify_index(), 1);
    // A further command within the minute sends no new request, so nothing but a matching answer
    // can lift the refusal.
    run_command(TOKEN, s_now + 3600); // refused token stays refused
    EXPECT_EQ(verify_index(), 1);

    // The request id outlives the wrong answer, so the genuine 2006 restores access.
    EXPECT_EQ(answer_2006(id, "1"), 0);
    EXPECT_EQ(verify_index(), 0);
    run_command(TOKEN, s_now + 3600);
    EXPECT_EQ(verify_index(), 0);

    // Without only_id the answer cannot be matched to a request. It is treated as a refusal,
    // although access had just been granted.
    json_ptr missing = parse(R"({"status":"1"})");
    EXPECT_EQ(message2006_verify(missing.get()), 1);
    EXPECT_EQ(verify_index(), 1);
    // The id is right this time, but the status is the number 1 and not the text "1", so it does
    // not confirm.
    json_ptr numeric = parse((R"({"status":1,"only_id":")" + id + "\"}").c_str());
    EXPECT_EQ(message2006_verify(numeric.get()), 2);

    std::string log = log_text();
    EXPECT_NE(log.find("获得验证错误，禁止使用, onlyid=wrongid123 status=1"), std::string::npos);
    EXPECT_NE(log.find("获得验证正确, onlyid=" + id), std::string::npos);
    EXPECT_NE(log.find("验证为空"), std::string::npos);
}

TEST_F(VerifyTest, AnswerBeforeAnyRequestIsNotAConfirmation)
{
    // No command has run in this test, so no request is open that the answer could belong to.
    // Status "1" alone must not grant access.
    EXPECT_EQ(answer_2006("", "1"), 2);
    EXPECT_EQ(verify_index(), 1);
}

TEST_F(VerifyTest, RefusalsAreRetriedTwiceThenCommandsAreRefused)
{
    run_command(TOKEN, s_now + 3600);
    std::string id = take_requests().at(0).second;

    // In each round the refusal is tolerated, a command in the same second sends nothing, and a
    // command one second later sends the retry. With the first request this makes three requests
    // before access is withdrawn.
    for (int refusal = 1; refusal <= 2; ++refusal) {
        SCOPED_TRACE(refusal);
        EXPECT_EQ(answer_2006(id, "0"), 0);
        EXPECT_EQ(verify_index(), 0); // still allowed while retrying
        EXPECT_NE(log_text().find("验证不通过，第" + std::to_string(refusal) +
                                  "次，将在下次收到消息且距本次超过1s后重试"),
                  std::string::npos);
        run_command(TOKEN, s_now + 3600); // same second: not yet
        EXPECT_TRUE(take_requests().empty());
        // A difference of one whole second is enough for the retry, because the clock counts in
        // seconds.
        s_now += 1;
        run_command(TOKEN, s_now + 3600);
        auto requests = take_requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].first, TOKEN);
        // A retry draws a new id, so the next answer has to carry that one; a repeated answer to
        // the earlier request would count as foreign.
        EXPECT_NE(requests[0].second, id);
        id = requests[0].second;
        EXPECT_NE(log_text().find("距上次失败已过1秒，发起第" + std::to_string(refusal + 1) + "次重试验证"),
                  std::string::npos);
    }
    // The third refusal in a row: now the result is 2 and commands stop.
    EXPECT_EQ(answer_2006(id, "0"), 2);
    EXPECT_EQ(verify_index(), 1);
    EXPECT_NE(log_text().find("topic验证超过3次不通过，禁止使用, token=" + token_redacted(TOKEN)),
              std::string::npos);
    // Well past the one-second retry gap, so the missing request shows that retrying has ended and
    // is not just delayed.
    s_now += 5;
    run_command(TOKEN, s_now + 3600);
    EXPECT_EQ(verify_index(), 1);
    EXPECT_TRUE(take_requests().empty()); // no further retry
    EXPECT_EQ(log_text().find(TOKEN), std::string::npos);
}

TEST_F(VerifyTest, SwitchMessage)
{
    auto body_of = [](const std::string &plain) { return openssl_encrypt(plain, KEY); };
    // The cases run in order on one shared switch, and mode is its value after the case. The
    // refused messages up to "on" must leave it at 0. The plain object after "on" asks for 0 and
    // must leave it at 1; only then does the encrypted "off" clear it.
    struct {
        const char *name;
        json_ptr body;
        int result;
        int mode;
        const char *line;
    } cases[] = {
        {"no body", nullptr, -1, 0, "2013 body为空"},
        {"plain object", parse(R"({"verify_status":1})"), -1, 0, "2013 必须加密下发，明文拒绝"},
        {"number", json_ptr(cJSON_CreateNumber(1)), -1, 0, "2013 body类型无效"},
        {"not ciphertext", json_ptr(cJSON_CreateString("aGVsbG8=")), -1, 0, "2013 body解密失败"},
        {"other key",
         json_ptr(cJSON_CreateString(openssl_encrypt(R"({"verify_status":1})", "another-16-chars").c_str())), -1,
         0, "2013 body解密失败"},
        {"not JSON inside", json_ptr(cJSON_CreateString(body_of("verify").c_str())), -1, 0,
         "2013 解密后JSON解析失败"},
        {"no status", json_ptr(cJSON_CreateString(body_of(R"({"x":1})").c_str())), -1, 0,
         "2013 解密后缺少verify_status"},
        {"text status", json_ptr(cJSON_CreateString(body_of(R"({"verify_status":"1"})").c_str())), -1, 0,
         "2013 解密后缺少verify_status"},
        {"bad status", json_ptr(cJSON_CreateString(body_of(R"({"verify_status":2})").c_str())), -1, 0,
         "2013 verify_status无效: 2"},
        // Outside the int range: saturated, so never 1 or 0 by a wrap-around.
        {"1 plus 2 to the 32nd", json_ptr(cJSON_CreateString(body_of(R"({"verify_status":4294967297})").c_str())),
         -1, 0, "2013 verify_status无效: 2147483647"},
        {"far below", json_ptr(cJSON_CreateString(body_of(R"({"verify_status":-1e300})").c_str())), -1, 0,
         "2013 verify_status无效: -2147483648"},
        {"on", json_ptr(cJSON_CreateString(body_of(R"({"verify_status":1})").c_str())), 0, 1,
         "开启验证成功(加密校验通过), verify_status=1"},
        {"plain object while on", parse(R"({"verify_status":0})"), -1, 1, "2013 必须加密下发，明文拒绝"},
        {"off", json_ptr(cJSON_CreateString(body_of(R"({"verify_status":0})").c_str())), 0, 0,
         "关闭验证成功(加密校验通过), verify_status=0"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = log_text().size();
        // The table keeps ownership of the body; the handler gets a borrowed pointer, which is
        // null in the first case.
        EXPECT_EQ(message2013_recverigy_open(c.body.get()), c.result);
        EXPECT_EQ(verified_mode(), c.mode);
        EXPECT_NE(log_text().find(c.line, before), std::string::npos);
    }
}

TEST_F(VerifyTest, WithoutAMessageKeyEverySwitchMessageIsRefused)
{
    // Encrypted while the key is known, then sent twice. The same ciphertext is refused without
    // the key and accepted with it, so the missing key is what made the difference.
    json_ptr on(cJSON_CreateString(openssl_encrypt(R"({"verify_status":1})", KEY).c_str()));
    ASSERT_EQ(setting_set("RCAGENT_MESSAGE_KEY", ""), 0);
    EXPECT_EQ(mqtt_verify_key_check(), -1);
    EXPECT_EQ(message2013_recverigy_open(on.get()), -1);
    EXPECT_EQ(verified_mode(), 0);
    std::string log = log_text();
    EXPECT_NE(log.find("RCAGENT_MESSAGE_KEY"), std::string::npos);
    EXPECT_NE(log.find("2013 body解密失败"), std::string::npos);

    ASSERT_EQ(setting_set("RCAGENT_MESSAGE_KEY", KEY), 0);
    EXPECT_EQ(mqtt_verify_key_check(), 0);
    EXPECT_EQ(message2013_recverigy_open(on.get()), 0);
    EXPECT_EQ(log_text().find(KEY), std::string::npos);
}

TEST_F(VerifyTest, QuerySeriesSendsThreeQueriesThreeSecondsApart)
{
    verify_open_query_poll(); // nothing sent before the series starts
    EXPECT_TRUE(take_published().empty());

    // The first query goes out from the init call itself; the poll is responsible for the later
    // two.
    ASSERT_EQ(verify_open_index_init(), 0);
    auto sent = take_published();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].topic, NUMBER);
    EXPECT_EQ(sent[0].payload, R"({"body":{"verify_status":0},"head":{"message_type":3013}})");

    // {seconds after the start, queries sent at that poll}
    const std::pair<int, size_t> polls[] = {{1, 0}, {2, 0}, {3, 1}, {5, 0}, {6, 1}, {8, 0}, {9, 0}, {30, 0}};
    const int64_t start = s_now;
    for (const auto &p : polls) {
        SCOPED_TRACE(p.first);
        // Set from the fixed start and not added up, so the table holds absolute offsets.
        s_now = start + p.first;
        verify_open_query_poll();
        EXPECT_EQ(take_published().size(), p.second);
    }
    std::string log = log_text();
    EXPECT_NE(log.find("发送验证开关查询(3013), 第1/3次"), std::string::npos);
    EXPECT_NE(log.find("发送验证开关查询(3013), 第3/3次"), std::string::npos);
    EXPECT_NE(log.find("验证开关查询(3013)已发送3次仍未收到后端2013回复，停止重试"), std::string::npos);

    // A late answer still sets the switch.
    json_ptr on(cJSON_CreateString(openssl_encrypt(R"({"verify_status":1})", KEY).c_str()));
    EXPECT_EQ(message2013_recverigy_open(on.get()), 0);
    EXPECT_EQ(verified_mode(), 1);
}

// The event stream carries the access check's state from the first query on, not
// only once the back end has switched it.
TEST_F(VerifyTest, TheAccessStateIsAnEventFromTheFirstQueryOn)
{
    std::unique_ptr<flight_ring> ring(flight_ring::create_anonymous(64));
    // The ring is installed as a raw pointer and stays owned by this test. It is uninstalled below
    // before it is read and before it goes out of scope.
    flight_ring_install(ring.get());
    ASSERT_EQ(verify_open_index_init(), 0);
    json_ptr on(cJSON_CreateString(openssl_encrypt(R"({"verify_status":1})", KEY).c_str()));
    EXPECT_EQ(message2013_recverigy_open(on.get()), 0);
    flight_ring_install(nullptr);
    std::vector<int> states;
    // Reading from index 0 works as long as fewer events than the 64 slots have been written;
    // otherwise the oldest would be overwritten. Events of other types may be mixed in, so they
    // are filtered by type.
    for (uint64_t i = 0; i < ring->head(); i++) {
        flight_event e;
        ASSERT_TRUE(ring->read(i, &e));
        if (e.type == uint16_t(flight_ev::access_check)) states.push_back(e.a);
    }
    // The 0 comes from starting the query series, the 1 from the switch message.
    EXPECT_EQ(states, (std::vector<int>{0, 1}));
}

TEST_F(VerifyTest, AnswerEndsTheQuerySeries)
{
    ASSERT_EQ(verify_open_index_init(), 0);
    take_published();
    // The answer asks for the value the switch already has. It must end the series all the same,
    // since what counts is that an answer came.
    json_ptr off(cJSON_CreateString(openssl_encrypt(R"({"verify_status":0})", KEY).c_str()));
    ASSERT_EQ(message2013_recverigy_open(off.get()), 0);
    // Twenty seconds cover the offsets 3, 6 and 9 s, where an unanswered series would send again
    // or give up.
    for (int i = 1; i <= 20; ++i) {
        s_now += 1;
        verify_open_query_poll();
    }
    EXPECT_TRUE(take_published().empty());
    EXPECT_EQ(log_text().find("停止重试"), std::string::npos);
}

TEST_F(VerifyTest, ForcedReconfirmation)
{
    // Status "1" means cleared, "0" text other than "clear", and "2" a field that is missing or
    // not text. In all four cases the handler returns 0 and replies. The clock starts at 6000, or
    // 30 s, and only "clear" moves it to 12001, the first count above the one-minute limit.
    struct {
        const char *body;
        const char *status;
        int clock;
    } const cases[] = {
        {R"({"verify_clear_item":"clear"})", "1", 12001},
        {R"({"verify_clear_item":"x"})", "0", 6000},
        {R"({})", "2", 6000},
        {R"({"verify_clear_item":1})", "2", 6000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        {
            verify_count_set(6000);
        }
        json_ptr body = parse(c.body);
        EXPECT_EQ(mqtt_verify_data_clear(body.get()), 0);
        auto sent = take_published();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].topic, NUMBER);
        // The reply names "clear" as the item even when the message asked for something else, so
        // the status is the part that tells the cases apart.
        EXPECT_EQ(sent[0].payload, std::string(R"({"body":{"verify_clear_item":"clear","verify_clear_status":")") +
                                       c.status + R"("},"head":{"message_type":3021}})");
        EXPECT_EQ(verify_clock(), c.clock);
    }
    EXPECT_NE(log_text().find("verify_clear_item 字段不存在或不是字符串类型"), std::string::npos);

    // After "clear" the next command with a valid token asks again.
    run_command(TOKEN, s_now + 3600);
    take_requests();
    json_ptr clear = parse(R"({"verify_clear_item":"clear"})");
    mqtt_verify_data_clear(clear.get());
    take_published();
    // The same token was requested moments ago and would normally send nothing for a minute. The
    // count of 12001 left by the clear makes this command ask again.
    run_command(TOKEN, s_now + 3600);
    EXPECT_EQ(take_requests().size(), 1u);
}

// Handlers of several brokers and of the socket run at once (run under the tsan preset
// to see the token state is shared safely).
TEST_F(VerifyTest, HandlersOnSeveralThreadsAtOnce)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // Two threads share each token, so the 800 commands in all keep switching the stored
            // token between two values while other threads read it.
            const std::string token = "eyJhbGciOiJIUzI1NiJ9.thread-" + std::to_string(t % 2);
            for (int i = 0; i < 200; ++i) {
                run_command(token.c_str(), s_now + 3600);
                // The fixed id has the right length but belongs to no request made here, so these
                // calls exercise the refusal path in parallel with the commands.
                answer_2006("abcdefghij", i % 2 ? "1" : "0");
            }
        });
    // All threads must have ended before the capture is read, so that the check sees the complete
    // set of requests.
    for (auto &t : threads) t.join();
    // Every request carried one of the two tokens whole.
    for (const auto &request : take_requests())
        EXPECT_EQ(request.first.rfind("eyJhbGciOiJIUzI1NiJ9.thread-", 0), 0u);
}

TEST(TokenRedaction, ShowsLengthAndAtMostFourCharacters)
{
    // A long token shows its first four characters and its length. The 11-character one below
    // shows its length alone, and a null pointer is handled like an empty token.
    EXPECT_EQ(token_redacted("eyJhbGciOiJIUzI1NiJ9.payload"), "eyJh...(len=28)");
    EXPECT_EQ(token_redacted("short-token"), "...(len=11)");
    EXPECT_EQ(token_redacted(""), "...(len=0)");
    EXPECT_EQ(token_redacted(nullptr), "...(len=0)");
}

} // namespace

// A recorded 2006 answer must not match after a restart: two starts draw different
// request ids, and every id is 10 characters of the alphabet. The case runs itself
// again in two fresh processes, which only print their first three ids.
TEST_F(VerifyTest, RequestIdsDifferAcrossStartsAndUseTheAlphabet)
{
    // This branch runs in the child process. Its early return also keeps the child from starting
    // children of its own.
    if (std::getenv("VERIFY_TEST_PRINT_IDS")) {
        std::string ids;
        for (int i = 0; i < 3; ++i) {
            // Calling the sender directly skips the once-a-minute rule, so the same token gives
            // one request, and with it one fresh id, per round.
            send_jwtser(TOKEN);
            ids += take_requests().at(0).second;
        }
        // The marker lets the parent find the ids among the lines gtest prints around them.
        std::printf("ids=%s\n", ids.c_str());
        return;
    }
    auto ids_of_a_new_process = [] {
        std::string out;
        proc_options opt;
        // Output is written through this pointer, so the string has to live until proc_run() has
        // returned.
        opt.output = &out;
        opt.env = {"VERIFY_TEST_PRINT_IDS=1"};
        // The child is this same binary, limited to this one test. The filter repeats the test's
        // name as text, so renaming the test means changing it here too; otherwise the child runs
        // nothing and prints no ids.
        EXPECT_EQ(
            proc_run({"/proc/self/exe", "--gtest_filter=VerifyTest.RequestIdsDifferAcrossStartsAndUseTheAlphabet"},
                     opt),
            0);
        const size_t at = out.find("ids=");
        // Three ids of 10 characters make 30. Without the marker the whole output is returned, so
        // the size check that follows fails and prints what the child said.
        return at == std::string::npos ? out : out.substr(at + 4, 30);
    };
    const std::string a = ids_of_a_new_process();
    const std::string b = ids_of_a_new_process();
    ASSERT_EQ(30u, a.size()) << a;
    ASSERT_EQ(30u, b.size()) << b;
    EXPECT_NE(a, b);
    EXPECT_NE(a.substr(0, 10), "PKdhtXMmr1") << "the unseeded C library generator's first id";
    // The cast matters because isalnum() is undefined for negative values, which a plain char can
    // hold.
    for (char ch : a + b) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << ch;
}
