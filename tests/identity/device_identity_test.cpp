// Model code table, model choice and topics from the device number.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "devcontrol/device_init.h"
#include "devcontrol/model_registry.h"
#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "support/test_support.h"

namespace {

constexpr const char *NUMBER_FILE = "/home/orangepi/car/master/Deviceld.txt";

TEST(CodeTable, HashIsOverUnsignedBytes)
{
    EXPECT_EQ(hash("", 10), 0u);
    EXPECT_EQ(hash("0204", 10), 2u); // ((48*32+50)*32+48)*32+52 = 1625652
    // 0xE9 counts as 233, not -23: (233*32+65) % 10 = 1 (signed bytes would give 5).
    EXPECT_EQ(hash("\xe9"
                   "A",
                   10),
              1u);
    EXPECT_EQ(hash("0204", 13), 2u);
}

TEST(CodeTable, ChainsTakeNewEntriesAtTheHead)
{
    hash_table_t *t = createHashTable(10);
    ASSERT_NE(t, nullptr);
    // All three hash to bucket 0.
    insert(t, "0106", 6);
    insert(t, "0202", 9);
    insert(t, "0404", 16);
    ASSERT_NE(t->buckets[0], nullptr);
    EXPECT_STREQ(t->buckets[0]->code, "0404");
    EXPECT_STREQ(t->buckets[0]->next->code, "0202");
    EXPECT_STREQ(t->buckets[0]->next->next->code, "0106");
    EXPECT_EQ(find(t, "0106"), 6);
    EXPECT_EQ(find(t, "0202"), 9);
    EXPECT_EQ(find(t, "0606"), -1); // its bucket (0) is walked to the end
    EXPECT_EQ(find(t, "010"), -1);  // a prefix is not the code
    insert(t, "0202", 99);          // the newer entry shadows the older
    EXPECT_EQ(find(t, "0202"), 99);
    freeHashTable(t);
    EXPECT_EQ(createHashTable(0), nullptr);
}

bool has_device_row(int id) { return model_find(id) != nullptr; }

struct topic_case {
    const char *what;
    const char *file;   // content of the number file
    const char *number; // device_id_function() afterwards
    const char *topic_number;
    int device_id;          // 0: the model-not-found path
    const char *model_line; // logged after the set-up, or null
};

// Test names and failure messages show the case by its name.
void PrintTo(const topic_case &c, std::ostream *os) { *os << c.what; }

// The test main skips the 10 s wait (RCAGENT_STARTUP_WAIT_SCALE=0).
class TopicTest : public ::testing::TestWithParam<topic_case> {};

TEST_P(TopicTest, ModelAndTopicsFollowTheNumber)
{
    const topic_case &c = GetParam();
    TempRoot root;
    root.write(NUMBER_FILE, c.file);
    start_test_log();

    ASSERT_EQ(device_id_file_init(), 0);
    ASSERT_EQ(device_mqtt_topic_init(), 0);

    std::string n = c.topic_number;
    EXPECT_EQ(mqtt_topic_app2dev_number(), "app2dev/" + n);
    EXPECT_EQ(mqtt_topic_dev2app_number(), "dev2app/" + n);
    EXPECT_EQ(mqtt_topic_pure_number(), n);
    EXPECT_EQ(mqtt_topic_ser2dev_number(), "ser2dev/" + n);
    EXPECT_EQ(device_id_function(), c.number);

    std::string log = log_text();
    EXPECT_NE(log.find("[INFO] 开始初始化了"), std::string::npos);
    EXPECT_NE(log.find("[INFO] 判断成功了"), std::string::npos);
    EXPECT_NE(log.find("[INFO] 1:app2dev/" + n + ",2:dev2app/" + n + ",3:" + n + ",4:ser2dev/" + n + "\n"),
              std::string::npos);
    const std::string not_found = "[ERROR] 没有找到设备号,尝试启用备用mqtt,topic进行改名";
    if (c.device_id == 0) {
        EXPECT_NE(log.find(not_found), std::string::npos);
        EXPECT_EQ(device_type(), 0);
    } else {
        EXPECT_EQ(log.find(not_found), std::string::npos);
        EXPECT_NE(log.find(std::string("[INFO] ") + c.model_line + "\n"), std::string::npos);
        // The model was handed to the set-up (which takes its not-found path until the
        // model's driver has added its row).
        if (has_device_row(c.device_id)) {
            EXPECT_EQ(device_type(), c.device_id);
        } else {
            EXPECT_NE(log.find("Error: Device ID " + std::to_string(c.device_id) + " not found!"),
                      std::string::npos);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, TopicTest,
    ::testing::Values(topic_case{"tank", "AB0204CDEFGHIJ", "AB0204CDEFGHIJ", "AB0204CDEFGHIJ", 204,
                                 "使用美卡隆坦克，型号0204"},
                      topic_case{"newline", "AB0204CDEFGHIJ\n", "AB0204CDEFGHIJ", "AB0204CDEFGHIJ", 204,
                                 "使用美卡隆坦克，型号0204"},
                      topic_case{"arm", "XY0502ABCDEFGH\n", "XY0502ABCDEFGH", "XY0502ABCDEFGH", 502,
                                 "使用六自由度抓手机械臂(0502)，型号0502"},
                      topic_case{"code0201", "AB0201CDEFGHIJ", "AB0201CDEFGHIJ", "00000000000000", 0, nullptr},
                      topic_case{"unknown", "ABZZZZCDEFGHIJ\n", "ABZZZZCDEFGHIJ", "00000000000000", 0, nullptr},
                      topic_case{"short", "A\n", "A", "00000000000000", 0, nullptr}),
    [](const ::testing::TestParamInfo<topic_case> &info) { return info.param.what; });

// A backup's line keeps its newline until the topics are built.
TEST(Topics, BackupNumberLosesItsNewline)
{
    TempRoot root;
    root.write("/home/orangepi/car/master/deviceback/Deviceld.txt.202501010000", "AB0105CDEFGHIJ\n");
    start_test_log();
    ASSERT_EQ(device_id_file_init(), 0);
    EXPECT_EQ(device_id_function(), "AB0105CDEFGHIJ\n");
    ASSERT_EQ(device_mqtt_topic_init(), 0);
    EXPECT_EQ(device_id_function(), "AB0105CDEFGHIJ");
    EXPECT_STREQ(mqtt_topic_app2dev_number(), "app2dev/AB0105CDEFGHIJ");
    EXPECT_STREQ(mqtt_topic_pure_number(), "AB0105CDEFGHIJ");
    EXPECT_NE(log_text().find("[INFO] 使用人坐超大车，型号0105\n"), std::string::npos);
}

// The topic buffers hold 14 characters of number; a longer one is cut and warned about.
TEST(Topics, OverlongNumberIsCutToTheBuffers)
{
    TempRoot root;
    root.write(NUMBER_FILE, "AB0204CDEFGHIJKLMN\n");
    start_test_log();
    ASSERT_EQ(device_id_file_init(), 0);
    ASSERT_EQ(device_mqtt_topic_init(), 0);
    EXPECT_STREQ(mqtt_topic_app2dev_number(), "app2dev/AB0204CDEFGHIJ");
    EXPECT_STREQ(mqtt_topic_pure_number(), "AB0204CDEFGHIJ");
    EXPECT_NE(log_text().find("[WARN] 设备号超过14位"), std::string::npos);
}

} // namespace
