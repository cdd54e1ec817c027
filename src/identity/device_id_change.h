// Renaming the device (message 2002) and the number-file backups.
#pragma once

#include <string>

// Backs the number file up as deviceback/Deviceld.txt.<date>, writes `id` and asks for
// the reboot (identity/device_reboot.h: once the vehicle has stopped). 0 when the
// number file is missing (nothing done) or after the reboot was asked for; -1 when the
// date is refused (empty or holding "/"), `id` is no device number (14 letters or
// digits with a known model code), or the backup or write failed.
[[nodiscard]] int device_changename_back(const char *date, const char *id);

// First line (newline included) of the newest backup, or empty.
std::string read_device_back_fail();
