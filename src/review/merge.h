#pragma once
// The merge of chosen draft changes into the draft's source board: the preview (`simulate_tx`,
// with its attribute and structural conflicts, blocking reasons and `simulationId`), the write of
// one merged node (`write_node`), and the restore of an adopted merge for undo, redo and revert
// (`inverse_projection`, `restore_merge`). Everything runs on the caller's open transaction.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "canvas/canvas_actions.h"
#include "review/comparison.h"
#include "review/node_fields.h"
#include "review/structure.h"
#include "store/db.h"

#include "review/merge.records.h"

namespace halvesta::review {

// The preview; reads only.
MergeSimulation simulate_tx(store::Lease& tx, std::string_view project_id, const canvas::EditorialSelection& selection);
// "canvas_simulate_merge": its own deferred transaction, the simulation's JSON text.
std::string canvas_simulate_merge(const store::Store& store, std::string_view project_id,
                                  const canvas::EditorialSelection& selection);
void append_json(std::string& out, const MergeSimulation& simulation);

// Inserts or updates the node as visible (never changing its board, asset, type, lock or creation
// time), or hides it when `node` is null.
void write_node(store::Lease& tx, std::string_view board_id, std::string_view node_id, const CanvasNode* node);

// The board's visible nodes as they would be after restoring the merge record in `direction`,
// refusing whatever makes that unsafe. Reads only. `visible`, when given, is the board's visible
// nodes as the caller has just read them on this transaction (at most 5,001), read then only once.
NodeMap inverse_projection(store::Lease& tx, std::string_view board_id, const json::Value& op_data,
                           Direction direction, const std::vector<CanvasNode>* visible = nullptr);
// The restore itself: the projection's nodes written, then the comment pins re-pinned.
void restore_merge(store::Lease& tx, std::string_view board_id, const json::Value& op_data, Direction direction);

}  // namespace halvesta::review
