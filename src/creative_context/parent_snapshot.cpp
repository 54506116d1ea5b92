/*
 * Describes an earlier draft as one JSON value after deciding whether the task may continue it.
 * parent_snapshot gets the authorised task ids once and passes them to the selection or board
 * branch, which checks access first and the revision second, then collects the items or nodes. The
 * finished value is measured last, since its size is known only once it is encoded. Callers can
 * fingerprint the result, so its content and order must depend on nothing but the stored draft.
 */
#include "creative_context/parent_snapshot.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "agent/store.h"
#include "canvas/canvas.h"
#include "creative_context/creative_scope.h"
#include "store/json_text.h"

namespace halvesta::agent::context {
namespace {

using json::Value;

// Tied to the LIMIT 1001 in the node query, which must stay one higher for the excess to be
// noticed.
constexpr std::size_t kMaxNodes = 1000;
// 2 x 1024 x 1024 bytes of encoded text; a snapshot of exactly this size still passes.
constexpr std::size_t kMaxSnapshotBytes = 2'097'152;

// The states in which a task may still be changing its draft. A task that was not found has no
// state and does not count as active.
bool active(const std::optional<std::string>& state) {
  return state && (*state == "queued" || *state == "planning" || *state == "running" || *state == "needs_input");
}

std::optional<std::string> task_state(store::Lease& db, const std::string& task_id) {
  auto st = db.prepare("SELECT state FROM agent_tasks WHERE id=?");
  st.bind(1, task_id);
  if (!st.step()) return std::nullopt;
  return st.text_at(0);
}

// The owner rules of an earlier draft: an authorised task, not the current one, not at work.
void require_owner(store::Lease& db, const Task& task, const std::vector<std::string>& authorized,
                   const std::string& owner) {
  const std::optional<std::string> state = task_state(db, owner);
  // The authorised list contains the current task's own id, so that case needs its own test: a
  // task cannot take its own draft as parent.
  if (std::find(authorized.begin(), authorized.end(), owner) == authorized.end() || owner == task.id ||
      active(state))
    throw out_of_scope();
}

Value selection_snapshot(store::Lease& db, const Task& task, const std::vector<std::string>& authorized,
                         const DraftReference& reference) {
  std::string owner, title, summary, state;
  std::int64_t revision = 0;
  {
    auto st = db.prepare("SELECT task_id,revision,title,summary,state FROM drafts WHERE id=? AND project_id=?");
    st.bind(1, reference.id).bind(2, task.projectId);
    if (!st.step()) throw out_of_scope();
    owner = st.text_at(0);
    revision = st.int64_at(1);
    title = st.text_at(2);
    summary = st.text_at(3);
    state = st.text_at(4);
  }
  // Ownership is checked before the revision, so a caller without access gets the shared refusal
  // and not a conflict that would confirm the draft exists.
  require_owner(db, task, authorized, owner);
  if (revision != reference.revision) throw AppError("REVISION_CONFLICT", "方案已更新，请重新选择后再修改");
  Value items = Value::array();
  // One item outside the photo scope refuses the whole draft. Dropping it instead would give a
  // snapshot that no longer matches the stored revision.
  for (const DraftItem& item : agent::items(db, reference.id)) {
    if (std::find(task.allowedPhotoIds.begin(), task.allowedPhotoIds.end(), item.photo_id) ==
        task.allowedPhotoIds.end())
      throw out_of_scope();
    items.push_back(value(item));
  }
  return {{"items", std::move(items)},
          {"parentTaskId", owner},
          {"state", state},
          {"summary", summary},
          {"title", title}};
}

Value board_snapshot(store::Lease& db, const Task& task, const std::vector<std::string>& authorized,
                     const DraftReference& reference) {
  std::optional<canvas::Board> board;
  {
    auto st = db.prepare("SELECT * FROM boards WHERE id=? AND project_id=?");
    st.bind(1, reference.id).bind(2, task.projectId);
    if (!st.step()) throw out_of_scope();
    board = canvas::board_from_row(st);
  }
  std::optional<std::string> owner;
  {
    auto st = db.prepare("SELECT task_id FROM board_draft_tasks WHERE board_id=?");
    st.bind(1, reference.id);
    if (st.step()) owner = st.text_at(0);
  }
  // A board without a draft row must be an ordinary one: it is refused when it still names an
  // owning task or is frozen. With a draft row the owner rules decide.
  if (!owner) {
    if (board->owning_task_id || board->state == "frozen") throw out_of_scope();
  } else {
    require_owner(db, task, authorized, *owner);
  }
  if (!board_allowed(db, task, authorized, *board)) throw out_of_scope();
  if (board->revision != reference.revision) throw AppError("REVISION_CONFLICT", "方案已更新，请重新选择后再修改");
  Value nodes = Value::array();
  {
    // Sorting by id within equal z_order gives an unchanged board the same node order, and so the
    // same fingerprint, on each read. Exactly 1000 nodes pass; the 1001st row triggers the
    // refusal.
    auto st = db.prepare("SELECT * FROM canvas_nodes WHERE board_id=? AND visible=1 ORDER BY z_order,id LIMIT 1001");
    st.bind(1, reference.id);
    while (st.step()) {
      if (nodes.size() == kMaxNodes) throw AppError("VALIDATION_ERROR", "请缩小要继续修改的方案");
      const canvas::CanvasNode node = canvas::node_from_row(st);
      // Lines and notes may be thinner than one unit; the rectangle check sees them as one.
      canvas::validate_rectangle(node.x, node.y, std::max(node.width, 1.0), std::max(node.height, 1.0));
      // The finite test is needed because NaN compares false with 360 and would slip past the
      // range test. Rotations of exactly 360 and -360 are accepted.
      if (!std::isfinite(node.rotation) || std::fabs(node.rotation) > 360)
        throw AppError("VALIDATION_ERROR", "方案包含无效旋转，请先修正");
      nodes.push_back(canvas::to_value(node));
    }
  }
  return {{"board", canvas::to_value(*board)},
          {"nodes", std::move(nodes)},
          {"parentTaskId", owner ? Value(*owner) : Value(nullptr)}};
}

}  // namespace

AppError out_of_scope() { return AppError("PERMISSION_DENIED", "这个方案不在当前讨论范围内，请重新选择"); }

Value parent_snapshot(store::Lease& db, const Task& task, const DraftReference& reference) {
  const std::vector<std::string> authorized = authorized_tasks(db, task);
  Value snapshot;
  // A kind other than these two is answered with the same access refusal as a draft that cannot be
  // found.
  if (reference.kind == "selection") snapshot = selection_snapshot(db, task, authorized, reference);
  else if (reference.kind == "board") snapshot = board_snapshot(db, task, authorized, reference);
  else throw out_of_scope();
  if (store::encode(snapshot).size() > kMaxSnapshotBytes) throw AppError("VALIDATION_ERROR", "方案内容过多，请缩小范围");
  return snapshot;
}

}  // namespace halvesta::agent::context
