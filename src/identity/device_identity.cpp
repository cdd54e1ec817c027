// Model lookup and MQTT topics.
#include "identity/device_identity.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "devcontrol/device_init.h"
#include "devcontrol/model_registry.h"
#include "identity/device_fileopen.h"
#include "modules/logger/mylog.h"
#include "platform/delay.h"
#include "platform/module_state.h"

namespace {

// Topic buffers are sized for a 14-character number.
constexpr size_t NUMBER_LEN = 14;
constexpr const char *FALLBACK_NUMBER = "00000000000000";

// The topics, set by start-up row 5 before any reader runs. The accessors hand out
// pointers into them, which stay valid: the arrays never move.
struct topics_t {
    char app2dev[23] = "";
    char dev2app[23] = "";
    char ser2dev[23] = "";
    char pure[15] = "";
};
module_state<topics_t> s_topics;

// Every model code of the registry maps to its record's position + 1 (the code's type).
constexpr int CODE_BUCKETS = 10;

int lookup_type(const char *code)
{
    hash_table_t *table = createHashTable(CODE_BUCKETS);
    if (!table) {
        my_zlog_error("设备型号表内存分配失败");
        return -1;
    }
    const auto models = model_registry();
    for (size_t i = 0; i < models.size(); ++i)
        if (models[i]->code != nullptr) insert(table, models[i]->code, static_cast<int>(i) + 1);
    int type = find(table, code);
    freeHashTable(table);
    return type;
}

// Chooses the model for `type` and sets it up; false when the type has no device id.
bool device_judg(int type, const char *code)
{
    const auto models = model_registry();
    if (type < 1 || static_cast<size_t>(type) > models.size()) return false;
    const device_model_t *m = models[static_cast<size_t>(type) - 1];
    device_init(m->id);
    my_zlog_info("%s%s", m->label != nullptr ? m->label : "", code);
    return true;
}

} // namespace

unsigned int hash(const char *text, int count)
{
    uint32_t h = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) h = *p + h * 32u;
    return h % static_cast<uint32_t>(count);
}

hash_table_t *createHashTable(int count)
{
    if (count <= 0) return nullptr;
    hash_table_t *t = new (std::nothrow) hash_table_t;
    if (!t) return nullptr;
    t->count = count;
    t->buckets = new (std::nothrow) hash_entry_t *[count]();
    if (!t->buckets) {
        delete t;
        return nullptr;
    }
    return t;
}

void insert(hash_table_t *table, const char *code, int type)
{
    hash_entry_t *e = new (std::nothrow) hash_entry_t;
    if (!e) return;
    snprintf(e->code, sizeof e->code, "%s", code);
    e->type = type;
    unsigned b = hash(code, table->count);
    e->next = table->buckets[b];
    table->buckets[b] = e;
}

int find(const hash_table_t *table, const char *code)
{
    for (const hash_entry_t *e = table->buckets[hash(code, table->count)]; e; e = e->next)
        if (strcmp(e->code, code) == 0) return e->type;
    return -1;
}

void freeHashTable(hash_table_t *table)
{
    if (!table) return;
    for (int i = 0; i < table->count; ++i) {
        hash_entry_t *e = table->buckets[i];
        while (e) {
            hash_entry_t *next = e->next;
            delete e;
            e = next;
        }
    }
    delete[] table->buckets;
    delete table;
}

int device_mqtt_topic_init()
{
    // A backup's line keeps its newline.
    std::string stored = device_id_function();
    size_t len = stored.size();
    if (len > 0 && stored[len - 1] == '\n') {
        device_id_cut(--len);
        stored.resize(len);
    }
    const char *number = stored.c_str();
    if (len > NUMBER_LEN) my_zlog_warn("设备号超过%zu位, 主题只取前%zu位: %s", NUMBER_LEN, NUMBER_LEN, number);

    char code[5] = "";
    if (len > 2) snprintf(code, sizeof code, "%s", number + 2);
    my_zlog_info("开始初始化了");

    int type = lookup_type(code);
    const bool no_device_id = !device_judg(type, code);
    if (no_device_id) my_zlog_error("没有找到设备号,尝试启用备用mqtt,topic进行改名");
    my_zlog_info("判断成功了");

    startup_wait_ms(10000);

    // An unconfigured unit listens on the fourteen-zero number until it is renamed.
    const char *topic_number = no_device_id ? FALLBACK_NUMBER : number;
    const topics_t t = s_topics.with([&](topics_t &w) {
        snprintf(w.app2dev, sizeof w.app2dev, "app2dev/%.14s", topic_number);
        snprintf(w.dev2app, sizeof w.dev2app, "dev2app/%.14s", topic_number);
        snprintf(w.pure, sizeof w.pure, "%.14s", topic_number);
        snprintf(w.ser2dev, sizeof w.ser2dev, "ser2dev/%.14s", topic_number);
        return w;
    });
    my_zlog_info("1:%s,2:%s,3:%s,4:%s", t.app2dev, t.dev2app, t.pure, t.ser2dev);
    return 0;
}

int device_id_for_number(const char *number)
{
    if (!number || strlen(number) <= 2) return 0;
    char code[5] = "";
    snprintf(code, sizeof code, "%s", number + 2);
    for (const device_model_t *m : model_registry())
        if (m->code != nullptr && strcmp(m->code, code) == 0) return m->id;
    return 0;
}

const char *mqtt_topic_app2dev_number()
{
    return s_topics.with([](const topics_t &t) -> const char * { return t.app2dev; });
}
const char *mqtt_topic_dev2app_number()
{
    return s_topics.with([](const topics_t &t) -> const char * { return t.dev2app; });
}
const char *mqtt_topic_ser2dev_number()
{
    return s_topics.with([](const topics_t &t) -> const char * { return t.ser2dev; });
}
const char *mqtt_topic_pure_number()
{
    return s_topics.with([](const topics_t &t) -> const char * { return t.pure; });
}
