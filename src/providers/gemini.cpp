/*
 * Translates between a round's request and the Gemini generateContent format. turn_body and
 * turn_text build the same request in two ways, one as a JSON value and one as text appended piece
 * by piece, so a change to the shape of one has to be made in the other. read_answer goes the
 * opposite way and turns the first candidate into tool calls or plain text, together with the
 * token usage.
 */
#include "providers/gemini.h"

#include "base/text.h"
#include "providers/native.h"

namespace halvesta::agent::providers::gemini {

using json::Value;

namespace {

Value user_text(std::string text) { return {{"parts", Value::array({{{"text", std::move(text)}}})}, {"role", "user"}}; }

}  // namespace

// The model name is not used in the body. Entries follow the stored protocol order after the
// opening text, and a human answer comes last.
Value turn_body(const std::string&, const ModelTurnRequest& request) {
  Value contents = Value::array();
  contents.push_back(user_text(native::opening_text(request)));
  for (const ProtocolMessage& m : request.protocol) {
    if (m.kind == "model") {
      const Value& calls = member(m.body, "calls");
      // A model message without a list of calls adds no entry; other message kinds are passed over
      // as well.
      if (!calls.is_array()) continue;
      for (const Value& c : calls)
        contents.push_back({{"parts", Value::array({{{"functionCall", {{"args", member(c, "args")}, {"name", member(c, "name")}}}}})},
                            {"role", "model"}});
    } else if (m.kind == "tool") {
      contents.push_back(
          {{"parts", Value::array({{{"functionResponse",
                                     {{"name", member(m.body, "name")}, {"response", {{"result", member(m.body, "result")}}}}}}})},
           {"role", "user"}});
    }
  }
  if (request.task.answer) contents.push_back(user_text("人工答复：" + *request.task.answer));
  Value declarations = Value::array();
  if (request.tool_specs.is_array())
    for (const Value& t : request.tool_specs)
      declarations.push_back(
          {{"description", member(t, "description")}, {"name", member(t, "name")}, {"parameters", member(t, "parameters")}});
  return {{"contents", std::move(contents)},
          {"generationConfig", {{"maxOutputTokens", request.task.budget.maxOutputTokens}}},
          {"systemInstruction", {{"parts", Value::array({{{"text", member(request.layers, "system")}}})}}},
          {"tools", Value::array({{{"functionDeclarations", std::move(declarations)}}})}};
}

std::string turn_text(const std::string&, const ModelTurnRequest& request) {
  // Keys are written by hand in sorted order at each level, as in "args" before "name" and "parts"
  // before "role", because the result has to equal the canonical form.
  std::string out = "{\"contents\":[";
  const auto user = [&out](std::string_view text) {
    out += "{\"parts\":[{\"text\":";
    json::append_string(out, text);
    out += "}],\"role\":\"user\"}";
  };
  // This entry is always present, so the entries after it can begin with a comma without a test.
  user(native::opening_text(request));
  for (const ProtocolMessage& m : request.protocol) {
    if (m.kind == "model") {
      const Value& calls = member(m.body, "calls");
      if (!calls.is_array()) continue;
      for (const Value& c : calls)
        out += ",{\"parts\":[{\"functionCall\":{\"args\":" + json::canonical(member(c, "args")) +
               ",\"name\":" + json::canonical(member(c, "name")) + "}}],\"role\":\"model\"}";
    } else if (m.kind == "tool") {
      out += ",{\"parts\":[{\"functionResponse\":{\"name\":" + json::canonical(member(m.body, "name")) +
             ",\"response\":{\"result\":" + json::canonical(member(m.body, "result")) + "}}}],\"role\":\"user\"}";
    }
  }
  if (request.task.answer) {
    // The lambda writes no separator of its own, so the comma is added here.
    out += ',';
    user("人工答复：" + *request.task.answer);
  }
  out += "],\"generationConfig\":{\"maxOutputTokens\":" + std::to_string(request.task.budget.maxOutputTokens) +
         "},\"systemInstruction\":{\"parts\":[{\"text\":" + json::canonical(member(request.layers, "system")) +
         "}]},\"tools\":[{\"functionDeclarations\":[";
  // Unlike the contents, the declarations may be empty, so the comma depends on whether one has
  // already been written.
  bool first = true;
  if (request.tool_specs.is_array())
    for (const Value& t : request.tool_specs) {
      if (!first) out += ',';
      first = false;
      out += "{\"description\":" + json::canonical(member(t, "description")) + ",\"name\":" + json::canonical(member(t, "name")) +
             ",\"parameters\":" + json::canonical(member(t, "parameters")) + "}";
    }
  out += "]}]}";
  return out;
}

MeteredOutcome read_answer(const Value& answer, const std::string& model, std::uint32_t model_turns) {
  const Value& candidates = member(answer, "candidates");
  if (!candidates.is_array() || candidates.empty()) throw AppError("MODEL_UNAVAILABLE", "模型响应缺少候选内容");
  const Value& parts = member(member(candidates[0], "content"), "parts");
  if (!parts.is_array()) throw AppError("MODEL_UNAVAILABLE", "模型响应缺少候选内容");
  // Widened before adding, so the largest 32-bit turn count gives 4294967296 instead of wrapping
  // to 0 and reusing a round number.
  const std::string round = std::to_string(static_cast<std::uint64_t>(model_turns) + 1);
  std::vector<ToolCall> calls;
  std::string text;
  // A part holding a function call object is read as a call and its text is not looked at. Parts
  // with neither are passed over.
  for (const Value& part : parts) {
    const Value& call = member(part, "functionCall");
    if (call.is_object()) {
      const Value& name = member(call, "name");
      const Value& args = member(call, "args");
      // Throwing here discards the calls gathered so far, so a batch is never carried out in part.
      // The name must be more than white space and the arguments must be an object.
      if (!name.is_string() || base::trim_unicode(name.get_ref<const std::string&>()).empty() || !args.is_object())
        throw native::incomplete_batch();
      const std::string& n = name.get_ref<const std::string&>();
      // The index is the number of calls already accepted. With model_turns 2, a second call to
      // get_board becomes "gemini-get_board-3-1".
      calls.push_back(ToolCall{"gemini-" + n + "-" + round + "-" + std::to_string(calls.size()), n, args});
    } else if (member(part, "text").is_string()) {
      // Text parts are joined without a separator, in the order received.
      text += part["text"].get_ref<const std::string&>();
    }
  }
  MeteredOutcome result;
  result.usage = native::usage(member(answer, "usageMetadata"), "promptTokenCount", "candidatesTokenCount", model);
  // Calls take precedence: text that came with them is dropped. Text alone is returned untrimmed,
  // trimming being used just to tell a blank answer, which is an error.
  if (!calls.empty()) result.outcome = ToolCallsOutcome{std::move(calls)};
  else if (!base::trim_unicode(text).empty()) result.outcome = NoActionOutcome{std::move(text)};
  else throw AppError("MODEL_UNAVAILABLE", "模型未返回工具调用或文本");
  return result;
}

}  // namespace halvesta::agent::providers::gemini
