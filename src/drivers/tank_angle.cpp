// Turret angle, its limit zones and its report (see tank_angle.h).
#include "drivers/tank_angle.h"

#include "devcontrol/model_report.h"
#include "platform/module_state.h"
#include "sensors/ads1115.h"

#include <cmath>

namespace {

constexpr unsigned ANGLE_CHANNEL = 2;    // turret potentiometer on ADS1115 AIN2
constexpr double VOLTS_FULL_TURN = 5.05; // potentiometer voltage at 360 degrees

constexpr int ANGLE_RESEED_CALLS = 10;
constexpr float ANGLE_FILTER_FACTOR = 0.7f;

// The report's filter state; the heartbeat thread alone reports.
// The filter's first input and the reports since it was refreshed.
struct angle_filter_t {
    double previous_raw = 0.0;
    int calls = 0;
};
module_state<angle_filter_t> s_filter; // protects the seed and its count

// Degrees with two decimals from one reading; 0 when the reading failed or is not
// above 0 V.
double angle_from_reading(const ads1115_reading &reading)
{
    const float volts = reading.volts;
    if (reading.error != ADS1115_OK || volts <= 0.0f) return 0.0;
    float degrees = static_cast<float>(static_cast<double>(volts * 360.0f) / VOLTS_FULL_TURN);
    float hundredths = std::round(degrees * 100.0f); // half away from zero
    return static_cast<double>(hundredths) / 100.0;
}

} // namespace

double tank_angle() { return angle_from_reading(ads1115_read_channel(ANGLE_CHANNEL)); }

int angle_limit()
{
    int degrees = static_cast<int>(angle_from_reading(ads1115_read_channel(ANGLE_CHANNEL)));
    if (degrees >= 160 && degrees <= 180) return 1;
    if (degrees >= 181 && degrees <= 200) return 2;
    return 0;
}

float low_pass_filter_360(float previous, float current, float factor)
{
    float p = std::fmod(previous, 360.0f);
    if (p < 0.0f) p += 360.0f;
    float c = std::fmod(current, 360.0f);
    if (c < 0.0f) c += 360.0f;
    float d = c - p;
    if (d > 180.0f)
        d -= 360.0f;
    else if (d < -180.0f)
        d += 360.0f;
    float moved = std::fma(factor, d, p); // single-precision fused multiply-add
    return static_cast<float>(std::fmod(static_cast<double>(moved) + 360.0, 360.0));
}

double tank_angle_report_value(double filtered)
{
    if (filtered > 160.0 && filtered < 180.0) return 160.0;
    if (filtered > 180.0 && filtered < 200.0) return 200.0;
    return filtered;
}

void tank_turret_report()
{
    const double previous = s_filter.with([](const angle_filter_t &f) { return f.previous_raw; });
    const float filtered =
        low_pass_filter_360(static_cast<float>(previous), static_cast<float>(tank_angle()), ANGLE_FILTER_FACTOR);
    model_sample_t sample;
    sample.kind = model_sample_kind::turret_angle;
    sample.angle = tank_angle_report_value(filtered);
    // The filter's first input is refreshed from a new reading every tenth report.
    // The reading is taken outside the lock (it talks to the converter).
    const bool reseed = s_filter.with([](angle_filter_t &f) { return ++f.calls >= ANGLE_RESEED_CALLS; });
    if (reseed) {
        const double raw = tank_angle();
        s_filter.with([raw](angle_filter_t &f) {
            f.previous_raw = raw;
            f.calls = 0;
        });
    }
    model_report(sample);
}
