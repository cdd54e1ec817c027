// Device parameters.
#pragma once

// Start-up row 9: logs "HTTP Mode 2: 执行代码B" and returns 0.
int request_date();
