/*
 * Builds the request for one model round and reads the reply into an outcome. turn_body produces a
 * JSON value and turn_text writes the same body directly as a string, so a change to one has to be
 * made in the other. Both replay request.protocol in order between the opening user text and the
 * human's answer. read_answer yields either a batch of tool calls or the joined text, together
 * with the usage. No state is kept between rounds.
 */
#include "providers/anthropic.h"

#include "base/json_quoted.h"
#include "base/text.h"
#include "providers/native.h"

namespace halvesta::agent::providers::anthropic {

using json::Value;

Value turn_body(const std::string& model, const ModelTurnRequest& request) {
  Value messages = Value::array();
  messages.push_back({{"content", native::opening_text(request)}, {"role", "user"}});
  // Records of a kind other than "model" or "tool" are skipped, and so is a model record whose
  // calls are not an array.
  for (const ProtocolMessage& m : request.protocol) {
    if (m.kind == "model") {
      const Value& calls = member(m.body, "calls");
      if (!calls.is_array()) continue;
      // One assistant message per call, each with its one tool_use block.
      for (const Value& c : calls)
        messages.push_back({{"content", Value::array({{{"id", member(c, "callId")},
                                                       {"input", member(c, "args")},
                                                       {"name", member(c, "name")},
                                                       {"type", "tool_use"}}})},
                            {"role", "assistant"}});
    } else if (m.kind == "tool") {
      const Value& r = member(m.body, "result");
      // The result goes out as a string holding canonical JSON, not as a nested object.
      // tool_use_id repeats the callId sent as the id of the tool_use block, which is how the API
      // pairs a result with its call.
      messages.push_back({{"content", Value::array({{{"content", json::canonical(r)},
                                                     {"tool_use_id", member(r, "callId")},
                                                     {"type", "tool_result"}}})},
                          {"role", "user"}});
    }
  }
  if (request.task.answer) messages.push_back({{"content", "人工答复：" + *request.task.answer}, {"role", "user"}});
  // Stays an empty array when the request has no tool list, so the key is still sent. Only three
  // fields are taken from each definition, with parameters renamed to input_schema; type and
  // strict are dropped.
  Value tools = Value::array();
  if (request.tool_specs.is_array())
    for (const Value& t : request.tool_specs)
      tools.push_back({{"description", member(t, "description")},
                       {"input_schema", member(t, "parameters")},
                       {"name", member(t, "name")}});
  return {{"max_tokens", request.task.budget.maxOutputTokens},
          {"messages", std::move(messages)},
          {"model", model},
          {"system", member(request.layers, "system")},
          {"tools", std::move(tools)}};
}

// Keys are written by hand in alphabetical order at each level, so a new key has to go in its
// sorted place here.
std::string turn_text(const std::string& model, const ModelTurnRequest& request) {
  std::string out = "{\"max_tokens\":" + std::to_string(request.task.budget.maxOutputTokens) + ",\"messages\":[";
  // Writes no leading comma, because the opening message comes first in the array; the later
  // answer adds its own. Calls and results can start with a comma unconditionally, since the
  // opening message is always there.
  const auto user = [&out](std::string_view text) {
    out += "{\"content\":";
    json::append_string(out, text);
    out += ",\"role\":\"user\"}";
  };
  user(native::opening_text(request));
  for (const ProtocolMessage& m : request.protocol) {
    if (m.kind == "model") {
      const Value& calls = member(m.body, "calls");
      if (!calls.is_array()) continue;
      for (const Value& c : calls) {
        out += ",{\"content\":[{\"id\":" + json::canonical(member(c, "callId")) +
               ",\"input\":" + json::canonical(member(c, "args")) + ",\"name\":" + json::canonical(member(c, "name")) +
               ",\"type\":\"tool_use\"}],\"role\":\"assistant\"}";
      }
    } else if (m.kind == "tool") {
      const Value& r = member(m.body, "result");
      out += ",{\"content\":[{\"content\":";
      // Writes the canonical JSON of the result already escaped and quoted: {"ok":true} is
      // appended as "{\"ok\":true}", matching the string content in turn_body.
      json::append_canonical_quoted(out, r);
      out += ",\"tool_use_id\":" + json::canonical(member(r, "callId")) + ",\"type\":\"tool_result\"}],\"role\":\"user\"}";
    }
  }
  if (request.task.answer) {
    out += ',';
    user("人工答复：" + *request.task.answer);
  }
  out += "],\"model\":";
  json::append_string(out, model);
  out += ",\"system\":" + json::canonical(member(request.layers, "system")) + ",\"tools\":[";
  bool first = true;
  if (request.tool_specs.is_array())
    for (const Value& t : request.tool_specs) {
      if (!first) out += ',';
      first = false;
      out += "{\"description\":" + json::canonical(member(t, "description")) +
             ",\"input_schema\":" + json::canonical(member(t, "parameters")) + ",\"name\":" + json::canonical(member(t, "name")) + "}";
    }
  out += "]}";
  return out;
}

MeteredOutcome read_answer(const Value& answer, const std::string& model) {
  std::vector<ToolCall> calls;
  bool has_text = false;
  std::string text;
  const Value& content = member(answer, "content");
  if (content.is_array())
    for (const Value& block : content) {
      const Value& type = member(block, "type");
      if (type == "text") {
        // Set even when the block's text is missing or empty, so such a reply becomes a no-action
        // outcome with an empty text instead of an error.
        has_text = true;
        if (member(block, "text").is_string()) text += block["text"].get_ref<const std::string&>();
      } else if (type == "tool_use") {
        const Value& id = member(block, "id");
        const Value& name = member(block, "name");
        const Value& input = member(block, "input");
        // The id limit of 160 bytes is the one ToolRegistry::validate applies. Trimming serves
        // only to reject blank ids and names; the values are kept as received. Throwing here also
        // discards the calls collected from earlier blocks.
        if (!id.is_string() || id.get_ref<const std::string&>().size() > 160 ||
            base::trim_unicode(id.get_ref<const std::string&>()).empty() || !name.is_string() ||
            base::trim_unicode(name.get_ref<const std::string&>()).empty() || !input.is_object())
          throw native::incomplete_batch();
        calls.push_back(ToolCall{id.get<std::string>(), name.get<std::string>(), input});
      }
    }
  MeteredOutcome result;
  result.usage = native::usage(member(answer, "usage"), "input_tokens", "output_tokens", model);
  // Tool calls win over text: a reply with a text block and one tool_use yields only the call.
  // Blocks of other types were ignored above, so a reply made up of those alone ends in the error.
  if (!calls.empty()) result.outcome = ToolCallsOutcome{std::move(calls)};
  else if (has_text) result.outcome = NoActionOutcome{std::move(text)};
  else throw AppError("MODEL_UNAVAILABLE", "模型响应既无工具调用也无文本");
  return result;
}

}  // namespace halvesta::agent::providers::anthropic
