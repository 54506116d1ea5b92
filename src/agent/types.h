#pragma once
// The records of the agent protocol: requests and their commands, the stored task, model outcomes,
// tool calls and results, budgets and usage, draft items, protocol messages and the views the
// interface is sent.
//
// Every record has two JSON forms: the text form (`text`, members in declared order, an absent
// optional as null unless a record says otherwise) and the value form (`value`, the same members
// with keys in ascending byte order at every depth; every fingerprint is taken over it).
//
// Readers (`read_*`) take a parsed value and throw json::JsonError worded after what went wrong:
// a record is an object (members in any order) or an array of its members in declared order;
// records that refuse unknown members say so. Problems of the value's outer kind or of a tag are
// thrown as `ShapeError`, so that readers of stored text can add the position (`agent::parse`).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "store/domain.h"

namespace halvesta::agent {

// A read failure in the shape of the value itself (its JSON kind, its tag) rather than in a member.
class ShapeError : public json::JsonError {
 public:
  using json::JsonError::JsonError;
};

}  // namespace halvesta::agent

// The records, each with its fields once (agent/types.records.json).
#include "agent/types.records.h"

namespace halvesta::agent {

// The result of a call that failed with `error`: not ok, no result, the error's code, retriable
// flag and message; details and current revision are dropped.
ToolResult failure(std::string call_id, AppError error);

// ---- JSON forms ----

json::Ordered text(const Budget& r);
json::Ordered text(const Usage& r);
json::Ordered text(const ToolCall& r);
json::Ordered text(const ToolError& r);
json::Ordered text(const ToolResult& r);
json::Ordered text(const ModelOutcome& r);
json::Ordered text(const CanvasTaskSource& r);
json::Ordered text(const DraftReference& r);
// A "StartConversation" leaves out `allowQueuedRecovery` when false and `detailPhotoIds` when
// empty; every other member is always written.
json::Ordered text(const TaskCommand& r);
json::Ordered text(const AgentRequest& r);
json::Ordered text(const Task& r);
json::Ordered text(const DraftItem& r);
json::Ordered text(const ProtocolMessage& r);
json::Ordered text(const Step& r);
json::Ordered text(const Draft& r);
json::Ordered text(const VisionRecoveryView& r);
json::Ordered text(const ConversationMessage& r);
json::Ordered text(const TaskView& r);
json::Ordered text(const AgentProjection& r);
json::Ordered text(const ChatJobView& r);

// The projection's records written straight to compact text, members in declared order; `text`
// of them is this text read back.
void append_json(std::string& out, const Step& r);
void append_json(std::string& out, const Draft& r);
void append_json(std::string& out, const ConversationMessage& r);
void append_json(std::string& out, const TaskView& r);
void append_json(std::string& out, const AgentProjection& r);

// The value form of any record above.
template <class R>
json::Value value(const R& record) {
  return json::Value(text(record));
}

// ---- readers ----
// Strict (unknown members refused): Budget, ToolCall, ModelOutcome, CanvasTaskSource,
// DraftReference, TaskCommand, AgentRequest, DraftItem. Lenient (unknown members ignored): Usage,
// ToolError, ToolResult, Task, ProtocolMessage.

Budget read_budget(const json::Ordered& v);
Usage read_usage(const json::Ordered& v);
ToolCall read_tool_call(const json::Ordered& v);
ToolError read_tool_error(const json::Ordered& v);
ToolResult read_tool_result(const json::Ordered& v);
ModelOutcome read_outcome(const json::Ordered& v);
CanvasTaskSource read_canvas_source(const json::Ordered& v);
DraftReference read_draft_reference(const json::Ordered& v);
TaskCommand read_command(const json::Ordered& v);
AgentRequest read_request(const json::Ordered& v);
Task read_task(const json::Ordered& v);
DraftItem read_draft_item(const json::Ordered& v);
ProtocolMessage read_protocol_message(const json::Ordered& v);
std::vector<std::string> read_strings(const json::Ordered& v);

// The argument "request" of "agent_request", already parsed: members are examined in ascending
// order of their names.
inline AgentRequest read_request(const json::Value& v) { return read_request(json::Ordered(v)); }

// The variant name of a command ("StartTask", ...) and of an outcome ("tool_calls", ...).
std::string_view type_name(const TaskCommand& command);
std::string_view kind_name(const ModelOutcome& outcome);

}  // namespace halvesta::agent
