// The flight record file: see flight_file.h.
#include "platform/flight_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace {

constexpr char MAGIC[8] = {'R', 'C', 'F', 'L', 'I', 'G', 'H', 'T'};
constexpr uint8_t VERSION = 1;
constexpr size_t MAX_NAME = 64;
constexpr size_t FLUSH_AT = 65536;
constexpr size_t MAX_FILE = size_t(64) << 20;

const char *const s_reasons[] = {"none",       "silence_stop", "stale_drop",
                                 "stall_stop", "signal_stop",  "startup_failure",
                                 "request",    "crash",        "serial_silence_stop"};

uint64_t zigzag(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
// Sums and differences of times that wrap instead of overflowing: a damaged file may
// hold any numbers.
int64_t wrap_add(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }
int64_t wrap_sub(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); }
int64_t unzigzag(uint64_t v) { return int64_t(v >> 1) ^ -int64_t(v & 1); }

void put_varint(std::string &out, uint64_t v)
{
    while (v >= 0x80) {
        out.push_back(char(uint8_t(v) | 0x80));
        v >>= 7;
    }
    out.push_back(char(uint8_t(v)));
}

void put_text(std::string &out, const std::string &s)
{
    const size_t n = s.size() < MAX_NAME ? s.size() : MAX_NAME;
    put_varint(out, n);
    out.append(s, 0, n);
}

// Reads from a byte range; every failure is sticky and named.
struct reader {
    const uint8_t *p;
    const uint8_t *end;
    std::string error;

    bool fail(const std::string &what)
    {
        if (error.empty()) error = what;
        return false;
    }
    bool varint(uint64_t *v)
    {
        uint64_t r = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p >= end) return fail("truncated");
            const uint8_t b = *p++;
            r |= uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) {
                *v = r;
                return true;
            }
        }
        return fail("corrupted: a number longer than 64 bits");
    }
    bool zz(int64_t *v)
    {
        uint64_t u = 0;
        if (!varint(&u)) return false;
        *v = unzigzag(u);
        return true;
    }
    bool i32(int32_t *v)
    {
        int64_t x = 0;
        if (!zz(&x)) return false;
        if (x < INT32_MIN || x > INT32_MAX) return fail("corrupted: a field out of range");
        *v = int32_t(x);
        return true;
    }
    bool byte(uint8_t *v)
    {
        if (p >= end) return fail("truncated");
        *v = *p++;
        return true;
    }
    bool bytes(size_t n, std::string *out)
    {
        if (size_t(end - p) < n) return fail("truncated");
        out->assign(reinterpret_cast<const char *>(p), n);
        p += n;
        return true;
    }
};

struct crc_table_t {
    uint32_t entry[256];
};
constexpr crc_table_t make_crc_table()
{
    crc_table_t t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t.entry[i] = c;
    }
    return t;
}
constexpr crc_table_t CRC_TABLE = make_crc_table();

} // namespace

uint32_t flight_crc32(uint32_t crc, const void *data, size_t len)
{
    const auto *p = static_cast<const uint8_t *>(data);
    crc = ~crc;
    for (size_t i = 0; i < len; i++) crc = CRC_TABLE.entry[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

const char *flight_reason_name(int reason)
{
    if (reason < 0 || reason >= int(sizeof s_reasons / sizeof s_reasons[0])) return "unknown";
    return s_reasons[reason];
}

flight_file_writer::flight_file_writer(int fd, const flight_record_info &info)
    : fd_(fd), prev_mono_(info.incident_mono_us),
      prev_offset_(wrap_sub(info.incident_wall_us, int64_t(info.incident_mono_us)))
{
    buf_.reserve(FLUSH_AT + 256);
    buf_.append(MAGIC, sizeof MAGIC);
    buf_.push_back(char(VERSION));
    put_varint(buf_, uint64_t(info.reason));
    put_varint(buf_, info.incident_mono_us);
    put_varint(buf_, zigzag(info.incident_wall_us));
    put_text(buf_, info.device);
    put_text(buf_, info.version);
}

void flight_file_writer::add(const flight_event &e)
{
    if (e.type == 0) return;
    put_varint(buf_, e.type);
    put_varint(buf_, zigzag(int64_t(e.mono_us - prev_mono_)));
    const int64_t offset = wrap_sub(e.wall_us, int64_t(e.mono_us));
    put_varint(buf_, zigzag(wrap_sub(offset, prev_offset_)));
    prev_mono_ = e.mono_us;
    prev_offset_ = offset;
    const size_t tlen = strnlen(e.text, FLIGHT_TEXT_LEN - 1);
    const int32_t f[4] = {e.a, e.b, e.c, e.d};
    uint8_t mask = 0;
    for (int i = 0; i < 4; i++)
        if (f[i] != 0) mask |= uint8_t(1u << i);
    if (tlen > 0) mask |= 0x10;
    buf_.push_back(char(mask));
    for (int i = 0; i < 4; i++)
        if (f[i] != 0) put_varint(buf_, zigzag(f[i]));
    if (tlen > 0) {
        put_varint(buf_, tlen);
        buf_.append(e.text, tlen);
    }
    count_++;
    if (buf_.size() >= FLUSH_AT) flush();
}

void flight_file_writer::flush()
{
    if (buf_.empty()) return;
    crc_ = flight_crc32(crc_, buf_.data(), buf_.size());
    const char *p = buf_.data();
    size_t left = buf_.size();
    while (left > 0 && error_ == 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            break;
        }
        p += n;
        left -= size_t(n);
    }
    buf_.clear();
}

int flight_file_writer::finish()
{
    put_varint(buf_, 0);
    put_varint(buf_, count_);
    flush();
    uint8_t tail[4];
    for (int i = 0; i < 4; i++) tail[i] = uint8_t(crc_ >> (8 * i));
    buf_.assign(reinterpret_cast<const char *>(tail), 4);
    const uint32_t keep = crc_;
    flush();
    crc_ = keep;
    return error_;
}

namespace {

// The header after the mark; false with r.error set.
bool decode_header(reader &r, flight_record_info *info)
{
    uint8_t version = 0;
    if (!r.byte(&version)) return false;
    if (version != VERSION) return r.fail("unsupported flight record version " + std::to_string(version));
    uint64_t reason = 0, mono = 0, dlen = 0, vlen = 0;
    int64_t wall = 0;
    if (!r.varint(&reason) || !r.varint(&mono) || !r.zz(&wall) || !r.varint(&dlen)) return false;
    if (dlen > MAX_NAME) return r.fail("corrupted: invalid header");
    if (!r.bytes(size_t(dlen), &info->device) || !r.varint(&vlen)) return false;
    if (vlen > MAX_NAME) return r.fail("corrupted: invalid header");
    if (!r.bytes(size_t(vlen), &info->version)) return false;
    if (reason > 1000) return r.fail("corrupted: invalid header");
    info->reason = int(reason);
    info->incident_mono_us = mono;
    info->incident_wall_us = wall;
    return true;
}

// The fields of one event after its type; false with r.error set.
bool decode_fields(reader &r, flight_event *e)
{
    uint8_t mask = 0;
    if (!r.byte(&mask)) return false;
    if (mask & 0xe0) return r.fail("corrupted: invalid field mask");
    int32_t *f[4] = {&e->a, &e->b, &e->c, &e->d};
    for (int i = 0; i < 4; i++)
        if ((mask & (1u << i)) && !r.i32(f[i])) return false;
    if (!(mask & 0x10)) return true;
    uint64_t tlen = 0;
    std::string t;
    if (!r.varint(&tlen)) return false;
    if (tlen == 0 || tlen >= FLIGHT_TEXT_LEN) return r.fail("corrupted: invalid text length");
    if (!r.bytes(size_t(tlen), &t)) return false;
    memcpy(e->text, t.data(), t.size());
    return true;
}

// Events up to the end mark; false with r.error set.
bool decode_events(reader &r, const flight_record_info &info, size_t len, std::vector<flight_event> *out)
{
    uint64_t prev_mono = info.incident_mono_us;
    int64_t prev_offset = wrap_sub(info.incident_wall_us, int64_t(info.incident_mono_us));
    for (;;) {
        uint64_t type = 0;
        if (!r.varint(&type)) return false;
        if (type == 0) return true;
        if (type > 0xffff) return r.fail("corrupted: invalid event type");
        if (out->size() >= len) return r.fail("corrupted: too many events"); // more than bytes
        int64_t dm = 0, doff = 0;
        if (!r.zz(&dm) || !r.zz(&doff)) return false;
        flight_event e;
        e.type = uint16_t(type);
        e.mono_us = prev_mono + uint64_t(dm);
        prev_offset = wrap_add(prev_offset, doff);
        e.wall_us = wrap_add(int64_t(e.mono_us), prev_offset);
        prev_mono = e.mono_us;
        if (!decode_fields(r, &e)) return false;
        out->push_back(e);
    }
}

} // namespace

int flight_file_decode(const uint8_t *data, size_t len, flight_record *out, std::string *error)
{
    *out = flight_record{};
    auto bad = [&](const std::string &what) {
        if (error) *error = what;
        return -1;
    };
    if (len == 0) return bad("not a flight record (the file is empty)");
    if (len < sizeof MAGIC || memcmp(data, MAGIC, sizeof MAGIC) != 0)
        return bad(len < sizeof MAGIC && memcmp(data, MAGIC, len) == 0
                       ? "truncated: the file ends inside its header"
                       : "not a flight record (no RCFLIGHT mark)");
    reader r{data + sizeof MAGIC, data + len, {}};
    if (!decode_header(r, &out->info))
        return bad(r.error == "truncated" ? "truncated: the file ends inside its header" : r.error);
    const bool events_ok = decode_events(r, out->info, len, &out->events);
    const size_t n = out->events.size();
    if (!events_ok) {
        if (r.error == "truncated")
            return bad("truncated: the file ends after " + std::to_string(n) + " events, before its end mark");
        return bad(r.error + " (after " + std::to_string(n) + " events)");
    }
    uint64_t count = 0;
    if (!r.varint(&count) || size_t(r.end - r.p) < 4)
        return bad("truncated: the file ends after its " + std::to_string(n) + " events, before its checksum");
    if (count != n)
        return bad("corrupted: the file holds " + std::to_string(n) + " events but names " +
                   std::to_string(count));
    const size_t body = size_t(r.p - data);
    uint32_t stored = 0;
    for (int i = 0; i < 4; i++) stored |= uint32_t(r.p[i]) << (8 * i);
    if (flight_crc32(0, data, body) != stored) return bad("corrupted: checksum mismatch");
    if (body + 4 != len) return bad("corrupted: " + std::to_string(len - body - 4) + " bytes after the checksum");
    return 0;
}

int flight_file_read(const std::string &path, flight_record *out, std::string *error)
{
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (error) *error = std::string("cannot open: ") + os_error_text(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (error) *error = "not a regular file";
        return -1;
    }
    if (size_t(st.st_size) > MAX_FILE) {
        if (error) *error = "too large for a flight record";
        return -1;
    }
    std::string data(size_t(st.st_size), '\0');
    size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    data.resize(got);
    return flight_file_decode(reinterpret_cast<const uint8_t *>(data.data()), data.size(), out, error);
}
