#pragma once
// The 22 canvas actions: their payload records (and the review records nested in the editorial
// ones), each read strictly from its object or array form and written once, in declared key
// order, as the canonical text stored with every canvas command.
//
// Reading throws json::JsonError with the record rules' texts (base/record). Writing gives the
// record as an insertion-ordered value; optional node fields are left out when not given, the
// comment's `changeId` and `threadId` are written as null, and empty resolution lists and field
// maps are left out.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "canvas/canvas.h"

namespace halvesta::canvas {

// Change id → attribute names, kept sorted by change id.
using FieldsByChange = std::map<std::string, std::vector<std::string>>;

}  // namespace halvesta::canvas

// The actions and the review records nested in them (canvas_actions.records.json).
#include "canvas/canvas_actions.records.h"

namespace halvesta::canvas {

// The action union, alternatives in the declared order of their tags.
using CanvasAction =
    std::variant<CreateBoardCommand, PlacePhotoNodeCommand, MoveNodesCommand, AddTextNodeCommand, SetNodeTextCommand,
                 AddReferenceNodeCommand, DeleteNodeCommand, AddAnnotationCommand, ResolveAnnotationCommand,
                 AddArrowCommand, AddInkCommand, GroupNodesCommand, ResizeNodesCommand, SetNodeLockedCommand,
                 UndoCanvasCommand, RedoCanvasCommand, AdoptBoardDraftCommand, ApplyEditorialChanges,
                 RecordEditorialDecision, RevertEditorialChanges, AddEditorialComment, ResolveEditorialThread>;

std::string_view tag_of(const CanvasAction& action);
// Actions accepted only as the single operation of their request.
bool stands_alone(const CanvasAction& action);
bool is_editorial(const CanvasAction& action);

// The selection record alone (the merge preview's argument), by the same rules.
EditorialSelection read_selection(const json::Value& value);

// {"type", "data"} in either order, or [tag, data].
CanvasAction read_action(const json::Value& value);
// {"type": tag, "data": record}, "type" first.
json::Ordered to_json(const CanvasAction& action);

}  // namespace halvesta::canvas
