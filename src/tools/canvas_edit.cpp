/*
 * Edits the nodes of a task's own draft board: shifts them, hides them, adds a note or links two
 * of them with an arrow. Control enters through execute, which checks that the task may use the
 * tool and owns the board before it picks a branch. The branches rely on those two checks and test
 * only their own arguments and nodes. Each branch finishes its checks before its first write, so a
 * refusal from them leaves the board as it was.
 */
#include "tools/canvas_edit.h"

#include <algorithm>
#include <unordered_set>

#include "canvas/canvas.h"
#include "policy/task_scope.h"
#include "store/domain.h"
#include "store/json_text.h"
#include "tools/args.h"
#include "tools/board_drafts.h"

namespace halvesta::agent::canvas_edit {
namespace {

using json::Value;

// Answers a tool name that passed the scope check but has no branch in execute.
AppError refused() { return AppError("PERMISSION_DENIED", "此任务不能执行该操作"); }

// "move_nodes" and "remove_nodes": every node checked first, then one write per node.
Value change_nodes(store::Lease& db, std::string_view name, const std::string& board_id, const Value& a,
                   const std::string& now) {
  const bool move = name == "move_nodes";
  const std::vector<std::string> ids = args::strict_strings(a, "node_ids");
  // The set holds views into ids, so that list must not change meanwhile. ["a","b","a"] gives 2
  // distinct against 3 given and is refused; a repeated id would otherwise be shifted twice.
  const bool distinct = std::unordered_set<std::string_view>(ids.begin(), ids.end()).size() == ids.size();
  if (ids.empty() || ids.size() > 300 || !distinct) throw AppError("VALIDATION_ERROR", "请选择不同的有效节点");
  const double dx = args::number(a, "dx", 0), dy = args::number(a, "dy", 0);
  auto check = db.prepare("SELECT x,y,width,height FROM canvas_nodes WHERE id=? AND board_id=? AND visible=1 AND locked=0");
  for (const std::string& id : ids) {
    check.reset();
    check.bind(1, id).bind(2, board_id);
    // A missing, hidden or locked node and one on another board all yield no row, and so share
    // this refusal.
    if (!check.step()) throw AppError("PERMISSION_DENIED", "只能编辑当前任务草案中未锁定的节点");
    // A node without a size (an arrow) counts as 1 × 1 here, so it can be moved; its stored size
    // stays as it is.
    if (move)
      canvas::validate_rectangle(check.real_at(0) + dx, check.real_at(1) + dy, std::max(check.real_at(2), 1.0),
                                 std::max(check.real_at(3), 1.0));
  }
  // Removing only clears the visible flag. The row stays in the table and still counts when
  // next_z_order looks for the highest node.
  auto write = move ? db.prepare("UPDATE canvas_nodes SET x=x+?,y=y+?,updated_at=? WHERE id=? AND board_id=?")
                    : db.prepare("UPDATE canvas_nodes SET visible=0,updated_at=? WHERE id=? AND board_id=?");
  for (const std::string& id : ids) {
    write.reset();
    // The move statement has dx and dy in front, so the time, node id and board id sit at 3, 4 and
    // 5; for a removal they sit at 1, 2 and 3.
    const int first = move ? 3 : 1;
    if (move) write.bind(1, dx).bind(2, dy);
    write.bind(first, now).bind(first + 1, id).bind(first + 2, board_id);
    write.run();
  }
  // The rationale is only handed back to the model here; neither update stores it.
  return {{"board_id", board_id}, {"changed_nodes", ids}, {"rationale", args::member(a, "rationale")}};
}

// Locked nodes are accepted, unlike in change_nodes, because linking to a node does not alter it.
void require_visible(store::Lease& db, const std::string& board_id, const std::string& node_id) {
  auto st = db.prepare("SELECT COUNT(*) FROM canvas_nodes WHERE id=? AND board_id=? AND visible=1");
  st.bind(1, node_id).bind(2, board_id);
  st.require_row();
  if (st.int64_at(0) != 1) throw AppError("PERMISSION_DENIED", "连接只能引用当前任务草案中的节点");
}

Value add_editorial_note(store::Lease& db, const Task& task, const std::string& board_id, const Value& a,
                         const std::string& id, std::int64_t z, const std::string& now) {
  const std::string text = args::trimmed(args::text(a, "text"));
  if (!args::scalars_within(text, 1, 5000)) throw AppError("VALIDATION_ERROR", "便签须为 1–5000 字符");
  const double x = args::number(a, "x", 0), y = args::number(a, "y", 0);
  // The size 220 × 120 is repeated as literals in the insert below, so both places must change
  // together for the check to cover what is stored.
  canvas::validate_rectangle(x, y, 220, 120);
  const std::vector<std::string> photos = args::strict_strings(a, "photo_ids");
  const std::unordered_set<std::string_view> allowed(task.allowedPhotoIds.begin(), task.allowedPhotoIds.end());
  for (const std::string& p : photos)
    if (!allowed.contains(p)) throw AppError("PERMISSION_DENIED", "便签引用的照片不在任务范围内");
  // The photo ids are stored in the given order, with repeats kept, since only membership in the
  // task's scope is checked.
  const Value note = {{"photoIds", photos}, {"rationale", args::member(a, "rationale")}, {"text", text}};
  db.prepare(
        "INSERT INTO canvas_nodes(id,board_id,node_type,x,y,width,height,z_order,content_json,style_json,created_at,"
        "updated_at) VALUES(?,?,'sticky',?,?,220,120,?,?,?,?,?)")
      .bind(1, id)
      .bind(2, board_id)
      .bind(3, x)
      .bind(4, y)
      .bind(5, z)
      .bind(6, store::encode(note))
      .bind(7, store::encode(Value{{"color", "#d8e9ef"}}))
      .bind(8, now)
      .bind(9, now)
      .run();
  return {{"board_id", board_id}, {"node_id", id}, {"rationale", args::member(a, "rationale")}};
}

Value create_connector(store::Lease& db, const std::string& board_id, const Value& a, const std::string& id,
                       std::int64_t z, const std::string& now) {
  const std::string from = args::text(a, "from_node_id"), to = args::text(a, "to_node_id");
  // Compared before the lookups, as the same visible node given twice would pass both of them.
  if (from == to) throw AppError("VALIDATION_ERROR", "请选择两个不同节点");
  // Any visible node of this board can be an end, whatever its type. Both are checked before the
  // insert, so an arrow is not stored with an unknown end.
  require_visible(db, board_id, from);
  require_visible(db, board_id, to);
  // The arrow's ends live in its children; its own rectangle stays 0 × 0 at the origin.
  db.prepare(
        "INSERT INTO canvas_nodes(id,board_id,node_type,x,y,width,height,z_order,content_json,children_json,created_at,"
        "updated_at) VALUES(?,?,'arrow',0,0,0,0,?,?,?,?,?)")
      .bind(1, id)
      .bind(2, board_id)
      .bind(3, z)
      .bind(4, store::encode(Value{{"rationale", args::member(a, "rationale")}}))
      .bind(5, store::encode(Value::array({from, to})))
      .bind(6, now)
      .bind(7, now)
      .run();
  return {{"board_id", board_id}, {"node_id", id}, {"rationale", args::member(a, "rationale")}};
}

}  // namespace

Value execute(store::Lease& db, const Task& task, std::string_view name, const Value& a) {
  policy::task_scope::require_tool(db, task, name);
  const std::string board_id = args::text(a, "board_id");
  require_task_board(db, task, board_id);
  // Taken once, so all nodes changed by one call carry the same updated_at.
  const std::string now = store::timestamp();
  if (name == "move_nodes" || name == "remove_nodes") return change_nodes(db, name, board_id, a, now);
  const std::string id = store::id();
  // Computing the z-order once is enough because each remaining branch inserts a single node,
  // which lands above everything on the board, hidden nodes included.
  const std::int64_t z = next_z_order(db, board_id);
  if (name == "add_editorial_note") return add_editorial_note(db, task, board_id, a, id, z, now);
  if (name == "create_connector") return create_connector(db, board_id, a, id, z, now);
  throw refused();
}

}  // namespace halvesta::agent::canvas_edit
