// Hardware PWM limits: every record names the valid values of each hardware PWM output
// it writes, the app's ordinary commands stay inside them (so the limit never changes
// a value the drive tables give), and once the model is set up a value beyond them is
// written as the limit's end.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "devcontrol/device_init.h"
#include "devcontrol/model_registry.h"
#include "drivers/driver_test_support.h"
#include "drivers/ptz_common.h"
#include "platform/gpio.h"

namespace {

// The command values the app sends (0..255) with every band edge the drivers compare
// against, and a negative one.
const int s_vals[] = {-1, 0,  1,  40, 41, 42,  44,  45,  49,  50,  51,  55,  59,  60,  61, 62,
                      69, 70, 71, 80, 90, 100, 120, 150, 180, 199, 200, 220, 250, 254, 255};

const pwm_limit_t *limit_of(const device_model_t &m, long pin)
{
    for (const pwm_limit_t &l : m.pwm_limits)
        if (l.pin >= 0 && l.pin == pin) return &l;
    return nullptr;
}

// Checks the hardware PWM writes recorded since the last call against the record.
void check_writes(const device_model_t &m, const char *during, std::map<long, std::pair<long, long>> &seen)
{
    for (const std::string &e : sim_take_ops()) {
        const trace_line t = parse_trace_entry(e);
        if (t.op != "pwmWrite") continue;
        const pwm_limit_t *l = limit_of(m, t.pin());
        if (l == nullptr) {
            ADD_FAILURE() << m.name << " writes pin " << t.pin() << " with no limit in its record (" << during
                          << ")";
            continue;
        }
        EXPECT_TRUE(t.value() >= l->min && t.value() <= l->max)
            << m.name << " " << during << ": " << e << " outside " << l->min << ".." << l->max;
        auto [it, fresh] = seen.try_emplace(t.pin(), t.value(), t.value());
        it->second.first = std::min(it->second.first, t.value());
        it->second.second = std::max(it->second.second, t.value());
    }
}

// The models driven through pins (the serial ones write only their neutral values; the
// pan-tilt heads move in their own task, checked through their register function).
bool drives_pins(const device_model_t &m) { return m.serial_run_fn == nullptr && m.ptz == nullptr; }

TEST(OutputLimits, OrdinaryCommandsStayInsideEveryRecordsLimits)
{
    for (const device_model_t *m : model_registry()) {
        SCOPED_TRACE(m->name);
        sim_board_reset();
        wpi::gpio_ranges_reset_for_tests(); // no limit installed: the values as computed
        std::map<long, std::pair<long, long>> seen;
        if (m->init_fn) m->init_fn();
        if (m->neutral_fn && m->ptz == nullptr) m->neutral_fn();
        check_writes(*m, "set-up", seen);
        if (drives_pins(*m) && m->drive_fn) {
            // Pairs of commands: the tanks and ship combine throttle and turn.
            for (int type = -1; type <= 6; type++)
                for (int m1 : {1, 2, 3, 4})
                    for (int a : s_vals)
                        for (int m2 : {1, 2, 3, 4})
                            for (int b : s_vals) {
                                valt_t v{type, m1, a};
                                m->drive_fn(&v);
                                valt_t u{type, m2, b};
                                m->drive_fn(&u);
                            }
            check_writes(*m, "drive", seen);
        }
        if (drives_pins(*m) && m->steering_recv_fn) {
            for (int m1 : {1, 2, 3, 4})
                for (int a : s_vals)
                    for (int m2 : {1, 2, 3, 4})
                        for (int b : s_vals) {
                            valt_t v{0, m1, a};
                            m->steering_recv_fn(&v);
                            valt_t u{0, m2, b};
                            m->steering_recv_fn(&u);
                            for (int k = 0; k < 3; k++) m->steering_smooth_fn();
                        }
            for (int k = 0; k < 400; k++) m->steering_smooth_fn(); // ramps out and times out
            check_writes(*m, "steering wheel", seen);
        }
        if (drives_pins(*m) && m->stop_fn) {
            m->stop_fn();
            check_writes(*m, "stop", seen);
        }
        // Each limit belongs to an output the model writes.
        for (const pwm_limit_t &l : m->pwm_limits) {
            if (l.pin < 0 || !drives_pins(*m)) continue;
            EXPECT_TRUE(seen.count(l.pin)) << "limit for unused pin " << l.pin;
        }
    }
}

// The pan-tilt heads' writes all come from their angle-to-register function.
TEST(OutputLimits, PanTiltRegistersStayInsideTheHeadsLimits)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const device_model_t *m : model_registry()) {
        if (m->ptz == nullptr) continue;
        for (float angle : {-inf, -1000.0f, -0.1f, 0.0f, 45.0f, 135.0f, 269.9f, 270.0f, 270.1f, 1e9f, inf, nan}) {
            const int r = ptz_angle_to_register(angle);
            for (long pin : {2L, 21L}) {
                const pwm_limit_t *l = limit_of(*m, pin);
                ASSERT_NE(l, nullptr) << m->name << " pin " << pin;
                EXPECT_TRUE(r >= l->min && r <= l->max) << m->name << " angle " << angle << " -> " << r;
            }
        }
    }
}

// Set up through device_init, the record's limits hold at the output: values the drive
// tables give are written unchanged, values past them as the limit's end.
TEST(OutputLimits, DeviceInitHoldsWritesInsideTheLimits)
{
    struct step {
        int id, mode, val;
        std::string written;
    } steps[] = {
        {101, 1, 80, "pwmWrite 21 68"},     {101, 1, 255, "pwmWrite 21 51"},
        {101, 1, 1000, "pwmWrite 21 50"},   {101, 1, 2147483647, "pwmWrite 21 50"},
        {101, 2, 255, "pwmWrite 21 97"},    {101, 2, 100000, "pwmWrite 21 100"},
        {101, 4, 70, "pwmWrite 2 44"},      {101, 3, 70, "pwmWrite 2 100"},
        {104, 1, 140, "pwmWrite 21 55"},    {103, 2, 100000, "pwmWrite 2 50"},
        {103, 1, 100000, "pwmWrite 2 100"},
    };
    for (const step &s : steps) {
        sim_board_reset();
        wpi::gpio_ranges_reset_for_tests();
        device_init_reset_for_tests();
        device_init(s.id);
        ASSERT_EQ(device_type(), s.id);
        sim_take_ops();
        valt_t v{0, s.mode, s.val};
        device_walk_control(&v);
        const ops_t ops = take_ops_named("pwmWrite", {21, 2});
        EXPECT_EQ(ops, ops_t{s.written}) << s.id << " mode " << s.mode << " val " << s.val;
    }
}

} // namespace
