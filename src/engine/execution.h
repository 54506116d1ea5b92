#pragma once
// Carrying out a stored outcome and running one tool call. A batch of tool calls runs call by
// call, each through the tool wrapper that keeps one immutable receipt per task and call id; a
// final outcome moves the task out of "running" in one transaction.
#include <optional>
#include <string>

#include "agent/types.h"
#include "engine/context.h"
#include "engine/engine.h"
#include "knowledge/cloud_client.h"
#include "store/db.h"
#include "vision/records.h"

namespace halvesta::agent::engine {

// Carries out the task's pending outcome; true to go on with the next round, false to end the run.
bool carry_out(const AgentEngine& engine, ModelTurnRequest& ctx);

// The knowledge client of a task's tool call: only for an "openai" task of an engine whose
// OpenAI-style provider works under a cloud account, made of that provider's identity and account.
std::optional<knowledge::KnowledgeClient> knowledge_client(const AgentEngine& engine, const Task& task);

// One tool call: refused (thrown, nothing written), stopped by the budget (recorded, thrown),
// replayed from its receipt, or executed with its receipt stored (a failing tool is a receipt
// with `ok` false). With a knowledge client, a knowledge tool first checks the signed-in account
// and the task's bound identity ("AUTH_CHANGED") and asks the cloud service outside the write
// transaction. `vision` is the prefetch made for an image-tool call, handed on to the dispatcher.
ToolResult tool_with_knowledge(const store::Store& store, const std::string& task_id, const ToolCall& call,
                               const knowledge::KnowledgeClient* client = nullptr,
                               const VisionPrefetch* vision = nullptr);

// The summary of a tool call's "tool" step.
std::string tool_summary(const std::string& name, const ToolResult& result);

}  // namespace halvesta::agent::engine
