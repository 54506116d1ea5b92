/*
 * Reads GUI commands and the requests around them from JSON, and writes them back. A request goes
 * through read_request, which hands its "command" value to read_command; there the kind's name
 * gives an index, and the index picks the record type whose fields are then read from an object or
 * an array. Reading and writing a command both walk its record's declared fields through
 * each_field, so keys and their order come from one list. Input of the wrong shape ends in an
 * exception, so a partly filled record never reaches the caller.
 */
#include "pipeline/commands_generated.h"

#include <array>
#include <type_traits>
#include <utility>

#include "base/record.h"

#include "pipeline/commands_generated.declarations.h"

namespace halvesta::pipeline {
namespace {

using json::JsonError;
using json::Value;

[[noreturn]] void fail(const std::string& message) { throw JsonError(message); }

std::string tick(std::string_view name) { return "`" + std::string(name) + "`"; }

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": how read failures list what was expected.
std::string expected_names(const std::vector<std::string_view>& names) {
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  // An empty list would leave a bare "one of ", which is why read_object words the case of a kind
  // without fields itself.
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + tick(names[i]);
  return out;
}

using json::invalid_type;

void read_field(const Value& v, std::string& out) { out = json::get_string(v); }
// Null clears the mark, so in a command's object form an explicit null and an absent key give the
// same result.
void read_field(const Value& v, std::optional<std::string>& out) {
  if (v.is_null()) out.reset();
  else if (v.is_string()) out = v.get<std::string>();
  else invalid_type(v, "a string or null");
}
void read_field(const Value& v, std::vector<std::string>& out) { out = json::get_strings(v); }
void read_field(const Value& v, std::int64_t& out) { out = json::get_int64(v); }

// Calls `f(key, member)` for each declared field of `k`, in declared order.
template <class K, class F>
void each_field(K& k, F&& f) {
  // The const is stripped only to look up the declaration; members keep the constness of `k`, so
  // one walk serves both the reader and the writer.
  record::declared<std::remove_const_t<K>>().each([&](const auto& field) { f(field.key, k.*field.member); });
}

// Marks the one field type that may be left out of a command's object form.
template <class T>
constexpr bool kOptional = std::is_same_v<T, std::optional<std::string>>;

// Walks a default-made K just for its keys; the positions match those each_field counts in
// read_object.
template <class K>
std::vector<std::string_view> field_names() {
  std::vector<std::string_view> names;
  K k;
  each_field(k, [&](std::string_view name, auto&) { names.push_back(name); });
  return names;
}

template <class K>
K read_object(const Value& obj) {
  K k;
  const auto names = field_names<K>();
  std::vector<bool> seen(names.size(), false);
  for (const auto& item : obj.items()) {
    // Named apart: clang before 16 cannot capture structured bindings in the lambda below.
    const std::string& key = item.key();
    const Value& value = item.value();
    // The kind's name was already used to choose K, so it is not an unknown field.
    if (key == "type") continue;
    bool known = false;
    std::size_t i = 0;
    // The walk cannot stop early, so `known` turns the remaining steps into no-ops once the key is
    // matched.
    each_field(k, [&](std::string_view name, auto& member) {
      if (!known && name == key) {
        known = true;
        seen[i] = true;
        read_field(value, member);
      }
      ++i;
    });
    if (!known)
      fail("unknown field " + tick(key) + (names.empty() ? ", there are no fields" : ", expected " + expected_names(names)));
  }
  std::size_t i = 0;
  each_field(k, [&](std::string_view name, auto& member) {
    // The increment sits in the left operand so that it runs for each field, even when the right
    // one is skipped; otherwise `i` would drift from the field being visited.
    if (!seen[i++] && !kOptional<std::decay_t<decltype(member)>>) json::missing_field(name);
  });
  return k;
}

// The caller must have refused an empty array, or the size minus one would wrap around. Element 0
// is the kind, so a kind with two fields needs three elements, and four give "invalid length 3".
// An optional field cannot be dropped here; it has to be null.
template <class K>
K read_array(const Value& arr, std::string_view kind) {
  K k;
  const std::size_t want = field_names<K>().size();
  if (arr.size() - 1 != want)
    fail("invalid length " + std::to_string(arr.size() - 1) + ", expected tuple variant GuiCommand::" +
         std::string(kind) + " with " + std::to_string(want) + (want == 1 ? " element" : " elements"));
  std::size_t i = 1;
  each_field(k, [&](std::string_view, auto& member) { read_field(arr[i++], member); });
  return k;
}

// The position found is used as the variant index, so the names must stand in the order of the
// alternatives: "UpdateProject" gives 1. The header's static_assert compares only the counts, not
// the order.
std::size_t kind_index(const Value& tag) {
  if (!tag.is_string()) invalid_type(tag, "variant identifier");
  const std::string& name = tag.get_ref<const std::string&>();
  for (std::size_t i = 0; i < std::size(kGuiCommandNames); ++i)
    if (kGuiCommandNames[i] == name) return i;
  fail("unknown variant " + tick(name) + ", expected " +
       expected_names(std::vector<std::string_view>(std::begin(kGuiCommandNames), std::end(kGuiCommandNames))));
}

// Builds the variant alternative of the given index with `read`.
template <std::size_t... I, class Read>
GuiCommand make_kind(std::size_t index, Read&& read, std::index_sequence<I...>) {
  using Maker = GuiCommand (*)(Read&);
  // One function per alternative turns a run-time index into a compile-time type. The index is not
  // checked here; it has to come from kind_index.
  static constexpr Maker makers[] = {[](Read& r) -> GuiCommand {
    return r.template operator()<std::variant_alternative_t<I, GuiCommand>>();
  }...};
  return makers[index](read);
}

// An empty mark is written as null rather than omitted. This overload wins over the template below
// for optional text.
void write_field(Value& obj, std::string_view name, const std::optional<std::string>& v) {
  obj[std::string(name)] = v ? Value(*v) : Value(nullptr);
}
template <class T>
void write_field(Value& obj, std::string_view name, const T& v) {
  obj[std::string(name)] = v;
}

// The position of a key is also its case number in read_request and its place in the array form,
// so the list, that switch, the `seen` array and the length message must change together.
const std::vector<std::string_view> kRequestKeys = {"commandId",      "projectId", "expectedProjectRevision",
                                                    "causationId",    "idempotencyKey", "command"};

}  // namespace

bool is_draft_command(const GuiCommand& command) {
  return std::holds_alternative<ApplyDraft>(command) || std::holds_alternative<RebaseDraft>(command) ||
         std::holds_alternative<UpdateDraft>(command) || std::holds_alternative<DiscardDraft>(command);
}

GuiCommand read_command(const Value& value) {
  constexpr auto kinds = std::make_index_sequence<std::variant_size_v<GuiCommand>>();
  if (value.is_object()) {
    auto tag = value.find("type");
    if (tag == value.end()) json::missing_field("type");
    auto read = [&]<class K>() { return read_object<K>(value); };
    return make_kind(kind_index(*tag), read, kinds);
  }
  if (value.is_array()) {
    if (value.empty()) fail("invalid length 0, expected a command kind followed by its fields");
    const std::size_t index = kind_index(value[0]);
    auto read = [&]<class K>() { return read_array<K>(value, kGuiCommandNames[index]); };
    return make_kind(index, read, kinds);
  }
  invalid_type(value, "internally tagged enum GuiCommand");
}

Value to_json(const GuiCommand& command) {
  Value obj = Value::object();
  std::visit(
      [&](const auto& k) {
        each_field(k, [&](std::string_view name, const auto& member) { write_field(obj, name, member); });
      },
      command);
  // Set after the fields, and read_object skips this key, so no record can use "type" as a field
  // of its own.
  obj["type"] = std::string(kind_name(command));
  return obj;
}

GuiCommandRequest read_request(const Value& value) {
  GuiCommandRequest r;
  // Fields in declared order, each read by `apply(index, value)`.
  auto apply = [&](std::size_t index, const Value& v) {
    switch (index) {
      case 0: read_field(v, r.command_id); break;
      case 1: read_field(v, r.project_id); break;
      case 2: read_field(v, r.expected_project_revision); break;
      case 3: read_field(v, r.causation_id); break;
      case 4: read_field(v, r.idempotency_key); break;
      // Stands for index 5, "command"; both callers keep the index below six.
      default: r.command = read_command(v); break;
    }
  };
  if (value.is_array()) {
    if (value.size() != kRequestKeys.size())
      fail("invalid length " + std::to_string(value.size()) + ", expected struct GuiCommandRequest with 6 elements");
    for (std::size_t i = 0; i < value.size(); ++i) apply(i, value[i]);
    return r;
  }
  json::expect_object(value, "struct GuiCommandRequest");
  std::array<bool, 6> seen{};
  for (const auto& [key, v] : value.items()) {
    std::size_t i = 0;
    while (i < kRequestKeys.size() && kRequestKeys[i] != key) ++i;
    if (i == kRequestKeys.size()) fail("unknown field " + tick(key) + ", expected " + expected_names(kRequestKeys));
    seen[i] = true;
    apply(i, v);
  }
  // Unlike an optional field of a command, `causationId` must be present here even when it is
  // null. The first absent key in declared order is the one reported.
  for (std::size_t i = 0; i < seen.size(); ++i)
    if (!seen[i]) json::missing_field(kRequestKeys[i]);
  return r;
}

Value to_json(const GuiCommandRequest& request) {
  Value obj = Value::object();
  obj["commandId"] = request.command_id;
  obj["projectId"] = request.project_id;
  obj["expectedProjectRevision"] = request.expected_project_revision;
  // Written even when empty, because read_request refuses an object that lacks the key.
  obj["causationId"] = request.causation_id ? Value(*request.causation_id) : Value(nullptr);
  obj["idempotencyKey"] = request.idempotency_key;
  obj["command"] = to_json(request.command);
  return obj;
}

}  // namespace halvesta::pipeline
