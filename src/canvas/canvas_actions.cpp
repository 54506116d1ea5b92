#include "canvas/canvas_actions.h"

#include <array>

#include "base/record.h"

namespace halvesta::canvas {
namespace {

template <std::size_t N>
using Keys = std::array<std::string_view, N>;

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
  if (!v.is_string()) json::invalid_type(v, "enum " + std::string(type));
  const std::string& name = v.get_ref<const std::string&>();
  for (std::string_view n : names)
    if (n == name) return name;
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
  for (auto it = v.begin(); it != v.end(); ++it) out.emplace(it.key(), json::get_strings(it.value()));
  return out;
}

}  // namespace

// ---- declarations ----------------------------------------------------------------------------
// Each action's fields, once: its stored text and its reader follow. Optional node fields and
// empty review lists are left out of the text (and read as empty when missing or null); the
// comment's ids are written as null.

using record::field;
using record::WhenSet;
constexpr auto kRefuse = record::UnknownKeys::Refuse;

constexpr auto declaration(const CreateBoardCommand*) {
  return record::declare<CreateBoardCommand>("CreateBoardCommand", kRefuse,
                                             field("title", &CreateBoardCommand::title));
}
constexpr auto declaration(const PlacePhotoNodeCommand*) {
  using C = PlacePhotoNodeCommand;
  return record::declare<C>("PlacePhotoNodeCommand", kRefuse, field("boardId", &C::boardId),
                            field("assetId", &C::assetId), field("x", &C::x), field("y", &C::y),
                            field("width", &C::width), field("height", &C::height));
}
constexpr auto declaration(const MoveNodesCommand*) {
  using C = MoveNodesCommand;
  return record::declare<C>("MoveNodesCommand", kRefuse, field("boardId", &C::boardId),
                            field("nodeIds", &C::nodeIds), field("dx", &C::dx), field("dy", &C::dy));
}
constexpr auto declaration(const AddTextNodeCommand*) {
  using C = AddTextNodeCommand;
  return record::declare<C>("AddTextNodeCommand", kRefuse, field("boardId", &C::boardId),
                            field("nodeType", &C::nodeType), field("x", &C::x), field("y", &C::y),
                            field("width", &C::width), field("height", &C::height), field("content", &C::content),
                            field("color", &C::color, WhenSet));
}
constexpr auto declaration(const SetNodeTextCommand*) {
  using C = SetNodeTextCommand;
  return record::declare<C>("SetNodeTextCommand", kRefuse, field("boardId", &C::boardId),
                            field("nodeId", &C::nodeId), field("text", &C::text));
}
constexpr auto declaration(const AddReferenceNodeCommand*) {
  using C = AddReferenceNodeCommand;
  return record::declare<C>("AddReferenceNodeCommand", kRefuse, field("boardId", &C::boardId), field("x", &C::x),
                            field("y", &C::y), field("width", &C::width), field("height", &C::height),
                            field("kind", &C::kind), field("title", &C::title), field("url", &C::url, WhenSet),
                            field("content", &C::content, WhenSet), field("author", &C::author, WhenSet),
                            field("source", &C::source, WhenSet), field("license", &C::license, WhenSet));
}
constexpr auto declaration(const DeleteNodeCommand*) {
  using C = DeleteNodeCommand;
  return record::declare<C>("DeleteNodeCommand", kRefuse, field("boardId", &C::boardId), field("nodeId", &C::nodeId));
}
constexpr auto declaration(const AddAnnotationCommand*) {
  using C = AddAnnotationCommand;
  return record::declare<C>("AddAnnotationCommand", kRefuse, field("boardId", &C::boardId), field("x", &C::x),
                            field("y", &C::y), field("body", &C::body));
}
constexpr auto declaration(const ResolveAnnotationCommand*) {
  using C = ResolveAnnotationCommand;
  return record::declare<C>("ResolveAnnotationCommand", kRefuse, field("annotationId", &C::annotationId),
                            field("resolved", &C::resolved));
}
constexpr auto declaration(const AddArrowCommand*) {
  using C = AddArrowCommand;
  return record::declare<C>("AddArrowCommand", kRefuse, field("boardId", &C::boardId),
                            field("fromNodeId", &C::fromNodeId), field("toNodeId", &C::toNodeId),
                            field("color", &C::color, WhenSet));
}
constexpr auto declaration(const AddInkCommand*) {
  using C = AddInkCommand;
  return record::declare<C>("AddInkCommand", kRefuse, field("boardId", &C::boardId), field("x", &C::x),
                            field("y", &C::y), field("width", &C::width), field("height", &C::height),
                            field("points", &C::points), field("color", &C::color, WhenSet),
                            field("strokeWidth", &C::strokeWidth, WhenSet));
}
constexpr auto declaration(const GroupNodesCommand*) {
  using C = GroupNodesCommand;
  return record::declare<C>("GroupNodesCommand", kRefuse, field("boardId", &C::boardId),
                            field("nodeIds", &C::nodeIds), field("label", &C::label));
}
constexpr auto declaration(const ResizeNodesCommand*) {
  using C = ResizeNodesCommand;
  return record::declare<C>("ResizeNodesCommand", kRefuse, field("boardId", &C::boardId),
                            field("nodeId", &C::nodeId), field("width", &C::width), field("height", &C::height));
}
constexpr auto declaration(const SetNodeLockedCommand*) {
  using C = SetNodeLockedCommand;
  return record::declare<C>("SetNodeLockedCommand", kRefuse, field("boardId", &C::boardId),
                            field("nodeId", &C::nodeId), field("locked", &C::locked));
}
constexpr auto declaration(const UndoCanvasCommand*) {
  return record::declare<UndoCanvasCommand>("UndoCanvasCommand", kRefuse,
                                            field("boardId", &UndoCanvasCommand::boardId));
}
constexpr auto declaration(const RedoCanvasCommand*) {
  return record::declare<RedoCanvasCommand>("RedoCanvasCommand", kRefuse,
                                            field("boardId", &RedoCanvasCommand::boardId));
}
constexpr auto declaration(const AdoptBoardDraftCommand*) {
  return record::declare<AdoptBoardDraftCommand>("AdoptBoardDraftCommand", kRefuse,
                                                 field("boardId", &AdoptBoardDraftCommand::boardId));
}
constexpr auto declaration(const EditorialResolution*) {
  using R = EditorialResolution;
  return record::declare<R>("EditorialResolution", kRefuse, field("changeId", &R::changeId),
                            field("field", &R::field), field("choice", &R::choice).read_by(read_choice));
}
constexpr auto declaration(const StructuralResolution*) {
  using R = StructuralResolution;
  return record::declare<R>("StructuralResolution", kRefuse, field("changeId", &R::changeId),
                            field("choice", &R::choice).read_by(read_structural_choice));
}
constexpr auto declaration(const EditorialSelection*) {
  using S = EditorialSelection;
  return record::declare<S>(
      "EditorialSelection", kRefuse, field("draftId", &S::draftId), field("draftRevision", &S::draftRevision),
      field("targetBoardId", &S::targetBoardId), field("expectedTargetRevision", &S::expectedTargetRevision),
      field("selectedChangeIds", &S::selectedChangeIds), field("resolutions", &S::resolutions, WhenSet | record::NullDefaulted),
      field("fieldsByChange", &S::fieldsByChange, WhenSet | record::NullDefaulted).read_by(read_fields_by_change),
      field("structuralResolutions", &S::structuralResolutions, WhenSet | record::NullDefaulted));
}
constexpr auto declaration(const ApplyEditorialChanges*) {
  using C = ApplyEditorialChanges;
  return record::declare<C>("ApplyEditorialChanges", kRefuse, field("selection", &C::selection),
                            field("simulationId", &C::simulationId));
}
constexpr auto declaration(const RecordEditorialDecision*) {
  using C = RecordEditorialDecision;
  return record::declare<C>("RecordEditorialDecision", kRefuse, field("draftId", &C::draftId),
                            field("draftRevision", &C::draftRevision), field("changeIds", &C::changeIds),
                            field("decision", &C::decision).read_by(read_decision),
                            field("fieldsByChange", &C::fieldsByChange, WhenSet | record::NullDefaulted).read_by(read_fields_by_change));
}
constexpr auto declaration(const RevertEditorialChanges*) {
  using C = RevertEditorialChanges;
  return record::declare<C>("RevertEditorialChanges", kRefuse, field("mergeCommandId", &C::mergeCommandId),
                            field("simulationId", &C::simulationId));
}
constexpr auto declaration(const AddEditorialComment*) {
  using C = AddEditorialComment;
  return record::declare<C>("AddEditorialComment", kRefuse, field("draftId", &C::draftId),
                            field("draftRevision", &C::draftRevision), field("changeId", &C::changeId),
                            field("threadId", &C::threadId), field("body", &C::body));
}
constexpr auto declaration(const ResolveEditorialThread*) {
  using C = ResolveEditorialThread;
  return record::declare<C>("ResolveEditorialThread", kRefuse, field("draftId", &C::draftId),
                            field("draftRevision", &C::draftRevision), field("threadId", &C::threadId),
                            field("resolved", &C::resolved));
}

namespace {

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
  return i == 0 || i >= 14;
}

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
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it.key() != "type" && it.key() != "data")
      throw json::JsonError("invalid value: string \"" + it.key() + "\", expected \"type\" or \"data\"");
  auto type = v.find("type");
  if (type == v.end()) json::missing_field("type");
  const std::size_t tag = read_tag(*type);
  auto data = v.find("data");
  if (data == v.end()) json::missing_field("data");
  return record::read_alternative<CanvasAction>(tag, *data);
}

json::Ordered to_json(const CanvasAction& action) {
  json::Ordered o = json::ordered_object(2);
  o["type"] = std::string(tag_of(action));
  o["data"] = std::visit([](const auto& a) { return record::ordered(a); }, action);
  return o;
}

}  // namespace halvesta::canvas
