// The I2C bus: boot overlay check, one bus, every transfer under the bus lock.
#pragma once

#include <cstdint>
#include <mutex>

// Start-up row 7: 0 when the bus is open, 1 otherwise (including the reboot case).
int hardware_iic_init();
int hardware_iic_write(uint8_t addr, uint8_t reg, const uint8_t *data, int len);
int hardware_iic_read(uint8_t addr, uint8_t reg, uint8_t *buf, int len);
int hardware_iic_close();
