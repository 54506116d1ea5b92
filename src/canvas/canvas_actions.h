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

struct CreateBoardCommand {
  std::string title;
};

struct PlacePhotoNodeCommand {
  std::string boardId;
  std::string assetId;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct MoveNodesCommand {
  std::string boardId;
  std::vector<std::string> nodeIds;
  double dx = 0;
  double dy = 0;
};

struct AddTextNodeCommand {
  std::string boardId;
  std::string nodeType;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::string content;
  std::optional<std::string> color;
};

struct SetNodeTextCommand {
  std::string boardId;
  std::string nodeId;
  std::string text;
};

struct AddReferenceNodeCommand {
  std::string boardId;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::string kind;
  std::string title;
  std::optional<std::string> url;
  std::optional<std::string> content;
  std::optional<std::string> author;
  std::optional<std::string> source;
  std::optional<std::string> license;
};

struct DeleteNodeCommand {
  std::string boardId;
  std::string nodeId;
};

struct AddAnnotationCommand {
  std::string boardId;
  double x = 0;
  double y = 0;
  std::string body;
};

struct ResolveAnnotationCommand {
  std::string annotationId;
  bool resolved = false;
};

struct AddArrowCommand {
  std::string boardId;
  std::string fromNodeId;
  std::string toNodeId;
  std::optional<std::string> color;
};

struct AddInkCommand {
  std::string boardId;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::vector<InkPoint> points;
  std::optional<std::string> color;
  std::optional<double> strokeWidth;
};

struct GroupNodesCommand {
  std::string boardId;
  std::vector<std::string> nodeIds;
  std::string label;
};

struct ResizeNodesCommand {
  std::string boardId;
  std::string nodeId;
  double width = 0;
  double height = 0;
};

struct SetNodeLockedCommand {
  std::string boardId;
  std::string nodeId;
  bool locked = false;
};

struct UndoCanvasCommand {
  std::string boardId;
};
struct RedoCanvasCommand {
  std::string boardId;
};
struct AdoptBoardDraftCommand {
  std::string boardId;
};

// ---- review records --------------------------------------------------------------------------

// Change id → attribute names, kept sorted by change id.
using FieldsByChange = std::map<std::string, std::vector<std::string>>;

struct EditorialResolution {
  std::string changeId;
  std::string field;
  std::string choice;  // "keep_current" or "use_draft"
};

struct StructuralResolution {
  std::string changeId;
  std::string choice;  // "restore_proposed" or "remove_proposed"
};

struct EditorialSelection {
  std::string draftId;
  std::int64_t draftRevision = 0;
  std::string targetBoardId;
  std::int64_t expectedTargetRevision = 0;
  std::vector<std::string> selectedChangeIds;
  std::vector<EditorialResolution> resolutions;
  FieldsByChange fieldsByChange;
  std::vector<StructuralResolution> structuralResolutions;
};

struct ApplyEditorialChanges {
  EditorialSelection selection;
  std::string simulationId;
};

struct RecordEditorialDecision {
  std::string draftId;
  std::int64_t draftRevision = 0;
  std::vector<std::string> changeIds;
  std::string decision;  // "pending", "rejected" or "deferred"
  FieldsByChange fieldsByChange;
};

struct RevertEditorialChanges {
  std::string mergeCommandId;
  std::string simulationId;
};

struct AddEditorialComment {
  std::string draftId;
  std::int64_t draftRevision = 0;
  std::optional<std::string> changeId;
  std::optional<std::string> threadId;
  std::string body;
};

struct ResolveEditorialThread {
  std::string draftId;
  std::int64_t draftRevision = 0;
  std::string threadId;
  bool resolved = false;
};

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
