// The timing helpers live in the platform layer; this name stays for the application
// core's includers.
#pragma once

#include "platform/delay.h"
