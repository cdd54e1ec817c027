// The message dispatcher.
#pragma once

#include <cjson/cJSON.h>

// Decodes one envelope, feeds the watchdog, applies the access check and runs the
// handler of its type. 3: no object "head" or numeric "message_type"; 1: body not an
// object (or a failed 2013); else 0.
int device_message_receive(cJSON *document);

// Parses a raw payload and dispatches it; unparsable payloads are dropped.
void device_message_receive_text(const char *payload, int len);
