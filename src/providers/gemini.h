#pragma once
// One round of the Gemini generateContent API: the request body built from the round's request
// and the answer's first candidate read into an outcome with the reported token usage.
#include <cstdint>
#include <string>

#include "providers/provider.h"

namespace halvesta::agent::providers::gemini {

// {"contents", "generationConfig", "systemInstruction", "tools"}: the opening user text, one model
// entry per earlier call, one function response per stored result, the human's answer.
json::Value turn_body(const std::string& model, const ModelTurnRequest& request);
// The same body as compact canonical text, written straight from the request: what a round
// sends. The stored results are written once, never copied into a body value first.
std::string turn_text(const std::string& model, const ModelTurnRequest& request);

// The first candidate's parts: function calls as one checked batch (one bad call refuses all),
// else their text as "no_action"; "promptTokenCount" and "candidatesTokenCount" checked and summed.
// Gemini sends no call ids: each call gets "gemini-" + name + "-" + round + "-" + index, where
// round is `model_turns` + 1 and index counts the calls before it in this answer, so an id never
// repeats within a task (a repeated id would replay an earlier receipt).
MeteredOutcome read_answer(const json::Value& answer, const std::string& model, std::uint32_t model_turns);

}  // namespace halvesta::agent::providers::gemini
