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

namespace {

using namespace reader;

constexpr std::array<std::string_view, 4> kOutcomeNames = {"tool_calls", "needs_input", "final_drafts", "no_action"};
constexpr std::array<std::string_view, 8> kCommandNames = {"StartConversation", "StartCanvasTask", "StartTask",
                                                           "PauseTask",         "CancelTask",      "ResumeTask",
                                                           "SubmitFeedback",    "CloseTask"};

// ---------------------------------------------------------------------------------------------
// Writing.

J null_or(const std::optional<std::string>& v) { return v ? J(*v) : J(nullptr); }
J null_or(const std::optional<std::int64_t>& v) { return v ? J(*v) : J(nullptr); }
template <class R>
J null_or(const std::optional<R>& v) {
  return v ? text(*v) : J(nullptr);
}
J strings(const std::vector<std::string>& v) { return J(v); }
template <class R>
J list(const std::vector<R>& v) {
  J out = J::array();
  out.get_ref<J::array_t&>().reserve(v.size());
  for (const R& r : v) out.push_back(text(r));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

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

std::string_view type_name(const TaskCommand& command) { return kCommandNames[command.index()]; }
std::string_view kind_name(const ModelOutcome& outcome) { return kOutcomeNames[outcome.index()]; }

// ---- readers ----

Budget read_budget(const J& v) {
  static constexpr Member kMembers[] = {{"maxModelTurns"},    {"maxToolCalls"},     {"maxDurationSeconds"},
                                        {"maxCloudImages"},   {"maxCostMinorUsd"},  {"maxContextTokens"},
                                        {"maxTotalTokens"},   {"maxOutputTokens"}};
  Budget b;
  std::uint32_t* fields[] = {&b.maxModelTurns,  &b.maxToolCalls,     &b.maxDurationSeconds, &b.maxCloudImages,
                             &b.maxCostMinorUsd, &b.maxContextTokens, &b.maxTotalTokens,     &b.maxOutputTokens};
  read_members(v, "Budget", kMembers, Unknown::Refuse, [&](std::size_t i, const J& m) { *fields[i] = u32_of(m); });
  return b;
}

Usage read_usage(const J& v) {
  static constexpr Member kMembers[] = {{"modelTurns"},     {"toolCalls"},   {"inputEstimate"},
                                        {"outputEstimate"}, {"cloudImages"}, {"costMinorUsd"}};
  Usage u;
  std::uint32_t* fields[] = {&u.modelTurns,     &u.toolCalls,   &u.inputEstimate,
                             &u.outputEstimate, &u.cloudImages, &u.costMinorUsd};
  read_members(v, "Usage", kMembers, Unknown::Ignore, [&](std::size_t i, const J& m) { *fields[i] = u32_of(m); });
  return u;
}

ToolCall read_tool_call(const J& v) {
  static constexpr Member kMembers[] = {{"callId"}, {"name"}, {"args"}};
  ToolCall c;
  read_members(v, "ToolCall", kMembers, Unknown::Refuse, [&](std::size_t i, const J& m) {
    if (i == 0) c.callId = text_of(m);
    else if (i == 1) c.name = text_of(m);
    else c.args = json::Value(m);
  });
  return c;
}

ToolError read_tool_error(const J& v) {
  static constexpr Member kMembers[] = {{"code"}, {"retryable"}, {"message"}};
  ToolError e;
  read_members(v, "ToolError", kMembers, Unknown::Ignore, [&](std::size_t i, const J& m) {
    if (i == 0) e.code = text_of(m);
    else if (i == 1) e.retryable = bool_of(m);
    else e.message = text_of(m);
  });
  return e;
}

ToolResult read_tool_result(const J& v) {
  static constexpr Member kMembers[] = {{"callId"},          {"ok"},         {"result", false},
                                        {"error", false},    {"observationRefs"}, {"durationMs"},
                                        {"billingEstimate"}};
  ToolResult r;
  read_members(v, "ToolResult", kMembers, Unknown::Ignore, [&](std::size_t i, const J& m) {
    switch (i) {
      case 0: r.callId = text_of(m); break;
      case 1: r.ok = bool_of(m); break;
      case 2: r.result = m.is_null() ? std::nullopt : std::optional<json::Value>(json::Value(m)); break;
      case 3: r.error = opt_record<ToolError>(m, read_tool_error); break;
      case 4: r.observationRefs = strings_of(m); break;
      case 5: r.durationMs = u64_of(m); break;
      default: r.billingEstimate = u32_of(m); break;
    }
  });
  return r;
}

ModelOutcome read_outcome(const J& v) {
  const std::size_t kind = variant_of(v, "kind", kOutcomeNames, "ModelOutcome");
  switch (kind) {
    case 0: {
      static constexpr Member kMembers[] = {{"calls"}};
      ToolCallsOutcome o;
      read_variant(v, "kind", "tool_calls", kMembers,
                   [&](std::size_t, const J& m) { o.calls = list_of<ToolCall>(m, read_tool_call); });
      return o;
    }
    case 1: {
      static constexpr Member kMembers[] = {{"question"}};
      NeedsInputOutcome o;
      read_variant(v, "kind", "needs_input", kMembers, [&](std::size_t, const J& m) { o.question = text_of(m); });
      return o;
    }
    case 2: {
      static constexpr Member kMembers[] = {{"draft_ids"}, {"summary"}};
      FinalDraftsOutcome o;
      read_variant(v, "kind", "final_drafts", kMembers, [&](std::size_t i, const J& m) {
        if (i == 0) o.draft_ids = strings_of(m);
        else o.summary = text_of(m);
      });
      return o;
    }
    default: {
      static constexpr Member kMembers[] = {{"reason"}};
      NoActionOutcome o;
      read_variant(v, "kind", "no_action", kMembers, [&](std::size_t, const J& m) { o.reason = text_of(m); });
      return o;
    }
  }
}

CanvasTaskSource read_canvas_source(const J& v) {
  static constexpr Member kMembers[] = {{"boardId"}, {"revision"}, {"selectedNodeIds"}};
  CanvasTaskSource s;
  read_members(v, "CanvasTaskSource", kMembers, Unknown::Refuse, [&](std::size_t i, const J& m) {
    if (i == 0) s.boardId = text_of(m);
    else if (i == 1) s.revision = i64_of(m);
    else s.selectedNodeIds = strings_of(m);
  });
  return s;
}

DraftReference read_draft_reference(const J& v) {
  static constexpr Member kMembers[] = {{"kind"}, {"id"}, {"revision"}};
  DraftReference r;
  read_members(v, "DraftReference", kMembers, Unknown::Refuse, [&](std::size_t i, const J& m) {
    if (i == 0) r.kind = text_of(m);
    else if (i == 1) r.id = text_of(m);
    else r.revision = i64_of(m);
  });
  return r;
}

TaskCommand read_command(const J& v) {
  const std::size_t type = variant_of(v, "type", kCommandNames, "TaskCommand");
  const std::string_view name = kCommandNames[type];
  auto read = [&](std::span<const Member> members, const std::function<void(std::size_t, const J&)>& member) {
    read_variant(v, "type", name, members, member);
  };
  switch (type) {
    case 0: {
      static constexpr Member kMembers[] = {
          {"allowQueuedRecovery", false, true}, {"expectedAccountId", false}, {"goal"},
          {"selectedPhotoIds"},                 {"focusPhotoIds"},            {"detailPhotoIds", false, true},
          {"targetCount"},                      {"budget"},                   {"consentId", false},
          {"sourceBoard", false},               {"continuation", false, true}};
      StartConversation c;
      read(kMembers, [&](std::size_t i, const J& m) {
        switch (i) {
          case 0: c.allowQueuedRecovery = bool_of(m); break;
          case 1: c.expectedAccountId = opt_text_of(m); break;
          case 2: c.goal = text_of(m); break;
          case 3: c.selectedPhotoIds = strings_of(m); break;
          case 4: c.focusPhotoIds = strings_of(m); break;
          case 5: c.detailPhotoIds = strings_of(m); break;
          case 6: c.targetCount = u32_of(m); break;
          case 7: c.budget = read_budget(m); break;
          case 8: c.consentId = opt_i64_of(m); break;
          case 9: c.sourceBoard = opt_record<CanvasTaskSource>(m, read_canvas_source); break;
          default: c.continuation = opt_record<DraftReference>(m, read_draft_reference); break;
        }
      });
      return c;
    }
    case 1: {
      static constexpr Member kMembers[] = {{"goal"},   {"selectedPhotoIds"},  {"targetCount"},
                                            {"budget"}, {"consentId", false}, {"sourceBoard", false}};
      StartCanvasTask c;
      read(kMembers, [&](std::size_t i, const J& m) {
        switch (i) {
          case 0: c.goal = text_of(m); break;
          case 1: c.selectedPhotoIds = strings_of(m); break;
          case 2: c.targetCount = u32_of(m); break;
          case 3: c.budget = read_budget(m); break;
          case 4: c.consentId = opt_i64_of(m); break;
          default: c.sourceBoard = opt_record<CanvasTaskSource>(m, read_canvas_source); break;
        }
      });
      return c;
    }
    case 2: {
      static constexpr Member kMembers[] = {
          {"goal"}, {"selectedPhotoIds"}, {"targetCount"}, {"budget"}, {"consentId", false}};
      StartTask c;
      read(kMembers, [&](std::size_t i, const J& m) {
        switch (i) {
          case 0: c.goal = text_of(m); break;
          case 1: c.selectedPhotoIds = strings_of(m); break;
          case 2: c.targetCount = u32_of(m); break;
          case 3: c.budget = read_budget(m); break;
          default: c.consentId = opt_i64_of(m); break;
        }
      });
      return c;
    }
    case 5: {
      static constexpr Member kMembers[] = {{"taskId"}, {"budget"}};
      ResumeTask c;
      read(kMembers, [&](std::size_t i, const J& m) {
        if (i == 0) c.taskId = text_of(m);
        else c.budget = read_budget(m);
      });
      return c;
    }
    case 6: {
      static constexpr Member kMembers[] = {{"taskId"}, {"answer"}};
      SubmitFeedback c;
      read(kMembers, [&](std::size_t i, const J& m) {
        if (i == 0) c.taskId = text_of(m);
        else c.answer = text_of(m);
      });
      return c;
    }
    default: {
      // PauseTask, CancelTask, CloseTask: the task id alone.
      static constexpr Member kMembers[] = {{"taskId"}};
      std::string task_id;
      read(kMembers, [&](std::size_t, const J& m) { task_id = text_of(m); });
      if (type == 3) return PauseTask{std::move(task_id)};
      if (type == 4) return CancelTask{std::move(task_id)};
      return CloseTask{std::move(task_id)};
    }
  }
}

AgentRequest read_request(const J& v) {
  static constexpr Member kMembers[] = {{"requestId"}, {"projectId"}, {"command"}};
  AgentRequest r;
  read_members(v, "AgentRequest", kMembers, Unknown::Refuse, [&](std::size_t i, const J& m) {
    if (i == 0) r.requestId = text_of(m);
    else if (i == 1) r.projectId = text_of(m);
    else r.command = read_command(m);
  });
  return r;
}

Task read_task(const J& v) {
  static constexpr Member kMembers[] = {
      {"id"},           {"projectId"},          {"goal"},          {"baseRevision"},    {"memoryRevision", false},
      {"allowedPhotoIds"}, {"selectedPhotoIds"}, {"targetCount"},   {"state"},           {"reason"},
      {"budget"},       {"usage"},              {"elapsedMs"},     {"question", false}, {"answer", false},
      {"finalDraftIds"}, {"pending", false},    {"providerId"},    {"consentId", false}, {"createdAt"},
      {"updatedAt"}};
  Task t;
  read_members(v, "Task", kMembers, Unknown::Ignore, [&](std::size_t i, const J& m) {
    switch (i) {
      case 0: t.id = text_of(m); break;
      case 1: t.projectId = text_of(m); break;
      case 2: t.goal = text_of(m); break;
      case 3: t.baseRevision = i64_of(m); break;
      case 4: t.memoryRevision = i64_of(m); break;
      case 5: t.allowedPhotoIds = strings_of(m); break;
      case 6: t.selectedPhotoIds = strings_of(m); break;
      case 7: t.targetCount = u32_of(m); break;
      case 8: t.state = text_of(m); break;
      case 9: t.reason = text_of(m); break;
      case 10: t.budget = read_budget(m); break;
      case 11: t.usage = read_usage(m); break;
      case 12: t.elapsedMs = u64_of(m); break;
      case 13: t.question = opt_text_of(m); break;
      case 14: t.answer = opt_text_of(m); break;
      case 15: t.finalDraftIds = strings_of(m); break;
      case 16: t.pending = opt_record<ModelOutcome>(m, read_outcome); break;
      case 17: t.providerId = text_of(m); break;
      case 18: t.consentId = opt_i64_of(m); break;
      case 19: t.createdAt = text_of(m); break;
      default: t.updatedAt = text_of(m); break;
    }
  });
  return t;
}

DraftItem read_draft_item(const J& v) {
  static constexpr Member kMembers[] = {{"photo_id"}, {"proposed_action"}, {"position"}, {"rationale"}};
  DraftItem d;
  read_members(v, "DraftItem", kMembers, Unknown::Refuse, [&](std::size_t i, const J& m) {
    if (i == 0) d.photo_id = text_of(m);
    else if (i == 1) d.proposed_action = text_of(m);
    else if (i == 2) d.position = i64_of(m);
    else d.rationale = text_of(m);
  });
  return d;
}

ProtocolMessage read_protocol_message(const J& v) {
  static constexpr Member kMembers[] = {{"kind"}, {"body"}};
  ProtocolMessage p;
  read_members(v, "ProtocolMessage", kMembers, Unknown::Ignore, [&](std::size_t i, const J& m) {
    if (i == 0) p.kind = text_of(m);
    else p.body = json::Value(m);
  });
  return p;
}

std::vector<std::string> read_strings(const J& v) {
  if (!v.is_array()) throw ShapeError("invalid type: " + describe(v) + ", expected a sequence");
  return strings_of(v);
}

// ---- writers ----

J text(const Budget& r) {
  J o = json::ordered_object(8);
  o["maxModelTurns"] = r.maxModelTurns;
  o["maxToolCalls"] = r.maxToolCalls;
  o["maxDurationSeconds"] = r.maxDurationSeconds;
  o["maxCloudImages"] = r.maxCloudImages;
  o["maxCostMinorUsd"] = r.maxCostMinorUsd;
  o["maxContextTokens"] = r.maxContextTokens;
  o["maxTotalTokens"] = r.maxTotalTokens;
  o["maxOutputTokens"] = r.maxOutputTokens;
  return o;
}

J text(const Usage& r) {
  J o = json::ordered_object(6);
  o["modelTurns"] = r.modelTurns;
  o["toolCalls"] = r.toolCalls;
  o["inputEstimate"] = r.inputEstimate;
  o["outputEstimate"] = r.outputEstimate;
  o["cloudImages"] = r.cloudImages;
  o["costMinorUsd"] = r.costMinorUsd;
  return o;
}

J text(const ToolCall& r) {
  J o = json::ordered_object(3);
  o["callId"] = r.callId;
  o["name"] = r.name;
  o["args"] = J(r.args);
  return o;
}

J text(const ToolError& r) {
  J o = json::ordered_object(3);
  o["code"] = r.code;
  o["retryable"] = r.retryable;
  o["message"] = r.message;
  return o;
}

J text(const ToolResult& r) {
  J o = json::ordered_object(7);
  o["callId"] = r.callId;
  o["ok"] = r.ok;
  o["result"] = r.result ? J(*r.result) : J(nullptr);
  o["error"] = null_or(r.error);
  o["observationRefs"] = strings(r.observationRefs);
  o["durationMs"] = r.durationMs;
  o["billingEstimate"] = r.billingEstimate;
  return o;
}

J text(const ModelOutcome& r) {
  J o = json::ordered_object(3);
  o["kind"] = std::string(kind_name(r));
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ToolCallsOutcome>) {
          o["calls"] = list(k.calls);
        } else if constexpr (std::is_same_v<K, NeedsInputOutcome>) {
          o["question"] = k.question;
        } else if constexpr (std::is_same_v<K, FinalDraftsOutcome>) {
          o["draft_ids"] = strings(k.draft_ids);
          o["summary"] = k.summary;
        } else {
          o["reason"] = k.reason;
        }
      },
      r);
  return o;
}

J text(const CanvasTaskSource& r) {
  J o = json::ordered_object(3);
  o["boardId"] = r.boardId;
  o["revision"] = r.revision;
  o["selectedNodeIds"] = strings(r.selectedNodeIds);
  return o;
}

J text(const DraftReference& r) {
  J o = json::ordered_object(3);
  o["kind"] = r.kind;
  o["id"] = r.id;
  o["revision"] = r.revision;
  return o;
}

J text(const TaskCommand& r) {
  J o = json::ordered_object(12);
  o["type"] = std::string(type_name(r));
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, StartConversation>) {
          if (k.allowQueuedRecovery) o["allowQueuedRecovery"] = true;
          o["expectedAccountId"] = null_or(k.expectedAccountId);
          o["goal"] = k.goal;
          o["selectedPhotoIds"] = strings(k.selectedPhotoIds);
          o["focusPhotoIds"] = strings(k.focusPhotoIds);
          if (!k.detailPhotoIds.empty()) o["detailPhotoIds"] = strings(k.detailPhotoIds);
          o["targetCount"] = k.targetCount;
          o["budget"] = text(k.budget);
          o["consentId"] = null_or(k.consentId);
          o["sourceBoard"] = null_or(k.sourceBoard);
          o["continuation"] = null_or(k.continuation);
        } else if constexpr (std::is_same_v<K, StartCanvasTask> || std::is_same_v<K, StartTask>) {
          o["goal"] = k.goal;
          o["selectedPhotoIds"] = strings(k.selectedPhotoIds);
          o["targetCount"] = k.targetCount;
          o["budget"] = text(k.budget);
          o["consentId"] = null_or(k.consentId);
          if constexpr (std::is_same_v<K, StartCanvasTask>) o["sourceBoard"] = null_or(k.sourceBoard);
        } else {
          o["taskId"] = k.taskId;
          if constexpr (std::is_same_v<K, ResumeTask>) o["budget"] = text(k.budget);
          if constexpr (std::is_same_v<K, SubmitFeedback>) o["answer"] = k.answer;
        }
      },
      r);
  return o;
}

J text(const AgentRequest& r) {
  J o = json::ordered_object(3);
  o["requestId"] = r.requestId;
  o["projectId"] = r.projectId;
  o["command"] = text(r.command);
  return o;
}

J text(const Task& r) {
  J o = json::ordered_object(21);
  o["id"] = r.id;
  o["projectId"] = r.projectId;
  o["goal"] = r.goal;
  o["baseRevision"] = r.baseRevision;
  o["memoryRevision"] = r.memoryRevision;
  o["allowedPhotoIds"] = strings(r.allowedPhotoIds);
  o["selectedPhotoIds"] = strings(r.selectedPhotoIds);
  o["targetCount"] = r.targetCount;
  o["state"] = r.state;
  o["reason"] = r.reason;
  o["budget"] = text(r.budget);
  o["usage"] = text(r.usage);
  o["elapsedMs"] = r.elapsedMs;
  o["question"] = null_or(r.question);
  o["answer"] = null_or(r.answer);
  o["finalDraftIds"] = strings(r.finalDraftIds);
  o["pending"] = null_or(r.pending);
  o["providerId"] = r.providerId;
  o["consentId"] = null_or(r.consentId);
  o["createdAt"] = r.createdAt;
  o["updatedAt"] = r.updatedAt;
  return o;
}

J text(const DraftItem& r) {
  J o = json::ordered_object(4);
  o["photo_id"] = r.photo_id;
  o["proposed_action"] = r.proposed_action;
  o["position"] = r.position;
  o["rationale"] = r.rationale;
  return o;
}

J text(const ProtocolMessage& r) {
  J o = json::ordered_object(2);
  o["kind"] = r.kind;
  o["body"] = J(r.body);
  return o;
}

J text(const Draft& r) {
  J o = json::ordered_object(11);
  o["id"] = r.id;
  o["projectId"] = r.projectId;
  o["taskId"] = r.taskId;
  o["title"] = r.title;
  o["baseRevision"] = r.baseRevision;
  o["revision"] = r.revision;
  o["state"] = r.state;
  o["stale"] = r.stale;
  o["summary"] = r.summary;
  o["items"] = list(r.items);
  o["createdAt"] = r.createdAt;
  return o;
}

J text(const VisionRecoveryView& r) {
  J o = json::ordered_object(2);
  o["state"] = r.state;
  o["images"] = r.images;
  return o;
}

J text(const ConversationMessage& r) {
  J o = json::ordered_object(4);
  o["id"] = r.id;
  o["role"] = r.role;
  o["content"] = r.content;
  o["createdAt"] = r.createdAt;
  return o;
}

namespace {

// The projection's records are written straight to text: a project's tasks carry their whole step
// logs, so no intermediate JSON value is built for them.
void key(std::string& out, const char* name, bool first = false) {
  if (!first) out += ',';
  json::append_string(out, name);
  out += ':';
}
void put(std::string& out, const std::string& text) { json::append_string(out, text); }
void put(std::string& out, std::int64_t n) { out += std::to_string(n); }
void put(std::string& out, std::uint64_t n) { out += std::to_string(n); }
void put(std::string& out, bool b) { out += b ? "true" : "false"; }
void put(std::string& out, const json::Value& v) { out += json::canonical(v); }
void put(std::string& out, const J& v) { out += json::write(v); }
template <class R>
void put_list(std::string& out, const std::vector<R>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    if constexpr (std::is_same_v<R, json::Value> || std::is_same_v<R, J> || std::is_same_v<R, std::string>)
      put(out, items[i]);
    else
      append_json(out, items[i]);
  }
  out += ']';
}

}  // namespace

void append_json(std::string& out, const Step& r) {
  key(out += '{', "id", true);
  put(out, r.id);
  key(out, "kind");
  put(out, r.kind);
  key(out, "summary");
  put(out, r.summary);
  key(out, "createdAt");
  put(out, r.createdAt);
  out += '}';
}

void append_json(std::string& out, const Draft& r) { out += json::write(text(r)); }

void append_json(std::string& out, const ConversationMessage& r) { out += json::write(text(r)); }

void append_json(std::string& out, const TaskView& r) {
  key(out += '{', "memoryTrace", true);
  put(out, r.memoryTrace);
  key(out, "photoJudgments");
  put_list(out, r.photoJudgments);
  key(out, "queueCancellation");
  put(out, null_or(r.queueCancellation));
  key(out, "visionRecovery");
  put(out, null_or(r.visionRecovery));
  key(out, "creativeReferences");
  put_list(out, r.creativeReferences);
  key(out, "knowledgeSearches");
  put_list(out, r.knowledgeSearches);
  key(out, "draftLineage");
  put_list(out, r.draftLineage);
  key(out, "preferenceProposals");
  put_list(out, r.preferenceProposals);
  key(out, "continuation");
  put(out, r.continuation);
  key(out, "inspectedPhotos");
  put_list(out, r.inspectedPhotos);
  key(out, "conversation");
  put(out, r.conversation);
  key(out, "messages");
  put_list(out, r.messages);
  key(out, "budgetIssue");
  put(out, r.budgetIssue ? *r.budgetIssue : J(nullptr));
  key(out, "draftEvidence");
  out += r.draftEvidence;
  key(out, "canvasTask");
  put(out, r.canvasTask);
  key(out, "canvasSource");
  put(out, null_or(r.canvasSource));
  key(out, "boardDrafts");
  put_list(out, r.boardDrafts);
  key(out, "id");
  put(out, r.id);
  key(out, "goal");
  put(out, r.goal);
  key(out, "baseRevision");
  put(out, r.baseRevision);
  key(out, "state");
  put(out, r.state);
  key(out, "reason");
  put(out, r.reason);
  key(out, "budget");
  put(out, text(r.budget));
  key(out, "usage");
  put(out, text(r.usage));
  key(out, "elapsedMs");
  put(out, r.elapsedMs);
  key(out, "question");
  put(out, null_or(r.question));
  key(out, "finalDraftIds");
  put_list(out, r.finalDraftIds);
  key(out, "providerId");
  put(out, r.providerId);
  key(out, "steps");
  put_list(out, r.steps);
  key(out, "createdAt");
  put(out, r.createdAt);
  out += '}';
}

void append_json(std::string& out, const AgentProjection& r) {
  // A project's reply runs to megabytes: each task is written on its own, then all of them into
  // text reserved once, so the reply is not copied into a larger buffer again and again.
  std::vector<std::string> tasks(r.tasks.size());
  std::size_t size = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    append_json(tasks[i], r.tasks[i]);
    size += tasks[i].size() + 1;
  }
  std::string drafts;
  put_list(drafts, r.drafts);
  out.reserve(out.size() + size + drafts.size() + 32);
  key(out += '{', "tasks", true);
  out += '[';
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i) out += ',';
    out += tasks[i];
    std::string().swap(tasks[i]);
  }
  out += ']';
  key(out, "drafts");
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

J text(const ChatJobView& r) {
  J o = json::ordered_object(2);
  o["state"] = r.state;
  o["text"] = null_or(r.text);
  return o;
}

}  // namespace halvesta::agent
