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
//
// Declarations: each record's fields are said once, as a `Declaration` found by `declaration(const
// R*)` in the record's namespace (its type name, its fields in declared order with their rules,
// whether unknown keys are refused). The text form (`ordered`, `append`: declared order), the value
// form (`value_form`: sorted keys), the strict reader (`read`, and the agent records' reader) and
// the row mapping (store/record_rows.h) all follow from it.
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"

namespace halvesta::record {

// A record's type name and its field names in declaration order.
struct Shape {
  std::string_view name;
  std::span<const std::string_view> keys;
};

enum class UnknownKeys { Refuse, Skip };

// Whether the array form is read, and how a too long array is refused: "expected fewer elements
// in array", or, for the board records, by the struct's length like a too short one.
enum class ArrayForm { Fewer, Named, Refused };

// The fields of one record, read by position in declaration order.
class Fields {
 public:
  // Refuses a value that is neither an object nor an array, an array of the wrong length, and
  // (unless skipped) an unknown key.
  Fields(const json::Value& value, const Shape& shape, UnknownKeys unknown = UnknownKeys::Refuse,
         ArrayForm arrays = ArrayForm::Fewer);

  const json::Value& required(std::size_t index) const;  // "missing field" when absent
  const json::Value* optional(std::size_t index) const;  // nullptr when missing or null
  const json::Value* present(std::size_t index) const;   // nullptr only when missing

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

// Refuses a tag or an enum name that is none of `names`, whatever their number:
// "unknown variant `x`, expected one of `a`, `b`".
[[noreturn]] void unknown_variant(std::string_view found, std::span<const std::string_view> names);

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


// ---- declarations ----------------------------------------------------------------------------

// The rules of one field, beside its kind (an std::optional member may always be missing or null).
enum Rule : unsigned {
  Plain = 0,
  Defaulted = 1,          // may be missing on reading: the member keeps its default
  WhenSet = 2 | 1,        // left out of the text form when unset (false, zero, empty, none); so defaulted
  MayEnd = 4,             // the array form may end before it (agent records)
  Raw = 8,                // a string member that holds JSON text, written as it stands
  NullDefaulted = 16 | 1, // a null reads as missing too
  Unstored = 32,          // no column of the record's row (filled from another query); the row mapping skips it
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
// A list member: an std::vector, or an std::deque where a list grows at its front.
template <class T>
struct is_list : std::false_type {};
template <class T>
struct is_list<std::vector<T>> : std::true_type {};
template <class T>
struct is_list<std::deque<T>> : std::true_type {};
template <class T>
concept Map = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin()->second;
};

// The kind a field's value is read as: the member itself, or what an std::optional holds.
template <class M>
struct Present {
  using type = M;
};
template <class M>
struct Present<std::optional<M>> {
  using type = M;
};

template <class R, class M>
struct Field {
  using Value = typename Present<M>::type;
  std::string_view key;
  M R::*member;
  unsigned rules = Plain;
  std::string_view column = {};                         // its table column, where that differs from the key
  Value (*reader)(const json::Value&) = nullptr;        // its own reader, where its kind has none
  constexpr std::string_view column_name() const { return column.empty() ? key : column; }
  constexpr Field in_column(std::string_view name) const {
    Field f = *this;
    f.column = name;
    return f;
  }
  constexpr Field read_by(Value (*read)(const json::Value&)) const {
    Field f = *this;
    f.reader = read;
    return f;
  }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, unsigned rules = Plain) {
  return {key, member, rules};
}

template <class R, class... M>
struct Declaration {
  using Record = R;
  static constexpr std::size_t size = sizeof...(M);
  std::string_view name;
  UnknownKeys unknown;
  std::tuple<Field<R, M>...> fields;
  ArrayForm arrays = ArrayForm::Fewer;

  // A record read from its object form alone.
  constexpr Declaration objects_only() const {
    Declaration d = *this;
    d.arrays = ArrayForm::Refused;
    return d;
  }

  template <class F>
  constexpr void each(F&& f) const {
    std::apply([&](const auto&... x) { (f(x), ...); }, fields);
  }
  // Calls `f` with field `index`.
  template <class F>
  constexpr void at(std::size_t index, F&& f) const {
    std::size_t i = 0;
    each([&](const auto& x) {
      if (i++ == index) f(x);
    });
  }
  constexpr std::array<std::string_view, size> keys() const {
    std::array<std::string_view, size> out{};
    std::size_t i = 0;
    each([&](const auto& x) { out[i++] = x.key; });
    return out;
  }
  constexpr std::array<std::string_view, size> columns() const {
    std::array<std::string_view, size> out{};
    std::size_t i = 0;
    each([&](const auto& x) { out[i++] = x.column_name(); });
    return out;
  }
};

template <class R, class... M>
constexpr Declaration<R, M...> declare(std::string_view name, UnknownKeys unknown, Field<R, M>... fields) {
  return {name, unknown, std::tuple<Field<R, M>...>(fields...), ArrayForm::Fewer};
}

template <class R>
concept Declared = requires(const R* r) { declaration(r); };

template <Declared R>
constexpr auto declared() {
  return declaration(static_cast<const R*>(nullptr));
}

// Whether a member written only when set is set.
template <class T>
bool is_set(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return v;
  else if constexpr (std::is_arithmetic_v<T>) return v != T{};
  else if constexpr (is_optional<T>::value) return v.has_value();
  else if constexpr (requires { v.empty(); }) return !v.empty();
  else return true;
}

// ---- the text form: members in declared order ----

template <Declared R>
json::Ordered ordered(const R& record);

template <class T>
json::Ordered ordered_member(const T& v) {
  if constexpr (is_optional<T>::value) {
    return v ? ordered_member(*v) : json::Ordered(nullptr);
  } else if constexpr (is_list<T>::value) {
    json::Ordered out = json::Ordered::array();
    out.get_ref<json::Ordered::array_t&>().reserve(v.size());
    for (const auto& e : v) out.push_back(ordered_member(e));
    return out;
  } else if constexpr (Map<T>) {
    json::Ordered out = json::ordered_object(v.size());
    for (const auto& [k, e] : v) out[k] = ordered_member(e);
    return out;
  } else if constexpr (std::is_same_v<T, json::Ordered>) {
    return v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, json::Value>) {
    return json::Ordered(v);
  } else if constexpr (Declared<T>) {
    return ordered(v);
  } else {
    return text(v);  // a record with its own writer
  }
}

// Adds the record's members to `o` (after a tag member, for a variant's alternative).
template <Declared R>
void put_members(json::Ordered& o, const R& record) {
  constexpr auto d = declared<R>();
  d.each([&](const auto& f) {
    const auto& m = record.*f.member;
    if ((f.rules & WhenSet) == WhenSet && !is_set(m)) return;
    if constexpr (std::is_same_v<std::decay_t<decltype(m)>, std::string>) {
      if (f.rules & Raw) {
        o[std::string(f.key)] = json::parse_ordered(m);
        return;
      }
    }
    o[std::string(f.key)] = ordered_member(m);
  });
}

template <Declared R>
json::Ordered ordered(const R& record) {
  json::Ordered o = json::ordered_object(declared<R>().size);
  put_members(o, record);
  return o;
}

// The same text written straight to compact JSON, with no intermediate value.
template <Declared R>
void append(std::string& out, const R& record);

template <class T>
void append_member(std::string& out, const T& v) {
  if constexpr (is_optional<T>::value) {
    if (v) append_member(out, *v);
    else out += "null";
  } else if constexpr (is_list<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      append_member(out, v[i]);
    }
    out += ']';
  } else if constexpr (Map<T>) {
    char sep = '{';
    for (const auto& [k, e] : v) {
      out += sep;
      sep = ',';
      json::append_string(out, k);
      out += ':';
      append_member(out, e);
    }
    if (sep == '{') out += '{';
    out += '}';
  } else if constexpr (std::is_same_v<T, std::string>) {
    json::append_string(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    json::append_double(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    out += json::canonical(v);
  } else if constexpr (std::is_same_v<T, json::Ordered>) {
    out += json::write(v);
  } else if constexpr (Declared<T>) {
    append(out, v);
  } else {
    append_json(out, v);  // a record with its own writer
  }
}

template <Declared R>
void append(std::string& out, const R& record) {
  constexpr auto d = declared<R>();
  char sep = '{';
  d.each([&](const auto& f) {
    const auto& m = record.*f.member;
    if ((f.rules & WhenSet) == WhenSet && !is_set(m)) return;
    out += sep;
    sep = ',';
    json::append_string(out, f.key);
    out += ':';
    if constexpr (std::is_same_v<std::decay_t<decltype(m)>, std::string>) {
      if (f.rules & Raw) {
        out += m;
        return;
      }
    }
    append_member(out, m);
  });
  if (sep == '{') out += '{';
  out += '}';
}

// ---- the value form: members sorted by key ----

template <Declared R>
json::Value value_form(const R& record);

template <class T>
json::Value value_member(const T& v) {
  if constexpr (is_optional<T>::value) {
    return v ? value_member(*v) : json::Value(nullptr);
  } else if constexpr (is_list<T>::value) {
    json::Value out = json::Value::array();
    for (const auto& e : v) out.push_back(value_member(e));
    return out;
  } else if constexpr (Map<T>) {
    json::Value out = json::Value::object();
    for (const auto& [k, e] : v) out[k] = value_member(e);
    return out;
  } else if constexpr (std::is_floating_point_v<T>) {
    // A finite value only: the value form must be writable by every JSON writer.
    if (!std::isfinite(v)) throw json::JsonError("A number that is not finite cannot be written as JSON.");
    return v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, json::Value> ||
                       std::is_same_v<T, json::Ordered>) {
    return json::Value(v);
  } else if constexpr (Declared<T>) {
    return value_form(v);
  } else {
    return json::Value(ordered_member(v));
  }
}

template <Declared R>
json::Value value_form(const R& record) {
  constexpr auto d = declared<R>();
  json::Value v = json::Value::object();
  d.each([&](const auto& f) {
    const auto& m = record.*f.member;
    if ((f.rules & WhenSet) == WhenSet && !is_set(m)) return;
    v[std::string(f.key)] = value_member(m);
  });
  return v;
}

// ---- the strict reader (the rules of `Fields`) ----

template <Declared R>
R read(const json::Value& value, ArrayForm arrays);
template <Declared R>
R read(const json::Value& value) {
  return read<R>(value, declared<R>().arrays);
}

// The kinds read without a reader of their own.
template <class T>
constexpr bool readable() {
  if constexpr (is_list<T>::value) return readable<typename T::value_type>();
  else return std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_floating_point_v<T> ||
              std::is_same_v<T, std::int64_t> || std::is_same_v<T, json::Value> || Declared<T>;
}

template <class T>
T read_member(const json::Value& v) {
  if constexpr (std::is_same_v<T, std::string>) return text(v);
  else if constexpr (std::is_same_v<T, bool>) return flag(v);
  else if constexpr (std::is_floating_point_v<T>) return number(v);
  else if constexpr (std::is_same_v<T, std::int64_t>) return integer(v);
  else if constexpr (std::is_same_v<T, json::Value>) return v;
  else if constexpr (is_list<T>::value) {
    T out;
    for (const json::Value& e : list(v)) out.push_back(read_member<typename T::value_type>(e));
    return out;
  } else return read<T>(v);
}

template <Declared R>
R read(const json::Value& value, ArrayForm arrays) {
  static constexpr auto d = declared<R>();
  static constexpr auto keys = d.keys();
  static constexpr Shape shape{d.name, keys};
  const Fields fields(value, shape, d.unknown, arrays);
  R r;
  std::size_t i = 0;
  d.each([&](const auto& f) {
    using V = typename std::decay_t<decltype(f)>::Value;
    auto read_value = [&](const json::Value& v) -> V {
      if constexpr (readable<V>()) return f.reader ? f.reader(v) : read_member<V>(v);
      else return f.reader(v);
    };
    auto& m = r.*f.member;
    if (is_optional<std::decay_t<decltype(m)>>::value || (f.rules & NullDefaulted) == NullDefaulted) {
      if (const json::Value* v = fields.optional(i)) m = read_value(*v);
    } else if (f.rules & Defaulted) {
      if (const json::Value* v = fields.present(i)) m = read_value(*v);
    } else {
      m = read_value(fields.required(i));
    }
    ++i;
  });
  return r;
}

// Alternative `index` of a variant of declared records, read from `value`.
template <class V>
V read_alternative(std::size_t index, const json::Value& value) {
  V out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((I == index ? (out = read<std::variant_alternative_t<I, V>>(value), true) : false) || ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
  return out;
}

}  // namespace halvesta::record
