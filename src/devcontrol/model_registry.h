// The list of every model's record, looked up by device id.
#pragma once

#include <span>

#include "devcontrol/device_model.h"

// Every record, in registry order.
std::span<const device_model_t *const> model_registry();
// The record of a device id, or null when no model has it.
const device_model_t *model_find(int id);

// Tests: look records up in `models` instead (an empty span restores the registry).
// Only while no thread looks a record up.
void model_registry_use_for_tests(std::span<const device_model_t *const> models);
