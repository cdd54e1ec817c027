// The flight record file: what is written is read back exactly, and a file cut short,
// altered or of another kind is refused with a message saying which, never a crash.
#include "platform/flight_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/unique_fd.h"
#include "support/test_support.h"

namespace {

std::vector<flight_event> sample_events()
{
    std::vector<flight_event> out;
    auto add = [&](flight_ev t, uint64_t mono, int64_t wall, int a, int b, int c, int d, const char *text) {
        flight_event e;
        e.type = uint16_t(t);
        e.mono_us = mono;
        e.wall_us = wall;
        e.a = a;
        e.b = b;
        e.c = c;
        e.d = d;
        if (text) memcpy(e.text, text, strnlen(text, FLIGHT_TEXT_LEN - 1));
        out.push_back(e);
    };
    const uint64_t m = 8'000'000'000;
    const int64_t w = 1'766'300'000'000'000;
    add(flight_ev::broker_connected, m, w, 0, 1883, 0, 0, "127.0.0.1");
    add(flight_ev::command, m + 5, w + 5, 0, 3, 93, 0, nullptr);
    add(flight_ev::output, m + 3, w + 3, 21, 68, 0, 0, nullptr); // a little out of order
    add(flight_ev::stop, m + 471000, w + 2000000, FLIGHT_STOP_SILENCE, 471, 0, 0,
        nullptr); // the wall clock jumped
    add(flight_ev::output_clamped, m + 471001, w + 2000001, 21, INT_MAX, 1000, FLIGHT_OUT_PWM, nullptr);
    add(flight_ev::verdict, m + 471002, w + 2000002, -1, 3, FLIGHT_STALE, INT_MIN, "nineteen-bytes-long");
    add(flight_ev(999), m + 471003, w - 5, 1, 2, 3, 4, "\xe4\xbd\xa0"); // unknown type, UTF-8 text
    add(flight_ev::stop, UINT64_MAX, INT64_MIN, 0, 0, 0, 0, nullptr);   // times at their ends wrap
    add(flight_ev::stop, 0, INT64_MAX, 0, 0, 0, 0, nullptr);
    return out;
}

flight_record_info sample_info()
{
    flight_record_info info;
    info.reason = FLIGHT_REASON_SILENCE_STOP;
    info.incident_mono_us = 8'000'471'000;
    info.incident_wall_us = 1'766'300'002'000'000;
    info.device = "RC010100000001";
    info.version = "0.1.0";
    return info;
}

std::string encode(const flight_record_info &info, const std::vector<flight_event> &events, const std::string &dir)
{
    const std::string path = dir + "/rec.rcfr";
    unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    flight_file_writer w(fd.get(), info);
    for (const flight_event &e : events) w.add(e);
    EXPECT_EQ(0, w.finish());
    return read_file(path);
}

int decode(const std::string &bytes, flight_record *out, std::string *error)
{
    return flight_file_decode(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), out, error);
}

TEST(FlightFile, WhatIsWrittenIsReadBackExactly)
{
    TempRoot root;
    const auto events = sample_events();
    const std::string bytes = encode(sample_info(), events, root.dir());
    flight_record r;
    std::string error;
    ASSERT_EQ(0, decode(bytes, &r, &error)) << error;
    EXPECT_EQ(FLIGHT_REASON_SILENCE_STOP, r.info.reason);
    EXPECT_EQ(sample_info().incident_mono_us, r.info.incident_mono_us);
    EXPECT_EQ(sample_info().incident_wall_us, r.info.incident_wall_us);
    EXPECT_EQ("RC010100000001", r.info.device);
    EXPECT_EQ("0.1.0", r.info.version);
    ASSERT_EQ(events.size(), r.events.size());
    for (size_t i = 0; i < events.size(); i++)
        EXPECT_EQ(0, memcmp(&events[i], &r.events[i], sizeof(flight_event))) << "event " << i;
    EXPECT_LT(bytes.size(), 8 + 60 + events.size() * 20) << "not compact";

    flight_record again;
    ASSERT_EQ(0, flight_file_read(root.dir() + "/rec.rcfr", &again, &error)) << error;
    EXPECT_EQ(events.size(), again.events.size());
}

TEST(FlightFile, EveryCutAndEveryAlteredByteIsRefusedWithItsReason)
{
    TempRoot root;
    const std::string bytes = encode(sample_info(), sample_events(), root.dir());
    for (size_t len = 0; len < bytes.size(); len++) {
        flight_record r;
        std::string error;
        ASSERT_EQ(-1, decode(bytes.substr(0, len), &r, &error)) << "cut at " << len;
        EXPECT_TRUE(error.rfind("truncated", 0) == 0 || (len == 0 && error.find("not a flight record") == 0))
            << "cut at " << len << ": " << error;
    }
    for (size_t i = 0; i < bytes.size(); i++) {
        std::string bad = bytes;
        bad[i] = char(bad[i] ^ 0x5a);
        flight_record r;
        std::string error;
        EXPECT_EQ(-1, decode(bad, &r, &error)) << "byte " << i << " altered";
        EXPECT_FALSE(error.empty());
    }
    struct named_case {
        std::string bytes;
        const char *error;
    } cases[] = {
        {"", "not a flight record"},
        {"GIF89a....", "not a flight record"},
        {std::string("RCFLIGHT\x07", 9), "unsupported flight record version 7"},
        {bytes + "x", "corrupted: 1 bytes after the checksum"},
    };
    for (const auto &c : cases) {
        flight_record r;
        std::string error;
        EXPECT_EQ(-1, decode(c.bytes, &r, &error));
        EXPECT_EQ(0u, error.find(c.error)) << error;
    }
    flight_record r;
    std::string error;
    EXPECT_EQ(-1, flight_file_read(root.dir() + "/missing.rcfr", &r, &error));
    EXPECT_EQ(0u, error.find("cannot open")) << error;
}

} // namespace
