// Device parameters.
#pragma once

// Firing speed factor of the gun, 0.0..1.0; never written after start.
extern const double g_shot_speed_value;

// Start-up row 9: logs "HTTP Mode 2: 执行代码B" and returns 0.
int request_date();
