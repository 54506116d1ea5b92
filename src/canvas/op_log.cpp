/*
 * Keeps a board's undo and redo history in the database and replays it. Logging a change first
 * closes the redo path and then adds a row; undo or redo picks one anchor row, collects the rows
 * of its group, applies each to the board's tables and flips its state. A row's state is the pair
 * `undone`,`redone`: 0,0 or 0,1 can be undone, 1,0 can be redone, and 1,1 is discarded. Writes to
 * nodes and annotations must hit one row each, so a board that no longer fits the entry stops the
 * restore with an exception, and the caller's rollback removes what was already applied.
 */
#include "canvas/op_log.h"

#include <atomic>
#include <vector>

#include "canvas/canvas.h"
#include "canvas/command_statements.h"
#include "store/json_text.h"

namespace halvesta::canvas {
namespace {

std::atomic<const MergeRestorer*> merge_restorer{nullptr};

// Shared by malformed entries and failed guards, so the user sees one message for both.
AppError moved_on() { return AppError("CONFLICT", "节点已变化或锁定，无法恢复此操作"); }

// The returned reference points into `data`, as does the one from `text`, so the parsed entry must
// outlive its use.
const json::Value& member(const json::Value& data, const char* key) {
  if (!data.is_object()) throw moved_on();
  auto it = data.find(key);
  if (it == data.end()) throw moved_on();
  return *it;
}
const std::string& text(const json::Value& v) {
  if (!v.is_string()) throw moved_on();
  return v.get_ref<const std::string&>();
}
double number(const json::Value& v) {
  if (!v.is_number()) throw moved_on();
  return v.get<double>();
}
bool boolean(const json::Value& v) {
  if (!v.is_boolean()) throw moved_on();
  return v.get<bool>();
}

// Runs a guarded single-row statement: any other number of changed rows fails the group.
void exactly_one(store::Statement& st) {
  if (st.run() != 1) throw moved_on();
}

// A copy of one log row, so that the reading statement is finished before the restore updates the
// same table.
struct Entry {
  std::string id;
  std::string op_type;
  std::string undo_data;
};

}  // namespace

void set_merge_restorer(const MergeRestorer* restorer) { merge_restorer.store(restorer); }

void log_canvas_op(store::Lease& tx, std::string_view project_id, std::string_view board_id,
                   std::string_view op_type, const json::Value& op_data, const json::Value& undo_data) {
  const std::string op_text = store::encode(op_data);
  const std::string undo_text = store::encode(undo_data);
  // Undone rows become 1,1. If rows 2 and 3 were undone and a new change is logged, redo finds
  // neither of them, while live row 1 can still be undone.
  Prepared(tx, "UPDATE canvas_op_log SET redone=1 WHERE board_id=? AND undone=1")->bind(1, board_id).run();
  Prepared(tx,
           "INSERT INTO canvas_op_log(id,project_id,board_id,op_type,op_data,undo_data,undone,created_at) "
           "VALUES(?,?,?,?,?,?,0,?)")
      ->bind(1, store::id())
      .bind(2, project_id)
      .bind(3, board_id)
      .bind(4, op_type)
      .bind(5, op_text)
      .bind(6, undo_text)
      .bind(7, store::timestamp())
      .run();
}

bool restore_history_group(store::Lease& tx, std::string_view board_id, bool redo) {
  std::string anchor_id;
  std::optional<std::string> group;
  {
    // Undo starts from the newest live row, redo from the oldest undone one. With single-row
    // groups 1, 2, 3, two undos take 3 and then 2, and redo brings back 2 before 3.
    store::Statement st = tx.prepare(
        redo ? "SELECT id,command_group FROM canvas_op_log WHERE board_id=? AND undone=1 AND redone=0 "
               "ORDER BY rowid ASC LIMIT 1"
             : "SELECT id,command_group FROM canvas_op_log WHERE board_id=? AND undone=0 ORDER BY rowid DESC LIMIT 1");
    st.bind(1, board_id);
    if (!st.step()) return false;
    anchor_id = st.text("id");
    group = st.opt_text("command_group");
  }
  std::vector<Entry> entries;
  {
    // A NULL group matches no row by `command_group=?`: such a row is a group by itself.
    store::Statement st = tx.prepare(
        redo ? "SELECT id,op_type,undo_data FROM canvas_op_log WHERE board_id=? AND (command_group=? OR id=?) "
               "AND undone=1 AND redone=0 ORDER BY rowid ASC"
             : "SELECT id,op_type,undo_data FROM canvas_op_log WHERE board_id=? AND (command_group=? OR id=?) "
               "AND undone=0 ORDER BY rowid DESC");
    st.bind(1, board_id).bind(2, group).bind(3, anchor_id);
    while (st.step()) entries.push_back({st.text("id"), st.text("op_type"), st.text("undo_data")});
  }
  store::Statement mark = tx.prepare("UPDATE canvas_op_log SET undone=?,redone=? WHERE id=?");
  for (const Entry& e : entries) {
    json::Value undo_data;
    try {
      undo_data = json::parse(e.undo_data);
    } catch (const json::JsonError&) {
      throw AppError("CONFLICT", "无法恢复此操作");
    }
    // The board changes before the row is marked; an exception here leaves this row's state
    // unflipped.
    apply_history(tx, board_id, e.op_type, undo_data, redo);
    mark.reset();
    // Undo writes 1,0 even on a row that was redone earlier, which makes it available to redo
    // again; redo writes 0,1.
    mark.bind(1, redo ? 0 : 1).bind(2, redo ? 1 : 0).bind(3, e.id).run();
  }
  return true;
}

void apply_history(store::Lease& tx, std::string_view board_id, std::string_view op_type,
                   const json::Value& undo_data, bool redo) {
  const std::string now = store::timestamp();
  // d: the side the row is brought to; e: the side it must be on now.
  const char* d = redo ? "after" : "before";
  // Read only by the lock and resolve branches; the others guard through `visible`, mostly with
  // `locked`.
  const char* e = redo ? "before" : "after";
  if (op_type == "move") {
    const json::Value& ids = member(undo_data, "nodeIds");
    if (!ids.is_array()) throw moved_on();
    // Moves are stored as a distance. For dx=40, undo takes a node at x=140 to 100 and redo adds
    // the 40 again; the current position is not compared with anything.
    const double sign = redo ? 1.0 : -1.0;
    const double dx = sign * number(member(undo_data, "dx"));
    const double dy = sign * number(member(undo_data, "dy"));
    store::Statement st = tx.prepare(
        "UPDATE canvas_nodes SET x=x+?,y=y+?,updated_at=? WHERE id=? AND board_id=? AND locked=0 AND visible=1");
    for (const json::Value& id : ids) {
      st.reset();
      st.bind(1, dx).bind(2, dy).bind(3, now).bind(4, text(id)).bind(5, board_id);
      exactly_one(st);
    }
  } else if (op_type == "resize") {
    const json::Value& size = member(undo_data, d);
    const double width = number(member(size, "width"));
    const double height = number(member(size, "height"));
    // Only the size is restored, so the position is passed as 0,0.
    validate_rectangle(0, 0, width, height);
    store::Statement st = tx.prepare(
        "UPDATE canvas_nodes SET width=?,height=?,updated_at=? WHERE id=? AND board_id=? AND locked=0 AND visible=1");
    st.bind(1, width).bind(2, height).bind(3, now).bind(4, text(member(undo_data, "nodeId"))).bind(5, board_id);
    exactly_one(st);
  } else if (op_type == "set_text") {
    store::Statement st = tx.prepare(
        "UPDATE canvas_nodes SET content_json=?,updated_at=? WHERE id=? AND board_id=? AND "
        "node_type IN ('text','sticky','shape') AND visible=1 AND locked=0");
    st.bind(1, text(member(undo_data, d))).bind(2, now).bind(3, text(member(undo_data, "nodeId"))).bind(4, board_id);
    exactly_one(st);
  } else if (op_type == "set_lock") {
    // Requires the expected lock state instead of `locked=0`, since undoing a lock must reach a
    // locked node: before=false, after=true sets 0 where it is now 1.
    const bool target = boolean(member(undo_data, d));
    const bool current = boolean(member(undo_data, e));
    store::Statement st = tx.prepare(
        "UPDATE canvas_nodes SET locked=?,updated_at=? WHERE id=? AND board_id=? AND visible=1 AND locked=?");
    st.bind(1, target ? 1 : 0).bind(2, now).bind(3, text(member(undo_data, "nodeId"))).bind(4, board_id);
    st.bind(5, current ? 1 : 0);
    exactly_one(st);
  } else if (op_type == "add_node" || op_type == "delete_node") {
    // Undoing an addition hides the node, undoing a deletion shows it again; redo the reverse.
    const bool show = (op_type == "add_node") == redo;
    store::Statement st = tx.prepare(
        "UPDATE canvas_nodes SET visible=?,updated_at=? WHERE id=? AND board_id=? AND locked=0 AND visible=?");
    st.bind(1, show ? 1 : 0).bind(2, now).bind(3, text(member(undo_data, "nodeId"))).bind(4, board_id);
    // The opposite visibility is required, so hiding a hidden node changes no row and fails.
    st.bind(5, show ? 0 : 1);
    exactly_one(st);
  } else if (op_type == "add_annotation") {
    store::Statement st =
        tx.prepare("UPDATE board_annotations SET visible=? WHERE id=? AND board_id=? AND visible=?");
    st.bind(1, redo ? 1 : 0).bind(2, text(member(undo_data, "annotationId"))).bind(3, board_id);
    st.bind(4, redo ? 0 : 1);
    exactly_one(st);
  } else if (op_type == "resolve_annotation") {
    const bool target = boolean(member(undo_data, d));
    const bool current = boolean(member(undo_data, e));
    store::Statement st = tx.prepare(
        "UPDATE board_annotations SET resolved=? WHERE id=? AND board_id=? AND visible=1 AND resolved=?");
    st.bind(1, target ? 1 : 0).bind(2, text(member(undo_data, "annotationId"))).bind(3, board_id);
    st.bind(4, current ? 1 : 0);
    exactly_one(st);
  } else if (const MergeRestorer* restorer = merge_restorer.load(); op_type == "editorial_merge" && restorer) {
    // The pointer was loaded once in the condition, so the null test and this call see the same
    // restorer even if another is wired meanwhile.
    restorer->restore_merge(tx, board_id, undo_data, redo);
  } else {
    throw AppError("NOT_IMPLEMENTED", "此历史操作尚不支持恢复");
  }
}

}  // namespace halvesta::canvas
