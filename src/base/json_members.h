#pragma once
// Reading members of answers whose shape is not trusted: a missing member, or any member of a
// value that is not an object, reads as null.
#include <cstdint>
#include <optional>

#include "base/json.h"

namespace halvesta::json {

inline const Value& member(const Value& v, const char* key) {
  static const Value null_value;
  if (!v.is_object()) return null_value;
  const auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}

// A non-negative JSON integer (written without fraction or exponent); none for anything else.
inline std::optional<std::uint64_t> non_negative(const Value& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  const std::int64_t n = v.get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

}  // namespace halvesta::json
