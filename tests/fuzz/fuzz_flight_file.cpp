// Fuzzes the flight record reader: any bytes either decode or are refused with a reason,
// and what decodes can be printed both ways (`rcagent --events`, with and without --json).
#include "app/flight_view.h"
#include "platform/flight_file.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    flight_record r;
    std::string error;
    if (flight_file_decode(data, size, &r, &error) != 0) {
        if (error.empty()) __builtin_trap(); // a refusal always says why
        return 0;
    }
    const std::string text = flight_record_text(r, "fuzz.rcfr");
    const std::string json = flight_record_json(r, "fuzz.rcfr");
    if (text.empty() || json.empty()) __builtin_trap();
    return 0;
}
