// Moved to the device control layer (the model record uses it); kept so that includers
// compile while they move.
#pragma once

#include "devcontrol/valt.h"
