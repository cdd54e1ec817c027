// Tank 0204's turret guard, whole agent: a turn command with the turret inside an end
// zone is stopped as it is written, one outside the zones turns the turret until the
// failsafe stops the vehicle. The turret sensor is converter channel 2 of the simulated
// board's inputs file; the guard waits while the turret stands, so each command finds
// it waiting.
#include "faults/fault_fixture.h"

#include <cstdio>

namespace faults {
namespace {

using e2e::wait_until;

class TurretFaults : public FaultTest {
protected:
    // The turret potentiometer at `volts` (the battery channels as prepared).
    void set_turret(double volts)
    {
        char text[96];
        std::snprintf(text, sizeof text, "adc 0 = 4.800\nadc 1 = 4.900\nadc 2 = %.3f\n", volts);
        ASSERT_TRUE(e2e::write_text(w.dev.inputs_path(), text));
        // The simulated board looks at the file at most every 50 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    // softPwmWrite of `value` on `pin` after `from_us`, the first one's time or -1.
    int64_t first_soft(long pin, long value, int64_t from_us) const
    {
        for (auto &t : w.dev.ops("softPwmWrite", pin))
            if (t.us > from_us && t.args.size() >= 2 && t.args[1] == value) return t.us;
        return -1;
    }
};

TEST_F(TurretFaults, ATurnInsideAZoneStopsAtOnceOutsideTheZonesItTurns)
{
    ASSERT_TRUE(start_world(tank0204())) << w.where();
    auto app = w.app();
    ASSERT_TRUE(app);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000)); // start-up writes over

    struct turn_case {
        const char *what;
        double volts;
        bool stopped; // at once by the guard
    };
    // 160.4 and 190 degrees lie in the two end zones, 71.3 degrees outside. Command pin 5
    // turns output 7 (crossed outputs); zone 1 stops it, zone 2 lets it turn away.
    const turn_case cases[] = {
        {"inside zone 1", 2.25, true},
        {"outside the zones", 1.0, false},
        {"inside zone 2, turning away from it", 190.0 * 5.05 / 360.0, false},
        {"inside zone 1 again", 2.25, true},
    };
    for (const turn_case &c : cases) {
        SCOPED_TRACE(c.what);
        set_turret(c.volts);
        const int64_t from = trace_now();
        ASSERT_TRUE(app->publish(w.dev.app2dev(), pin_message(5, 1)));
        int64_t on = -1;
        ASSERT_TRUE(wait_until([&] { return (on = first_soft(7, 35, from)) > 0; }, 5000)) << "the turn never ran";
        // The failsafe stops everything 400-500 ms after the command; wait past it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        const int64_t off = first_soft(7, 0, on - 1);
        ASSERT_GT(off, 0) << "output 7 never stopped";
        if (c.stopped) {
            EXPECT_LE(off - on, 50 * MS) << "turned " << (off - on) / MS << " ms inside the zone";
        } else {
            EXPECT_GE(off - on, 300 * MS) << "stopped after " << (off - on) / MS << " ms outside the zones";
        }
    }
}

} // namespace
} // namespace faults
