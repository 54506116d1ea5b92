#pragma once
// Carrying out a stored outcome and running one tool call. A batch of tool calls runs call by
// call, each through the tool wrapper that keeps one immutable receipt per task and call id; a
// final outcome moves the task out of "running" in one transaction.
#include <string>

#include "agent/engine/context.h"
#include "agent/engine/engine.h"
#include "agent/types.h"
#include "agent/vision/records.h"
#include "store/db.h"

namespace halvesta::agent::engine {

// Carries out the task's pending outcome; true to go on with the next round, false to end the run.
bool carry_out(const AgentEngine& engine, ModelTurnRequest& ctx);

// One tool call: refused (thrown, nothing written), stopped by the budget (recorded, thrown),
// replayed from its receipt, or executed with its receipt stored (a failing tool is a receipt
// with `ok` false).
// `vision` is the prefetch made for an image-tool call, handed on to the dispatcher.
ToolResult tool_with_knowledge(const store::Store& store, const std::string& task_id, const ToolCall& call,
                               const VisionPrefetch* vision = nullptr);

// The summary of a tool call's "tool" step.
std::string tool_summary(const std::string& name, const ToolResult& result);

}  // namespace halvesta::agent::engine
