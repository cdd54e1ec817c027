// The message dispatcher: envelopes from the brokers and the local socket.
#pragma once

#include <cjson/cJSON.h>

#include "mqtt/command_freshness.h"

struct mosquitto;
struct mosquitto_message;

// One row per message type: `gated` rows pass the access check first. `body_check`
// (optional) runs before the check and may refuse the message; `after` (optional) runs
// after the handler, also when the check refused it.
struct message_route_t {
    int message_type;
    bool gated;
    void (*handler)(cJSON *body);
    bool (*body_check)(cJSON *body) = nullptr;
    void (*after)() = nullptr;
};

// The routing table, ended by a row whose handler is null.
const message_route_t *message_routes();

// Decodes one envelope, applies the access check and runs the handler of its type. Only
// control commands (3, 4, 6, 7) that pass their checks (body, access, their own fields)
// feed the watchdog, before they drive. 3: no object "head" or numeric "message_type";
// 1: body not an object (or a failed 2013); else 0.
int device_message_receive(cJSON *document);

// The same for a command that came from `from` (a broker connection, the socket):
// control commands that arrive stale (mqtt/command_freshness.h) are dropped unhandled.
int device_message_receive_from(cJSON *document, const command_source_t &from);

// A stop was requested: from now on no envelope reaches a handler. Returns once the
// control handlers already running have ended.
void dispatch_close();
bool dispatch_closed();

// Parses a raw payload and dispatches it; unparsable payloads are dropped.
void device_message_receive_text(const char *payload, int len);

// Message callback of every broker client: copies the payload (zero-terminated) and
// dispatches it. The topic is not looked at.
void on_message(struct mosquitto *client, void *slot, const struct mosquitto_message *message);

// The two manual control messages: drive (3) and switch a pin (4).
void message_3(cJSON *body);
void message_4(cJSON *body);

// Type of the last envelope accepted.
int last_message_type();
