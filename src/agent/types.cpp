/*
 * Turns parsed JSON into agent records and writes records back out as JSON. read_members matches
 * an object by key or an array by position against a member list and hands each value to a
 * callback by index; variant_of and read_variant do the same job for tagged unions. A ShapeError
 * speaks of the outer value only and becomes a plain JsonError once it crosses a member boundary.
 * Step, TaskView and AgentProjection are written as text first, and their JSON value is parsed
 * from that text.
 */
#include "agent/types.h"

#include "agent/record_declarations.h"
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
  // Handled first because the cases below index into the list.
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
  // Arrays and objects have returned above, so this conversion never copies a nested tree.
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
  // Only null means absent; an empty string comes back as a present, empty value.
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

std::uint8_t u8_of(const J& v) {
  const std::uint32_t n = u32_of(v);
  // Checked before the cast, which would otherwise wrap: 300 would become 44.
  if (n > 255) throw json::JsonError("invalid value: integer `" + std::to_string(n) + "`, expected u8");
  return static_cast<std::uint8_t>(n);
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
    // ShapeError derives from JsonError, so rethrowing as the base class keeps the wording and
    // drops only the type. Other exceptions pass through unchanged.
    throw JsonError(e.what());
  }
}
}  // namespace

// Calls `read` with an index into `members`, once for each member found. A throw can come after
// some members were already handed over, so the target of `read` may be half filled on failure.
void read_members(const J& v, std::string_view record, std::span<const Member> members, Unknown unknown,
                  const std::function<void(std::size_t, const J&)>& read, std::string_view tag, std::size_t first) {
  if (v.is_array()) {
    // `first` skips leading elements that are not members, such as a tag. The subtraction is
    // unsigned, so `first` must not exceed the array's size; variant_of refuses an empty array,
    // which makes 1 valid once it has passed.
    const std::size_t given = v.size() - first;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i >= given) {
        // The loop goes on instead of stopping, so a later member that may not be left out still
        // fails. With three members, two elements and an unmarked third, the error reports length
        // 2.
        if (members[i].may_end) continue;
        throw JsonError("invalid length " + std::to_string(i) + ", expected " + std::string(record) + " with " +
                        elements(members.size()));
      }
      read_member(read, i, v[first + i]);
    }
    // Surplus elements are refused whatever `unknown` says, since that setting is consulted for
    // objects only. The check follows the reads, so a bad member is reported before a wrong
    // length.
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
    // The tag is not in `members`, so without this skip a strict record would refuse its own tag
    // as an unknown field.
    if (!tag.empty() && key == tag) continue;
    std::size_t i = 0;
    while (i < members.size() && members[i].name != key) ++i;
    if (i == members.size()) {
      if (unknown == Unknown::Ignore) continue;
      throw JsonError("unknown field " + tick(key) + ", expected " + expected_names(names));
    }
    // Refused so that a later value cannot silently replace one already read.
    if (seen[i]) throw JsonError("duplicate field " + tick(key));
    seen[i] = true;
    read_member(read, i, value);
  }
  // Runs after every key was read, so trouble in a present member is reported ahead of an absent
  // one. For an absent optional member `read` is not called, and its target keeps the value it
  // had.
  for (std::size_t i = 0; i < members.size(); ++i)
    if (!seen[i] && members[i].required) json::missing_field(members[i].name);
}

// Returns the position of the tag's text in `names`. An object may carry the tag anywhere, an
// array must have it as element 0. Each failure here is a ShapeError, because the tag belongs to
// the outer value.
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
  // In an array the tag takes element 0, so ["x", 5, 6] gives 5 to member 0 and 6 to member 1, and
  // length errors count two elements, not three.
  read_members(v, record, members, Unknown::Refuse, read, tag, v.is_array() ? 1 : 0);
}

}  // namespace reader

// The variants are read by their own readers wherever they are members.
void read_into(const json::Ordered& v, ModelOutcome& out) { out = read_outcome(v); }
void read_into(const json::Ordered& v, TaskCommand& out) { out = read_command(v); }

// ---------------------------------------------------------------------------------------------

using namespace reader;

// Stops at the first value out of range; the error is the same for every field and does not name
// it.
void Budget::validate() const {
  struct Range {
    std::uint32_t value, low, high;
  };
  // Both bounds are inclusive: 1000 tool calls pass, 1001 fail. Zero is accepted only for
  // maxCloudImages and maxCostMinorUsd.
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

// The variant's index is used as a position, so the names must stay in the order of the
// alternatives. A variant left valueless by an exception has no usable index and must not get
// here.
std::string_view type_name(const TaskCommand& command) { return Alternatives<TaskCommand>::names[command.index()]; }
std::string_view kind_name(const ModelOutcome& outcome) { return Alternatives<ModelOutcome>::names[outcome.index()]; }

// ---- readers ----

Budget read_budget(const J& v) { return read_record<Budget>(v); }
Usage read_usage(const J& v) { return read_record<Usage>(v); }
ToolCall read_tool_call(const J& v) { return read_record<ToolCall>(v); }
ToolError read_tool_error(const J& v) { return read_record<ToolError>(v); }
ToolResult read_tool_result(const J& v) { return read_record<ToolResult>(v); }
// The tag key here and the one in the matching `text` overload must agree, or a written outcome
// could not be read back; the same holds for TaskCommand and "type".
ModelOutcome read_outcome(const J& v) { return read_tagged<ModelOutcome>(v, "kind", "ModelOutcome"); }
CanvasTaskSource read_canvas_source(const J& v) { return read_record<CanvasTaskSource>(v); }
DraftReference read_draft_reference(const J& v) { return read_record<DraftReference>(v); }
TaskCommand read_command(const J& v) { return read_tagged<TaskCommand>(v, "type", "TaskCommand"); }
AgentRequest read_request(const J& v) { return read_record<AgentRequest>(v); }
Task read_task(const J& v) { return read_record<Task>(v); }
DraftItem read_draft_item(const J& v) { return read_record<DraftItem>(v); }
ProtocolMessage read_protocol_message(const J& v) { return read_record<ProtocolMessage>(v); }

std::vector<std::string> read_strings(const J& v) {
  // A value that is not a list is a ShapeError, while an element that is not a string fails in
  // text_of with a plain JsonError.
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
    // The extra byte is for the comma: three tasks of 10 bytes count as 33, one more than the two
    // commas need.
    size += tasks[i].size() + 1;
  }
  // Written ahead of the reserve so that its exact length is known.
  std::string drafts;
  record::append_member(drafts, r.drafts);
  // The fixed pieces take 10, 11 and 1 bytes, 22 in all, so 32 covers them. A longer literal below
  // needs this number checked again.
  out.reserve(out.size() + size + drafts.size() + 32);
  out += R"({"tasks":[)";
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i) out += ',';
    out += tasks[i];
    // Swapping with a temporary releases the task's buffer at once, where clear() would usually
    // keep it. Otherwise all task text would be held twice by the end of the loop.
    std::string().swap(tasks[i]);
  }
  out += R"(],"drafts":)";
  out += drafts;
  out += '}';
}

namespace {
// Parses what append_json wrote, so the two forms cannot drift apart. It costs a full write and a
// parse; callers that need only text are better served by append_json.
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
