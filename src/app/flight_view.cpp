// Events in words: see flight_view.h.
#include "app/flight_view.h"

#include <mosquitto.h>

#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/os_error.h"

namespace {

// Tells event_json how to write one of an event's four integers. F_INT has no case of its own
// there and falls to the default branch, a plain signed number. The English timeline does not use
// these kinds: describe words each type itself.
enum field_kind { F_INT, F_UINT, F_SOURCE, F_BOOL, F_VERDICT, F_CAUSE, F_OUTKIND, F_ALLOWED };

// The position in type_def::f is the link to the event: f[0] describes e.a, f[1] e.b, f[2] e.c and
// f[3] e.d. An unused slot therefore stays as {} in the middle of a row; leaving it out would
// shift the later names onto the wrong values.
struct field_def {
    const char *name; // null: unused
    field_kind kind = F_INT;
};

// Extra words derived from the fields.
enum extra_kind { X_NONE, X_LIB_RC, X_CONNACK, X_ERRNO };

// One event type's JSON layout. `extra` adds a "reason" worked out from fixed slots, whatever
// their names: X_LIB_RC reads b and c, X_CONNACK reads b, X_ERRNO reads a. A row that uses one
// must keep its code in that slot.
struct type_def {
    flight_ev type;
    field_def f[4];
    const char *text; // the text field's name, null: unused
    extra_kind extra = X_NONE;
};

// Row order does not matter, since find_type searches by type. The names become JSON keys as they
// are, beside the keys event_json writes itself ("type", "mono_us", "wall_us", "t_ms", "reason"),
// so a field must not reuse one of those. A type without a row still gives a valid object, with
// its number under "code" and without its values.
const type_def s_types[] = {
    {flight_ev::agent_start, {{"pid"}, {}, {}, {}}, "version"},
    {flight_ev::stage, {{"stage"}, {"row"}, {}, {}}, "name"},
    {flight_ev::startup_failed, {{"row"}, {"exit_code"}, {"required", F_BOOL}, {}}, "name"},
    {flight_ev::ready, {{}, {}, {}, {}}, nullptr},
    {flight_ev::broker_connected, {{"slot"}, {"port"}, {}, {}}, "host"},
    {flight_ev::broker_lost, {{"slot"}, {"rc"}, {"errno"}, {}}, "host", X_LIB_RC},
    {flight_ev::broker_unreachable, {{"slot"}, {"rc"}, {"errno"}, {}}, "host", X_LIB_RC},
    {flight_ev::broker_refused, {{"slot"}, {"code"}, {"refusals"}, {}}, "host", X_CONNACK},
    {flight_ev::access_check, {{"on", F_BOOL}, {}, {}, {}}, nullptr},
    {flight_ev::access_verdict, {{"source", F_SOURCE}, {"message_type"}, {"verdict", F_ALLOWED}, {}}, nullptr},
    {flight_ev::command, {{"source", F_SOURCE}, {"message_type"}, {"bytes"}, {}}, nullptr},
    {flight_ev::verdict, {{"source", F_SOURCE}, {"message_type"}, {"verdict", F_VERDICT}, {"count"}}, nullptr},
    {flight_ev::drive, {{"drive_type"}, {"mode"}, {"val"}, {}}, nullptr},
    {flight_ev::pin_command, {{"pin"}, {"val"}, {}, {}}, nullptr},
    {flight_ev::stop, {{"cause", F_CAUSE}, {"since_command_ms"}, {"signal"}, {}}, nullptr},
    {flight_ev::output, {{"pin"}, {"value"}, {"kind", F_OUTKIND}, {}}, nullptr},
    {flight_ev::output_clamped, {{"pin"}, {"asked"}, {"written"}, {"kind", F_OUTKIND}}, nullptr},
    {flight_ev::serial_frame, {{"length"}, {"offset"}, {"crc32", F_UINT}, {}}, "bytes"},
    {flight_ev::program, {{"on", F_BOOL}, {}, {}, {}}, nullptr},
    {flight_ev::program_step, {{"step"}, {}, {}, {}}, nullptr},
    {flight_ev::gun_fired, {{"pin"}, {}, {}, {}}, nullptr},
    {flight_ev::gun_recoil, {{"start", F_BOOL}, {}, {}, {}}, nullptr},
    {flight_ev::log_write_failed, {{"errno"}, {}, {}, {}}, nullptr, X_ERRNO},
    {flight_ev::rename_requested, {{}, {}, {}, {}}, "number"},
    {flight_ev::rename_done, {{"result"}, {}, {}, {}}, nullptr},
    {flight_ev::reboot_requested, {{}, {}, {}, {}}, nullptr},
    {flight_ev::reboot_done, {{"result"}, {}, {}, {}}, nullptr},
    {flight_ev::record_requested, {{"pid"}, {}, {}, {}}, nullptr},
    {flight_ev::events_lost, {{"count"}, {}, {}, {}}, nullptr},
};

// Takes the raw number, not the enum, because an event may carry a type this table does not have;
// the caller must handle the null.
const type_def *find_type(uint16_t t)
{
    for (const type_def &d : s_types)
        if (uint16_t(d.type) == t) return &d;
    return nullptr;
}

// Decides only the wording of an accepted verdict: message 3 reads "driven", message 5 "handled".
bool is_control(int type) { return type == 3 || type == 4 || type == 6 || type == 7; }

// Needs the message type as well as the verdict, because FLIGHT_ACCEPTED has two names. Unlisted
// values give "unknown", not null, so the result can go straight to json_string or a %s.
const char *verdict_name(int v, int message_type)
{
    switch (v) {
    case FLIGHT_ACCEPTED:
        return is_control(message_type) ? "driven" : "handled";
    case FLIGHT_REFUSED:
        return "refused";
    case FLIGHT_STALE:
        return "stale_dropped";
    case FLIGHT_CLOSED:
        return "closed";
    case FLIGHT_PARKED:
        return "parked";
    default:
        return "unknown";
    }
}

// Used for the JSON "kind" and the clamped-output line. The grouped output lines of
// flight_record_text have shorter words of their own ("soft", "pin"), so a new kind has to be
// added there too.
const char *outkind_name(int k)
{
    switch (k) {
    case FLIGHT_OUT_PWM:
        return "pwm";
    case FLIGHT_OUT_SOFT_PWM:
        return "soft_pwm";
    case FLIGHT_OUT_DIGITAL:
        return "digital";
    default:
        return "unknown";
    }
}

void json_string(std::string &out, const char *s)
{
    out.push_back('"');
    for (const char *p = s; *p; p++) {
        // Plain char may be signed; a byte such as 0xc3 would then be negative and sign-extended
        // by the %04x below.
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(char(c));
        } else if (c < 0x20 || c >= 0x7f) {
            // Text fields are cut at 19 bytes, which may split a UTF-8 sequence: every
            // byte outside printable ASCII is escaped, so the line stays valid JSON.
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out.append(buf);
        } else {
            out.push_back(char(c));
        }
    }
    out.push_back('"');
}

// Keys are this file's own names: nothing in them needs escaping.
void json_key(std::string &out, const char *k)
{
    // The comma is part of the key, so this can never write an object's first member. event_json
    // and flight_record_json open their objects with "type" and "file" by hand for that reason.
    out.append(",\"");
    out.append(k);
    out.append("\":");
}

// Numbers without printf: the live stream formats every event while the agent drives.
template <typename T> void append_num(std::string &out, T v)
{
    // The longest 64-bit value takes 20 characters, sign included, so to_chars cannot run out of
    // room and its error code needs no check. It writes no terminating NUL; the append goes by
    // r.ptr.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Microseconds as milliseconds with three decimals ("-12.345"), as %.3f gives them.
void append_ms(std::string &out, int64_t us)
{
    // The sign is written apart from the number because the whole milliseconds may be zero: -500
    // µs gives "-", "0", ".500", where -500 / 1000 alone would lose the minus.
    if (us < 0) out.push_back('-');
    // Negated as unsigned, since the smallest int64_t has no positive counterpart and negating it
    // as signed would overflow.
    const uint64_t u = us < 0 ? 0 - uint64_t(us) : uint64_t(us);
    append_num(out, u / 1000);
    const auto frac = unsigned(u % 1000);
    // Leading zeros must stay: 12007 µs leaves frac 7 and gives "12.007". The array has no
    // terminating NUL, hence the explicit length.
    const char digits[4] = {'.', char('0' + frac / 100), char('0' + frac / 10 % 10), char('0' + frac % 10)};
    out.append(digits, sizeof digits);
}

// MOSQ_ERR_ERRNO only says that the cause is in errno, so the value stored with the event is put
// into words. For other codes `err` is ignored.
std::string lib_reason(int rc, int err)
{
    if (rc == MOSQ_ERR_ERRNO && err != 0) return os_error_text(err);
    return mosquitto_strerror(rc);
}

// MQTT 5 failure reason codes start at 128, while MQTT 3.1.1 CONNACK return codes are small
// numbers: 5 is looked up in the CONNACK texts, 135 in the reason code texts.
std::string connack_reason(int code)
{
    return code >= 128 ? mosquitto_reason_string(code) : mosquitto_connack_string(code);
}

// The length is bounded so that a text field filled to its last byte, without a NUL, is not read
// past its end.
std::string text_of(const flight_event &e) { return std::string(e.text, strnlen(e.text, FLIGHT_TEXT_LEN)); }

// Declared apart from the definition because GCC does not take the attribute on a definition in
// this position. It lets the compiler check the arguments against the format.
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *format, ...)
{
    // Longer results are cut at 511 characters without notice. Text of open length, such as the
    // record's path, the device name or a whole frame, is therefore joined with + by the callers
    // and not passed through here.
    char buf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// One event in English (outputs are worded by the caller, grouped).
std::string describe(const flight_event &e)
{
    const std::string t = text_of(e);
    // Built for each event, though `a` is a source only in some types; flight_source_name gives a
    // name for any integer, so the unused result does no harm.
    const std::string src = flight_source_name(e.a);
    // Serial frames have no case here, like outputs: flight_record_text words them through
    // frame_words. A type without a case falls to the default, which keeps the raw number and all
    // four values visible.
    switch (flight_ev(e.type)) {
    case flight_ev::agent_start:
        return fmt("agent started (pid %d, version %s)", e.a, t.c_str());
    case flight_ev::stage:
        return fmt("start-up stage %s reached (row %d)", t.c_str(), e.b);
    case flight_ev::startup_failed:
        // `c` is the row's required flag, as run_init_steps emits it. An optional row does not end
        // the start-up, so its exit code is left out: row 8 gives "start-up row 8 (shot_cooling)
        // failed, only warned".
        return e.c ? fmt("START-UP FAILED at row %d (%s), exit code %d", e.a, t.c_str(), e.b)
                   : fmt("start-up row %d (%s) failed, only warned", e.a, t.c_str());
    case flight_ev::ready:
        return "start-up complete, worker threads running";
    case flight_ev::broker_connected:
        return fmt("broker %d connected (%s:%d)", e.a, t.c_str(), e.b);
    case flight_ev::broker_lost:
        return fmt("broker %d LOST (%s): %s", e.a, t.c_str(), lib_reason(e.b, e.c).c_str());
    case flight_ev::broker_unreachable:
        return fmt("broker %d not reached (%s): %s", e.a, t.c_str(), lib_reason(e.b, e.c).c_str());
    case flight_ev::broker_refused:
        return fmt("broker %d REFUSED the login (%s): %s, refusal %d", e.a, t.c_str(), connack_reason(e.b).c_str(),
                   e.c);
    case flight_ev::access_check:
        return e.a ? "access check switched on" : "access check switched off";
    case flight_ev::access_verdict:
        return fmt("access check %s message %d from %s", e.c ? "REFUSED" : "allowed", e.b, src.c_str());
    case flight_ev::command:
        return fmt("command: message %d from %s, %d bytes", e.b, src.c_str(), e.c);
    case flight_ev::verdict:
        // A stale event stands for `d` dropped commands, so it gets a sentence with the count
        // instead of the plain verdict line.
        if (e.c == FLIGHT_STALE)
            return fmt("STALE: %d command%s of message %d from %s dropped", e.d, e.d == 1 ? "" : "s", e.b,
                       src.c_str());
        return fmt("verdict: %s (message %d from %s)", verdict_name(e.c, e.b), e.b, src.c_str());
    case flight_ev::drive:
        return fmt("drive: type %d mode %d val %d", e.a, e.b, e.c);
    case flight_ev::pin_command:
        return fmt("pin command: pin %d val %d", e.a, e.b);
    case flight_ev::stop:
        if (e.a == FLIGHT_STOP_SIGNAL) return fmt("STOP (signal %d), %d ms after the last command", e.c, e.b);
        return fmt("STOP (%s), %d ms after the last command", flight_stop_cause_name(e.a), e.b);
    case flight_ev::output_clamped:
        return fmt("output clamped: %s %d asked %d, wrote %d", outkind_name(e.d), e.a, e.b, e.c);
    case flight_ev::program:
        return e.a ? "automatic program on" : "automatic program off";
    case flight_ev::program_step:
        return fmt("automatic program step %d", e.a);
    case flight_ev::gun_fired:
        return fmt("gun fired (pin %d)", e.a);
    case flight_ev::gun_recoil:
        return e.a ? "recoil started" : "recoil ended";
    case flight_ev::log_write_failed:
        return fmt("log write failed: %s", os_error_text(e.a));
    case flight_ev::rename_requested:
        return fmt("rename to %s requested", t.c_str());
    case flight_ev::rename_done:
        return fmt("rename done (result %d)", e.a);
    case flight_ev::reboot_requested:
        return "reboot requested";
    case flight_ev::reboot_done:
        return fmt("reboot command done (result %d)", e.a);
    case flight_ev::record_requested:
        return e.a ? fmt("flight record requested (pid %d)", e.a) : "flight record requested";
    case flight_ev::events_lost:
        return fmt("%d events lost from the live stream", e.a);
    default:
        return fmt("event type %u (a=%d b=%d c=%d d=%d)", unsigned(e.type), e.a, e.b, e.c, e.d);
    }
}

// The sign is written for positive times too and the number padded to nine characters, so the
// column stays aligned up to 9999.999 s either side of the incident.
std::string rel_time(int64_t us) { return fmt("%+9.3f s", double(us) / 1e6); }

} // namespace

std::string flight_local_time(int64_t wall_us, bool for_file_name)
{
    const time_t sec = time_t(wall_us / 1000000);
    tm t{};
    localtime_r(&sec, &t);
    char buf[48];
    // Both formats take the same seven integers in the same order, so a change to one must be made
    // to the other. The milliseconds come from the whole value: 1766304902345678 / 1000 % 1000 is
    // 345.
    snprintf(
        buf, sizeof buf, for_file_name ? "%04d%02d%02d-%02d%02d%02d-%03d" : "%04d-%02d-%02d %02d:%02d:%02d.%03d",
        t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, int((wall_us / 1000) % 1000));
    return buf;
}

std::string flight_source_name(int source)
{
    // The socket is tested before the sign, so it keeps its name even if its constant is negative.
    // event_json repeats this order for F_SOURCE, but writes "broker3" where this gives "broker
    // 3".
    if (source == FLIGHT_SOURCE_SOCKET) return "socket";
    if (source < 0) return "internal";
    return "broker " + std::to_string(source);
}

const char *flight_stop_cause_name(int cause)
{
    switch (cause) {
    case FLIGHT_STOP_SILENCE:
        return "silence";
    case FLIGHT_STOP_STALL:
        return "stall";
    case FLIGHT_STOP_SIGNAL:
        return "signal";
    case FLIGHT_STOP_SERIAL_SILENCE:
        return "serial_silence";
    case FLIGHT_STOP_STALE:
        return "stale";
    case FLIGHT_STOP_FINAL:
        return "final";
    default:
        return "unknown";
    }
}

namespace {

// Only lower-case digits count; anything else is -1, which makes frame_words show the frame as
// bytes instead of text.
int nibble(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The pieces of one serial frame from event `i` on, joined: its bytes in hex, and the
// index after its last piece. A piece that does not continue the frame is not joined.
size_t frame_pieces(const std::vector<flight_event> &ev, size_t i, std::string *hex)
{
    const flight_event &first = ev[i];
    *hex = text_of(first);
    // The result is at least i + 1, which keeps the callers' loops moving. A piece that does not
    // start at byte 0 has lost its beginning and is returned alone.
    size_t j = i + 1;
    if (first.b != 0) return j;
    for (; j < ev.size(); j++) {
        const flight_event &p = ev[j];
        // Same length (a) and checksum (c) mean the same frame, and the piece must start where the
        // joined bytes end. `b` counts bytes and the text has two digits for each: after 18 digits
        // only a piece with b = 9 fits. Any other event in between ends the frame. Testing b <= 0
        // first keeps a negative offset from turning into a huge size_t.
        if (p.type != first.type || p.a != first.a || p.c != first.c || p.b <= 0 || size_t(p.b) * 2 != hex->size())
            break;
        *hex += text_of(p);
    }
    return j;
}

// A frame in words: the arm's printable frames as text, others as bytes.
std::string frame_words(const flight_event &e, const std::string &hex)
{
    std::string bytes, text;
    // An odd number of digits cannot be split into bytes; the loop is then skipped and the hex
    // shown as it is.
    const bool pairs = hex.size() % 2 == 0;
    bool printable = pairs;
    for (size_t k = 0; pairs && k < hex.size(); k += 2) {
        const int hi = nibble(hex[k]), lo = nibble(hex[k + 1]);
        // After a bad digit `v` is meaningless, but the text built from it is dropped, because
        // `printable` never becomes true again.
        if (hi < 0 || lo < 0) printable = false;
        const int v = hi * 16 + lo;
        text.push_back(char(v));
        printable = printable && v >= 0x20 && v < 0x7f;
        if (!bytes.empty()) bytes.push_back(' ');
        bytes.append(hex, k, 2);
    }
    if (!pairs || bytes.empty()) bytes = hex;
    std::string out = fmt("serial frame: %d byte%s ", e.a, e.a == 1 ? "" : "s");
    out += printable && !text.empty() ? "\"" + text + "\"" : bytes;
    // Two ways a frame can be incomplete: its beginning is missing (b is not 0), or its end is.
    // With a = 20 and 36 digits joined, 18 bytes are there and " (first 18 kept)" is added. The
    // e.a > 0 test comes before the cast so that a negative length is not taken for a huge one.
    if (e.b != 0)
        out += fmt(" (from byte %d)", e.b);
    else if (e.a > 0 && size_t(e.a) > hex.size() / 2)
        out += fmt(" (first %zu kept)", hex.size() / 2);
    return out;
}

void event_json(const flight_event &e, std::string &out, int64_t rel_base_us, const std::string *text);

} // namespace

// One event cannot see its neighbours, so a piece of a serial frame is written with its own bytes
// only; flight_record_json does the joining.
void flight_event_json(const flight_event &e, std::string &out, int64_t rel_base_us)
{
    event_json(e, out, rel_base_us, nullptr);
}

namespace {

// `text`, when given, stands for the event's own text (a frame's joined pieces).
void event_json(const flight_event &e, std::string &out, int64_t rel_base_us, const std::string *text)
{
    const char *name = flight_ev_name(e.type);
    out.append("{\"type\":");
    json_string(out, name ? name : "unknown");
    out.append(",\"mono_us\":");
    append_num(out, e.mono_us);
    out.append(",\"wall_us\":");
    append_num(out, e.wall_us);
    if (rel_base_us >= 0) {
        out.append(",\"t_ms\":");
        // Subtracted as unsigned and then read as signed, so events before the base come out
        // negative: 2000 against 5000 gives -3000 µs, "-3.000".
        append_ms(out, int64_t(e.mono_us - uint64_t(rel_base_us)));
    }
    const type_def *d = find_type(e.type);
    if (!d) {
        out.append(",\"code\":");
        append_num(out, unsigned(e.type));
        out.push_back('}');
        return;
    }
    const int32_t v[4] = {e.a, e.b, e.c, e.d};
    for (int i = 0; i < 4; i++) {
        const field_def &f = d->f[i];
        if (!f.name) continue;
        json_key(out, f.name);
        switch (f.kind) {
        case F_SOURCE:
            if (v[i] == FLIGHT_SOURCE_SOCKET) {
                out.append("\"socket\"");
            } else if (v[i] < 0) {
                out.append("\"internal\"");
            } else {
                out.append("\"broker");
                append_num(out, v[i]);
                out.push_back('"');
            }
            break;
        case F_BOOL:
            out.append(v[i] ? "true" : "false");
            break;
        case F_VERDICT:
            // The message type is taken from `b` directly, so the verdict row must keep
            // "message_type" in its second slot.
            json_string(out, verdict_name(v[i], e.b));
            break;
        case F_CAUSE:
            json_string(out, flight_stop_cause_name(v[i]));
            break;
        case F_OUTKIND:
            json_string(out, outkind_name(v[i]));
            break;
        case F_ALLOWED:
            json_string(out, v[i] ? "refused" : "allowed");
            break;
        case F_UINT:
            // The checksum is carried in a signed field: a stored -1 has to appear as 4294967295.
            append_num(out, uint32_t(v[i]));
            break;
        default:
            append_num(out, v[i]);
        }
    }
    if (d->text) {
        json_key(out, d->text);
        json_string(out, text ? text->c_str() : text_of(e).c_str());
    }
    if (d->extra == X_LIB_RC) {
        json_key(out, "reason");
        json_string(out, lib_reason(e.b, e.c).c_str());
    } else if (d->extra == X_CONNACK) {
        json_key(out, "reason");
        json_string(out, connack_reason(e.b).c_str());
    } else if (d->extra == X_ERRNO) {
        json_key(out, "reason");
        json_string(out, os_error_text(e.a));
    }
    out.push_back('}');
}

} // namespace

std::string flight_record_text(const flight_record &r, const std::string &path)
{
    const int64_t base = int64_t(r.info.incident_mono_us);
    std::string out;
    out += "Flight record " + path + "\n";
    out += fmt("Incident: %s at %s", flight_reason_name(r.info.reason),
               flight_local_time(r.info.incident_wall_us).c_str());
    if (!r.info.device.empty()) out += ", device " + r.info.device;
    if (!r.info.version.empty()) out += ", agent " + r.info.version;
    out += "\n";
    if (!r.events.empty()) {
        // The difference is unsigned and relies on the events being in time order.
        const double span = double(r.events.back().mono_us - r.events.front().mono_us) / 1e6;
        out += fmt("%zu events over %.3f s, times relative to the incident\n", r.events.size(), span);
    } else {
        out += "no events\n";
    }
    // No step in the loop header: each branch moves `i` itself, past one event, a joined frame or
    // a group of outputs.
    for (size_t i = 0; i < r.events.size();) {
        const flight_event &e = r.events[i];
        if (e.type == uint16_t(flight_ev::serial_frame)) {
            std::string hex;
            const size_t next = frame_pieces(r.events, i, &hex);
            out += rel_time(int64_t(e.mono_us - uint64_t(base))) + "  " + frame_words(e, hex) + "\n";
            i = next;
            continue;
        }
        if (e.type != uint16_t(flight_ev::output)) {
            out += rel_time(int64_t(e.mono_us - uint64_t(base))) + "  " + describe(e) + "\n";
            i++;
            continue;
        }
        // Consecutive output writes within 5 ms of the first: one line.
        std::string line = rel_time(int64_t(e.mono_us - uint64_t(base))) + "  outputs:";
        // Starting at `i` itself, the first write meets its own condition, so the group is never
        // empty and the loop goes on. The limit counts from the first write, not the previous one:
        // writes at 0, 3 and 6 ms give two lines, the third starting the second.
        size_t j = i;
        for (; j < r.events.size() && r.events[j].type == uint16_t(flight_ev::output) &&
               r.events[j].mono_us - e.mono_us <= 5000;
             j++) {
            const flight_event &o = r.events[j];
            line += fmt(" %s %d=%d",
                        o.c == FLIGHT_OUT_PWM        ? "pwm"
                        : o.c == FLIGHT_OUT_SOFT_PWM ? "soft"
                                                     : "pin",
                        o.a, o.b);
        }
        out += line + "\n";
        i = j;
    }
    return out;
}

std::string flight_record_json(const flight_record &r, const std::string &path)
{
    std::string out = "{\"file\":";
    json_string(out, path.c_str());
    json_key(out, "reason");
    json_string(out, flight_reason_name(r.info.reason));
    json_key(out, "device");
    json_string(out, r.info.device.c_str());
    json_key(out, "version");
    json_string(out, r.info.version.c_str());
    out += fmt(",\"incident\":{\"mono_us\":%" PRIu64 ",\"wall_us\":%" PRId64 ",\"time\":", r.info.incident_mono_us,
               r.info.incident_wall_us);
    json_string(out, flight_local_time(r.info.incident_wall_us).c_str());
    out += "},\"events\":[";
    for (size_t i = 0; i < r.events.size();) {
        // `i` is 0 only before the first object, even when a joined frame moves it by several, so
        // the commas fall just between objects.
        if (i) out.push_back(',');
        out += "\n";
        const flight_event &e = r.events[i];
        if (e.type == uint16_t(flight_ev::serial_frame)) {
            // A frame's pieces as one object, its "bytes" whole.
            std::string hex;
            const size_t next = frame_pieces(r.events, i, &hex);
            event_json(e, out, int64_t(r.info.incident_mono_us), &hex);
            i = next;
            continue;
        }
        flight_event_json(e, out, int64_t(r.info.incident_mono_us));
        i++;
    }
    out += "\n]}\n";
    return out;
}
