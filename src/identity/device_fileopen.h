// Device number and version files.
#pragma once

#include <cstddef>
#include <string>

// Start-up row 4: reads the device number (or the newest backup's). 0; -1 when the
// agent was told to stop while waiting for the number file, or when the file is empty
// and the backup found a moment before can no longer be read.
int device_id_file_init();
// The device number text (also when the model was not found); "" before row 4.
std::string device_id_function();
// Cuts the stored number to at most `len` characters (topic set-up).
void device_id_cut(size_t len);
// Re-reads the first line of version.conf; "unknown" until a read succeeded.
std::string program_version();
