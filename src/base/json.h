#pragma once
// The one JSON implementation of the system.
//
// Values: `Value` (nlohmann::json) keeps object members in ascending byte order of their keys, so
// anything written from it lists members sorted at every level: the "value writer" form.
// `Ordered` (nlohmann::ordered_json) keeps insertion order: records build it member by member in
// their declared field order for the "record writer" form.
// Numbers keep three kinds apart: signed integer, unsigned integer and floating point; 5 and 5.0
// are different values everywhere.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvesta::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// A failure of the strict reader or of a writer. `what()` is a complete English sentence that
// names the line and column (1-based) where reading stopped.
class JsonError : public std::runtime_error {
 public:
  JsonError(const std::string& message, std::size_t line = 0, std::size_t column = 0)
      : std::runtime_error(message), line_(line), column_(column) {}
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

 private:
  std::size_t line_;
  std::size_t column_;
};

struct ReadLimits {
  std::size_t max_depth = 128;  // arrays and objects nested deeper than this are refused
};

// Strict reader: one JSON text (RFC 8259), white space around it allowed, nothing else after it.
// Refuses duplicate object keys, invalid UTF-8, lone surrogates in escapes, nesting deeper than
// the limit. Integers without fraction or exponent that fit in int64 (negative) or uint64
// (non-negative) stay integers (non-negative ones are stored as unsigned only above INT64_MAX);
// every other number is a double. Throws JsonError.
Value parse(std::string_view text, ReadLimits limits = {});
// The same, keeping members in the order they appear in the text.
Ordered parse_ordered(std::string_view text, ReadLimits limits = {});

// Canonical writer: compact; members sorted by key bytes at every level (whatever the input
// order); escapes only '"', '\\' and U+0000..U+001F (\b \t \n \f \r, else \u00xx lower-case);
// everything else raw UTF-8; floats in shortest round-trip form keeping ".0" on whole numbers.
// Non-finite floats cannot be written and throw JsonError. Its output for a given value never
// changes: stored digests and replays depend on it.
std::string canonical(const Value& value);
std::string canonical(const Ordered& value);

// An empty object with room for `members` members. An insertion-ordered object copies (not
// moves) every member it holds whenever it grows, so records built member by member reserve
// their size first.
Ordered ordered_object(std::size_t members);

// Record writer: the same token rules as `canonical`, but object members are written in the
// order the value holds them (declared field order for records built as `Ordered`).
std::string write(const Ordered& value);

// Pretty writer of export files: the canonical token rules and key order, every member and
// element on a line of its own indented by two spaces per level, ": " between key and value,
// empty arrays and objects as [] and {}, no final line feed.
std::string pretty(const Value& value);

// Writes one string token (with quotes) by the canonical escaping rules.
void append_string(std::string& out, std::string_view text);
// Writes one floating-point token by the canonical rules (throws JsonError for NaN/inf).
// Shortest round-trip digits; plain decimal while the decimal point falls within 16 digits of the
// first one (5.0, 0.001, 1000000000000000.0), otherwise one digit before the point and an
// exponent without "+" or leading zeros (1e16, 1.5e-7, 1e100).
void append_double(std::string& out, double value);

// Strict equality: the same kind of value; integers (signed or unsigned) equal by value and never
// equal to a floating-point number (1 differs from 1.0); texts byte for byte; arrays element by
// element; objects with the same member names and equal values.
bool equal(const Value& a, const Value& b);
// A hash consistent with `equal`.
std::size_t hash(const Value& value);

// A set of values (held elsewhere) under `equal`, for duplicate checks in linear time.
struct PointeeHash {
  std::size_t operator()(const Value* v) const { return hash(*v); }
};
struct PointeeEqual {
  bool operator()(const Value* a, const Value* b) const { return equal(*a, *b); }
};
using ValueSet = std::unordered_set<const Value*, PointeeHash, PointeeEqual>;

// Typed reading of parsed values, for record readers and command arguments. Each failure throws
// JsonError worded after the value found and the type expected, e.g.
// "invalid type: integer `5`, expected a string", "invalid value: integer `-1`, expected u32",
// "missing field `tags`".
std::string describe(const Value& value);  // "integer `5`", "string \"a\"", "sequence", "map", ...
[[noreturn]] void invalid_type(const Value& found, std::string_view expected);
[[noreturn]] void missing_field(std::string_view key);
const std::string& get_string(const Value& value);
bool get_bool(const Value& value);
std::int64_t get_int64(const Value& value);
std::uint64_t get_uint64(const Value& value);
// An unsigned integer of at most `max`; `expected` names it ("u32", "u8").
std::uint64_t get_uint(const Value& value, std::uint64_t max, std::string_view expected);
const Value& get_array(const Value& value);
std::vector<std::string> get_strings(const Value& value);  // an array of strings
// Object members: `value` must be an object (else "expected <what>"). `required_member` fails
// for a missing key; `optional_member` gives nullptr for a missing key or null.
void expect_object(const Value& value, std::string_view what);
const Value& required_member(const Value& object, std::string_view key);
const Value* optional_member(const Value& object, std::string_view key);

}  // namespace halvesta::json
