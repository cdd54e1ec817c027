// ADS1115 single-shot channel reading.
#pragma once

// Input voltage of channel 0..3 in volts; -1.0 for a channel above 3; 0.0 when the
// conversion cannot be read. One reading is atomic against other readers.
float ads1115_read_channel(unsigned channel);
