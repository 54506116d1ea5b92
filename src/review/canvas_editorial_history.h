#pragma once
// The editorial history of a board: its adopted merges and their compensating reverts, newest
// first, read from the "editorial_merge" rows of the board's operation log; and the stored record
// of one adopted merge, loaded so that it can be reverted. Nothing here writes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "canvas/canvas.h"
#include "canvas/canvas_commands.h"
#include "review/structure.h"
#include "store/db.h"

#include "review/canvas_editorial_history.records.h"

namespace halvesta::review {

// Declared key order.
json::Ordered to_json(const EditorialHistoryEntry& entry);

inline constexpr std::size_t kHistoryPageSize = 100;

// One page on the caller's open transaction: the board check ("NOT_FOUND" "画布不存在"), then at
// most 100 rows older than `before` (all when none). A row whose record is not JSON fails the
// whole page with the contract error.
std::vector<EditorialHistoryEntry> history_page_tx(store::Lease& tx, std::string_view project_id,
                                                   std::string_view board_id, std::optional<std::int64_t> before);

// "canvas_editorial_history": the page in a deferred transaction of its own, as JSON text.
std::string editorial_history_page(const store::Store& store, std::string_view project_id,
                                   std::string_view board_id, std::optional<std::int64_t> before);

// The record (`op_data`) of the adopted merge whose command is `merge_command_id`, on the caller's
// transaction. "NOT_FOUND" "找不到这次采纳记录" when no command whose first operation adopted
// changes logged it on this board (a revert's id included); "CONFLICT" "这次采纳已撤回，无需再次撤回"
// when it is undone or a live revert names it; the contract error for a record that is not JSON.
json::Value history_data(store::Lease& tx, std::string_view project_id, std::string_view board_id,
                         std::string_view merge_command_id);

// The reply's text, keys in declared order.
void append_json(std::string& out, const RevertSimulation& simulation);

// The preview on the caller's transaction; reads only. "NOT_FOUND" "画布不存在", the refusals of
// `history_data`, and failures of the projection other than "CONFLICT" and "VALIDATION_ERROR"
// (those become the blocking reason).
RevertSimulation simulate_revert_tx(store::Lease& tx, std::string_view project_id, std::string_view board_id,
                                    std::string_view merge_command_id);

// "canvas_simulate_revert": the preview in a deferred transaction of its own, as JSON text.
std::string simulate_editorial_revert(const store::Store& store, std::string_view project_id,
                                      std::string_view board_id, std::string_view merge_command_id);

// RevertEditorialChanges inside the canvas pipeline's write transaction: the preview repeated,
// "CONFLICT" "撤回预览已变化，请重新查看后确认" unless it can be applied and has the payload's id;
// then the restore and, when anything changed, the compensating record logged. True when logged.
bool revert_editorial_tx(store::Lease& tx, const canvas::CanvasCommandRequest& request,
                         const canvas::RevertEditorialChanges& revert);

}  // namespace halvesta::review
