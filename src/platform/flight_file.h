// The flight record file: the events of one incident, compact, written once and read
// back by `rcagent --events`.
//
// Layout (integers are LEB128 varints; "zz" ones zigzag-encoded, so small negative
// numbers stay short):
//   "RCFLIGHT"                      8 bytes
//   version                         1 byte, 1
//   reason                          varint (flight_reason)
//   incident mono_us, wall_us       varint, zz varint
//   device number, agent version    varint length + bytes each (at most 64)
//   events, each:
//     type                          varint, never 0
//     mono_us - previous mono_us    zz varint (the first against the incident)
//     (wall_us - mono_us) - the previous event's (wall_us - mono_us)   zz varint
//     mask                          1 byte: bit i set = field i present (a, b, c, d, text)
//     a, b, c, d                    zz varint each, only those present
//     text                          varint length (1..19) + bytes, when present
//   end mark                        varint 0
//   event count                     varint
//   CRC-32 (IEEE)                   4 bytes little-endian, of every byte before it
// A typical event takes 8-14 bytes. A file that is cut short, altered or of another
// kind is refused with a message saying which.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/flight_ring.h"

enum flight_reason : int {
    FLIGHT_REASON_NONE = 0,
    FLIGHT_REASON_SILENCE_STOP = 1,
    FLIGHT_REASON_STALE_DROP = 2,
    FLIGHT_REASON_STALL_STOP = 3,
    FLIGHT_REASON_SIGNAL_STOP = 4,
    FLIGHT_REASON_STARTUP_FAILURE = 5,
    FLIGHT_REASON_REQUEST = 6,
    FLIGHT_REASON_CRASH = 7,
    FLIGHT_REASON_SERIAL_SILENCE_STOP = 8,
};
// "silence_stop" ...; "unknown" outside the list.
const char *flight_reason_name(int reason);

struct flight_record_info {
    int reason = FLIGHT_REASON_NONE;
    uint64_t incident_mono_us = 0;
    int64_t incident_wall_us = 0;
    std::string device;
    std::string version;
};

struct flight_record {
    flight_record_info info;
    std::vector<flight_event> events;
};

// Encodes a record event by event; the bytes go to `fd` in blocks.
class flight_file_writer {
public:
    flight_file_writer(int fd, const flight_record_info &info);
    void add(const flight_event &e);
    // Writes the end and the checksum. 0, or the errno of the first failed write.
    int finish();
    size_t events() const { return count_; }

private:
    void flush();
    int fd_;
    int error_ = 0;
    std::string buf_;
    uint32_t crc_ = 0;
    uint64_t prev_mono_;
    int64_t prev_offset_;
    size_t count_ = 0;
};

// Decodes a whole file's bytes. 0 and `out` filled, or -1 with `error` saying what is
// wrong ("truncated: ...", "corrupted: ...", "not a flight record ...").
int flight_file_decode(const uint8_t *data, size_t len, flight_record *out, std::string *error);
// Reads and decodes the file at `path` (at most 64 MiB).
int flight_file_read(const std::string &path, flight_record *out, std::string *error);

// CRC-32 (IEEE 802.3) continued from `crc` (0 to start).
uint32_t flight_crc32(uint32_t crc, const void *data, size_t len);
