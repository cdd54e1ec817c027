// Checks every record of the model registry for the faults a new or edited record can
// have: a duplicate id, a name or model code that does not match the id, a pin list
// with a pin twice or off the board, and parts that cannot work without another
// (a model that can be driven but not stopped, a close function no stop part reaches).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "devcontrol/model_registry.h"

namespace {

// wiringPi numbers of the board's header; 2 and 21 are the hardware PWM outputs.
constexpr int MAX_PIN = 31;

void check_pins(std::span<const int> pins, const char *what, bool software_pwm, const std::string &at,
                std::vector<std::string> &p)
{
    std::set<int> seen;
    for (int pin : pins) {
        if (pin > MAX_PIN)
            p.push_back(at + what + " pin " + std::to_string(pin) + " not on the board");
        else if (!seen.insert(pin).second)
            p.push_back(at + what + " pin " + std::to_string(pin) + " twice");
        else if (software_pwm && (pin == 2 || pin == 21))
            p.push_back(at + what + " pin " + std::to_string(pin) + " is hardware PWM");
    }
}

void check_record(const device_model_t &m, const std::string &at, std::vector<std::string> &p)
{
    // The name ends with the model code, and the code is the id in four digits.
    const std::string name = m.name != nullptr ? m.name : "";
    const std::string code = m.code != nullptr ? m.code : "";
    if (code.size() != 4 || std::atoi(code.c_str()) != m.id) p.push_back(at + "model code " + code);
    if (name.size() <= code.size() || name.compare(name.size() - code.size(), code.size(), code) != 0)
        p.push_back(at + "name " + name);
    if (m.label == nullptr) p.push_back(at + "no model line");

    check_pins(m.output_pins, "output", false, at, p);
    check_pins(m.pwm_pins, "software PWM", true, at, p);
    check_pins(m.input_pins, "input", false, at, p);
    if (m.init_fn == nullptr || m.neutral_fn == nullptr)
        p.push_back(at + "set-up without init or neutral function");

    // What can move must stop: the watchdog stops through the stop part.
    const bool moves = m.drive_fn || m.steering_recv_fn || m.pin_value_fn;
    if (moves && m.stop_fn == nullptr) p.push_back(at + "moves but has no stop");
    if (m.stop_fn && (!m.pin_default_fn || !m.pwm_default_fn))
        p.push_back(at + "stop without pin or PWM defaults");
    if (!m.stop_fn && (m.pin_default_fn || m.pwm_default_fn || m.close_fn))
        p.push_back(at + "defaults or close without a stop part");
    if (!m.pin_value_fn != !m.pwm_value_fn) p.push_back(at + "pin and PWM function not both set");
    if (!m.pin_value_fn && m.command_init_fn) p.push_back(at + "command init without pin commands");
    if (!m.steering_recv_fn != !m.steering_smooth_fn) p.push_back(at + "steering handler and tick not both set");
    if (m.tank_gun && (!m.gun_command_fn || !m.pin_value_fn))
        p.push_back(at + "gun that pin commands never reach");
    if (m.gun_command_fn && !m.tank_gun) p.push_back(at + "gun commands without a gun");
    if ((m.shot_timer.fire_ms != 0) != (m.gun_setup_fn != nullptr))
        p.push_back(at + "gun timer without its set-up");
}

std::vector<std::string> registry_problems(std::span<const device_model_t *const> models)
{
    std::vector<std::string> problems;
    std::set<int> ids;
    for (const device_model_t *m : models) {
        const std::string at = "model " + std::to_string(m->id) + ": ";
        if (!ids.insert(m->id).second) problems.push_back(at + "id twice");
        check_record(*m, at, problems);
    }
    return problems;
}

void some_fn() {}
void some_drive(valt_t *) {}
void some_pin(int, int) {}

// The checks themselves: one right record and typical mistakes.
TEST(ModelRegistryCheck, FindsWrongRecords)
{
    const device_model_t right = {.id = 204,
                                  .name = "tank0204",
                                  .code = "0204",
                                  .label = "x",
                                  .output_pins = {6, 16},
                                  .pwm_pins = {5, 7},
                                  .init_fn = some_fn,
                                  .neutral_fn = some_fn,
                                  .stop_fn = some_fn,
                                  .pin_default_fn = some_fn,
                                  .pwm_default_fn = some_fn,
                                  .drive_fn = some_drive,
                                  .pin_value_fn = some_pin,
                                  .pwm_value_fn = some_pin};
    device_model_t copy = right; // the same id again
    device_model_t wrong = {.id = 206,
                            .name = "tank0207",
                            .code = "0207",
                            .label = "x",
                            .output_pins = {6, 6},
                            .pwm_pins = {21},
                            .input_pins = {40},
                            .init_fn = some_fn,
                            .neutral_fn = some_fn,
                            .close_fn = some_fn,
                            .drive_fn = some_drive,
                            .pin_value_fn = some_pin,
                            .gun_command_fn = some_pin};
    const device_model_t *const models[] = {&right, &copy, &wrong};
    EXPECT_EQ(registry_problems(models), (std::vector<std::string>{
                                             "model 204: id twice",
                                             "model 206: model code 0207",
                                             "model 206: output pin 6 twice",
                                             "model 206: software PWM pin 21 is hardware PWM",
                                             "model 206: input pin 40 not on the board",
                                             "model 206: moves but has no stop",
                                             "model 206: defaults or close without a stop part",
                                             "model 206: pin and PWM function not both set",
                                             "model 206: gun commands without a gun",
                                         }));
}

TEST(ModelRegistryCheck, RegistryHoldsOnlyRightRecords)
{
    ASSERT_FALSE(model_registry().empty());
    EXPECT_EQ(registry_problems(model_registry()), std::vector<std::string>{});
}

// Every record is found by its own id, and an id no record has finds nothing.
TEST(ModelRegistryCheck, LookupFindsEachRecordByItsId)
{
    for (const device_model_t *m : model_registry()) EXPECT_EQ(model_find(m->id), m) << m->name;
    EXPECT_EQ(model_find(0), nullptr);
    EXPECT_EQ(model_find(999), nullptr);
}

} // namespace
