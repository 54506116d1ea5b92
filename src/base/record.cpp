/*
 * Checks JSON values against a record's shape and turns each failure into a worded JsonError. The
 * constructor of `Fields` settles the outer form once: object or array, element count, unknown
 * keys. The accessors then rely on that and look fields up by position through `at`, decide what
 * absence or null means, and hand the value to the free functions that check its kind.
 * `rethrow_at_end` adds a text position to a fault raised on an already parsed value.
 */
#include "base/record.h"

#include <cmath>

namespace halvesta::record {
namespace {

std::string quoted(std::string_view key) { return "`" + std::string(key) + "`"; }

[[noreturn]] void unknown_field(std::string_view key, const Shape& shape) {
  std::string expected;
  // The wording depends on how many fields the shape has: none, one, two joined by "or", or a list
  // after "one of".
  const auto& keys = shape.keys;
  if (keys.empty()) {
    expected = "there are no fields";
  } else if (keys.size() == 1) {
    expected = "expected " + quoted(keys[0]);
  } else if (keys.size() == 2) {
    expected = "expected " + quoted(keys[0]) + " or " + quoted(keys[1]);
  } else {
    expected = "expected one of ";
    for (std::size_t i = 0; i < keys.size(); ++i) expected += (i ? ", " : "") + quoted(keys[i]);
  }
  throw json::JsonError("unknown field " + quoted(key) + ", " + expected);
}

std::string struct_expectation(const Shape& shape) { return "struct " + std::string(shape.name); }

}  // namespace

void unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  std::string expected;
  for (std::size_t i = 0; i < names.size(); ++i) expected += (i ? ", " : "") + quoted(names[i]);
  throw json::JsonError("unknown variant " + quoted(found) + ", expected one of " + expected);
}

// Keeps references to the value and the shape, so both must outlive this object.
Fields::Fields(const json::Value& value, const Shape& shape, UnknownKeys unknown, ArrayForm arrays)
    : value_(value), shape_(shape) {
  if (value.is_array() && arrays != ArrayForm::Refused) {
    const std::size_t n = shape.keys.size();
    // With 5 fields, 4 elements fail here in either mode; 6 fail here only under `Named`, and
    // under `Fewer` fall to the next check.
    if (value.size() < n || (value.size() > n && arrays == ArrayForm::Named))
      throw json::JsonError("invalid length " + std::to_string(value.size()) + ", expected " +
                            struct_expectation(shape) + " with " + std::to_string(n) +
                            (n == 1 ? " element" : " elements"));
    if (value.size() > n)
      throw json::JsonError("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    // Elements carry no names, so there are no unknown keys to look for.
    return;
  }
  // An array also ends up here when the array form is refused.
  if (!value.is_object()) json::invalid_type(value, struct_expectation(shape));
  if (unknown == UnknownKeys::Skip) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    bool known = false;
    for (std::string_view k : shape.keys) known = known || k == it.key();
    if (!known) unknown_field(it.key(), shape);
  }
}

const json::Value* Fields::at(std::size_t index) const {
  // In range for a declared index, since the constructor let through only arrays with one element
  // per key.
  if (value_.is_array()) return &value_[index];
  auto it = value_.find(shape_.keys[index]);
  return it == value_.end() ? nullptr : &*it;
}

// A null comes back as a value, so the field's reader decides about it, unlike in `optional`.
const json::Value* Fields::present(std::size_t index) const { return at(index); }

const json::Value& Fields::required(std::size_t index) const {
  const json::Value* v = at(index);
  if (!v) json::missing_field(shape_.keys[index]);
  return *v;
}

const json::Value* Fields::optional(std::size_t index) const {
  const json::Value* v = at(index);
  return v && !v->is_null() ? v : nullptr;
}

// The `record::` prefix is needed where a member of the same name hides the free function.
std::string Fields::text(std::size_t i) const { return record::text(required(i)); }
std::optional<std::string> Fields::opt_text(std::size_t i) const { return record::opt_text(optional(i)); }
double Fields::real(std::size_t i) const { return number(required(i)); }
std::optional<double> Fields::opt_real(std::size_t i) const { return opt_number(optional(i)); }
std::int64_t Fields::int64(std::size_t i) const { return integer(required(i)); }
std::optional<std::int64_t> Fields::opt_int64(std::size_t i) const { return opt_integer(optional(i)); }
bool Fields::flag(std::size_t i) const { return record::flag(required(i)); }

const std::string& text(const json::Value& value) { return json::get_string(value); }

std::int64_t integer(const json::Value& value) { return json::get_int64(value); }

double number(const json::Value& value) {
  // Integers pass too: 2 reads as 2.0, and one beyond 2^53 may be rounded.
  if (!value.is_number()) json::invalid_type(value, "f64");
  return value.get<double>();
}

bool flag(const json::Value& value) { return json::get_bool(value); }

const json::Value& list(const json::Value& value) { return json::get_array(value); }

// Only a null pointer means none; a JSON null must be filtered out before, as `Fields::optional`
// does.
std::optional<std::string> opt_text(const json::Value* value) {
  return value ? std::optional<std::string>(text(*value)) : std::nullopt;
}

std::optional<std::int64_t> opt_integer(const json::Value* value) {
  return value ? std::optional<std::int64_t>(integer(*value)) : std::nullopt;
}

std::optional<double> opt_number(const json::Value* value) {
  return value ? std::optional<double>(number(*value)) : std::nullopt;
}

void rethrow_at_end(const json::JsonError& error, std::string_view text) {
  std::size_t end = text.size();
  // Trailing whitespace is not part of the value, so the position is that of its last byte.
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r'))
    --end;
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < end; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  const std::size_t column = end - line_start;
  throw json::JsonError(std::string(error.what()) + " at line " + std::to_string(line) + ", column " +
                            std::to_string(column) + ".",
                        line, column);
}

}  // namespace halvesta::record
