/*
 * Converts canvas actions between JSON and the `CanvasAction` variant. A tag's position in the tag
 * table is also the index of its alternative, and this shared number drives reading, writing and
 * the tests that classify an action. The small enum and map readers stand before the included
 * field declarations, where they are in scope.
 */
#include "canvas/canvas_actions.h"

#include <array>

#include "base/record.h"

namespace halvesta::canvas {
namespace {

template <std::size_t N>
using Keys = std::array<std::string_view, N>;

// Entry i must name alternative i of `CanvasAction`. A tag inserted in the middle also shifts the
// positions 14 and 17 tested below, and a name left out would still compile, leaving an empty last
// entry.
constexpr Keys<22> kTags = {"CreateBoard",
                            "PlacePhoto",
                            "MoveNodes",
                            "AddText",
                            "SetNodeText",
                            "AddReference",
                            "DeleteNode",
                            "AddAnnotation",
                            "ResolveAnnotation",
                            "AddArrow",
                            "AddInk",
                            "GroupNodes",
                            "ResizeNode",
                            "SetNodeLocked",
                            "Undo",
                            "Redo",
                            "AdoptBoard",
                            "ApplyEditorialChanges",
                            "RecordEditorialDecision",
                            "RevertEditorialChanges",
                            "AddEditorialComment",
                            "ResolveEditorialThread"};

constexpr Keys<3> kDecisions = {"pending", "rejected", "deferred"};
constexpr Keys<2> kChoices = {"keep_current", "use_draft"};
constexpr Keys<2> kStructuralChoices = {"restore_proposed", "remove_proposed"};

// A unit enum written as its name.
template <std::size_t N>
std::string read_name(const json::Value& v, std::string_view type, const Keys<N>& names) {
  // Tested before the names, so a number or null is reported as a wrong type and not as an unknown
  // name.
  if (!v.is_string()) json::invalid_type(v, "enum " + std::string(type));
  const std::string& name = v.get_ref<const std::string&>();
  for (std::string_view n : names)
    if (n == name) return name;
  // Reached when no name matched; it has to throw, as there is no value to return.
  record::unknown_variant(name, names);
}

std::string read_choice(const json::Value& v) { return read_name(v, "ResolutionChoice", kChoices); }
std::string read_structural_choice(const json::Value& v) {
  return read_name(v, "StructuralChoice", kStructuralChoices);
}
std::string read_decision(const json::Value& v) { return read_name(v, "ReviewDecision", kDecisions); }

FieldsByChange read_fields_by_change(const json::Value& v) {
  FieldsByChange out;
  if (!v.is_object()) json::invalid_type(v, "a map");
  // Object keys are unique, so `emplace` drops no entry; the map then sorts them by change id.
  for (auto it = v.begin(); it != v.end(); ++it) out.emplace(it.key(), json::get_strings(it.value()));
  return out;
}

}  // namespace

}  // namespace halvesta::canvas

// ---- declarations ----------------------------------------------------------------------------
// Each action's fields, once: its stored text and its reader follow. Optional node fields and
// empty review lists are left out of the text (and read as empty when missing or null); the
// comment's ids are written as null.
#include "canvas/canvas_actions.declarations.h"

namespace halvesta::canvas {

namespace {

// Returns the position that selects the alternative: "MoveNodes" gives 2.
std::size_t read_tag(const json::Value& v) {
  if (!v.is_string()) json::invalid_type(v, "variant identifier");
  const std::string& tag = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kTags.size(); ++i)
    if (kTags[i] == tag) return i;
  record::unknown_variant(tag, kTags);
}

}  // namespace

std::string_view tag_of(const CanvasAction& action) { return kTags[action.index()]; }

bool stands_alone(const CanvasAction& action) {
  const std::size_t i = action.index();
  // Position 0 creates a board, and 14 onwards are undo, redo, adoption and the editorial actions.
  // `SetNodeLocked`, at 13, is the last that may share a request.
  return i == 0 || i >= 14;
}

// The editorial alternatives run from 17 to the end of the union; adoption, at 16, is not one of
// them.
bool is_editorial(const CanvasAction& action) { return action.index() >= 17; }

EditorialSelection read_selection(const json::Value& value) { return record::read<EditorialSelection>(value); }

CanvasAction read_action(const json::Value& v) {
  constexpr std::string_view kExpected = "adjacently tagged enum CanvasAction";
  if (v.is_array()) {
    if (v.size() != 2)
      throw json::JsonError("invalid length " + std::to_string(v.size()) + ", expected " + std::string(kExpected));
    return record::read_alternative<CanvasAction>(read_tag(v[0]), v[1]);
  }
  if (!v.is_object()) json::invalid_type(v, kExpected);
  // Keys are all checked before either is looked up, so an unknown key is reported ahead of a
  // missing one.
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it.key() != "type" && it.key() != "data")
      throw json::JsonError("invalid value: string \"" + it.key() + "\", expected \"type\" or \"data\"");
  auto type = v.find("type");
  if (type == v.end()) json::missing_field("type");
  // Resolved before `data` is looked up: an object with just an unknown tag fails on the tag, not
  // on the missing payload.
  const std::size_t tag = read_tag(*type);
  auto data = v.find("data");
  if (data == v.end()) json::missing_field("data");
  return record::read_alternative<CanvasAction>(tag, *data);
}

json::Ordered to_json(const CanvasAction& action) {
  json::Ordered o = json::ordered_object(2);
  o["type"] = std::string(tag_of(action));
  // The visitor is instantiated for each alternative, so the active record is written with its own
  // declared fields.
  o["data"] = std::visit([](const auto& a) { return record::ordered(a); }, action);
  return o;
}

}  // namespace halvesta::canvas
