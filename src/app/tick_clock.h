// Moved to the platform layer; kept so that includers compile while they move.
#pragma once

#include "platform/tick_clock.h"
