#pragma once
// One round of the Anthropic Messages API: the request body built from the round's request and
// the answer read into an outcome with the reported token usage.
#include <string>

#include "providers/provider.h"

namespace halvesta::agent::providers::anthropic {

// {"max_tokens", "messages", "model", "system", "tools"}: the opening user text, one assistant
// message per earlier tool call, one user tool_result per stored result, the human's answer.
json::Value turn_body(const std::string& model, const ModelTurnRequest& request);
// The same body as compact canonical text, written straight from the request: what a round
// sends. The stored results are written once, never copied into a body value first.
std::string turn_text(const std::string& model, const ModelTurnRequest& request);

// The tool_use blocks as one checked batch (one bad block refuses all), else the text blocks as
// "no_action"; the usage's "input_tokens" and "output_tokens" checked and summed.
MeteredOutcome read_answer(const json::Value& answer, const std::string& model);

}  // namespace halvesta::agent::providers::anthropic
