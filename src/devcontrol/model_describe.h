// The models as the records describe them, as JSON for the tools (the simulator's
// dashboard, tests): `rcagent --describe-models` prints it.
#pragma once

#include <span>
#include <string>

#include "devcontrol/device_model.h"

// {"models":{"<code>":{"id","code","name","outputs":[...],"inputs":[...],"drive",
// "steering_wheel","joystick","gun","serial"}, ...}} in registry order. Each output is
// {"pin","out"} with out "digital", "soft" (software PWM, "range" 100) or "pwm"
// (hardware PWM, with its valid "min" and "max"); inputs are pin numbers; the five
// flags say which messages and parts the model has.
std::string models_describe_json(std::span<const device_model_t *const> models);
