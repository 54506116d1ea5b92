#include "agent/receipts.h"

#include "agent/store.h"

namespace halvesta::agent::receipts {

namespace {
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

namespace {

// The stored object form of a tool result as the tool wrapper writes it, checked member by member
// like the ToolResult reader; anything else (the array form, unusual members) goes through that
// reader.
std::optional<bool> plain_result(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto text = [&](const char* k) {
    const auto it = v.find(k);
    return it != v.end() && it->is_string();
  };
  const auto ok = v.find("ok");
  const auto refs = v.find("observationRefs");
  const auto duration = v.find("durationMs");
  const auto billing = v.find("billingEstimate");
  const auto error = v.find("error");
  if (!text("callId") || ok == v.end() || !ok->is_boolean() || refs == v.end() || !refs->is_array() ||
      duration == v.end() || !duration->is_number_integer() || billing == v.end() || !billing->is_number_integer() ||
      (error != v.end() && !error->is_null()))
    return std::nullopt;
  for (const json::Value& r : *refs)
    if (!r.is_string()) return std::nullopt;
  if (!duration->is_number_unsigned() && duration->get<std::int64_t>() < 0) return std::nullopt;
  if (billing->is_number_unsigned() ? billing->get<std::uint64_t>() > 0xFFFFFFFFu
                                    : billing->get<std::int64_t>() < 0 || billing->get<std::int64_t>() > 0xFFFFFFFFll)
    return std::nullopt;
  return ok->get<bool>();
}

bool is_evaluation(const json::Value& result) {
  if (!result.is_object()) return false;
  const auto mode = result.find("mode");
  return mode != result.end() && mode->is_string() && mode->get_ref<const std::string&>() == kEvaluationMode;
}

}  // namespace

std::optional<json::Value> evaluation(std::string_view result_json) {
  {
    json::Value v;
    try {
      v = json::parse(result_json);
    } catch (const json::JsonError&) {
      return std::nullopt;
    }
    if (const std::optional<bool> ok = plain_result(v)) {
      if (!*ok) return std::nullopt;
      const auto result = v.find("result");
      if (result == v.end() || !is_evaluation(*result)) return std::nullopt;
      return std::move(*result);
    }
  }
  ToolResult r;
  try {
    r = parse<ToolResult>(result_json);
  } catch (const AppError&) {
    return std::nullopt;
  }
  if (!r.ok || !r.result || !is_evaluation(*r.result)) return std::nullopt;
  return std::move(*r.result);
}

std::string extraction(std::string_view path) {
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
  static const std::string filter =
      extraction("$.ok") + "=1 AND " + extraction("$.result.mode") + "='structured_local_evaluation'";
  return filter;
}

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
