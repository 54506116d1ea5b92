#pragma once
// The embedded JSON Schema every agent request must satisfy, written back to JSON, before anything
// else is looked at: the envelope, the eight commands and the ranges of their members. Every
// object in it refuses members it does not list; texts count characters.
#include "agent/types.h"
#include "base/json.h"

namespace halvesta::agent::engine {

// The schema (draft 2020-12, within the shared validator's keyword subset).
const json::Value& request_schema();

// Throws "VALIDATION_ERROR" "工具参数不符合严格 schema" unless the request's value form satisfies
// the schema.
void check_request_schema(const AgentRequest& request);

}  // namespace halvesta::agent::engine
