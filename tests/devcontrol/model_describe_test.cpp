// The models' description (rcagent --describe-models) against the records, and the
// simulator dashboard's hints against that description.
#include "devcontrol/model_describe.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "devcontrol/device_init.h"
#include "devcontrol/model_registry.h"
#include "drivers/driver_test_support.h"
#include "platform/gpio_sim.h"
#include "platform/json.h"
#include "support/test_support.h"

namespace {

using outputs_t = std::set<std::pair<int, std::string>>; // (pin, out)

outputs_t outputs_of(const cJSON *model, const char *only = nullptr)
{
    outputs_t out;
    const cJSON *o = nullptr;
    cJSON_ArrayForEach(o, cJSON_GetObjectItem(model, "outputs"))
    {
        const std::string kind = cJSON_GetObjectItem(o, "out")->valuestring;
        if (only == nullptr || kind == only) out.insert({cJSON_GetObjectItem(o, "pin")->valueint, kind});
    }
    return out;
}

TEST(ModelDescribe, EveryRecordWithItsOwnPinsAndParts)
{
    json_ptr doc = json_parse(models_describe_json(model_registry()));
    ASSERT_TRUE(doc);
    const cJSON *models = cJSON_GetObjectItem(doc.get(), "models");
    ASSERT_EQ(static_cast<size_t>(cJSON_GetArraySize(models)), model_registry().size());
    for (const device_model_t *m : model_registry()) {
        SCOPED_TRACE(m->name);
        const cJSON *d = cJSON_GetObjectItem(models, m->code);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(cJSON_GetObjectItem(d, "id")->valueint, m->id);
        EXPECT_STREQ(cJSON_GetObjectItem(d, "name")->valuestring, m->name);
        outputs_t want;
        for (int pin : m->output_pins) want.insert({pin, "digital"});
        for (int pin : m->pwm_pins) want.insert({pin, "soft"});
        for (const pwm_limit_t &l : m->pwm_limits)
            if (l.pin >= 0) want.insert({l.pin, "pwm"});
        for (int pin : m->drive_soft_pins) want.insert({pin, "soft"});
        for (int pin : m->drive_output_pins) want.insert({pin, "digital"});
        EXPECT_EQ(outputs_of(d), want);
        EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(d, "drive")), m->drive_fn != nullptr);
        EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(d, "gun")), m->gun_command_fn != nullptr);
        EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(d, "serial")), m->serial_run_fn != nullptr);
    }
    // The hardware outputs carry their valid values.
    const cJSON *car = cJSON_GetObjectItem(models, "0101");
    const cJSON *o = nullptr;
    cJSON_ArrayForEach(o, cJSON_GetObjectItem(car, "outputs"))
    {
        if (cJSON_GetObjectItem(o, "pin")->valueint != 2) continue;
        EXPECT_EQ(cJSON_GetObjectItem(o, "min")->valueint, 44);
        EXPECT_EQ(cJSON_GetObjectItem(o, "max")->valueint, 100);
    }
}

// The drive thresholds a record describes are where its drive starts to act: a command
// just below one writes what the smallest command writes, a command at it writes
// something else. (The serial models' drive writes frames, not pins: their own tests.)
TEST(ModelDescribe, ThresholdsAreWhereTheDriveStartsToAct)
{
    scoped_test_log log_guard;
    json_ptr doc = json_parse(models_describe_json(model_registry()));
    const cJSON *models = cJSON_GetObjectItem(doc.get(), "models");
    int checked = 0;
    for (const device_model_t *m : model_registry()) {
        const cJSON *th = cJSON_GetObjectItem(cJSON_GetObjectItem(models, m->code), "thresholds");
        if (th == nullptr || m->serial_run_fn != nullptr) continue;
        SCOPED_TRACE(m->name);
        // The pins the drive writes for one command, the model's own tasks closed.
        auto writes = [&](int mode, int val) {
            sim_board_reset();
            device_init(m->id);
            device_end_close();
            sim_take_ops();
            valt_t v{0, mode, val};
            device_walk_control(&v);
            return sim_take_ops();
        };
        for (const auto &[key, mode] : {std::pair{"throttle_min", 1}, {"turn_min", 3}}) {
            const cJSON *min = cJSON_GetObjectItem(th, key);
            if (min == nullptr) continue;
            SCOPED_TRACE(key);
            EXPECT_EQ(writes(mode, min->valueint - 1), writes(mode, 1));
            EXPECT_NE(writes(mode, min->valueint), writes(mode, min->valueint - 1));
            ++checked;
        }
    }
    EXPECT_GT(checked, 0) << "no model describes a threshold";
    device_init_reset_for_tests();
}

// The dashboard's hints (tools/dashboard/models.json) add drawing to the records' own
// outputs: a hint for a model no record has, or for an output its record does not set
// up, is a stale hand copy.
TEST(ModelDescribe, DashboardHintsNameOnlyWhatTheRecordsHave)
{
    json_ptr hints = json_parse(read_file(std::string(RCAGENT_SOURCE_DIR) + "/tools/dashboard/models.json"));
    ASSERT_TRUE(hints);
    json_ptr doc = json_parse(models_describe_json(model_registry()));
    const cJSON *models = cJSON_GetObjectItem(doc.get(), "models");
    const cJSON *h = nullptr;
    cJSON_ArrayForEach(h, cJSON_GetObjectItem(hints.get(), "models"))
    {
        SCOPED_TRACE(h->string);
        const cJSON *d = cJSON_GetObjectItem(models, h->string);
        ASSERT_NE(d, nullptr) << "hints for a model no record has";
        std::set<std::string> outputs;
        for (const auto &[pin, kind] : outputs_of(d)) outputs.insert(kind + ":" + std::to_string(pin));
        const cJSON *o = nullptr;
        cJSON_ArrayForEach(o, cJSON_GetObjectItem(h, "outputs")) EXPECT_TRUE(outputs.count(o->string))
            << o->string;
        // Facts the records hold are not typed again.
        for (const char *fact : {"id", "code", "inputs", "serial", "steering_wheel"})
            EXPECT_EQ(cJSON_GetObjectItem(h, fact), nullptr) << fact;
        for (const char *fact : {"throttle_min", "turn_min", "none"})
            EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(h, "drive"), fact), nullptr) << fact;
    }
}

} // namespace
