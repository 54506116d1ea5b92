#pragma once
// How the board tools read their arguments: defensively, each with the fallback its tool states.
#include <string>
#include <string_view>
#include <vector>

#include "agent/contract_read.h"
#include "agent/store.h"
#include "agent/types.h"
#include "base/json.h"
#include "base/text.h"

namespace halvesta::agent::canvas_edit::args {

// The member as text, else `fallback`.
inline std::string text(const json::Value& args, const char* key, std::string_view fallback = {}) {
  if (args.is_object()) {
    const auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

// The member as a double when it is a JSON number (an integer converted), else `fallback`.
inline double number(const json::Value& args, const char* key, double fallback) {
  if (args.is_object()) {
    const auto it = args.find(key);
    if (it != args.end() && it->is_number()) return it->get<double>();
  }
  return fallback;
}

// The member unchanged, or null when it is missing.
inline json::Value member(const json::Value& args, const char* key) {
  if (args.is_object()) {
    const auto it = args.find(key);
    if (it != args.end()) return *it;
  }
  return nullptr;
}

// The text elements of a list member in order, other elements skipped; empty when the member is
// missing or not a list.
inline std::vector<std::string> lenient_strings(const json::Value& args, const char* key) {
  std::vector<std::string> out;
  if (!args.is_object()) return out;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return out;
  for (const json::Value& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// The member decoded as a list of texts; a missing member or any other value is the contract error.
inline std::vector<std::string> strict_strings(const json::Value& args, const char* key) {
  return contract_read([&] {
    if (!args.is_object() || !args.contains(key)) json::missing_field(key);
    return read_strings(json::Ordered(args[key]));
  });
}

// The text with leading and trailing Unicode white space removed, and its length in scalars.
inline std::string trimmed(std::string_view text) { return std::string(base::trim_unicode(text)); }
inline bool scalars_within(std::string_view text, std::size_t low, std::size_t high) {
  const std::size_t n = base::count_scalars(text);
  return n >= low && n <= high;
}

}  // namespace halvesta::agent::canvas_edit::args
