// Board temperature text from the thermal zone file.
#include "sensors/temperature.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char *ZONE = "/sys/class/thermal/thermal_zone0/temp";

TEST(Temperature, FormatsMillidegrees)
{
    TempRoot root;
    struct {
        const char *file;
        const char *text;
    } const cases[] = {
        {"45230\n", "45.23°C"}, {"", "0.00°C"},           {"38000", "38.00°C"},
        {"-5250\n", "-5.25°C"}, {"101999\n", "102.00°C"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        root.write(ZONE, c.file);
        EXPECT_EQ(heat_tem(), 0);
        EXPECT_EQ(temperature_text(), c.text);
    }
}

TEST(Temperature, MissingZoneKeepsTheLastText)
{
    TempRoot root;
    EXPECT_EQ(heat_tem(), 1);
    EXPECT_EQ(temperature_text(), "");
    root.write(ZONE, "45230\n");
    ASSERT_EQ(heat_tem(), 0);
    ASSERT_EQ(std::remove(root.path(ZONE).c_str()), 0);
    EXPECT_EQ(heat_tem(), 1);
    EXPECT_EQ(temperature_text(), "45.23°C");
}

} // namespace
