// Board temperature from the Linux thermal zone, as the heartbeat's display text.
#pragma once

// Last temperature text, "%.2f°C" (e.g. "45.23°C"); empty until the first read.
extern char g_temperature[20];

// Reads the thermal zone file (millidegrees) into g_temperature: 0, or 1 when the file
// cannot be opened (g_temperature keeps its text).
int heat_tem();
