// Turret angle from ADS1115 channel 2, its limit zones and its report.
#pragma once

// Degrees with two decimals (5.05 V = 360); 0 when the reading is not above 0 V.
double tank_angle();
// 1 for 160..180 degrees, 2 for 181..200, else 0.
int angle_limit();
// Low-pass filter on the circle, taking the short way through 0.
float low_pass_filter_360(float previous, float current, float factor);
// The reported value of a filtered angle: (160, 180) reads 160 and (180, 200) reads 200,
// so the turret's end zones show as their edges; everything else is unchanged.
double tank_angle_report_value(double filtered);
// The turret's report (the tanks' report_fn, every 300 ms on the heartbeat thread): the
// angle low-pass filtered (factor 0.7) from the filter's first input, which a fresh
// reading replaces every tenth report, handed on as a turret_angle sample.
void tank_turret_report();
