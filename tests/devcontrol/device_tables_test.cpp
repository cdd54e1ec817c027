// Checks every row present in the three model tables against the models' pin lists
// and functions, and that rows stay in model order. Driver modules add rows over
// time; this catches a wrong pin, a swapped function or a misplaced row.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devcontrol/device_init.h"
#include "devcontrol/gpio_init.h"

namespace {

enum init_kind { INIT_PHYSICS, INIT_0106, INIT_OWN };
enum pin_default_kind { PINS_ALL, PINS_0102, PINS_0204 };
enum pwm_default_kind { PWM_ALL, PWM_0102, PWM_TANK };

struct model_t {
    int id;
    const char *name;
    std::vector<int> outputs, pwm, inputs;
    init_kind init;
    bool stop_row;
    pin_default_kind pin_default;
    pwm_default_kind pwm_default;
    bool close_fn;
    bool drive_row;
};

const std::vector<int> CAR_OUT = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27};
const std::vector<int> DIG_OUT = {5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26, 27};
const std::vector<int> SER_OUT = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26};
const std::vector<int> PTZ5_OUT = {5, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27};
const std::vector<int> TANK_PWM = {5, 7, 24, 26, 27};

// Table order.
const model_t s_models[] = {
    {101, "car0101", CAR_OUT, {}, {}, INIT_PHYSICS, true, PINS_ALL, PWM_ALL, false, true},
    {102, "car0102", CAR_OUT, {5, 7}, {}, INIT_PHYSICS, true, PINS_0102, PWM_0102, true, true},
    {103, "car0103", DIG_OUT, {}, {11, 12, 14, 17, 18, 20}, INIT_PHYSICS, true, PINS_ALL,
     PWM_ALL, false, true},
    {104, "car0104", DIG_OUT, {}, {11, 12, 14, 20}, INIT_PHYSICS, true, PINS_ALL, PWM_ALL,
     false, true},
    {105, "car0105", {5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26}, {27}, {}, INIT_PHYSICS, true,
     PINS_ALL, PWM_ALL, false, true},
    {106, "car0106", {}, {5, 7, 24, 26}, {}, INIT_0106, true, PINS_ALL, PWM_ALL, false, true},
    {107, "car0107", CAR_OUT, {}, {}, INIT_PHYSICS, true, PINS_ALL, PWM_ALL, false, true},
    {202, "tank0202", {6, 16, 20, 22}, TANK_PWM, {12}, INIT_PHYSICS, true, PINS_ALL, PWM_ALL,
     true, true},
    {203, "tank0203", {6, 16, 20, 22}, TANK_PWM, {12}, INIT_PHYSICS, true, PINS_ALL, PWM_ALL,
     true, true},
    {204, "tank0204", {6, 16, 20, 22}, TANK_PWM, {12}, INIT_PHYSICS, true, PINS_0204, PWM_TANK,
     true, true},
    {206, "tank0206", {6, 16, 20, 22, 23}, TANK_PWM, {}, INIT_PHYSICS, true, PINS_ALL, PWM_ALL,
     false, true},
    {207, "tank0207", {6, 16, 20, 22, 23}, TANK_PWM, {}, INIT_PHYSICS, true, PINS_ALL, PWM_ALL,
     false, true},
    {301, "ship0301", {6, 16, 20, 22, 23}, TANK_PWM, {}, INIT_PHYSICS, true, PINS_ALL, PWM_ALL,
     false, true},
    {302, "ship0302", {6, 16, 20, 22, 23}, TANK_PWM, {}, INIT_OWN, true, PINS_ALL, PWM_ALL,
     false, true},
    {401, "ptz0401", CAR_OUT, {}, {}, INIT_OWN, true, PINS_ALL, PWM_ALL, true, true},
    {404, "ptz0404", CAR_OUT, {}, {}, INIT_OWN, true, PINS_ALL, PWM_ALL, true, true},
    {405, "ptz0405", PTZ5_OUT, {}, {}, INIT_OWN, true, PINS_ALL, PWM_ALL, true, true},
    {406, "ptz0406", PTZ5_OUT, {}, {}, INIT_OWN, true, PINS_ALL, PWM_ALL, true, true},
    {403, "gps0403", SER_OUT, {27}, {}, INIT_PHYSICS, false, PINS_ALL, PWM_ALL, false, false},
    {501, "dog0501", {6, 10, 16, 20, 22, 23, 25}, TANK_PWM, {}, INIT_PHYSICS, true, PINS_ALL,
     PWM_ALL, false, false},
    {502, "arm0502", SER_OUT, {27}, {}, INIT_PHYSICS, true, PINS_ALL, PWM_ALL, false, true},
};

// Position in table order, or -1 for an id no model has.
int model_index(int id)
{
    for (size_t i = 0; i < std::size(s_models); ++i)
        if (s_models[i].id == id)
            return static_cast<int>(i);
    return -1;
}

std::vector<int> list_of(const int *pins, int capacity)
{
    std::vector<int> out;
    for (int i = 0; i < capacity && pins[i] != -1; ++i)
        out.push_back(pins[i]);
    return out;
}

// Problems of the rows before the -1 row: unknown or misplaced ids, then per-row faults.
template <typename Row, typename Check>
std::vector<std::string> table_problems(const Row *rows, Check check)
{
    std::vector<std::string> problems;
    int last = -1;
    for (const Row *r = rows; r->id != -1; ++r) {
        std::string at = "row " + std::to_string(r->id) + ": ";
        int index = model_index(r->id);
        if (index < 0) {
            problems.push_back(at + "no such model");
            continue;
        }
        if (index <= last)
            problems.push_back(at + "out of order");
        last = index;
        check(s_models[index], *r, at, problems);
    }
    return problems;
}

std::vector<std::string> device_row_problems(const device_config_t *rows)
{
    return table_problems(rows, [](const model_t &m, const device_config_t &r,
                                   const std::string &at, std::vector<std::string> &p) {
        if (std::strcmp(r.name, m.name) != 0)
            p.push_back(at + "name " + r.name);
        if (r.device_id != m.id)
            p.push_back(at + "device_id " + std::to_string(r.device_id));
        if (list_of(r.output_pins, 30) != m.outputs)
            p.push_back(at + "output pins");
        if (list_of(r.pwm_pins, 20) != m.pwm)
            p.push_back(at + "software PWM pins");
        if (list_of(r.input_pins, 20) != m.inputs)
            p.push_back(at + "input pins");
        bool init_ok = m.init == INIT_PHYSICS ? r.init_fn == physics_pwm_init
                       : m.init == INIT_0106  ? r.init_fn == car0106_pwm_init_empty
                                              : r.init_fn != nullptr &&
                                                   r.init_fn != physics_pwm_init &&
                                                   r.init_fn != car0106_pwm_init_empty;
        if (!init_ok)
            p.push_back(at + "init function");
        if (!r.neutral_fn)
            p.push_back(at + "no neutral function");
    });
}

std::vector<std::string> stop_row_problems(const devcontrol_config_t *rows)
{
    return table_problems(rows, [](const model_t &m, const devcontrol_config_t &r,
                                   const std::string &at, std::vector<std::string> &p) {
        if (!m.stop_row)
            p.push_back(at + "model has no stop row");
        if (!r.stop_fn)
            p.push_back(at + "no stop function");
        void (*pins)() = m.pin_default == PINS_0102   ? car0102_pin_all_default
                         : m.pin_default == PINS_0204 ? tank0204_pin_all_default
                                                      : pin_all_default;
        void (*pwm)() = m.pwm_default == PWM_0102   ? car0102_pwm_all_default
                        : m.pwm_default == PWM_TANK ? tankpwm_default
                                                    : pwm_all_default;
        if (r.pin_default_fn != pins)
            p.push_back(at + "pin default function");
        if (r.pwm_default_fn != pwm)
            p.push_back(at + "PWM default function");
        if ((r.close_fn != nullptr) != m.close_fn)
            p.push_back(at + "close function");
    });
}

std::vector<std::string> drive_row_problems(const didrive_control_config_t *rows)
{
    return table_problems(rows, [](const model_t &m, const didrive_control_config_t &r,
                                   const std::string &at, std::vector<std::string> &p) {
        if (!m.drive_row)
            p.push_back(at + "model has no drive row");
        if (!r.drive_fn)
            p.push_back(at + "no drive function");
    });
}

void some_neutral() {}
void some_stop() {}
void some_drive(valt_t *) {}

// The checks themselves: a fixture with one right row and typical mistakes.
TEST(ModelTableCheck, FindsWrongRows)
{
    const device_config_t devices[] = {
        {204, "tank0204", {6, 16, 20, 22, -1}, {5, 7, 24, 26, 27, -1}, {12, -1},
         physics_pwm_init, some_neutral, 204},
        {106, "car0106", {5, -1}, {5, 7, 24, 26, -1}, {-1}, physics_pwm_init, some_neutral,
         106},
        {777, "x", {-1}, {-1}, {-1}, physics_pwm_init, some_neutral, 777},
        {-1, "", {-1}, {-1}, {-1}, nullptr, nullptr, -1},
    };
    EXPECT_EQ(device_row_problems(devices),
              (std::vector<std::string>{"row 106: out of order", "row 106: output pins",
                                        "row 106: init function", "row 777: no such model"}));

    const devcontrol_config_t stops[] = {
        {204, some_stop, pin_all_default, tankpwm_default, some_stop},
        {403, some_stop, pin_all_default, pwm_all_default, nullptr},
        {-1, nullptr, nullptr, nullptr, nullptr},
    };
    EXPECT_EQ(stop_row_problems(stops),
              (std::vector<std::string>{"row 204: pin default function",
                                        "row 403: model has no stop row"}));

    const didrive_control_config_t drives[] = {{501, some_drive}, {-1, nullptr}};
    EXPECT_EQ(drive_row_problems(drives),
              (std::vector<std::string>{"row 501: model has no drive row"}));
}

TEST(ModelTableCheck, ModelTablesHoldOnlyRightRows)
{
    EXPECT_EQ(device_row_problems(device_config_table()), std::vector<std::string>{});
    EXPECT_EQ(stop_row_problems(devcontrol_config_table()), std::vector<std::string>{});
    EXPECT_EQ(drive_row_problems(didrive_control_config_table()), std::vector<std::string>{});
}

} // namespace
