// Access verification: the access-check switch, token checks and the 3013/3021 queries.
#pragma once

#include <atomic>
#include <cjson/cJSON.h>
#include <cstdint>

extern std::atomic<uint8_t> VERIFIED_MODE; // access-check switch
extern std::atomic<int> g_verify_index;    // 0 = commands allowed

int receive_jwt(cJSON *body);
int message2006_verify(cJSON *body);
int message2013_recverigy_open(cJSON *body);
int mqtt_verify_data_clear(cJSON *body);
int verify_open_index_init();
void verify_open_query_poll();
