// Board temperature from the Linux thermal zone, as the heartbeat's display text.
#pragma once

#include <string>

// Last temperature text, "%.2f°C" (e.g. "45.23°C"); empty until the first read.
std::string temperature_text();

// Reads the thermal zone file (millidegrees) into the temperature text: 0, or 1 when
// the file cannot be opened (the text stays).
int heat_tem();
