#pragma once
// Strict reading of records from JSON: the one rule set shared by every wire record that is read
// field by field (command envelopes, their actions and receipts, stored snapshots).
//
// A record is read from an object whose keys are its field names, in any order, each at most once,
// or from an array of exactly its field values in declaration order (an absent optional field as
// null). A key the record does not declare is refused unless the record skips unknown keys; a
// missing required field is refused; an optional field may be missing or null. Failures throw
// json::JsonError worded as:
//   "unknown field `k`, expected `a`" / "... expected `a` or `b`" / "... expected one of `a`, `b`, `c`"
//   "missing field `k`"
//   "invalid length 4, expected struct PageUpdate with 5 elements"
//   "invalid length 6, expected fewer elements in array"
//   "invalid type: string \"x\", expected struct PageUpdate"
//   "invalid type: floating point `2.0`, expected i64"
// Duplicate keys never reach a record: the strict reader of base/json refuses them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"

namespace halvesta::record {

// A record's type name and its field names in declaration order.
struct Shape {
  std::string_view name;
  std::span<const std::string_view> keys;
};

enum class UnknownKeys { Refuse, Skip };

// The fields of one record, read by position in declaration order.
class Fields {
 public:
  // Refuses a value that is neither an object nor an array, an array of the wrong length, and
  // (unless skipped) an unknown key.
  Fields(const json::Value& value, const Shape& shape, UnknownKeys unknown = UnknownKeys::Refuse);

  const json::Value& required(std::size_t index) const;  // "missing field" when absent
  const json::Value* optional(std::size_t index) const;  // nullptr when missing or null

  // A field read by its kind (the free functions below).
  std::string text(std::size_t index) const;
  std::optional<std::string> opt_text(std::size_t index) const;
  double real(std::size_t index) const;
  std::optional<double> opt_real(std::size_t index) const;
  std::int64_t int64(std::size_t index) const;
  std::optional<std::int64_t> opt_int64(std::size_t index) const;
  bool flag(std::size_t index) const;

 private:
  const json::Value* at(std::size_t index) const;
  const json::Value& value_;
  const Shape& shape_;
};

// Field kinds.
const std::string& text(const json::Value& value);
std::int64_t integer(const json::Value& value);  // a JSON integer within the signed 64-bit range
double number(const json::Value& value);         // any JSON number, as a 64-bit float
bool flag(const json::Value& value);
const json::Value& list(const json::Value& value);  // an array
std::optional<std::string> opt_text(const json::Value* value);
std::optional<std::int64_t> opt_integer(const json::Value* value);
std::optional<double> opt_number(const json::Value* value);

// Reads one record from JSON text: the strict reader, then `read` on the value. A record fault
// is reported with the line and column at which reading stopped (the end of the value).
template <typename Read>
auto from_text(std::string_view text, Read&& read) -> decltype(read(std::declval<const json::Value&>()));

// Appends " at line L, column C." for the end of the JSON value in `text` to a record fault.
[[noreturn]] void rethrow_at_end(const json::JsonError& error, std::string_view text);

template <typename Read>
auto from_text(std::string_view text, Read&& read) -> decltype(read(std::declval<const json::Value&>())) {
  const json::Value value = json::parse(text);
  try {
    return read(value);
  } catch (const json::JsonError& e) {
    rethrow_at_end(e, text);
  }
}

}  // namespace halvesta::record
