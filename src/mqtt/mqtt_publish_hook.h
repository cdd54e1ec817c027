// The services' publishing lives in platform/service_publish.h; this name stays for
// the broker side's includers and the tests.
#pragma once

#include "platform/service_publish.h"

using mqtt_publish_fn = service_publish_fn;

// Replaces the brokers' publisher for the services' messages; null restores it.
inline void mqtt_set_publish_hook(mqtt_publish_fn fn) { service_publish_set_hook(fn); }
