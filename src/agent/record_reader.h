#pragma once
// The reading of agent records from JSON values: one member-by-member reader for the object form
// (members in any order, a tag member beside them) and the array form (members by position), and
// the readers of the member kinds. Failures throw json::JsonError; problems of the outer value's
// kind or of its tag throw ShapeError (agent/types.h).
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"

namespace halvesta::agent::reader {

using J = json::Ordered;

// One member of a record: its name, whether an object without it fails, and whether the array
// form may end before it.
struct Member {
  std::string_view name;
  bool required = true;
  bool may_end = false;
};

enum class Unknown { Refuse, Ignore };

// Reads the members of `record` from an object (skipping the tag member `tag`) or from an array
// whose members start at `first`. `read(i, value)` reads member i. Problems are reported in the
// order the members are met; a missing member only after every present one was sound.
void read_members(const J& v, std::string_view record, std::span<const Member> members, Unknown unknown,
                  const std::function<void(std::size_t, const J&)>& read, std::string_view tag = {},
                  std::size_t first = 0);

// The variant of a tagged record: its index in `names`.
std::size_t variant_of(const J& v, std::string_view tag, std::span<const std::string_view> names,
                       std::string_view record);
// Reads a tagged record's variant members: the object without its tag, or the array after it.
void read_variant(const J& v, std::string_view tag, std::string_view record, std::span<const Member> members,
                  const std::function<void(std::size_t, const J&)>& read);

std::string describe(const J& v);
[[noreturn]] void wrong_kind(const J& v, std::string_view expected);
std::string text_of(const J& v);
std::optional<std::string> opt_text_of(const J& v);
bool bool_of(const J& v);
std::uint32_t u32_of(const J& v);
std::uint64_t u64_of(const J& v);
std::int64_t i64_of(const J& v);
std::optional<std::int64_t> opt_i64_of(const J& v);
std::vector<std::string> strings_of(const J& v);

template <class T, class F>
std::vector<T> list_of(const J& v, F&& element) {
  if (!v.is_array()) wrong_kind(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const J& e : v) out.push_back(element(e));
  return out;
}

// None for null, else the record `read` makes of the value.
template <class T, class F>
std::optional<T> opt_record(const J& v, F&& read) {
  if (v.is_null()) return std::nullopt;
  return read(v);
}

}  // namespace halvesta::agent::reader
