#pragma once
// The canvas executor: one operation of a validated request, run inside the pipeline's open write
// transaction (it never commits or rolls back). Each action checks its payload, asks the
// promotion gate, changes its rows and logs the change in the board's operation log.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "canvas/canvas.h"
#include "canvas/canvas_commands.h"
#include "store/db.h"

namespace halvesta::canvas {

// One operation's entry in `results` and whether it changed the board.
struct OperationResult {
  json::Value value;
  bool changed = false;
};

OperationResult apply_canvas_operation(store::Lease& tx, const CanvasCommandRequest& request,
                                       const CanvasOperation& operation);

// The five editorial actions belong to the review subsystem, above this one: start-up wires its
// implementation here. Until then they are refused "NOT_IMPLEMENTED" with nothing written.
class EditorialActions {
 public:
  virtual ~EditorialActions() = default;
  virtual OperationResult apply(store::Lease& tx, const CanvasCommandRequest& request,
                                const CanvasOperation& operation) const = 0;
};
// Wires the process's editorial actions (nullptr: none). They must outlive every canvas command.
void set_editorial_actions(const EditorialActions* actions);

// The inner operations, each on the caller's transaction with the command's project. `id` names
// the created row (a new id when absent).
Board create_board_tx(store::Lease& tx, std::string_view project_id, const CreateBoardCommand& cmd,
                      std::optional<std::string> id);
CanvasNode place_photo_node_tx(store::Lease& tx, std::string_view project_id, const PlacePhotoNodeCommand& cmd,
                               std::optional<std::string> id);
CanvasNode add_text_node_tx(store::Lease& tx, std::string_view project_id, const AddTextNodeCommand& cmd,
                            std::optional<std::string> id);
CanvasNode add_reference_node_tx(store::Lease& tx, std::string_view project_id, const AddReferenceNodeCommand& cmd,
                                 std::optional<std::string> id);
CanvasNode add_arrow_tx(store::Lease& tx, std::string_view project_id, const AddArrowCommand& cmd,
                        std::optional<std::string> id);
CanvasNode add_ink_tx(store::Lease& tx, std::string_view project_id, const AddInkCommand& cmd,
                      std::optional<std::string> id);
CanvasNode group_nodes_cmd_tx(store::Lease& tx, std::string_view project_id, const GroupNodesCommand& cmd,
                              std::optional<std::string> id);
void move_nodes_tx(store::Lease& tx, std::string_view project_id, const MoveNodesCommand& cmd);
void resize_node_tx(store::Lease& tx, std::string_view project_id, const ResizeNodesCommand& cmd);
void set_node_text_tx(store::Lease& tx, std::string_view project_id, const SetNodeTextCommand& cmd);
void set_node_locked_tx(store::Lease& tx, std::string_view project_id, const SetNodeLockedCommand& cmd);
void delete_node_tx(store::Lease& tx, std::string_view project_id, const DeleteNodeCommand& cmd);
BoardAnnotation add_annotation_tx(store::Lease& tx, std::string_view project_id, const AddAnnotationCommand& cmd,
                                  std::optional<std::string> id);
// `board_id` is the command's board, on which the comment must lie.
void resolve_annotation_tx(store::Lease& tx, std::string_view project_id, std::string_view board_id,
                           const ResolveAnnotationCommand& cmd);
bool undo_canvas_tx(store::Lease& tx, std::string_view project_id, std::string_view board_id);
bool redo_canvas_tx(store::Lease& tx, std::string_view project_id, std::string_view board_id);
void adopt_board_draft_tx(store::Lease& tx, std::string_view project_id, std::string_view board_id);

}  // namespace halvesta::canvas
