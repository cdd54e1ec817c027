// The page's description of a model: what the agent says of its record
// (`rcagent --describe-models`: outputs, inputs, parts, drive thresholds) with the
// dashboard's drawing hints (tools/dashboard/models.json) laid over it. The hints only
// add what no record knows (roles, how to draw an output, the vehicle's shape and
// motion); a model without hints is still shown, with plain roles.
#pragma once

#include <string>

// The views of every model the agent describes, {"models":{"<code>":{...}}}, from the
// agent's description and the hints file's text. Empty, with `error` set, when the
// description is not one (the hints may be empty or missing models).
std::string model_views_json(const std::string &described, const std::string &hints, std::string &error);
