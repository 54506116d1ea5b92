#pragma once
// The reading of agent records from JSON values: one member-by-member reader for the object form
// (members in any order, a tag member beside them) and the array form (members by position), and
// the readers of the member kinds. A declared record (base/record) is read by `read_record`, a
// variant of declared alternatives by `read_tagged`. Failures throw json::JsonError; problems of the outer value's
// kind or of its tag throw ShapeError (agent/types.h).
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/types.h"
#include "base/record.h"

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
std::uint8_t u8_of(const J& v);  // a u32 within 0..255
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


// ---- declared records ----

// The members of a declared record: an std::optional or defaulted field may be missing.
template <record::Declared R>
constexpr auto members_of() {
  constexpr auto d = record::declared<R>();
  std::array<Member, d.size> out{};
  std::size_t i = 0;
  d.each([&](const auto& f) {
    using M = std::decay_t<decltype(std::declval<R>().*f.member)>;
    out[i++] = Member{f.key, !record::is_optional<M>::value && !(f.rules & record::Defaulted),
                      (f.rules & record::MayEnd) != 0};
  });
  return out;
}

template <record::Declared R>
R read_record(const J& v);

// A member by its kind; a record that is not declared is read by `read_into(v, out)` beside it.
template <class T>
void read_kind(const J& v, T& out) {
  if constexpr (std::is_same_v<T, std::string>) out = text_of(v);
  else if constexpr (std::is_same_v<T, bool>) out = bool_of(v);
  else if constexpr (std::is_same_v<T, std::uint32_t>) out = u32_of(v);
  else if constexpr (std::is_same_v<T, std::uint8_t>) out = u8_of(v);
  else if constexpr (std::is_same_v<T, std::uint64_t>) out = u64_of(v);
  else if constexpr (std::is_same_v<T, std::int64_t>) out = i64_of(v);
  else if constexpr (std::is_same_v<T, json::Value>) out = json::Value(v);
  else if constexpr (std::is_same_v<T, std::optional<std::string>>) out = opt_text_of(v);
  else if constexpr (record::is_optional<T>::value) {
    if (v.is_null()) {
      out = std::nullopt;
    } else {
      typename T::value_type inner{};
      read_kind(v, inner);
      out = std::move(inner);
    }
  } else if constexpr (record::is_list<T>::value) {
    out = list_of<typename T::value_type>(v, [](const J& e) {
      typename T::value_type inner{};
      read_kind(e, inner);
      return inner;
    });
  } else if constexpr (record::Declared<T>) out = read_record<T>(v);
  else read_into(v, out);
}

// `read(i, value)` for a declared record's field i (a null keeps a null-defaulted member's default).
template <record::Declared R>
auto member_reader(R& r) {
  return [&r](std::size_t i, const J& m) {
    record::declared<R>().at(i, [&](const auto& f) {
      if ((f.rules & record::NullDefaulted) == record::NullDefaulted && m.is_null()) return;
      read_kind(m, r.*f.member);
    });
  };
}

template <record::Declared R>
R read_record(const J& v) {
  static constexpr auto d = record::declared<R>();
  static constexpr auto members = members_of<R>();
  R r;
  read_members(v, d.name, members, d.unknown == record::UnknownKeys::Skip ? Unknown::Ignore : Unknown::Refuse,
               member_reader(r));
  return r;
}

// The alternatives' names of a variant of declared records, in declared order.
template <class V>
struct Alternatives;
template <class... A>
struct Alternatives<std::variant<A...>> {
  static constexpr std::array<std::string_view, sizeof...(A)> names{record::declared<A>().name...};
};

// How a tagged variant's alternative is named in its errors: by its declaration, or as "struct
// variant <record>::<name>", whose array form must hold its tag and refuses a too long array before
// any member is read.
enum class VariantNaming { Declared, StructVariant };

// A variant tagged by member `tag`, each alternative named by its declaration.
template <class V>
V read_tagged(const J& v, std::string_view tag, std::string_view record,
              VariantNaming naming = VariantNaming::Declared) {
  const bool struct_variant = naming == VariantNaming::StructVariant;
  if (struct_variant && v.is_array() && v.empty()) json::missing_field(tag);
  const std::size_t index = variant_of(v, tag, Alternatives<V>::names, record);
  V out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((I == index ? (out = [&] {
       using A = std::variant_alternative_t<I, V>;
       static constexpr auto members = members_of<A>();
       constexpr std::string_view name = record::declared<A>().name;
       A a;
       if (!struct_variant) {
         read_variant(v, tag, name, members, member_reader(a));
         return a;
       }
       if (v.is_array() && v.size() - 1 > members.size())
         throw json::JsonError("invalid length " + std::to_string(v.size() - 1) + ", expected fewer elements in array");
       read_variant(v, tag, "struct variant " + std::string(record) + "::" + std::string(name), members,
                    member_reader(a));
       return a;
     }(), true) : false) || ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
  return out;
}

// The text form of such a variant: the tag, then the alternative's members.
template <class V>
J tagged_text(const V& v, std::string_view tag, std::size_t reserve) {
  J o = json::ordered_object(reserve);
  std::visit(
      [&](const auto& a) {
        o[std::string(tag)] = std::string(Alternatives<V>::names[v.index()]);
        record::put_members(o, a);
      },
      v);
  return o;
}

}  // namespace halvesta::agent::reader
