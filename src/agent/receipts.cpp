/*
 * Recognises evaluation receipts in two ways: `evaluation` decodes the text in C++, while the
 * other builders produce SQL that tests the stored JSON in place. Both require `ok` and the same
 * mode, so a change to one has to be made to the other.
 */
#include "agent/receipts.h"

#include "agent/store.h"

namespace halvesta::agent::receipts {

namespace {
// Replaces each `{}` in the format, so `json_type(x,'{}')` with `$.ok` becomes
// `json_type(x,'$.ok')`. The path is pasted in without quoting.
std::string fill(std::string_view format, std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '{' && i + 1 < format.size() && format[i + 1] == '}') {
      out += path;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}
}  // namespace

std::optional<json::Value> evaluation(std::string_view result_json) {
  ToolResult r;
  try {
    r = parse<ToolResult>(result_json);
  } catch (const AppError&) {
    return std::nullopt;
  }
  if (!r.ok || !r.result || !r.result->is_object()) return std::nullopt;
  const auto mode = r.result->find("mode");
  if (mode == r.result->end() || !mode->is_string() || mode->get_ref<const std::string&>() != kEvaluationMode)
    return std::nullopt;
  return std::move(*r.result);
}

std::string extraction(std::string_view path) {
  // SQLite raises an error when it extracts from malformed JSON, which would end the whole query.
  // The CASE has no ELSE, so such a row gives NULL instead.
  return fill("CASE WHEN json_valid(c.result_json) THEN json_extract(c.result_json,'{}') END", path);
}

std::string type_of(std::string_view path) {
  return fill("CASE WHEN json_valid(c.result_json) THEN json_type(c.result_json,'{}') END", path);
}

std::string array_length(std::string_view path) {
  return fill(
      "CASE WHEN json_valid(c.result_json) AND json_type(c.result_json,'{}')='array' THEN "
      "json_array_length(c.result_json,'{}') END",
      path);
}

const std::string& evaluation_filter() {
  // SQLite extracts JSON true as 1, hence the comparison. The mode is spelled out here and must
  // stay equal to `kEvaluationMode`.
  static const std::string filter =
      extraction("$.ok") + "=1 AND " + extraction("$.result.mode") + "='structured_local_evaluation'";
  return filter;
}

// Takes both integer forms: 7 gives 7, while -1, 3.0 and 9223372036854775808 give nothing. The
// unsigned value is compared before the cast, so it cannot turn negative.
std::optional<std::int64_t> count(const json::Value& v) {
  if (!v.is_number_integer() || v.is_number_unsigned()) {
    // Non-negative integers up to the signed range are held as signed; larger ones as unsigned.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      return static_cast<std::int64_t>(v.get<std::uint64_t>());
    return std::nullopt;
  }
  const std::int64_t n = v.get<std::int64_t>();
  return n >= 0 ? std::optional<std::int64_t>(n) : std::nullopt;
}

}  // namespace halvesta::agent::receipts
