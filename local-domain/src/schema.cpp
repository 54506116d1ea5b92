/*
 * Checks a JSON value against a small subset of JSON Schema by walking both together. The entry
 * point, valid, first applies the keywords that suit any value, then the limits for the value's
 * own type; branches, array items and object members lead back into it with a smaller schema. It
 * fails closed on a schema it cannot interpret, such as one with an unknown keyword, and answers
 * only yes or no. No state is kept between calls.
 */
#include "schema.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "base/text.h"

namespace halvesta::local_domain {
namespace {

using json::Value;

// A keyword listed here is accepted in a schema, so adding one without code that applies it would
// make it silently ineffective. The first four are such on purpose: they only describe.
constexpr std::array<std::string_view, 20> kKeywords = {
    "$id",      "$schema",     "title", "description", "const",      "enum",                "oneOf",
    "anyOf",    "type",        "minimum", "maximum",   "minLength",  "maxLength",           "minItems",
    "maxItems", "uniqueItems", "items", "required",    "properties", "additionalProperties"};

const Value* schema_member(const Value& object, const std::string& key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A bound given as a non-negative integer; anything else (3.0, -1, "3") is no bound.
std::optional<std::uint64_t> count_bound(const Value* bound) {
  if (!bound) return std::nullopt;
  if (bound->is_number_unsigned()) return bound->get<std::uint64_t>();
  if (bound->is_number_integer() && bound->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(bound->get<std::int64_t>());
  return std::nullopt;
}

// Both bounds are inclusive and an absent one does not limit: with a minimum of 1 and no maximum,
// 0 fails and 1 passes.
bool within(std::uint64_t count, const Value& schema, const std::string& min_key, const std::string& max_key) {
  auto lo = count_bound(schema_member(schema, min_key));
  auto hi = count_bound(schema_member(schema, max_key));
  return !(lo && count < *lo) && !(hi && count > *hi);
}

bool type_matches(const std::string& name, const Value& v) {
  if (name == "null") return v.is_null();
  if (name == "boolean") return v.is_boolean();
  if (name == "object") return v.is_object();
  if (name == "array") return v.is_array();
  if (name == "string") return v.is_string();
  if (name == "number") return v.is_number();
  if (name == "integer") {
    // By value: a number held unsigned is an integer here only up to the signed maximum.
    if (v.is_number_unsigned())
      return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return v.is_number_integer();
  }
  // A type name outside this list matches no value, so the schema using it rejects.
  return false;
}

// The number of branches that accept, every branch evaluated; nothing when the keyword's value is
// not a non-empty array.
std::optional<std::size_t> count_accepting(const Value& branches, const Value& instance) {
  if (!branches.is_array() || branches.empty()) return std::nullopt;
  std::size_t n = 0;
  for (const auto& b : branches)
    if (valid(b, instance)) ++n;
  return n;
}

bool valid_array(const Value& schema, const Value& instance) {
  if (!within(instance.size(), schema, "minItems", "maxItems")) return false;
  const Value* unique = schema_member(schema, "uniqueItems");
  // Repeats are looked for only when the keyword is the boolean true; the set then ends up smaller
  // than the array if two items are equal.
  if (unique && unique->is_boolean() && unique->get<bool>()) {
    json::ValueSet seen;
    seen.reserve(instance.size());
    for (const auto& e : instance) seen.insert(&e);
    if (seen.size() < instance.size()) return false;
  }
  if (const Value* items = schema_member(schema, "items"))
    for (const auto& e : instance)
      if (!valid(*items, e)) return false;
  return true;
}

bool valid_object(const Value& schema, const Value& instance) {
  // Presence is all that counts here: a required member holding null is present, and its value is
  // judged below.
  if (const Value* required = schema_member(schema, "required")) {
    if (!required->is_array()) return false;
    for (const auto& name : *required)
      if (!name.is_string() || !instance.contains(name.get_ref<const std::string&>())) return false;
  }
  const Value* properties = schema_member(schema, "properties");
  if (properties && !properties->is_object()) properties = nullptr;
  const Value* additional = schema_member(schema, "additionalProperties");
  // Only a literal false closes the object; when the keyword is missing or has another value,
  // undeclared members are let through.
  const bool closed = additional && additional->is_boolean() && !additional->get<bool>();
  for (auto it = instance.begin(); it != instance.end(); ++it) {  // in member-name order
    // A declared member is judged by its own schema, even in a closed object. An undeclared one
    // has no schema and passes only if the object is open.
    const Value* sub = properties ? schema_member(*properties, it.key()) : nullptr;
    if (sub ? !valid(*sub, *it) : closed) return false;
  }
  return true;
}

// A list of names accepts when one of them matches, so ["string", "null"] admits both a text and
// null.
bool valid_type(const Value& type, const Value& instance) {
  if (type.is_string()) return type_matches(type.get_ref<const std::string&>(), instance);
  if (!type.is_array()) return false;
  return std::any_of(type.begin(), type.end(), [&](const Value& name) {
    return name.is_string() && type_matches(name.get_ref<const std::string&>(), instance);
  });
}

}  // namespace

bool valid(const Value& schema, const Value& instance) {
  if (!schema.is_object()) return false;
  // Runs before any other keyword, so a misspelt "minLenght" rejects every value instead of
  // quietly dropping the limit.
  for (auto it = schema.begin(); it != schema.end(); ++it)
    if (std::find(kKeywords.begin(), kKeywords.end(), it.key()) == kKeywords.end()) return false;

  if (const Value* c = schema_member(schema, "const"); c && !json::equal(*c, instance)) return false;
  if (const Value* e = schema_member(schema, "enum")) {
    if (!e->is_array() ||
        std::none_of(e->begin(), e->end(), [&](const Value& x) { return json::equal(x, instance); }))
      return false;
  }
  // Two accepting branches fail just as none does. A malformed list gives no count, which also
  // differs from 1 and so rejects.
  if (const Value* one = schema_member(schema, "oneOf"); one && count_accepting(*one, instance) != std::size_t{1})
    return false;
  if (const Value* any = schema_member(schema, "anyOf"); any && count_accepting(*any, instance).value_or(0) == 0)
    return false;
  if (const Value* t = schema_member(schema, "type"); t && !valid_type(*t, instance)) return false;

  // From here limits apply by the value's own type: "minLength" on a number has no effect, and
  // "type" has to exclude the number if it is unwanted.
  if (instance.is_number()) {
    const double x = instance.get<double>();
    const Value* lo = schema_member(schema, "minimum");
    const Value* hi = schema_member(schema, "maximum");
    // Bounds are inclusive and compared as doubles; one that is not a number is ignored.
    if (lo && lo->is_number() && x < lo->get<double>()) return false;
    if (hi && hi->is_number() && x > hi->get<double>()) return false;
  } else if (instance.is_string()) {
    return within(base::count_scalars(instance.get_ref<const std::string&>()), schema, "minLength", "maxLength");
  } else if (instance.is_array()) {
    return valid_array(schema, instance);
  } else if (instance.is_object()) {
    return valid_object(schema, instance);
  }
  return true;
}

}  // namespace halvesta::local_domain
