// The simulated I2C bus of the simulated board: one ADS1115 converter at 0x48 that
// behaves at register level. A write of the configuration register with OS set starts a
// single-shot conversion of the input its MUX field selects; the conversion register then
// holds that input's count, computed from sim_adc_volts() with the full-scale range of
// the PGA field (rounded to the nearest count, clamped to -32768..32767). Any other slave
// address does not acknowledge, so its transfers fail as on a real bus.
//
// The bus layer (hardware_iic) reaches it through the same four operations it uses on
// the Linux character device: open, select address, write, read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Opens the simulated bus; returns its handle (> 0).
int sim_i2c_open();
void sim_i2c_close(int handle);
// The I2C_SLAVE request: 0, or -1 for a handle that is not open.
int sim_i2c_select(int handle, uint8_t addr);
// One write or read transfer on the selected address; bytes moved, or -1 when nobody
// acknowledges (no device at the address, nothing selected) or the handle is not open.
long sim_i2c_write(int handle, const uint8_t *data, size_t len);
long sim_i2c_read(int handle, uint8_t *buf, size_t len);

// Transfers since the last call, as text: "select 0x48", "write 0x48 01 c1 83",
// "read 0x48 2" (failed ones end in " failed"); clears the record. When SIM_I2C_OPS_LIMIT
// transfers are waiting, the older half is dropped (nobody takes the record while the
// agent runs on the simulated board for hours).
constexpr size_t SIM_I2C_OPS_LIMIT = 65536;
std::vector<std::string> sim_i2c_take_ops();
// Forgets the converter's registers, the record and the injected faults.
void sim_i2c_reset();
// Fault injection: the next `count` write (or read) transfers fail.
void sim_i2c_fail_writes(int count);
void sim_i2c_fail_reads(int count);
