// Device number and version files.
#pragma once

// Start-up row 4: reads the device number (or the newest backup's); always 0.
int device_id_file_init();
// The device number text (also when the model was not found); "" before row 4.
const char *device_id_function();
// Re-reads the first line of version.conf; "unknown" until a read succeeded.
const char *program_version();
