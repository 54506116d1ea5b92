#pragma once
// The review side of the canvas write path: the editorial actions that the canvas executor hands
// over, and the restore of adopted merges for grouped undo and redo. Start-up wires one object
// of each through `wire_editorial_review`.
#include "canvas/canvas_executor.h"
#include "canvas/op_log.h"

namespace halvesta::review {

class EditorialReview final : public canvas::EditorialActions, public canvas::MergeRestorer {
 public:
  canvas::OperationResult apply(store::Lease& tx, const canvas::CanvasCommandRequest& request,
                                const canvas::CanvasOperation& operation) const override;
  void restore_merge(store::Lease& tx, std::string_view board_id, const json::Value& merge_record,
                     bool redo) const override;
};

// RecordEditorialDecision: the decision checked against the current comparison; nothing written.
void validate_decision(store::Lease& tx, const canvas::CanvasCommandRequest& request,
                       const canvas::RecordEditorialDecision& decision);
// ApplyEditorialChanges: the previewed merge written and logged; true when a merge row was logged.
bool apply_editorial_tx(store::Lease& tx, const canvas::CanvasCommandRequest& request,
                        const canvas::ApplyEditorialChanges& apply);

// Wires the process's editorial actions and merge restorer into the canvas layer.
void wire_editorial_review();

}  // namespace halvesta::review
