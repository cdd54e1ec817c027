// Opens the simulated I2C bus (with its ADS1115) in a test's temporary root: a boot
// environment file that already enables the overlay, then start-up row 7.
#pragma once

#include "sensors/hardware_iic.h"
#include "sensors/i2c_sim.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

inline void open_sim_i2c_bus(const TempRoot &root)
{
    root.write("/boot/orangepiEnv.txt", "verbosity=1\noverlays=i2c2-m1\n");
    hardware_iic_force_backend("sim");
    sim_i2c_reset();
    ASSERT_EQ(hardware_iic_init(), 0);
    sim_i2c_take_ops();
}
