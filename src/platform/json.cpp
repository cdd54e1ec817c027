// cJSON helpers: see json.h.
#include "platform/json.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// The commands' own shape (objects, short plain strings, integers, literals) parsed
// without cJSON's number reader, which costs a locale lookup and a strtod per number
// on every command. Whatever lies outside that shape, or fails, is left to cJSON, so a
// tree built here is always the one cJSON builds, and every error is cJSON's own.
class plain_parser {
public:
    plain_parser(const char *text, size_t len) : p_(text), end_(text + len) {}

    cJSON *root()
    {
        skip_space();
        return value();
    }

private:
    static constexpr int MAX_DEPTH = 32;
    static constexpr size_t MAX_TEXT = 512; // a string's bytes, with room for its zero
    static constexpr int MAX_DIGITS = 15;   // every integer of this many digits is an exact double

    const char *p_;
    const char *end_;
    int depth_ = 0;

    void skip_space()
    {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool at(char c) const { return p_ < end_ && *p_ == c; }
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // A string without escapes or control characters, copied with its zero into `out`.
    bool plain_string(char (&out)[MAX_TEXT])
    {
        if (!at('"')) return false;
        const char *q = ++p_;
        while (q < end_ && *q != '"') {
            if (*q == '\\' || static_cast<unsigned char>(*q) < 0x20) return false;
            ++q;
        }
        const auto n = static_cast<size_t>(q - p_);
        if (q == end_ || n >= MAX_TEXT) return false;
        std::memcpy(out, p_, n);
        out[n] = '\0';
        p_ = q + 1;
        return true;
    }

    // An integer of at most MAX_DIGITS digits, without a leading zero, exponent or
    // fraction; -0 is left to cJSON (its sign).
    cJSON *integer()
    {
        const bool negative = at('-');
        if (negative) ++p_;
        if (p_ == end_ || !is_digit(*p_)) return nullptr;
        int64_t v = 0;
        int digits = 0;
        if (*p_ == '0') {
            ++p_;
            if (negative) return nullptr;
            digits = 1;
        } else {
            while (p_ < end_ && is_digit(*p_) && digits <= MAX_DIGITS) {
                v = v * 10 + (*p_++ - '0');
                digits++;
            }
            if (digits > MAX_DIGITS) return nullptr;
        }
        // cJSON's number takes these characters too: such a number is its to read.
        if (p_ < end_ && (is_digit(*p_) || *p_ == '.' || *p_ == 'e' || *p_ == 'E' || *p_ == '+' || *p_ == '-'))
            return nullptr;
        return cJSON_CreateNumber(static_cast<double>(negative ? -v : v));
    }

    bool literal(const char *word, size_t n)
    {
        if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }

    cJSON *value()
    {
        if (p_ == end_) return nullptr;
        switch (*p_) {
        case '{':
            return container(true);
        case '[':
            return container(false);
        case '"': {
            char text[MAX_TEXT];
            return plain_string(text) ? cJSON_CreateString(text) : nullptr;
        }
        case 'n':
            return literal("null", 4) ? cJSON_CreateNull() : nullptr;
        case 'f':
            return literal("false", 5) ? cJSON_CreateFalse() : nullptr;
        case 't': {
            cJSON *item = literal("true", 4) ? cJSON_CreateTrue() : nullptr;
            if (item) item->valueint = 1; // as cJSON's parser sets it
            return item;
        }
        default:
            return integer();
        }
    }

    // An object (members "key": value) or an array, in order.
    cJSON *container(bool object)
    {
        if (++depth_ > MAX_DEPTH) return nullptr;
        const char close = object ? '}' : ']';
        ++p_;
        json_ptr out(object ? cJSON_CreateObject() : cJSON_CreateArray());
        if (!out) return nullptr;
        skip_space();
        if (at(close)) {
            ++p_;
            --depth_;
            return out.release();
        }
        for (;;) {
            char key[MAX_TEXT];
            if (object) {
                if (!plain_string(key)) return nullptr;
                skip_space();
                if (!at(':')) return nullptr;
                ++p_;
                skip_space();
            }
            cJSON *item = value();
            if (!item) return nullptr;
            const bool added =
                object ? cJSON_AddItemToObject(out.get(), key, item) : cJSON_AddItemToArray(out.get(), item);
            if (!added) { // not linked in: still ours
                cJSON_Delete(item);
                return nullptr;
            }
            skip_space();
            if (at(',')) {
                ++p_;
                skip_space();
                continue;
            }
            if (!at(close)) return nullptr;
            ++p_;
            --depth_;
            return out.release();
        }
    }
};

} // namespace

json_ptr json_parse(const char *text, size_t len)
{
    if (!text) return nullptr;
    if (cJSON *plain = plain_parser(text, len).root()) return json_ptr(plain);
    return json_ptr(cJSON_ParseWithLength(text, len));
}

json_ptr json_parse(const std::string &text) { return json_parse(text.data(), text.size()); }

std::string json_print(const cJSON *item, bool formatted)
{
    if (!item) return "";
    char *p = formatted ? cJSON_Print(item) : cJSON_PrintUnformatted(item);
    if (!p) return "";
    std::string s(p);
    cJSON_free(p);
    return s;
}

json_ptr json_envelope(int message_type, cJSON *body)
{
    json_ptr owned_body(body ? body : cJSON_CreateObject());
    json_ptr root(cJSON_CreateObject());
    cJSON *head = cJSON_CreateObject();
    if (!root || !owned_body || !head) {
        cJSON_Delete(head);
        return nullptr;
    }
    cJSON_AddItemToObject(root.get(), "body", owned_body.release());
    cJSON_AddItemToObject(root.get(), "head", head);
    if (!cJSON_AddNumberToObject(head, "message_type", message_type)) return nullptr;
    return root;
}

int json_number_to_int(const cJSON *item)
{
    if (!cJSON_IsNumber(item)) return 0;
    double d = item->valuedouble;
    if (std::isnan(d)) return 0;
    if (d >= double(INT_MAX)) return INT_MAX;
    if (d <= double(INT_MIN)) return INT_MIN;
    return int(d);
}
