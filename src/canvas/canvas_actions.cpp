#include "canvas/canvas_actions.h"

#include <array>

#include "base/record.h"

namespace halvesta::canvas {
namespace {

using record::Fields;
using record::Shape;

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

constexpr Keys<1> kCreateKeys = {"title"};
constexpr Keys<6> kPlaceKeys = {"boardId", "assetId", "x", "y", "width", "height"};
constexpr Keys<4> kMoveKeys = {"boardId", "nodeIds", "dx", "dy"};
constexpr Keys<8> kTextKeys = {"boardId", "nodeType", "x", "y", "width", "height", "content", "color"};
constexpr Keys<3> kSetTextKeys = {"boardId", "nodeId", "text"};
constexpr Keys<12> kReferenceKeys = {"boardId", "x",     "y",   "width",   "height", "kind",
                                     "title",   "url",   "content", "author", "source", "license"};
constexpr Keys<2> kDeleteKeys = {"boardId", "nodeId"};
constexpr Keys<4> kAnnotationKeys = {"boardId", "x", "y", "body"};
constexpr Keys<2> kResolveKeys = {"annotationId", "resolved"};
constexpr Keys<4> kArrowKeys = {"boardId", "fromNodeId", "toNodeId", "color"};
constexpr Keys<8> kInkKeys = {"boardId", "x", "y", "width", "height", "points", "color", "strokeWidth"};
constexpr Keys<3> kGroupKeys = {"boardId", "nodeIds", "label"};
constexpr Keys<4> kResizeKeys = {"boardId", "nodeId", "width", "height"};
constexpr Keys<3> kLockKeys = {"boardId", "nodeId", "locked"};
constexpr Keys<1> kBoardKeys = {"boardId"};
constexpr Keys<3> kResolutionKeys = {"changeId", "field", "choice"};
constexpr Keys<2> kStructuralKeys = {"changeId", "choice"};
constexpr Keys<8> kSelectionKeys = {"draftId",           "draftRevision", "targetBoardId",  "expectedTargetRevision",
                                    "selectedChangeIds", "resolutions",   "fieldsByChange", "structuralResolutions"};
constexpr Keys<2> kApplyKeys = {"selection", "simulationId"};
constexpr Keys<5> kDecisionKeys = {"draftId", "draftRevision", "changeIds", "decision", "fieldsByChange"};
constexpr Keys<2> kRevertKeys = {"mergeCommandId", "simulationId"};
constexpr Keys<5> kCommentKeys = {"draftId", "draftRevision", "changeId", "threadId", "body"};
constexpr Keys<4> kThreadKeys = {"draftId", "draftRevision", "threadId", "resolved"};
constexpr Keys<3> kInkPointKeys = {"x", "y", "pressure"};

const Shape kCreate{"CreateBoardCommand", kCreateKeys};
const Shape kPlace{"PlacePhotoNodeCommand", kPlaceKeys};
const Shape kMove{"MoveNodesCommand", kMoveKeys};
const Shape kText{"AddTextNodeCommand", kTextKeys};
const Shape kSetText{"SetNodeTextCommand", kSetTextKeys};
const Shape kReference{"AddReferenceNodeCommand", kReferenceKeys};
const Shape kDelete{"DeleteNodeCommand", kDeleteKeys};
const Shape kAnnotation{"AddAnnotationCommand", kAnnotationKeys};
const Shape kResolve{"ResolveAnnotationCommand", kResolveKeys};
const Shape kArrow{"AddArrowCommand", kArrowKeys};
const Shape kInk{"AddInkCommand", kInkKeys};
const Shape kGroup{"GroupNodesCommand", kGroupKeys};
const Shape kResize{"ResizeNodesCommand", kResizeKeys};
const Shape kLock{"SetNodeLockedCommand", kLockKeys};
const Shape kUndo{"UndoCanvasCommand", kBoardKeys};
const Shape kRedo{"RedoCanvasCommand", kBoardKeys};
const Shape kAdopt{"AdoptBoardDraftCommand", kBoardKeys};
const Shape kResolution{"EditorialResolution", kResolutionKeys};
const Shape kStructural{"StructuralResolution", kStructuralKeys};
const Shape kSelection{"EditorialSelection", kSelectionKeys};
const Shape kApply{"ApplyEditorialChanges", kApplyKeys};
const Shape kDecision{"RecordEditorialDecision", kDecisionKeys};
const Shape kRevert{"RevertEditorialChanges", kRevertKeys};
const Shape kComment{"AddEditorialComment", kCommentKeys};
const Shape kThread{"ResolveEditorialThread", kThreadKeys};
const Shape kInkPoint{"InkPoint", kInkPointKeys};

constexpr Keys<3> kDecisions = {"pending", "rejected", "deferred"};
constexpr Keys<2> kChoices = {"keep_current", "use_draft"};
constexpr Keys<2> kStructuralChoices = {"restore_proposed", "remove_proposed"};

template <std::size_t N>
[[noreturn]] void unknown_variant(std::string_view found, const Keys<N>& names) {
  std::string expected;
  for (std::size_t i = 0; i < N; ++i) expected += std::string(i ? ", `" : "`") + std::string(names[i]) + "`";
  throw json::JsonError("unknown variant `" + std::string(found) + "`, expected one of " + expected);
}

// A unit enum written as its name.
template <std::size_t N>
std::string read_name(const json::Value& v, std::string_view type, const Keys<N>& names) {
  if (!v.is_string()) json::invalid_type(v, "enum " + std::string(type));
  const std::string& name = v.get_ref<const std::string&>();
  for (std::string_view n : names)
    if (n == name) return name;
  unknown_variant(name, names);
}

std::vector<std::string> strings(const json::Value& v) { return json::get_strings(v); }

InkPoint read_point(const json::Value& v) {
  const Fields f(v, kInkPoint);
  return {f.real(0), f.real(1), f.opt_real(2)};
}

FieldsByChange read_fields_by_change(const json::Value* v) {
  FieldsByChange out;
  if (!v) return out;
  if (!v->is_object()) json::invalid_type(*v, "a map");
  for (auto it = v->begin(); it != v->end(); ++it) out.emplace(it.key(), strings(it.value()));
  return out;
}

template <typename Read>
auto read_list(const json::Value* v, Read read) {
  std::vector<decltype(read(std::declval<const json::Value&>()))> out;
  if (!v) return out;
  for (const json::Value& e : record::list(*v)) out.push_back(read(e));
  return out;
}

EditorialSelection read_selection_record(const json::Value& v) {
  const Fields f(v, kSelection);
  EditorialSelection s;
  s.draftId = f.text(0);
  s.draftRevision = f.int64(1);
  s.targetBoardId = f.text(2);
  s.expectedTargetRevision = f.int64(3);
  s.selectedChangeIds = strings(f.required(4));
  s.resolutions = read_list(f.optional(5), [](const json::Value& e) {
    const Fields r(e, kResolution);
    return EditorialResolution{r.text(0), r.text(1), read_name(r.required(2), "ResolutionChoice", kChoices)};
  });
  s.fieldsByChange = read_fields_by_change(f.optional(6));
  s.structuralResolutions = read_list(f.optional(7), [](const json::Value& e) {
    const Fields r(e, kStructural);
    return StructuralResolution{r.text(0), read_name(r.required(1), "StructuralChoice", kStructuralChoices)};
  });
  return s;
}

CanvasAction read_data(std::size_t tag, const json::Value& v) {
  switch (tag) {
    case 0: {
      const Fields f(v, kCreate);
      return CreateBoardCommand{f.text(0)};
    }
    case 1: {
      const Fields f(v, kPlace);
      return PlacePhotoNodeCommand{f.text(0), f.text(1), f.real(2), f.real(3), f.real(4), f.real(5)};
    }
    case 2: {
      const Fields f(v, kMove);
      return MoveNodesCommand{f.text(0), strings(f.required(1)), f.real(2), f.real(3)};
    }
    case 3: {
      const Fields f(v, kText);
      return AddTextNodeCommand{f.text(0), f.text(1), f.real(2),  f.real(3),
                                f.real(4), f.real(5), f.text(6), f.opt_text(7)};
    }
    case 4: {
      const Fields f(v, kSetText);
      return SetNodeTextCommand{f.text(0), f.text(1), f.text(2)};
    }
    case 5: {
      const Fields f(v, kReference);
      return AddReferenceNodeCommand{f.text(0),     f.real(1),     f.real(2),     f.real(3),
                                     f.real(4),     f.text(5),     f.text(6),     f.opt_text(7),
                                     f.opt_text(8), f.opt_text(9), f.opt_text(10), f.opt_text(11)};
    }
    case 6: {
      const Fields f(v, kDelete);
      return DeleteNodeCommand{f.text(0), f.text(1)};
    }
    case 7: {
      const Fields f(v, kAnnotation);
      return AddAnnotationCommand{f.text(0), f.real(1), f.real(2), f.text(3)};
    }
    case 8: {
      const Fields f(v, kResolve);
      return ResolveAnnotationCommand{f.text(0), f.flag(1)};
    }
    case 9: {
      const Fields f(v, kArrow);
      return AddArrowCommand{f.text(0), f.text(1), f.text(2), f.opt_text(3)};
    }
    case 10: {
      const Fields f(v, kInk);
      AddInkCommand c{f.text(0), f.real(1), f.real(2), f.real(3), f.real(4), {}, f.opt_text(6), f.opt_real(7)};
      c.points = read_list(&f.required(5), read_point);
      return c;
    }
    case 11: {
      const Fields f(v, kGroup);
      return GroupNodesCommand{f.text(0), strings(f.required(1)), f.text(2)};
    }
    case 12: {
      const Fields f(v, kResize);
      return ResizeNodesCommand{f.text(0), f.text(1), f.real(2), f.real(3)};
    }
    case 13: {
      const Fields f(v, kLock);
      return SetNodeLockedCommand{f.text(0), f.text(1), f.flag(2)};
    }
    case 14: {
      const Fields f(v, kUndo);
      return UndoCanvasCommand{f.text(0)};
    }
    case 15: {
      const Fields f(v, kRedo);
      return RedoCanvasCommand{f.text(0)};
    }
    case 16: {
      const Fields f(v, kAdopt);
      return AdoptBoardDraftCommand{f.text(0)};
    }
    case 17: {
      const Fields f(v, kApply);
      return ApplyEditorialChanges{read_selection_record(f.required(0)), f.text(1)};
    }
    case 18: {
      const Fields f(v, kDecision);
      return RecordEditorialDecision{f.text(0), f.int64(1), strings(f.required(2)),
                                     read_name(f.required(3), "ReviewDecision", kDecisions),
                                     read_fields_by_change(f.optional(4))};
    }
    case 19: {
      const Fields f(v, kRevert);
      return RevertEditorialChanges{f.text(0), f.text(1)};
    }
    case 20: {
      const Fields f(v, kComment);
      return AddEditorialComment{f.text(0), f.int64(1), f.opt_text(2), f.opt_text(3), f.text(4)};
    }
    default: {
      const Fields f(v, kThread);
      return ResolveEditorialThread{f.text(0), f.int64(1), f.text(2), f.flag(3)};
    }
  }
}

std::size_t read_tag(const json::Value& v) {
  if (!v.is_string()) json::invalid_type(v, "variant identifier");
  const std::string& tag = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kTags.size(); ++i)
    if (kTags[i] == tag) return i;
  unknown_variant(tag, kTags);
}

// ---- writing ---------------------------------------------------------------------------------

using json::Ordered;

Ordered texts(const std::vector<std::string>& list) {
  Ordered a = Ordered::array();
  for (const std::string& s : list) a.push_back(s);
  return a;
}

void put(Ordered& o, const char* key, const std::optional<std::string>& v) {
  if (v) o[key] = *v;
}
void put(Ordered& o, const char* key, const std::optional<double>& v) {
  if (v) o[key] = *v;
}

Ordered fields_json(const FieldsByChange& fields) {
  Ordered o = json::ordered_object(fields.size());
  for (const auto& [change, names] : fields) o[change] = texts(names);
  return o;
}

Ordered board_only(const std::string& board) {
  Ordered o = json::ordered_object(1);
  o["boardId"] = board;
  return o;
}

struct Writer {
  Ordered operator()(const CreateBoardCommand& c) const {
    Ordered o = json::ordered_object(1);
    o["title"] = c.title;
    return o;
  }
  Ordered operator()(const PlacePhotoNodeCommand& c) const {
    Ordered o = json::ordered_object(6);
    o["boardId"] = c.boardId;
    o["assetId"] = c.assetId;
    o["x"] = c.x;
    o["y"] = c.y;
    o["width"] = c.width;
    o["height"] = c.height;
    return o;
  }
  Ordered operator()(const MoveNodesCommand& c) const {
    Ordered o = json::ordered_object(4);
    o["boardId"] = c.boardId;
    o["nodeIds"] = texts(c.nodeIds);
    o["dx"] = c.dx;
    o["dy"] = c.dy;
    return o;
  }
  Ordered operator()(const AddTextNodeCommand& c) const {
    Ordered o = json::ordered_object(8);
    o["boardId"] = c.boardId;
    o["nodeType"] = c.nodeType;
    o["x"] = c.x;
    o["y"] = c.y;
    o["width"] = c.width;
    o["height"] = c.height;
    o["content"] = c.content;
    put(o, "color", c.color);
    return o;
  }
  Ordered operator()(const SetNodeTextCommand& c) const {
    Ordered o = json::ordered_object(3);
    o["boardId"] = c.boardId;
    o["nodeId"] = c.nodeId;
    o["text"] = c.text;
    return o;
  }
  Ordered operator()(const AddReferenceNodeCommand& c) const {
    Ordered o = json::ordered_object(12);
    o["boardId"] = c.boardId;
    o["x"] = c.x;
    o["y"] = c.y;
    o["width"] = c.width;
    o["height"] = c.height;
    o["kind"] = c.kind;
    o["title"] = c.title;
    put(o, "url", c.url);
    put(o, "content", c.content);
    put(o, "author", c.author);
    put(o, "source", c.source);
    put(o, "license", c.license);
    return o;
  }
  Ordered operator()(const DeleteNodeCommand& c) const {
    Ordered o = json::ordered_object(2);
    o["boardId"] = c.boardId;
    o["nodeId"] = c.nodeId;
    return o;
  }
  Ordered operator()(const AddAnnotationCommand& c) const {
    Ordered o = json::ordered_object(4);
    o["boardId"] = c.boardId;
    o["x"] = c.x;
    o["y"] = c.y;
    o["body"] = c.body;
    return o;
  }
  Ordered operator()(const ResolveAnnotationCommand& c) const {
    Ordered o = json::ordered_object(2);
    o["annotationId"] = c.annotationId;
    o["resolved"] = c.resolved;
    return o;
  }
  Ordered operator()(const AddArrowCommand& c) const {
    Ordered o = json::ordered_object(4);
    o["boardId"] = c.boardId;
    o["fromNodeId"] = c.fromNodeId;
    o["toNodeId"] = c.toNodeId;
    put(o, "color", c.color);
    return o;
  }
  Ordered operator()(const AddInkCommand& c) const {
    Ordered o = json::ordered_object(8);
    o["boardId"] = c.boardId;
    o["x"] = c.x;
    o["y"] = c.y;
    o["width"] = c.width;
    o["height"] = c.height;
    Ordered points = Ordered::array();
    for (const InkPoint& p : c.points) {
      Ordered q = json::ordered_object(3);
      q["x"] = p.x;
      q["y"] = p.y;
      put(q, "pressure", p.pressure);
      points.push_back(std::move(q));
    }
    o["points"] = std::move(points);
    put(o, "color", c.color);
    put(o, "strokeWidth", c.strokeWidth);
    return o;
  }
  Ordered operator()(const GroupNodesCommand& c) const {
    Ordered o = json::ordered_object(3);
    o["boardId"] = c.boardId;
    o["nodeIds"] = texts(c.nodeIds);
    o["label"] = c.label;
    return o;
  }
  Ordered operator()(const ResizeNodesCommand& c) const {
    Ordered o = json::ordered_object(4);
    o["boardId"] = c.boardId;
    o["nodeId"] = c.nodeId;
    o["width"] = c.width;
    o["height"] = c.height;
    return o;
  }
  Ordered operator()(const SetNodeLockedCommand& c) const {
    Ordered o = json::ordered_object(3);
    o["boardId"] = c.boardId;
    o["nodeId"] = c.nodeId;
    o["locked"] = c.locked;
    return o;
  }
  Ordered operator()(const UndoCanvasCommand& c) const { return board_only(c.boardId); }
  Ordered operator()(const RedoCanvasCommand& c) const { return board_only(c.boardId); }
  Ordered operator()(const AdoptBoardDraftCommand& c) const { return board_only(c.boardId); }
  Ordered operator()(const ApplyEditorialChanges& c) const {
    const EditorialSelection& s = c.selection;
    Ordered sel = json::ordered_object(8);
    sel["draftId"] = s.draftId;
    sel["draftRevision"] = s.draftRevision;
    sel["targetBoardId"] = s.targetBoardId;
    sel["expectedTargetRevision"] = s.expectedTargetRevision;
    sel["selectedChangeIds"] = texts(s.selectedChangeIds);
    if (!s.resolutions.empty()) {
      Ordered list = Ordered::array();
      for (const EditorialResolution& r : s.resolutions) {
        Ordered e = json::ordered_object(3);
        e["changeId"] = r.changeId;
        e["field"] = r.field;
        e["choice"] = r.choice;
        list.push_back(std::move(e));
      }
      sel["resolutions"] = std::move(list);
    }
    if (!s.fieldsByChange.empty()) sel["fieldsByChange"] = fields_json(s.fieldsByChange);
    if (!s.structuralResolutions.empty()) {
      Ordered list = Ordered::array();
      for (const StructuralResolution& r : s.structuralResolutions) {
        Ordered e = json::ordered_object(2);
        e["changeId"] = r.changeId;
        e["choice"] = r.choice;
        list.push_back(std::move(e));
      }
      sel["structuralResolutions"] = std::move(list);
    }
    Ordered o = json::ordered_object(2);
    o["selection"] = std::move(sel);
    o["simulationId"] = c.simulationId;
    return o;
  }
  Ordered operator()(const RecordEditorialDecision& c) const {
    Ordered o = json::ordered_object(5);
    o["draftId"] = c.draftId;
    o["draftRevision"] = c.draftRevision;
    o["changeIds"] = texts(c.changeIds);
    o["decision"] = c.decision;
    if (!c.fieldsByChange.empty()) o["fieldsByChange"] = fields_json(c.fieldsByChange);
    return o;
  }
  Ordered operator()(const RevertEditorialChanges& c) const {
    Ordered o = json::ordered_object(2);
    o["mergeCommandId"] = c.mergeCommandId;
    o["simulationId"] = c.simulationId;
    return o;
  }
  Ordered operator()(const AddEditorialComment& c) const {
    Ordered o = json::ordered_object(5);
    o["draftId"] = c.draftId;
    o["draftRevision"] = c.draftRevision;
    o["changeId"] = c.changeId ? Ordered(*c.changeId) : Ordered(nullptr);
    o["threadId"] = c.threadId ? Ordered(*c.threadId) : Ordered(nullptr);
    o["body"] = c.body;
    return o;
  }
  Ordered operator()(const ResolveEditorialThread& c) const {
    Ordered o = json::ordered_object(4);
    o["draftId"] = c.draftId;
    o["draftRevision"] = c.draftRevision;
    o["threadId"] = c.threadId;
    o["resolved"] = c.resolved;
    return o;
  }
};

}  // namespace

std::string_view tag_of(const CanvasAction& action) { return kTags[action.index()]; }

bool stands_alone(const CanvasAction& action) {
  const std::size_t i = action.index();
  return i == 0 || i >= 14;
}

bool is_editorial(const CanvasAction& action) { return action.index() >= 17; }

EditorialSelection read_selection(const json::Value& value) { return read_selection_record(value); }

CanvasAction read_action(const json::Value& v) {
  constexpr std::string_view kExpected = "adjacently tagged enum CanvasAction";
  if (v.is_array()) {
    if (v.size() != 2)
      throw json::JsonError("invalid length " + std::to_string(v.size()) + ", expected " + std::string(kExpected));
    return read_data(read_tag(v[0]), v[1]);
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
  return read_data(tag, *data);
}

json::Ordered to_json(const CanvasAction& action) {
  json::Ordered o = json::ordered_object(2);
  o["type"] = std::string(tag_of(action));
  o["data"] = std::visit(Writer{}, action);
  return o;
}

}  // namespace halvesta::canvas
