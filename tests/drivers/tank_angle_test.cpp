// Turret angle from ADS1115 channel 2, the limit zones, the circular filter and the
// report clock.
#include "drivers/tank_angle.h"
#include "platform/gpio_sim.h"
#include "sensors/hardware_iic.h"
#include "support/i2c_test_bus.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace {

// Potentiometer voltage for an angle (5.05 V = 360 degrees).
double volts_for(double degrees) { return degrees * 5.05 / 360.0; }

class TankAngleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_test_log();
        sim_board_reset();
        open_sim_i2c_bus(root);
    }
    void TearDown() override { hardware_iic_close(); }
    TempRoot root;
};

TEST_F(TankAngleTest, AngleInDegreesWithTwoDecimals)
{
    struct {
        double volts;
        double degrees;
    } const cases[] = {
        {5.05, 360.0}, {0.0, 0.0}, {-0.5, 0.0}, {2.525, 180.0}, {2.25, 160.4}, {volts_for(90.0), 90.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.volts);
        sim_set_adc(2, c.volts);
        sim_set_adc(0, 1.0);                         // another channel must not matter
        EXPECT_NEAR(tank_angle(), c.degrees, 0.015); // one converter count is 0.0134 degrees
    }
    // Always a multiple of 0.01.
    sim_set_adc(2, 1.234);
    double angle = tank_angle();
    EXPECT_NEAR(angle * 100.0, std::round(angle * 100.0), 1e-6);
    // A converter that cannot be read gives 0 degrees, as a 0 V input does.
    hardware_iic_close();
    EXPECT_EQ(tank_angle(), 0.0);
}

TEST_F(TankAngleTest, LimitZonesUseTheTruncatedAngle)
{
    struct {
        double volts;
        int zone;
    } const cases[] = {
        {2.25, 1}, // 160.4
        {volts_for(159.9), 0},
        {volts_for(180.0), 1},
        {volts_for(180.9), 1},  // truncated to 180
        {volts_for(181.02), 2}, // 181.00 itself falls a converter count short
        {volts_for(200.97), 2},
        {volts_for(201.05), 0},
        {volts_for(300.0), 0},
        {0.0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.volts);
        sim_set_adc(2, c.volts);
        EXPECT_EQ(angle_limit(), c.zone);
    }
}

TEST(TankAngleFilter, TakesTheShortWayAroundTheCircle)
{
    struct {
        float previous, current, factor, result;
    } const cases[] = {
        {350.0f, 10.0f, 0.7f, 4.0f},   {10.0f, 350.0f, 0.7f, 356.0f},
        {0.0f, 90.0f, 0.5f, 45.0f},    {-10.0f, 10.0f, 0.5f, 0.0f},
        {725.0f, 5.0f, 1.0f, 5.0f},    {100.0f, 280.0f, 0.5f, 190.0f}, // exactly opposite: no wrap
        {0.0f, 170.3f, 0.7f, 119.21f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.previous << " -> " << c.current);
        float r = low_pass_filter_360(c.previous, c.current, c.factor);
        EXPECT_NEAR(r, c.result, 1e-3);
        EXPECT_GE(r, 0.0f);
        EXPECT_LT(r, 360.0f);
    }
}

} // namespace
