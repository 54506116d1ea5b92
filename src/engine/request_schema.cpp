/*
 * Assembles a JSON Schema from small helpers that each return a fragment: bounded texts and
 * numbers first, then closed objects, then one object per command, and last the envelope that
 * holds them under `oneOf`. The result is built on first use and kept for the life of the program.
 * A check turns the typed request back into JSON and validates that, so the member names here must
 * match the ones the request's `value` form writes.
 */
#include "engine/request_schema.h"

#include "local_domain.h"

namespace halvesta::agent::engine {
namespace {

using json::Value;

// Both bounds are inclusive; a minimum of 1 is what refuses an empty string.
Value text(int min_length, int max_length) {
  return {{"type", "string"}, {"minLength", min_length}, {"maxLength", max_length}};
}

Value id_text() { return text(1, 160); }

Value integer(std::int64_t minimum, std::int64_t maximum) {
  return {{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}};
}

// There is no lower bound, so an empty list passes, while a repeated id is refused.
Value id_list(int max_items) {
  return {{"type", "array"}, {"items", id_text()}, {"uniqueItems", true}, {"maxItems", max_items}};
}

// A closed object: `required` members always, `optional` ones may be left out.
Value object(const Value& members, const std::vector<std::string>& required) {
  // A name in `required` that is missing from `members` would make the object impossible to
  // satisfy: leaving it out breaks `required`, and sending it breaks `additionalProperties`.
  return {{"type", "object"}, {"properties", members}, {"required", required}, {"additionalProperties", false}};
}

// This allows null as a value, not absence: a nullable member that is also listed as required must
// still be written out as null.
Value nullable(Value schema) { return {{"anyOf", {Value{{"type", "null"}}, std::move(schema)}}}; }

Value budget() {
  const Value members = {{"maxModelTurns", integer(1, 200)},        {"maxToolCalls", integer(1, 1000)},
                         {"maxDurationSeconds", integer(1, 7200)},  {"maxCloudImages", integer(0, 100)},
                         {"maxCostMinorUsd", integer(0, 100000)},   {"maxContextTokens", integer(128, 256000)},
                         {"maxTotalTokens", integer(128, 2000000)}, {"maxOutputTokens", integer(128, 16000)}};
  // The required list is taken from the members themselves, so a limit added above becomes
  // mandatory without a second edit. A budget is therefore accepted only when complete.
  std::vector<std::string> keys;
  for (const auto& [key, schema] : members.items()) keys.push_back(key);
  return object(members, keys);
}

// `minimum` applies to numbers alone, so null passes while -1 is refused.
Value consent_id() { return {{"type", {"integer", "null"}}, {"minimum", 0}}; }

Value source_board() {
  return nullable(object({{"boardId", id_text()}, {"revision", {{"type", "integer"}, {"minimum", 1}}}, {"selectedNodeIds", id_list(500)}},
                         {"boardId", "revision", "selectedNodeIds"}));
}

Value continuation() {
  return nullable(object({{"kind", {{"enum", {"board", "selection"}}}}, {"id", id_text()}, {"revision", {{"type", "integer"}, {"minimum", 1}}}},
                         {"kind", "id", "revision"}));
}

// Fixes `type` to one constant and makes it required, which is how the alternatives are told
// apart. `members` and `required` are taken by value because both are extended here.
Value command(const char* type, Value members, std::vector<std::string> required) {
  members["type"] = {{"const", type}};
  required.insert(required.begin(), "type");
  return object(members, required);
}

Value build() {
  const Value goal = text(1, 4000);
  Value commands = Value::array();
  // The members missing from the second list, such as `consentId`, `detailPhotoIds` and
  // `continuation`, may be left out. `sourceBoard` may not: a conversation without a board sends
  // it as null.
  commands.push_back(command("StartConversation",
                             {{"goal", goal},
                              {"selectedPhotoIds", id_list(500)},
                              {"targetCount", integer(1, 500)},
                              {"budget", budget()},
                              {"sourceBoard", source_board()},
                              {"focusPhotoIds", id_list(500)},
                              {"consentId", consent_id()},
                              {"detailPhotoIds", id_list(4)},
                              {"expectedAccountId", {{"type", {"string", "null"}}, {"minLength", 1}, {"maxLength", 160}}},
                              {"continuation", continuation()},
                              {"allowQueuedRecovery", {{"type", "boolean"}}}},
                             {"goal", "selectedPhotoIds", "targetCount", "budget", "sourceBoard", "focusPhotoIds"}));
  commands.push_back(command("StartCanvasTask",
                             {{"goal", goal},
                              {"selectedPhotoIds", id_list(500)},
                              {"targetCount", integer(1, 500)},
                              {"budget", budget()},
                              {"sourceBoard", source_board()},
                              {"consentId", consent_id()}},
                             {"goal", "selectedPhotoIds", "targetCount", "budget", "sourceBoard"}));
  // The target stops at 100 here but at 500 for the conversation and canvas commands, so a target
  // carried over from one of those has to be lowered first, as `retry_request` does.
  commands.push_back(command("StartTask",
                             {{"goal", goal},
                              {"selectedPhotoIds", id_list(500)},
                              {"targetCount", integer(1, 100)},
                              {"budget", budget()},
                              {"consentId", consent_id()}},
                             {"goal", "selectedPhotoIds", "targetCount", "budget"}));
  for (const char* type : {"PauseTask", "CancelTask", "CloseTask"})
    commands.push_back(command(type, {{"taskId", id_text()}}, {"taskId"}));
  commands.push_back(command("ResumeTask", {{"taskId", id_text()}, {"budget", budget()}}, {"taskId", "budget"}));
  commands.push_back(
      command("SubmitFeedback", {{"taskId", id_text()}, {"answer", text(1, 2000)}}, {"taskId", "answer"}));
  // `oneOf` wants exactly one match. Since each command has its own `type` constant, no request
  // can match two of them.
  Value schema = object({{"requestId", id_text()}, {"projectId", id_text()}, {"command", {{"oneOf", commands}}}},
                        {"requestId", "projectId", "command"});
  schema["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  schema["title"] = "AgentRequest";
  return schema;
}

}  // namespace

const json::Value& request_schema() {
  // A local static is initialised once even when several threads arrive together, and the returned
  // reference stays valid afterwards.
  static const json::Value schema = build();
  return schema;
}

void check_request_schema(const AgentRequest& request) {
  if (!local_domain::valid(request_schema(), value(request)))
    throw AppError("VALIDATION_ERROR", "工具参数不符合严格 schema");
}

}  // namespace halvesta::agent::engine
