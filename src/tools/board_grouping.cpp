#include "tools/board_grouping.h"

#include <sqlite3.h>

#include <unordered_set>

#include "agent/drafts.h"
#include "canvas/canvas.h"
#include "store/domain.h"
#include "store/json_text.h"
#include "tools/args.h"
#include "tools/board_drafts.h"

namespace halvesta::agent::canvas_edit {
namespace {

using json::Value;

Value group_nodes(store::Lease& db, const Task& task, const Value& a) {
  const std::string board_id = args::text(a, "board_id");
  require_task_board(db, task, board_id);
  const std::vector<std::string> ids = args::lenient_strings(a, "node_ids");
  const std::string label = args::trimmed(args::text(a, "label", "分组"));
  const bool distinct = std::unordered_set<std::string_view>(ids.begin(), ids.end()).size() == ids.size();
  if (ids.empty() || ids.size() > 100 || !distinct || !args::scalars_within(label, 1, 50))
    throw AppError("VALIDATION_ERROR", "分组须包含 1–100 个不重复节点，标签须为 1–50 字符");
  const std::string children = store::encode(Value(ids));
  {
    auto st = db.prepare(
        "SELECT COUNT(*) FROM canvas_nodes WHERE board_id=? AND visible=1 AND locked=0 AND id IN "
        "(SELECT value FROM json_each(?))");
    st.bind(1, board_id).bind(2, children);
    st.require_row();
    if (st.int64_at(0) != static_cast<std::int64_t>(ids.size()))
      throw AppError("PERMISSION_DENIED", "分组节点必须属于当前草案且可编辑");
  }
  // The frame spans the members that have a size: an arrow is stored 0 × 0 at the origin and
  // would stretch the frame there. Without any sized member the frame has no size and is refused
  // by the rectangle rule, as any other node of the board would be.
  double x = 0, y = 0, w = 0, h = 0;
  {
    auto st = db.prepare(
        "SELECT MIN(x),MIN(y),MAX(x+width),MAX(y+height) FROM canvas_nodes WHERE board_id=? AND width>0 AND "
        "height>0 AND id IN (SELECT value FROM json_each(?))");
    st.bind(1, board_id).bind(2, children);
    st.require_row();
    if (!st.is_null_at(0)) {
      x = st.real_at(0);
      y = st.real_at(1);
      w = st.real_at(2) - x;
      h = st.real_at(3) - y;
    }
  }
  canvas::validate_rectangle(x, y, w, h);
  const std::string now = store::timestamp();
  const std::string id = store::id();
  db.prepare(
        "INSERT INTO canvas_nodes(id,board_id,node_type,x,y,width,height,rotation,z_order,content_json,children_json,"
        "created_at,updated_at) VALUES(?,?,'group',?,?,?,?,0,0,?,?,?,?)")
      .bind(1, id)
      .bind(2, board_id)
      .bind(3, x)
      .bind(4, y)
      .bind(5, w)
      .bind(6, h)
      .bind(7, store::encode(Value{{"label", label}}))
      .bind(8, children)
      .bind(9, now)
      .bind(10, now)
      .run();
  return {{"group_id", id}, {"label", label}, {"node_count", ids.size()}};
}

Value create_sequence_draft(store::Lease& db, const Task& task, const Value& a, const recheck::Dispatch& dispatch) {
  const std::vector<std::string> photos = args::lenient_strings(a, "photo_ids");
  const std::string title = args::text(a, "title", "Agent 序列草案");
  if (photos.empty()) throw AppError("VALIDATION_ERROR", "至少需要一张照片");
  const std::unordered_set<std::string_view> allowed(task.allowedPhotoIds.begin(), task.allowedPhotoIds.end());
  for (const std::string& p : photos)
    if (!allowed.contains(p)) throw AppError("PERMISSION_DENIED", "照片 " + p + " 不在任务范围内");
  const std::string id = store::id();
  const std::string now = store::timestamp();
  insert_pending(db, task, id, title, std::string("Agent 从画布生成的序列草案"), now);
  auto item = db.prepare(
      "INSERT INTO draft_items(draft_id,photo_id,proposed_action,position,rationale) VALUES(?,?,'keep',?,'序列顺序')");
  for (std::size_t i = 0; i < photos.size(); ++i) {
    item.reset();
    item.bind(1, id).bind(2, photos[i]).bind(3, static_cast<std::int64_t>(i));
    item.run();
  }
  std::string basis = "recorded";
  try {
    recheck::record(db, dispatch, task, id);
  } catch (const AppError& e) {
    // Only the evaluation's own refusals leave the draft without recorded evidence. A database
    // failure fails the tool: SQLite may already have rolled the whole transaction back, and the
    // draft must not be reported as written.
    if (e.code() == "DATABASE" || sqlite3_get_autocommit(db.raw())) throw;
    basis = "not_recorded";
  }
  return {{"draft_id", id}, {"photo_count", photos.size()}, {"title", title}, {"visual_basis", basis}};
}

}  // namespace

Value execute_canvas_tool_extended(store::Lease& db, const Task& task, std::string_view name, const Value& args,
                                   const recheck::Dispatch& dispatch) {
  if (name == "group_nodes") return group_nodes(db, task, args);
  if (name == "create_sequence_draft") return create_sequence_draft(db, task, args, dispatch);
  throw AppError("PERMISSION_DENIED", "未知扩展工具 " + std::string(name));
}

}  // namespace halvesta::agent::canvas_edit
