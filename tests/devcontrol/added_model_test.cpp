// "Adding a model" (README) followed for a throw-away model: its driver file is the
// first part below, its registry line the second. Nothing else changes, and the model is
// chosen by its device number, driven, commanded and stopped like every other.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "dashboard/model_view.h"
#include "devcontrol/device_init.h"
#include "devcontrol/gpio_control.h"
#include "devcontrol/gpio_init.h"
#include "devcontrol/model_describe.h"
#include "devcontrol/model_list.h"
#include "devcontrol/model_registry.h"
#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "mqtt/mqtt_infor_handle.h"
#include "platform/gpio.h"
#include "platform/gpio_sim.h"
#include "platform/json.h"
#include "support/test_support.h"

// ---- The driver file (src/drivers/toy0909_control.cpp) --------------------------------

namespace {

// A speed controller on pin 21: 75 at rest, 10 steps of val per unit, back below 75.
void toy0909_change(valt_t *v)
{
    const int step = v->val / 10;
    wpi::pwmWrite(21, v->mode == 2 ? 75 - step : 75 + step);
}

void toy0909_stop() { wpi::pwmWrite(21, 75); }

} // namespace

extern const device_model_t toy0909_model = {
    .id = 909,
    .name = "toy0909",
    .code = "0909",
    .label = "使用玩具车，型号",
    .output_pins = {6, 16},
    .pwm_limits = {{21, SERVO_PULSE_MIN, SERVO_PULSE_MAX}},
    .init_fn = physics_pwm_init,
    .neutral_fn = toy0909_stop,
    .stop_fn = toy0909_stop,
    .pin_default_fn = pin_all_default,
    .pwm_default_fn = pwm_all_default,
    .drive_fn = toy0909_change,
    .pin_value_fn = public_pin_value,
    .pwm_value_fn = public_pwm_value,
};

// ---- The registry with its one added line ---------------------------------------------

namespace {

#define TEST_MODELS(M)                                                                                            \
    RCAGENT_MODELS(M)                                                                                             \
    M(toy0909_model)

const device_model_t *const s_models_with_toy[] = {TEST_MODELS(RCAGENT_MODEL_ADDRESS)};

using ops = std::vector<std::string>;

void run(void (*handler)(cJSON *), const char *json)
{
    cJSON *body = cJSON_Parse(json);
    ASSERT_NE(body, nullptr) << json;
    handler(body);
    cJSON_Delete(body);
}

class AddedModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.write("/home/orangepi/car/master/Deviceld.txt", "AB0909CDEFGHIJ\n");
        start_test_log();
        sim_board_reset();
        model_registry_use_for_tests(s_models_with_toy);
    }
    void TearDown() override { model_registry_use_for_tests({}); }
    TempRoot root_;
};

TEST_F(AddedModelTest, IsChosenByItsNumberAndDrivenLikeAnyOther)
{
    EXPECT_EQ(device_id_for_number("AB0909CDEFGHIJ"), 909);
    ASSERT_EQ(device_id_file_init(), 0);
    ASSERT_EQ(device_mqtt_topic_init(), 0);
    EXPECT_EQ(device_type(), 909);
    EXPECT_EQ(std::string(mqtt_topic_app2dev_number()), "app2dev/AB0909CDEFGHIJ");
    EXPECT_NE(log_text().find("[INFO] 使用玩具车，型号0909\n"), std::string::npos);
    const ops setup = sim_take_ops();
    ASSERT_GE(setup.size(), 5u);
    EXPECT_EQ(ops(setup.begin(), setup.begin() + 4),
              (ops{"pinMode 6 1", "digitalWrite 6 0", "pinMode 16 1", "digitalWrite 16 0"}));
    EXPECT_EQ(setup.back(), "pwmWrite 21 75"); // the neutral function after the set-up

    // Drive (message 3), pin command (message 4), then the stop of the watchdog.
    run(message_3, R"({"pwm_ctrl":{"type":0,"mode":1,"val":200},"pin_setctrl":{}})");
    run(message_3, R"({"pwm_ctrl":{"type":0,"mode":2,"val":100},"pin_setctrl":{}})");
    run(message_4, R"({"pwm_ctrl":{},"pin_setctrl":{"pin":6,"val":1}})");
    run(message_4, R"({"pwm_ctrl":{},"pin_setctrl":{"pin":16,"val":1}})");
    device_stop();
    EXPECT_EQ(sim_take_ops(), (ops{"pwmWrite 21 95", "pwmWrite 21 65", "digitalWrite 6 1", "digitalWrite 16 1",
                                   "pwmWrite 21 75", "digitalWrite 6 0"}));

    // No gun and no close function: neither a gun's line nor a close line.
    device_end_close();
    const std::string log = log_text();
    EXPECT_EQ(log.find("Error: Device tank stop"), std::string::npos);
    EXPECT_EQ(log.find("Calling device_close"), std::string::npos);
    EXPECT_EQ(log.find("Error: Device gpio"), std::string::npos);
}

// The simulator's dashboard shows the model from the agent's description of its record,
// with no entry of its own in the hints: its outputs with their kinds, valid values and
// plain roles, and its drive.
TEST_F(AddedModelTest, AppearsInTheDashboardWithItsOutputsAndRoles)
{
    const std::string hints = read_file(std::string(RCAGENT_SOURCE_DIR) + "/tools/dashboard/models.json");
    json_ptr hinted = json_parse(hints);
    ASSERT_TRUE(hinted);
    ASSERT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(hinted.get(), "models"), "0909"), nullptr);

    std::string error;
    json_ptr views = json_parse(model_views_json(models_describe_json(model_registry()), hints, error));
    ASSERT_TRUE(views) << error;
    const cJSON *toy = cJSON_GetObjectItem(cJSON_GetObjectItem(views.get(), "models"), "0909");
    ASSERT_NE(toy, nullptr);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(toy, "name")), "toy0909");
    std::vector<std::string> shown;
    const cJSON *o = nullptr;
    cJSON_ArrayForEach(o, cJSON_GetObjectItem(toy, "outputs"))
    {
        shown.push_back(std::string(cJSON_GetStringValue(cJSON_GetObjectItem(o, "out"))) + ":" +
                        std::to_string(cJSON_GetObjectItem(o, "pin")->valueint) + " " +
                        cJSON_GetStringValue(cJSON_GetObjectItem(o, "role")) + " " +
                        cJSON_GetStringValue(cJSON_GetObjectItem(o, "show")));
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"pwm:21 hardware PWM value", "digital:6 switch lamp",
                                               "digital:16 switch lamp"}));
    const cJSON *drive = cJSON_GetObjectItem(toy, "drive");
    EXPECT_EQ(cJSON_GetObjectItem(drive, "none"), nullptr);         // it drives
    EXPECT_EQ(cJSON_GetObjectItem(drive, "throttle_min"), nullptr); // and has no threshold
}

// Without its registry line the same number finds no model.
TEST_F(AddedModelTest, WithoutItsRegistryLineTheNumberFindsNoModel)
{
    model_registry_use_for_tests({});
    EXPECT_EQ(device_id_for_number("AB0909CDEFGHIJ"), 0);
    EXPECT_EQ(model_find(909), nullptr);
}

} // namespace
