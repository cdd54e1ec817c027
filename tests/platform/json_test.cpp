#include "platform/json.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(Json, EnvelopePrintsBodyBeforeHeadAndNumbersAsCjson)
{
    cJSON *body = cJSON_CreateObject();
    cJSON_AddNumberToObject(body, "volume", 2);
    cJSON_AddNumberToObject(body, "level", 0.5);
    json_ptr env = json_envelope(3001, body);
    ASSERT_TRUE(env);
    EXPECT_EQ(json_print(env.get()), "{\"body\":{\"volume\":2,\"level\":0.5},\"head\":{\"message_type\":3001}}");

    json_ptr empty = json_envelope(1, nullptr);
    ASSERT_TRUE(empty);
    EXPECT_EQ(json_print(empty.get()), "{\"body\":{},\"head\":{\"message_type\":1}}");
}

TEST(Json, ParseHonoursLengthAndRejectsGarbage)
{
    const std::string text = "{\"a\":[1,2]}trailing";
    json_ptr j = json_parse(text.data(), 11);
    ASSERT_TRUE(j);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(j.get(), "a")), 2);

    for (const std::string &bad : {std::string(), std::string("{"), std::string("{\"a\":}"), std::string("nul"),
                                   std::string("{\"a\":1}", 5)})
        EXPECT_FALSE(json_parse(bad)) << bad;
    EXPECT_FALSE(json_parse(nullptr, 0));
}

// Two trees alike in every field a reader can see, the sibling links included (a
// child list's first element points back at its last). Empty when alike, else where
// they differ.
std::string tree_difference(const cJSON *a, const cJSON *b, const std::string &where = "$")
{
    if (!a || !b) return a == b ? "" : where + ": one is missing";
    if (a->type != b->type) return where + ": type " + std::to_string(a->type) + " vs " + std::to_string(b->type);
    if (a->valueint != b->valueint) return where + ": valueint";
    if (std::memcmp(&a->valuedouble, &b->valuedouble, sizeof(double)) != 0) return where + ": valuedouble";
    if (!a->valuestring != !b->valuestring || (a->valuestring && std::strcmp(a->valuestring, b->valuestring) != 0))
        return where + ": valuestring";
    if (!a->string != !b->string || (a->string && std::strcmp(a->string, b->string) != 0)) return where + ": key";
    const cJSON *x = a->child, *y = b->child;
    if ((x && x->prev == x) != (y && y->prev == y)) return where + ": a lone child's link";
    int i = 0;
    for (; x && y; x = x->next, y = y->next, i++) {
        std::string d = tree_difference(x, y, where + "/" + std::to_string(i));
        if (!d.empty()) return d;
        const bool x_last = x->next == nullptr, y_last = y->next == nullptr;
        if (x_last && a->child->prev != x) return where + ": first child's prev is not the last (ours)";
        if (y_last && b->child->prev != y) return where + ": first child's prev is not the last (cJSON's)";
        if (x != a->child && x->prev->next != x) return where + ": broken prev link";
    }
    return x || y ? where + ": child count" : "";
}

// What json_parse gives must be what cJSON alone gives, for every input: the same tree
// or, for both, none.
std::string parse_difference(const std::string &text)
{
    json_ptr ours = json_parse(text.data(), text.size());
    json_ptr theirs(cJSON_ParseWithLength(text.data(), text.size()));
    if (!ours || !theirs) return !ours == !theirs ? "" : ours ? "only ours parsed" : "only cJSON parsed";
    return tree_difference(ours.get(), theirs.get());
}

TEST(Json, ParseBuildsCjsonsTreeForEveryInput)
{
    const std::string drive = R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":80},)"
                              R"("pin_setctrl":{}}})";
    std::vector<std::string> cases = {
        drive,
        R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":27,"val":-1}}})",
        R"({"head":{"message_type":7},"body":{"joystick_ctrl":{"x":-127,"y":0,"b":[1,0,true,false,null]}}})",
        R"({"head":{"message_type":3},"body":{"token":"eyJhbGciOiJIUzI1NiJ9.e30.sig","token_time":"1790000000"}})",
        // Whitespace of every kind cJSON skips, where it may stand.
        " \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" : { } , \"c\" : [ ] }\n ",
        std::string("{\"a\":\x01 1}"),
        std::string("{\"a\":\0 1}", 9),
        // Numbers at every edge of the integer form, and beyond it.
        "[0,-1,7,-7,123456789012345,-123456789012345,1234567890123456,-1234567890123456]",
        "[2147483647,2147483648,-2147483648,-2147483649,999999999999999,9007199254740993]",
        "[-0,00,007,-01,0.5,1.,.5,+1,1e3,1E+3,1e-3,-1.5e2,1-2,1+,1e,0x10,--1,-]",
        "[1.0,80.0,1e400,-1e400,12345678901234567890]",
        "12",
        "-",
        "0",
        // Strings: escapes, control bytes, bytes above 0x7f, lengths around the short form.
        R"(["a\"b","\\","\/","\b\f\n\r\t","\u00e9","\ud83d\ude00","\u0000x","\ud800","\uzzzz"])",
        "[\"tab\there\"]",
        "[\"\xc3\xa9\xff\xfe\"]",
        "[\"" + std::string(510, 'x') + "\",\"" + std::string(511, 'y') + "\",\"" + std::string(512, 'z') + "\"]",
        "{\"" + std::string(600, 'k') + "\":1}",
        // Keys: duplicates, empty, case.
        R"({"a":1,"a":2,"":3,"A":4})",
        // Literals and what may follow them.
        "[true,false,null]",
        "[nullx]",
        "[tru]",
        "[True]",
        "null",
        "truex",
        // Broken containers.
        "{",
        "}",
        "[",
        "]",
        "{,}",
        "[,]",
        "[1,]",
        R"({"a":1,})",
        R"({"a"})",
        R"({"a":})",
        R"({a:1})",
        "{\"a\":1",
        R"({"a":1}})",
        "[1 2]",
        R"({"a":1 "b":2})",
        // Trailing bytes after a whole document, a byte-order mark before one.
        R"({"a":1}garbage)",
        "[1]]",
        "\xef\xbb\xbf{\"a\":1}",
        "\xef\xbb{}",
        "",
        " ",
    };
    // Nesting on both sides of the short form's depth and of cJSON's own limit.
    for (int depth : {31, 32, 33, 999, 1000, 1001}) {
        cases.push_back(std::string(size_t(depth), '[') + std::string(size_t(depth), ']'));
        std::string objects;
        for (int i = 0; i < depth; i++) objects += "{\"k\":";
        cases.push_back(objects + "1" + std::string(size_t(depth), '}'));
    }
    for (const std::string &c : cases) EXPECT_EQ(parse_difference(c), "") << c;

    // Every cut of a command, and seeded random edits of it with JSON's own bytes.
    for (size_t cut = 0; cut <= drive.size(); cut++) EXPECT_EQ(parse_difference(drive.substr(0, cut)), "") << cut;
    std::mt19937 rng(25);
    const std::string alphabet = "{}[]:,\"\\ -+.eE0123456789tfnul\t\x01\xc3";
    for (int i = 0; i < 20000; i++) {
        std::string t = drive;
        const int edits = 1 + int(rng() % 3);
        for (int e = 0; e < edits; e++) {
            const size_t at = rng() % (t.size() + 1);
            const char c = alphabet[rng() % alphabet.size()];
            switch (rng() % 3) {
            case 0:
                t.insert(at, 1, c);
                break;
            case 1:
                if (at < t.size()) t.erase(at, 1);
                break;
            default:
                if (at < t.size()) t[at] = c;
                break;
            }
        }
        ASSERT_EQ(parse_difference(t), "") << t;
    }
}

TEST(Json, PrintFormattedAndNull)
{
    json_ptr j = json_parse(std::string("{\"k\":\"v\"}"));
    ASSERT_TRUE(j);
    EXPECT_EQ(json_print(j.get(), true), "{\n\t\"k\":\t\"v\"\n}");
    EXPECT_EQ(json_print(nullptr), "");
}

TEST(Json, NumberToIntTruncatesAndSaturates)
{
    struct {
        double in;
        int out;
    } cases[] = {
        {0, 0},
        {3.9, 3},
        {-3.9, -3},
        {2147483647.0, INT_MAX},
        {1e300, INT_MAX},
        {-1e300, INT_MIN},
        {DBL_MAX, INT_MAX},
        {-2147483649.0, INT_MIN},
        {NAN, 0},
        {INFINITY, INT_MAX},
    };
    for (const auto &c : cases) {
        json_ptr n(cJSON_CreateNumber(c.in));
        EXPECT_EQ(c.out, json_number_to_int(n.get())) << c.in;
    }
    json_ptr s(cJSON_CreateString("12"));
    EXPECT_EQ(0, json_number_to_int(s.get()));
    EXPECT_EQ(0, json_number_to_int(nullptr));
}

} // namespace
