#pragma once
// Evaluation receipts: the "evaluate_draft" rows of `tool_calls` whose result holds a structured
// local evaluation of a selection draft. Receipts can be large, so the readers that look at many
// of them select in SQL with the expressions below instead of loading `result_json`; the draft
// evidence reads the same values from `evaluation_receipts`, where the schema stores them once per
// receipt when it is inserted.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace halvesta::agent::receipts {

inline constexpr std::string_view kEvaluationMode = "structured_local_evaluation";

// The evaluation value (the `result` member) when the text is a tool result with `ok` true whose
// `result.mode` is the evaluation mode; nothing otherwise, also for text that does not decode.
std::optional<json::Value> evaluation(std::string_view result_json);

// An SQL condition over a `tool_calls` row aliased `c`: true exactly for rows holding an
// evaluation (invalid JSON never matches).
const std::string& evaluation_filter();

// SQL expressions over `c.result_json` at a constant JSON path (never outside input): the value
// there, its JSON type, and the length of the array there (NULL when it is not an array).
std::string extraction(std::string_view path);
std::string type_of(std::string_view path);
std::string array_length(std::string_view path);

// An integer from 0 to the largest signed 64-bit value (no fraction, no exponent).
std::optional<std::int64_t> count(const json::Value& v);

}  // namespace halvesta::agent::receipts
