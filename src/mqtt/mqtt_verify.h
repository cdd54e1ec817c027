// Access verification: the access-check switch, token checks and the 3013/3021 queries.
//
// Every message goes out on the bare-number topic through every usable broker, QoS 0.
// Tokens are credentials: log lines show them only redacted (length and first
// characters), see token_redacted().
#pragma once

#include <cjson/cJSON.h>
#include <cstdint>
#include <string>

// The access-check switch (1: on), as the last 2013 set it.
uint8_t verified_mode();
void verified_mode_set(uint8_t mode);
// The latest token verdict, 0 = commands allowed.
int verify_index();
void verify_index_set(int index);

// The verification clock: 5 ms ticks, starts at 6000, held at 20000; counts from
// verify_count_start() on (the clock thread's start); verify_count_stop() holds it
// still again (tests).
int verify_count();
void verify_count_set(int ticks);
void verify_count_start();
void verify_count_stop();

// RCAGENT_ACCESS_STRICT=on: back-end messages only from ser2dev/<number>, and with the
// access check on, only tokens the back end has confirmed drive.
bool access_strict();
// A back-end message type (2002, 2006, 2011, 2013, 2016, 2028).
bool is_backend_message(int type);

// Token check of a gated command's body ("token", "token_time"): 1 when the fields are
// missing or empty, else 0. `*verdict` (when given) gets this command's own verdict,
// 0 = allowed; verify_index() follows it but may already hold another command's.
int receive_jwt(cJSON *body, int *verdict = nullptr);
// Sends one 3006 confirmation request for `token` with a new request id; 0, or -1 when
// the document cannot be built.
int send_jwtser(const char *token);
// Answer 2006: 0, 1 (fields missing) or 2 (refused).
int message2006_verify(cJSON *body);
// Switch message 2013 (an encrypted string body): 0 when the switch was set, else -1.
int message2013_recverigy_open(cJSON *body);
// Forced re-confirmation 2016; answers with 3021. 0, or -1 when the answer cannot be built.
int mqtt_verify_data_clear(cJSON *body);
// Sends one 3021 answer with `status` ("1", "0" or "2"); -1 when it cannot be built.
int mqtt_verify_clear_send(const char *status);
// Starts the 3013 query series (sends the first query); 0, or -1 when it cannot be built.
int verify_open_index_init();
// Every 100 ms on the heartbeat thread: the next 3013 query once 3 whole seconds have
// passed since the previous one, at most three in all.
void verify_open_query_poll();
// True while the 3013 series is out: sent, neither answered nor given up.
bool verify_open_query_pending();
// Whole seconds during which verify_open_query_poll surely does nothing (INT32_MAX
// while no series is out).
int verify_open_query_quiet_s();
// Sends one 3013 query; -1 when the document cannot be built.
int message_sendopen_verify();

// Start-up check of the message key (RCAGENT_MESSAGE_KEY): logs an error and returns -1
// while it is unset (every 2013 is then refused as undecryptable), else 0.
int mqtt_verify_key_check();

// "eyJh...(len=120)": the token's length and, for tokens of 16 or more characters, its
// first four characters. The only form in which a token reaches the log.
std::string token_redacted(const char *token);

// Whole-second clock of the retry and query timing; null restores time(). For tests.
void mqtt_verify_set_clock(int64_t (*now_s)());
