#include "agent/types.h"

#include "agent/record_reader.h"

#include <array>
#include <functional>
#include <limits>
#include <span>
#include <utility>


namespace halvesta::agent {
namespace reader {

using json::JsonError;
using J = json::Ordered;

// ---------------------------------------------------------------------------------------------
// Reading.

namespace {
std::string tick(std::string_view name) { return "`" + std::string(name) + "`"; }

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": how read failures list what was expected.
std::string expected_names(std::span<const std::string_view> names) {
  if (names.empty()) return "no fields";
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + tick(names[i]);
  return out;
}

std::string elements(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }
}  // namespace

std::string describe(const J& v) {
  if (v.is_array()) return "sequence";
  if (v.is_object()) return "map";
  return json::describe(json::Value(v));
}

[[noreturn]] void wrong_kind(const J& v, std::string_view expected) {
  throw JsonError("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

std::string text_of(const J& v) {
  if (!v.is_string()) wrong_kind(v, "a string");
  return v.get<std::string>();
}

std::optional<std::string> opt_text_of(const J& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) wrong_kind(v, "a string or null");
  return v.get<std::string>();
}

bool bool_of(const J& v) {
  if (!v.is_boolean()) wrong_kind(v, "a boolean");
  return v.get<bool>();
}

std::uint32_t u32_of(const J& v) {
  return static_cast<std::uint32_t>(json::get_uint(json::Value(v), std::numeric_limits<std::uint32_t>::max(), "u32"));
}
std::uint64_t u64_of(const J& v) { return json::get_uint64(json::Value(v)); }
std::int64_t i64_of(const J& v) { return json::get_int64(json::Value(v)); }
std::optional<std::int64_t> opt_i64_of(const J& v) {
  if (v.is_null()) return std::nullopt;
  return i64_of(v);
}

std::vector<std::string> strings_of(const J& v) { return list_of<std::string>(v, text_of); }



namespace {
// A member's problem is never a shape problem of the outer value, even when the member is itself
// a record of the wrong kind.
void read_member(const std::function<void(std::size_t, const J&)>& read, std::size_t i, const J& value) {
  try {
    read(i, value);
  } catch (const ShapeError& e) {
    throw JsonError(e.what());
  }
}
}  // namespace

void read_members(const J& v, std::string_view record, std::span<const Member> members, Unknown unknown,
                  const std::function<void(std::size_t, const J&)>& read, std::string_view tag, std::size_t first) {
  if (v.is_array()) {
    const std::size_t given = v.size() - first;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i >= given) {
        if (members[i].may_end) continue;
        throw JsonError("invalid length " + std::to_string(i) + ", expected " + std::string(record) + " with " +
                        elements(members.size()));
      }
      read_member(read, i, v[first + i]);
    }
    if (given > members.size())
      throw JsonError("invalid length " + std::to_string(given) + ", expected " + std::string(record) + " with " +
                      elements(members.size()));
    return;
  }
  if (!v.is_object()) throw ShapeError("invalid type: " + describe(v) + ", expected struct " + std::string(record));
  std::vector<std::string_view> names;
  for (const Member& m : members) names.push_back(m.name);
  std::vector<bool> seen(members.size(), false);
  for (const auto& [key, value] : v.items()) {
    if (!tag.empty() && key == tag) continue;
    std::size_t i = 0;
    while (i < members.size() && members[i].name != key) ++i;
    if (i == members.size()) {
      if (unknown == Unknown::Ignore) continue;
      throw JsonError("unknown field " + tick(key) + ", expected " + expected_names(names));
    }
    if (seen[i]) throw JsonError("duplicate field " + tick(key));
    seen[i] = true;
    read_member(read, i, value);
  }
  for (std::size_t i = 0; i < members.size(); ++i)
    if (!seen[i] && members[i].required) json::missing_field(members[i].name);
}

std::size_t variant_of(const J& v, std::string_view tag, std::span<const std::string_view> names,
                       std::string_view record) {
  const J* tag_value = nullptr;
  if (v.is_object()) {
    auto it = v.find(std::string(tag));
    if (it == v.end()) throw ShapeError("missing field " + tick(tag));
    tag_value = &*it;
  } else if (v.is_array()) {
    if (v.empty()) throw ShapeError("invalid length 0, expected " + std::string(record) + " tagged by " + tick(tag));
    tag_value = &v[0];
  } else {
    throw ShapeError("invalid type: " + describe(v) + ", expected internally tagged enum " + std::string(record));
  }
  if (!tag_value->is_string()) throw ShapeError("invalid type: " + describe(*tag_value) + ", expected variant identifier");
  const std::string& name = tag_value->get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  throw ShapeError("unknown variant " + tick(name) + ", expected " + expected_names(names));
}

void read_variant(const J& v, std::string_view tag, std::string_view record, std::span<const Member> members,
                  const std::function<void(std::size_t, const J&)>& read) {
  read_members(v, record, members, Unknown::Refuse, read, tag, v.is_array() ? 1 : 0);
}

}  // namespace reader

// ---- declarations ----
// Each record's fields, once: its text and value forms and its reader follow from them.

constexpr auto declaration(const Budget*) {
  return record::declare<Budget>(
      "Budget", record::UnknownKeys::Refuse, record::field("maxModelTurns", &Budget::maxModelTurns),
      record::field("maxToolCalls", &Budget::maxToolCalls),
      record::field("maxDurationSeconds", &Budget::maxDurationSeconds),
      record::field("maxCloudImages", &Budget::maxCloudImages),
      record::field("maxCostMinorUsd", &Budget::maxCostMinorUsd),
      record::field("maxContextTokens", &Budget::maxContextTokens),
      record::field("maxTotalTokens", &Budget::maxTotalTokens),
      record::field("maxOutputTokens", &Budget::maxOutputTokens));
}

constexpr auto declaration(const Usage*) {
  return record::declare<Usage>("Usage", record::UnknownKeys::Skip, record::field("modelTurns", &Usage::modelTurns),
                                record::field("toolCalls", &Usage::toolCalls),
                                record::field("inputEstimate", &Usage::inputEstimate),
                                record::field("outputEstimate", &Usage::outputEstimate),
                                record::field("cloudImages", &Usage::cloudImages),
                                record::field("costMinorUsd", &Usage::costMinorUsd));
}

constexpr auto declaration(const ToolCall*) {
  return record::declare<ToolCall>("ToolCall", record::UnknownKeys::Refuse, record::field("callId", &ToolCall::callId),
                                   record::field("name", &ToolCall::name), record::field("args", &ToolCall::args));
}

constexpr auto declaration(const ToolError*) {
  return record::declare<ToolError>("ToolError", record::UnknownKeys::Skip, record::field("code", &ToolError::code),
                                    record::field("retryable", &ToolError::retryable),
                                    record::field("message", &ToolError::message));
}

constexpr auto declaration(const ToolResult*) {
  return record::declare<ToolResult>(
      "ToolResult", record::UnknownKeys::Skip, record::field("callId", &ToolResult::callId),
      record::field("ok", &ToolResult::ok), record::field("result", &ToolResult::result),
      record::field("error", &ToolResult::error), record::field("observationRefs", &ToolResult::observationRefs),
      record::field("durationMs", &ToolResult::durationMs),
      record::field("billingEstimate", &ToolResult::billingEstimate));
}

// The outcomes' declared names are their "kind" tags.
constexpr auto declaration(const ToolCallsOutcome*) {
  return record::declare<ToolCallsOutcome>("tool_calls", record::UnknownKeys::Refuse,
                                           record::field("calls", &ToolCallsOutcome::calls));
}
constexpr auto declaration(const NeedsInputOutcome*) {
  return record::declare<NeedsInputOutcome>("needs_input", record::UnknownKeys::Refuse,
                                            record::field("question", &NeedsInputOutcome::question));
}
constexpr auto declaration(const FinalDraftsOutcome*) {
  return record::declare<FinalDraftsOutcome>("final_drafts", record::UnknownKeys::Refuse,
                                             record::field("draft_ids", &FinalDraftsOutcome::draft_ids),
                                             record::field("summary", &FinalDraftsOutcome::summary));
}
constexpr auto declaration(const NoActionOutcome*) {
  return record::declare<NoActionOutcome>("no_action", record::UnknownKeys::Refuse,
                                          record::field("reason", &NoActionOutcome::reason));
}

constexpr auto declaration(const CanvasTaskSource*) {
  return record::declare<CanvasTaskSource>("CanvasTaskSource", record::UnknownKeys::Refuse,
                                           record::field("boardId", &CanvasTaskSource::boardId),
                                           record::field("revision", &CanvasTaskSource::revision),
                                           record::field("selectedNodeIds", &CanvasTaskSource::selectedNodeIds));
}

constexpr auto declaration(const DraftReference*) {
  return record::declare<DraftReference>("DraftReference", record::UnknownKeys::Refuse,
                                         record::field("kind", &DraftReference::kind),
                                         record::field("id", &DraftReference::id),
                                         record::field("revision", &DraftReference::revision));
}

// The commands' declared names are their "type" tags. A "StartConversation" of an older
// interface may stop before its recovery flag, its detail photos and its continuation.
constexpr auto declaration(const StartConversation*) {
  using C = StartConversation;
  return record::declare<C>(
      "StartConversation", record::UnknownKeys::Refuse,
      record::field("allowQueuedRecovery", &C::allowQueuedRecovery, record::WhenSet | record::MayEnd),
      record::field("expectedAccountId", &C::expectedAccountId), record::field("goal", &C::goal),
      record::field("selectedPhotoIds", &C::selectedPhotoIds), record::field("focusPhotoIds", &C::focusPhotoIds),
      record::field("detailPhotoIds", &C::detailPhotoIds, record::WhenSet | record::MayEnd),
      record::field("targetCount", &C::targetCount), record::field("budget", &C::budget),
      record::field("consentId", &C::consentId), record::field("sourceBoard", &C::sourceBoard),
      record::field("continuation", &C::continuation, record::MayEnd));
}
constexpr auto declaration(const StartCanvasTask*) {
  using C = StartCanvasTask;
  return record::declare<C>("StartCanvasTask", record::UnknownKeys::Refuse, record::field("goal", &C::goal),
                            record::field("selectedPhotoIds", &C::selectedPhotoIds),
                            record::field("targetCount", &C::targetCount), record::field("budget", &C::budget),
                            record::field("consentId", &C::consentId), record::field("sourceBoard", &C::sourceBoard));
}
constexpr auto declaration(const StartTask*) {
  using C = StartTask;
  return record::declare<C>("StartTask", record::UnknownKeys::Refuse, record::field("goal", &C::goal),
                            record::field("selectedPhotoIds", &C::selectedPhotoIds),
                            record::field("targetCount", &C::targetCount), record::field("budget", &C::budget),
                            record::field("consentId", &C::consentId));
}
constexpr auto declaration(const PauseTask*) {
  return record::declare<PauseTask>("PauseTask", record::UnknownKeys::Refuse,
                                    record::field("taskId", &PauseTask::taskId));
}
constexpr auto declaration(const CancelTask*) {
  return record::declare<CancelTask>("CancelTask", record::UnknownKeys::Refuse,
                                     record::field("taskId", &CancelTask::taskId));
}
constexpr auto declaration(const ResumeTask*) {
  return record::declare<ResumeTask>("ResumeTask", record::UnknownKeys::Refuse,
                                     record::field("taskId", &ResumeTask::taskId),
                                     record::field("budget", &ResumeTask::budget));
}
constexpr auto declaration(const SubmitFeedback*) {
  return record::declare<SubmitFeedback>("SubmitFeedback", record::UnknownKeys::Refuse,
                                         record::field("taskId", &SubmitFeedback::taskId),
                                         record::field("answer", &SubmitFeedback::answer));
}
constexpr auto declaration(const CloseTask*) {
  return record::declare<CloseTask>("CloseTask", record::UnknownKeys::Refuse,
                                    record::field("taskId", &CloseTask::taskId));
}

constexpr auto declaration(const AgentRequest*) {
  return record::declare<AgentRequest>("AgentRequest", record::UnknownKeys::Refuse,
                                       record::field("requestId", &AgentRequest::requestId),
                                       record::field("projectId", &AgentRequest::projectId),
                                       record::field("command", &AgentRequest::command));
}

// A task stored before memory revisions were kept has none: it reads as 0.
constexpr auto declaration(const Task*) {
  return record::declare<Task>(
      "Task", record::UnknownKeys::Skip, record::field("id", &Task::id), record::field("projectId", &Task::projectId),
      record::field("goal", &Task::goal), record::field("baseRevision", &Task::baseRevision),
      record::field("memoryRevision", &Task::memoryRevision, record::Defaulted),
      record::field("allowedPhotoIds", &Task::allowedPhotoIds),
      record::field("selectedPhotoIds", &Task::selectedPhotoIds), record::field("targetCount", &Task::targetCount),
      record::field("state", &Task::state), record::field("reason", &Task::reason),
      record::field("budget", &Task::budget), record::field("usage", &Task::usage),
      record::field("elapsedMs", &Task::elapsedMs), record::field("question", &Task::question),
      record::field("answer", &Task::answer), record::field("finalDraftIds", &Task::finalDraftIds),
      record::field("pending", &Task::pending), record::field("providerId", &Task::providerId),
      record::field("consentId", &Task::consentId), record::field("createdAt", &Task::createdAt),
      record::field("updatedAt", &Task::updatedAt));
}

constexpr auto declaration(const DraftItem*) {
  return record::declare<DraftItem>("DraftItem", record::UnknownKeys::Refuse,
                                    record::field("photo_id", &DraftItem::photo_id),
                                    record::field("proposed_action", &DraftItem::proposed_action),
                                    record::field("position", &DraftItem::position),
                                    record::field("rationale", &DraftItem::rationale));
}

constexpr auto declaration(const ProtocolMessage*) {
  return record::declare<ProtocolMessage>("ProtocolMessage", record::UnknownKeys::Skip,
                                          record::field("kind", &ProtocolMessage::kind),
                                          record::field("body", &ProtocolMessage::body));
}

// The views below are only written.
constexpr auto declaration(const Step*) {
  return record::declare<Step>("Step", record::UnknownKeys::Refuse, record::field("id", &Step::id),
                               record::field("kind", &Step::kind), record::field("summary", &Step::summary),
                               record::field("createdAt", &Step::createdAt));
}

constexpr auto declaration(const Draft*) {
  return record::declare<Draft>(
      "Draft", record::UnknownKeys::Refuse, record::field("id", &Draft::id),
      record::field("projectId", &Draft::projectId), record::field("taskId", &Draft::taskId),
      record::field("title", &Draft::title), record::field("baseRevision", &Draft::baseRevision),
      record::field("revision", &Draft::revision), record::field("state", &Draft::state),
      record::field("stale", &Draft::stale), record::field("summary", &Draft::summary),
      record::field("items", &Draft::items), record::field("createdAt", &Draft::createdAt));
}

constexpr auto declaration(const VisionRecoveryView*) {
  return record::declare<VisionRecoveryView>("VisionRecoveryView", record::UnknownKeys::Refuse,
                                             record::field("state", &VisionRecoveryView::state),
                                             record::field("images", &VisionRecoveryView::images));
}

constexpr auto declaration(const ConversationMessage*) {
  return record::declare<ConversationMessage>("ConversationMessage", record::UnknownKeys::Refuse,
                                              record::field("id", &ConversationMessage::id),
                                              record::field("role", &ConversationMessage::role),
                                              record::field("content", &ConversationMessage::content),
                                              record::field("createdAt", &ConversationMessage::createdAt));
}

// `draftEvidence` is already the canonical text of its array.
constexpr auto declaration(const TaskView*) {
  using V = TaskView;
  return record::declare<V>(
      "TaskView", record::UnknownKeys::Refuse, record::field("memoryTrace", &V::memoryTrace),
      record::field("photoJudgments", &V::photoJudgments), record::field("queueCancellation", &V::queueCancellation),
      record::field("visionRecovery", &V::visionRecovery),
      record::field("creativeReferences", &V::creativeReferences),
      record::field("knowledgeSearches", &V::knowledgeSearches), record::field("draftLineage", &V::draftLineage),
      record::field("preferenceProposals", &V::preferenceProposals), record::field("continuation", &V::continuation),
      record::field("inspectedPhotos", &V::inspectedPhotos), record::field("conversation", &V::conversation),
      record::field("messages", &V::messages), record::field("budgetIssue", &V::budgetIssue),
      record::field("draftEvidence", &V::draftEvidence, record::Raw), record::field("canvasTask", &V::canvasTask),
      record::field("canvasSource", &V::canvasSource), record::field("boardDrafts", &V::boardDrafts),
      record::field("id", &V::id), record::field("goal", &V::goal), record::field("baseRevision", &V::baseRevision),
      record::field("state", &V::state), record::field("reason", &V::reason), record::field("budget", &V::budget),
      record::field("usage", &V::usage), record::field("elapsedMs", &V::elapsedMs),
      record::field("question", &V::question), record::field("finalDraftIds", &V::finalDraftIds),
      record::field("providerId", &V::providerId), record::field("steps", &V::steps),
      record::field("createdAt", &V::createdAt));
}

constexpr auto declaration(const ChatJobView*) {
  return record::declare<ChatJobView>("ChatJobView", record::UnknownKeys::Refuse,
                                      record::field("state", &ChatJobView::state),
                                      record::field("text", &ChatJobView::text));
}

// The variants are read by their own readers wherever they are members.
void read_into(const json::Ordered& v, ModelOutcome& out) { out = read_outcome(v); }
void read_into(const json::Ordered& v, TaskCommand& out) { out = read_command(v); }

// ---------------------------------------------------------------------------------------------

using namespace reader;

void Budget::validate() const {
  struct Range {
    std::uint32_t value, low, high;
  };
  const Range ranges[] = {{maxModelTurns, 1, 200},         {maxToolCalls, 1, 1000},
                          {maxDurationSeconds, 1, 7200},    {maxCloudImages, 0, 100},
                          {maxCostMinorUsd, 0, 100000},     {maxContextTokens, 128, 256000},
                          {maxTotalTokens, 128, 2000000},   {maxOutputTokens, 128, 16000}};
  for (const Range& r : ranges)
    if (r.value < r.low || r.value > r.high) throw AppError("VALIDATION_ERROR", "预算超出允许范围");
}

ToolResult failure(std::string call_id, AppError error) {
  ToolResult r;
  r.callId = std::move(call_id);
  r.ok = false;
  r.error = ToolError{error.code(), error.retriable(), error.message()};
  return r;
}

std::string_view type_name(const TaskCommand& command) { return Alternatives<TaskCommand>::names[command.index()]; }
std::string_view kind_name(const ModelOutcome& outcome) { return Alternatives<ModelOutcome>::names[outcome.index()]; }

// ---- readers ----

Budget read_budget(const J& v) { return read_record<Budget>(v); }
Usage read_usage(const J& v) { return read_record<Usage>(v); }
ToolCall read_tool_call(const J& v) { return read_record<ToolCall>(v); }
ToolError read_tool_error(const J& v) { return read_record<ToolError>(v); }
ToolResult read_tool_result(const J& v) { return read_record<ToolResult>(v); }
ModelOutcome read_outcome(const J& v) { return read_tagged<ModelOutcome>(v, "kind", "ModelOutcome"); }
CanvasTaskSource read_canvas_source(const J& v) { return read_record<CanvasTaskSource>(v); }
DraftReference read_draft_reference(const J& v) { return read_record<DraftReference>(v); }
TaskCommand read_command(const J& v) { return read_tagged<TaskCommand>(v, "type", "TaskCommand"); }
AgentRequest read_request(const J& v) { return read_record<AgentRequest>(v); }
Task read_task(const J& v) { return read_record<Task>(v); }
DraftItem read_draft_item(const J& v) { return read_record<DraftItem>(v); }
ProtocolMessage read_protocol_message(const J& v) { return read_record<ProtocolMessage>(v); }

std::vector<std::string> read_strings(const J& v) {
  if (!v.is_array()) throw ShapeError("invalid type: " + describe(v) + ", expected a sequence");
  return strings_of(v);
}

// ---- writers ----

J text(const Budget& r) { return record::ordered(r); }
J text(const Usage& r) { return record::ordered(r); }
J text(const ToolCall& r) { return record::ordered(r); }
J text(const ToolError& r) { return record::ordered(r); }
J text(const ToolResult& r) { return record::ordered(r); }
J text(const ModelOutcome& r) { return tagged_text(r, "kind", 3); }
J text(const CanvasTaskSource& r) { return record::ordered(r); }
J text(const DraftReference& r) { return record::ordered(r); }
J text(const TaskCommand& r) { return tagged_text(r, "type", 12); }
J text(const AgentRequest& r) { return record::ordered(r); }
J text(const Task& r) { return record::ordered(r); }
J text(const DraftItem& r) { return record::ordered(r); }
J text(const ProtocolMessage& r) { return record::ordered(r); }
J text(const Draft& r) { return record::ordered(r); }
J text(const VisionRecoveryView& r) { return record::ordered(r); }
J text(const ConversationMessage& r) { return record::ordered(r); }
J text(const ChatJobView& r) { return record::ordered(r); }

// The projection's records are written straight to text: a project's tasks carry their whole step
// logs, so no intermediate JSON value is built for them.
void append_json(std::string& out, const Step& r) { record::append(out, r); }
void append_json(std::string& out, const Draft& r) { record::append(out, r); }
void append_json(std::string& out, const ConversationMessage& r) { record::append(out, r); }
void append_json(std::string& out, const TaskView& r) { record::append(out, r); }

// Its own writer: a project's reply runs to megabytes, so each task is written on its own, then
// all of them into text reserved once, and the reply is not copied into a larger buffer again and
// again.
void append_json(std::string& out, const AgentProjection& r) {
  std::vector<std::string> tasks(r.tasks.size());
  std::size_t size = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    append_json(tasks[i], r.tasks[i]);
    size += tasks[i].size() + 1;
  }
  std::string drafts;
  record::append_member(drafts, r.drafts);
  out.reserve(out.size() + size + drafts.size() + 32);
  out += R"({"tasks":[)";
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i) out += ',';
    out += tasks[i];
    std::string().swap(tasks[i]);
  }
  out += R"(],"drafts":)";
  out += drafts;
  out += '}';
}

namespace {
template <class R>
J written(const R& r) {
  std::string out;
  append_json(out, r);
  return json::parse_ordered(out);
}
}  // namespace

J text(const Step& r) { return written(r); }
J text(const TaskView& r) { return written(r); }
J text(const AgentProjection& r) { return written(r); }

}  // namespace halvesta::agent
