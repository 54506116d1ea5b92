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

// ---- budget and usage ----

struct Budget {
  std::uint32_t maxModelTurns = 0;
  std::uint32_t maxToolCalls = 0;
  std::uint32_t maxDurationSeconds = 0;
  std::uint32_t maxCloudImages = 0;
  std::uint32_t maxCostMinorUsd = 0;
  std::uint32_t maxContextTokens = 0;
  std::uint32_t maxTotalTokens = 0;
  std::uint32_t maxOutputTokens = 0;
  bool operator==(const Budget&) const = default;
  // Every limit within its range, else "VALIDATION_ERROR" "预算超出允许范围".
  void validate() const;
};

struct Usage {
  std::uint32_t modelTurns = 0;
  std::uint32_t toolCalls = 0;
  std::uint32_t inputEstimate = 0;
  std::uint32_t outputEstimate = 0;
  std::uint32_t cloudImages = 0;
  std::uint32_t costMinorUsd = 0;
  bool operator==(const Usage&) const = default;
};

// ---- model turns and tools ----

struct ToolCall {
  std::string callId;
  std::string name;
  json::Value args;
  bool operator==(const ToolCall&) const = default;
};

struct ToolError {
  std::string code;
  bool retryable = false;
  std::string message;
  bool operator==(const ToolError&) const = default;
};

struct ToolResult {
  std::string callId;
  bool ok = false;
  std::optional<json::Value> result;
  std::optional<ToolError> error;
  std::vector<std::string> observationRefs;
  std::uint64_t durationMs = 0;
  std::uint32_t billingEstimate = 0;
  bool operator==(const ToolResult&) const = default;
};

// The result of a call that failed with `error`: not ok, no result, the error's code, retriable
// flag and message; details and current revision are dropped.
ToolResult failure(std::string call_id, AppError error);

// A model turn's decision, tagged by "kind".
struct ToolCallsOutcome {
  std::vector<ToolCall> calls;
  bool operator==(const ToolCallsOutcome&) const = default;
};
struct NeedsInputOutcome {
  std::string question;
  bool operator==(const NeedsInputOutcome&) const = default;
};
struct FinalDraftsOutcome {
  std::vector<std::string> draft_ids;
  std::string summary;
  bool operator==(const FinalDraftsOutcome&) const = default;
};
struct NoActionOutcome {
  std::string reason;
  bool operator==(const NoActionOutcome&) const = default;
};
using ModelOutcome = std::variant<ToolCallsOutcome, NeedsInputOutcome, FinalDraftsOutcome, NoActionOutcome>;

// ---- requests ----

struct CanvasTaskSource {
  std::string boardId;
  std::int64_t revision = 0;
  std::vector<std::string> selectedNodeIds;
  bool operator==(const CanvasTaskSource&) const = default;
};

struct DraftReference {
  std::string kind;  // "board" or "selection"
  std::string id;
  std::int64_t revision = 0;
  bool operator==(const DraftReference&) const = default;
};

struct StartConversation {
  bool allowQueuedRecovery = false;
  std::optional<std::string> expectedAccountId;
  std::string goal;
  std::vector<std::string> selectedPhotoIds;
  std::vector<std::string> focusPhotoIds;
  std::vector<std::string> detailPhotoIds;
  std::uint32_t targetCount = 0;
  Budget budget;
  std::optional<std::int64_t> consentId;
  std::optional<CanvasTaskSource> sourceBoard;
  std::optional<DraftReference> continuation;
  bool operator==(const StartConversation&) const = default;
};
struct StartCanvasTask {
  std::string goal;
  std::vector<std::string> selectedPhotoIds;
  std::uint32_t targetCount = 0;
  Budget budget;
  std::optional<std::int64_t> consentId;
  std::optional<CanvasTaskSource> sourceBoard;
  bool operator==(const StartCanvasTask&) const = default;
};
struct StartTask {
  std::string goal;
  std::vector<std::string> selectedPhotoIds;
  std::uint32_t targetCount = 0;
  Budget budget;
  std::optional<std::int64_t> consentId;
  bool operator==(const StartTask&) const = default;
};
struct PauseTask {
  std::string taskId;
  bool operator==(const PauseTask&) const = default;
};
struct CancelTask {
  std::string taskId;
  bool operator==(const CancelTask&) const = default;
};
struct ResumeTask {
  std::string taskId;
  Budget budget;
  bool operator==(const ResumeTask&) const = default;
};
struct SubmitFeedback {
  std::string taskId;
  std::string answer;
  bool operator==(const SubmitFeedback&) const = default;
};
struct CloseTask {
  std::string taskId;
  bool operator==(const CloseTask&) const = default;
};
// Tagged by "type"; the alternatives stand in declared order.
using TaskCommand = std::variant<StartConversation, StartCanvasTask, StartTask, PauseTask, CancelTask, ResumeTask,
                                 SubmitFeedback, CloseTask>;

struct AgentRequest {
  std::string requestId;
  std::string projectId;
  TaskCommand command;
  bool operator==(const AgentRequest&) const = default;
};

// ---- the task and its pieces ----

struct Task {
  std::string id;
  std::string projectId;
  std::string goal;
  std::int64_t baseRevision = 0;
  std::int64_t memoryRevision = 0;
  std::vector<std::string> allowedPhotoIds;
  std::vector<std::string> selectedPhotoIds;
  std::uint32_t targetCount = 0;
  std::string state;
  std::string reason;
  Budget budget;
  Usage usage;
  std::uint64_t elapsedMs = 0;
  std::optional<std::string> question;
  std::optional<std::string> answer;
  std::vector<std::string> finalDraftIds;
  std::optional<ModelOutcome> pending;
  std::string providerId;
  std::optional<std::int64_t> consentId;
  std::string createdAt;
  std::string updatedAt;
  bool operator==(const Task&) const = default;
};

// One photo decision of a selection draft.
struct DraftItem {
  std::string photo_id;
  std::string proposed_action;  // "keep", "reject" or "undecided"
  std::int64_t position = 0;
  std::string rationale;
  bool operator==(const DraftItem&) const = default;
};

// One message of the model protocol kept in a checkpoint.
struct ProtocolMessage {
  std::string kind;
  json::Value body;
  bool operator==(const ProtocolMessage&) const = default;
};

// ---- views sent to the interface (only written) ----

struct Step {
  std::int64_t id = 0;
  std::string kind;
  std::string summary;
  std::string createdAt;
};

struct Draft {
  std::string id;
  std::string projectId;
  std::string taskId;
  std::string title;
  std::int64_t baseRevision = 0;
  std::int64_t revision = 0;
  std::string state;
  bool stale = false;
  std::string summary;
  std::vector<DraftItem> items;
  std::string createdAt;
};

struct VisionRecoveryView {
  std::string state;
  std::uint32_t images = 0;
};

struct ConversationMessage {
  std::int64_t id = 0;  // the source task_messages row
  std::string role;     // "user" or "assistant"
  std::string content;
  std::string createdAt;
  bool operator==(const ConversationMessage&) const = default;
};

struct TaskView {
  json::Value memoryTrace;
  std::vector<json::Value> photoJudgments;
  std::optional<std::string> queueCancellation;
  std::optional<VisionRecoveryView> visionRecovery;
  std::vector<json::Value> creativeReferences;
  std::vector<json::Value> knowledgeSearches;
  std::vector<json::Value> draftLineage;
  std::vector<json::Value> preferenceProposals;
  json::Value continuation;
  std::vector<json::Value> inspectedPhotos;
  bool conversation = false;
  std::vector<ConversationMessage> messages;
  std::optional<json::Ordered> budgetIssue;  // the budget stop record in its own text form
  std::string draftEvidence = "[]";  // the canonical text of the summaries' JSON array
  bool canvasTask = false;
  std::optional<CanvasTaskSource> canvasSource;
  std::vector<json::Ordered> boardDrafts;  // each board in its own snake-case form
  std::string id;
  std::string goal;
  std::int64_t baseRevision = 0;
  std::string state;
  std::string reason;
  Budget budget;
  Usage usage;
  std::uint64_t elapsedMs = 0;
  std::optional<std::string> question;
  std::vector<std::string> finalDraftIds;
  std::string providerId;
  std::vector<Step> steps;
  std::string createdAt;
};

struct AgentProjection {
  std::vector<TaskView> tasks;
  std::vector<Draft> drafts;
};

struct ChatJobView {
  std::string state;
  std::optional<std::string> text;
};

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
