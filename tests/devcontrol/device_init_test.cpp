// The four dispatch operations over fixture records, and the not-found paths of the
// registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devcontrol/device_init.h"
#include "devcontrol/gpio_init.h"
#include "devcontrol/model_registry.h"
#include "platform/gpio_sim.h"
#include "support/test_support.h"

namespace {

using ops = std::vector<std::string>;

std::vector<std::string> s_calls;
valt_t *s_drive_arg = nullptr;

// Each records its call and the pin state it saw, so the order against the pin
// set-up and device_type() shows.
void rec_init() { s_calls.push_back("init type=" + std::to_string(device_type())); }
void rec_neutral() { s_calls.push_back("neutral"); }
void rec_stop() { s_calls.push_back("stop"); }
void rec_pin_default() { s_calls.push_back("pin_default"); }
void rec_pwm_default() { s_calls.push_back("pwm_default"); }
void rec_close() { s_calls.push_back("close"); }
void rec_drive(valt_t *v)
{
    s_drive_arg = v;
    s_calls.push_back("drive " + std::to_string(v->mode) + " " + std::to_string(v->val));
}

// Fixture models: pins and set-up only, stop parts only, a drive only.
const device_model_t s_pins_103 = {.id = 103,
                                   .name = "car0103",
                                   .output_pins = {5, 9},
                                   .input_pins = {11, 20},
                                   .init_fn = rec_init,
                                   .neutral_fn = rec_neutral};
const device_model_t s_pins_106 = {
    .id = 106, .name = "car0106", .pwm_pins = {5, 7}, .init_fn = rec_init, .neutral_fn = rec_neutral};
const device_model_t s_stop_101 = {
    .id = 101, .stop_fn = rec_stop, .pin_default_fn = rec_pin_default, .pwm_default_fn = rec_pwm_default};
const device_model_t s_stop_202 = {.id = 202,
                                   .stop_fn = rec_stop,
                                   .pin_default_fn = rec_pin_default,
                                   .pwm_default_fn = rec_pwm_default,
                                   .close_fn = rec_close};
const device_model_t s_drive_204 = {.id = 204, .drive_fn = rec_drive};
// A record with no parts but its pins: every other operation takes its not-found path.
const device_model_t s_bare_403 = {.id = 403, .output_pins = {5}};
const device_model_t *const s_fixture[] = {&s_pins_103, &s_pins_106,  &s_stop_101,
                                           &s_stop_202, &s_drive_204, &s_bare_403};

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_test_log();
        sim_board_reset();
        s_calls.clear();
        model_registry_use_for_tests(s_fixture);
        device_init_reset_for_tests();
    }
    void TearDown() override { model_registry_use_for_tests({}); }
    TempRoot root_;
};

TEST_F(DispatchTest, InitSetsPinsUpThenTypeThenInitAndNeutral)
{
    device_init(103);
    EXPECT_EQ(sim_take_ops(),
              (ops{"pinMode 5 1", "digitalWrite 5 0", "pinMode 9 1", "digitalWrite 9 0", "pinMode 11 0",
                   "pullUpDnControl 11 2", "pinMode 20 0", "pullUpDnControl 20 2"}));
    EXPECT_EQ(device_type(), 103);
    EXPECT_EQ(s_calls, (std::vector<std::string>{"init type=103", "neutral"}));
}

TEST_F(DispatchTest, EmptyOutputListSetsUpOnlyTheSoftwarePwmPins)
{
    device_init(106);
    EXPECT_EQ(gpio_pin_sets().output_count, 0);
    EXPECT_EQ(sim_take_ops(), (ops{"softPwmCreate 5 0 100", "softPwmCreate 7 0 100"}));
    EXPECT_EQ(device_type(), 106);
}

TEST_F(DispatchTest, StopAndCloseCallTheBoundRecord)
{
    device_init(202);
    device_stop();
    device_end_close();
    device_init(101);
    device_end_close(); // no close function: nothing, not even a line
    EXPECT_EQ(s_calls, (std::vector<std::string>{"stop", "pin_default", "pwm_default", "close"}));
    std::string log = log_text();
    EXPECT_NE(log.find("[INFO] Calling device_close for ID 202"), std::string::npos);
    EXPECT_EQ(log.find("ID 101"), std::string::npos);
}

TEST_F(DispatchTest, WalkControlPassesTheRecord)
{
    valt_t v{1, 3, 80};
    device_init(204);
    device_walk_control(&v);
    EXPECT_EQ(s_drive_arg, &v);
    EXPECT_EQ(s_calls, (std::vector<std::string>{"drive 3 80"}));
}

// An id without a record binds nothing and leaves device_type() as it was; nothing
// bound, or a bound record without the part: the operation's error line, no call, no
// pin touched.
TEST_F(DispatchTest, UnknownIdsTakeTheNotFoundPaths)
{
    valt_t v{0, 1, 50};
    device_init(404);
    EXPECT_EQ(device_model(), nullptr);
    EXPECT_EQ(device_type(), 0);
    device_stop();
    device_walk_control(&v);
    device_init(403);
    sim_take_ops();   // its pin set-up
    device_init(404); // keeps 403 bound
    EXPECT_EQ(device_type(), 403);
    device_stop();
    device_end_close();
    device_walk_control(&v);
    EXPECT_TRUE(s_calls.empty());
    EXPECT_TRUE(sim_take_ops().empty());
    std::string log = log_text();
    for (const char *line :
         {"[ERROR] Error: Device ID 404 not found!", "[ERROR] Error: Device gpio stop is low ID 0 not found!",
          "[ERROR] Error: Device walk control ID 0 not found!",
          "[ERROR] Error: Device gpio stop is low ID 403 not found!",
          "[ERROR] Error: Device pthread close  ID 403 not found!",
          "[ERROR] Error: Device walk control ID 403 not found!"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// The registry itself: an id no model has takes the same paths.
TEST_F(DispatchTest, RegistryRejectsIdsWithoutModel)
{
    model_registry_use_for_tests({});
    valt_t v{0, 1, 50};
    device_init(0);
    device_init(999);
    device_stop();
    device_end_close();
    device_walk_control(&v);
    device_serial_exit_run(); // returns at once without a bound record
    EXPECT_TRUE(sim_take_ops().empty());
    std::string log = log_text();
    for (const char *line :
         {"Error: Device ID 0 not found!", "Error: Device ID 999 not found!",
          "Error: Device gpio stop is low ID 0 not found!", "Error: Device pthread close  ID 0 not found!",
          "Error: Device walk control ID 0 not found!"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

} // namespace
