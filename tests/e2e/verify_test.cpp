// The access check seen from outside: the back end switches it on with a 2013 body
// encrypted by the openssl command-line tool; gated commands then need a token the
// back end confirmed (3006 request, 2006 answer); expired tokens are refused.
#include "e2e/fixture.h"

#include "platform/json.h"

namespace e2e {
namespace {

const char *const KEY = "e2eMessageKey16!"; // 16 characters: AES-128 with the key text itself

// Base64 of AES-128-ECB(plaintext) made by `openssl enc`.
std::string openssl_encrypt(const std::string &dir, const std::string &plaintext)
{
    std::string hex;
    char b[3];
    for (unsigned char c : std::string(KEY)) {
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    write_text(dir + "/plain.txt", plaintext);
    child_process p;
    if (!p.start({"openssl", "enc", "-aes-128-ecb", "-K", hex, "-base64", "-A", "-in", dir + "/plain.txt", "-out",
                  dir + "/cipher.txt"}))
        return "";
    int st = 0;
    if (!p.wait_exit(10000, &st) || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return "";
    std::string out = read_text(dir + "/cipher.txt");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
    return n;
}

std::string token_body(const std::string &token, long long expiry)
{
    return ",\"token\":\"" + token + "\",\"token_time\":\"" + std::to_string(expiry) + "\"";
}

class VerifyTest : public AgentTest {
protected:
    std::unique_ptr<mqtt_client> app;

    void SetUp() override
    {
        ASSERT_TRUE(w.start_all("0101", 1, {std::string("RCAGENT_MESSAGE_KEY=") + KEY})) << w.where();
        app = w.app();
        ASSERT_TRUE(app);
    }

    // Publishes a drive command; true when the car moved (pwmWrite 21 68) within 10 s.
    bool drive_runs(const std::string &extra)
    {
        int64_t from = trace_now() + 1;
        app->publish(w.dev.app2dev(), drive_message(1, 1, 80, extra));
        return wait_pwm(21, 68, from, 10000);
    }

    // Publishes a drive command and waits for the refusal line; true when it was
    // refused and the car did not move.
    bool drive_refused(const std::string &extra)
    {
        size_t before = count_of(w.dev.log(), "验证不通过");
        int64_t from = trace_now() + 1;
        app->publish(w.dev.app2dev(), drive_message(1, 1, 80, extra));
        bool refused = wait_until([&] { return count_of(w.dev.log(), "验证不通过") > before; }, 10000, 20);
        return refused && pwm_writes(21, 68, from).empty();
    }

    // The body of the newest message of `type` on the bare-number topic.
    json_ptr newest(int type, size_t *count)
    {
        json_ptr found;
        *count = 0;
        for (const auto &m : app->messages()) {
            if (m.topic != w.dev.number()) continue;
            json_ptr doc(cJSON_Parse(m.payload.c_str()));
            cJSON *head = cJSON_GetObjectItemCaseSensitive(doc.get(), "head");
            cJSON *t = cJSON_GetObjectItemCaseSensitive(head, "message_type");
            if (cJSON_IsNumber(t) && t->valueint == type) {
                (*count)++;
                found = std::move(doc);
            }
        }
        return found;
    }
};

TEST_F(VerifyTest, EncryptedSwitchThenConfirmedTokensOnly)
{
    // Start-up asks the back end for the switch state.
    const std::string query = "{\"body\":{\"verify_status\":0},\"head\":{\"message_type\":3013}}";
    EXPECT_TRUE(app->wait_for(
        [&](const mqtt_message &m) { return m.topic == w.dev.number() && m.payload == query; }, 20000))
        << "no 3013 query";

    // Switch off: commands run without a token.
    EXPECT_TRUE(drive_runs(""));
    EXPECT_TRUE(w.dev.wait_log("不使用验证", 10000));

    // A plain-text switch message is refused and changes nothing.
    app->publish(w.dev.app2dev(), "{\"head\":{\"message_type\":2013},\"body\":{\"verify_status\":1}}");
    ASSERT_TRUE(w.dev.wait_log("2013 必须加密下发，明文拒绝", 10000));
    EXPECT_TRUE(drive_runs(""));

    // The encrypted one switches the check on.
    std::string cipher = openssl_encrypt(w.dir, "{\"verify_status\":1}");
    ASSERT_FALSE(cipher.empty()) << "openssl enc failed";
    app->publish(w.dev.app2dev(), "{\"head\":{\"message_type\":2013},\"body\":\"" + cipher + "\"}");
    ASSERT_TRUE(w.dev.wait_log("开启验证成功(加密校验通过), verify_status=1", 10000));

    // Without a token: refused.
    EXPECT_TRUE(drive_refused(""));

    // A new token asks the back end (3006) and, not refused yet, runs.
    const std::string token = "tok-e2e-7f3a9c51d2b84e06";
    const long long later = (long long)time(nullptr) + 3600;
    EXPECT_TRUE(drive_runs(token_body(token, later)));
    size_t n = 0;
    ASSERT_TRUE(wait_until([&] { return newest(3006, &n) != nullptr; }, 10000)) << "no 3006 request";
    json_ptr req = newest(3006, &n);
    cJSON *body = cJSON_GetObjectItemCaseSensitive(req.get(), "body");
    cJSON *data = cJSON_GetObjectItemCaseSensitive(body, "data");
    cJSON *only_id = cJSON_GetObjectItemCaseSensitive(body, "only_id");
    ASSERT_TRUE(cJSON_IsString(data) && cJSON_IsString(only_id));
    EXPECT_EQ(std::string(data->valuestring), token);
    const std::string id = only_id->valuestring;
    EXPECT_EQ(id.size(), 10u);
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
              std::string::npos);
    EXPECT_EQ(json_print(req.get()), "{\"body\":{\"data\":\"" + token + "\",\"only_id\":\"" + id +
                                         "\"},\"head\":{\"message_type\":3006}}");

    // An answer for another request refuses the token until it is confirmed.
    app->publish(w.dev.app2dev(),
                 "{\"head\":{\"message_type\":2006},\"body\":{\"status\":\"1\",\"only_id\":\"zzzzzzzzzz\"}}");
    ASSERT_TRUE(w.dev.wait_log("获得验证错误，禁止使用", 10000));
    EXPECT_TRUE(drive_refused(token_body(token, later)));

    app->publish(w.dev.app2dev(),
                 "{\"head\":{\"message_type\":2006},\"body\":{\"status\":\"1\",\"only_id\":\"" + id + "\"}}");
    ASSERT_TRUE(w.dev.wait_log("获得验证正确", 10000));
    EXPECT_TRUE(drive_runs(token_body(token, later))) << "confirmed token did not drive";

    // An expired token is refused.
    const std::string old_token = "tok-e2e-expired-0c4d1e";
    EXPECT_TRUE(drive_refused(token_body(old_token, (long long)time(nullptr) - 60)));
    EXPECT_TRUE(w.dev.wait_log("token已过期", 5000));

    // Tokens never appear in the clear in the log (read after the agent closed it).
    w.dev.process().stop(15000);
    std::string log = w.dev.log();
    ASSERT_NE(log.find("程序关闭成功"), std::string::npos) << "log not complete";
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(log.find(old_token), std::string::npos);
}

// Strict access (RCAGENT_ACCESS_STRICT=on) against a running agent: the back end's
// messages count only on ser2dev, and a token drives only once the back end confirmed
// it there; what the app sends on its own topic still drives.
class StrictVerifyTest : public VerifyTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(
            w.start_all("0101", 1, {std::string("RCAGENT_MESSAGE_KEY=") + KEY, "RCAGENT_ACCESS_STRICT=on"}))
            << w.where();
        app = w.app();
        ASSERT_TRUE(app);
    }
    std::string ser2dev() const { return "ser2dev/" + w.dev.number(); }
};

TEST_F(StrictVerifyTest, OnlyTheBackEndsTopicSwitchesAndConfirms)
{
    // Switch off: the app drives without a token, as ever.
    EXPECT_TRUE(drive_runs(""));

    // The switch message counts only on the back end's topic.
    const std::string cipher = openssl_encrypt(w.dir, "{\"verify_status\":1}");
    ASSERT_FALSE(cipher.empty()) << "openssl enc failed";
    const std::string on = "{\"head\":{\"message_type\":2013},\"body\":\"" + cipher + "\"}";
    app->publish(w.dev.app2dev(), on);
    ASSERT_TRUE(w.dev.wait_log("后端消息 2013 只接受来自 " + ser2dev() + "，已拒绝", 10000)) << w.dev.log();
    EXPECT_TRUE(drive_runs(""));
    app->publish(ser2dev(), on);
    ASSERT_TRUE(w.dev.wait_log("开启验证成功(加密校验通过), verify_status=1", 10000));

    // A made-up token with a far expiry no longer drives at once.
    const std::string token = "tok-e2e-strict-5be1a7c3";
    const long long later = (long long)time(nullptr) + 3600;
    EXPECT_TRUE(drive_refused(token_body(token, later)));
    EXPECT_TRUE(w.dev.wait_log("token尚未经后端确认，不执行", 5000));
    size_t n = 0;
    ASSERT_TRUE(wait_until([&] { return newest(3006, &n) != nullptr; }, 10000)) << "no 3006 request";
    json_ptr req = newest(3006, &n);
    const std::string id =
        cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(req.get(), "body"), "only_id")
            ->valuestring;

    // Anyone who read the request on the bare topic answers on the app's topic: refused.
    const std::string confirm =
        "{\"head\":{\"message_type\":2006},\"body\":{\"status\":\"1\",\"only_id\":\"" + id + "\"}}";
    app->publish(w.dev.app2dev(), confirm);
    ASSERT_TRUE(w.dev.wait_log("后端消息 2006 只接受来自 " + ser2dev() + "，已拒绝", 10000));
    EXPECT_TRUE(drive_refused(token_body(token, later)));

    // The back end's own answer confirms the token: it drives from then on.
    app->publish(ser2dev(), confirm);
    ASSERT_TRUE(w.dev.wait_log("获得验证正确", 10000));
    EXPECT_TRUE(drive_runs(token_body(token, later))) << "the confirmed token did not drive";
    EXPECT_TRUE(drive_runs(token_body(token, later)));
}

} // namespace
} // namespace e2e
