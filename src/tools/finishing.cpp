// The tools that hand control back to the human: a question, and the hand-in of selection drafts
// or of the task's own draft boards. None approves anything; the formal project stays as it is.
#include <unordered_set>

#include "agent/store.h"
#include "providers/conversation/tamsel_chat.h"
#include "tools/board_drafts.h"
#include "tools/branches.h"

namespace halvesta::agent::tools {
namespace {

using json::Value;

// The set keeps one view per different id, so its size falls below the list's as soon as an id
// repeats.
bool distinct(const std::vector<std::string>& ids) {
  return std::unordered_set<std::string_view>(ids.begin(), ids.end()).size() == ids.size();
}

// Both finishing tools call this before anything else, so a wrong task id fails before a message
// or state is written.
void require_own_task(const Task& task, const Value& args) {
  if (text_arg(args, "task_id") != task.id) throw AppError("PERMISSION_DENIED", "不能结束其他任务");
}

}  // namespace

// Accepts one to ten different ids, and a single bad one rejects the whole hand-in.
void validate_final(store::Lease& db, const Task& task, const std::vector<std::string>& draft_ids) {
  if (draft_ids.empty() || draft_ids.size() > 10 || !distinct(draft_ids))
    throw AppError("VALIDATION_ERROR", "完成必须引用真实草案");
  // A draft counts only if it belongs to this task and project and is still pending. COUNT always
  // returns a row, so a draft that fails the test shows up as 0, not as a missing row.
  auto st = db.prepare("SELECT COUNT(*) FROM drafts WHERE id=? AND task_id=? AND project_id=? AND state='pending'");
  for (const std::string& id : draft_ids) {
    // The one statement serves all ids and has to be reset before it is bound again.
    st.reset();
    st.bind(1, id).bind(2, task.id).bind(3, task.projectId);
    st.require_row();
    if (st.int64_at(0) != 1) throw AppError("NOT_FOUND", "最终结果引用了不存在或其他任务的草案");
  }
}

Value request_feedback(store::Lease& db, Task& task, const Value& args) {
  task.question = text_arg(args, "question");
  transition(db, task, "needs_input", "等待人工答复");
  db.prepare("INSERT INTO task_messages(task_id,kind,body,created_at) VALUES(?,'clarification_question',?,?)")
      .bind(1, task.id)
      .bind(2, *task.question)
      .bind(3, store::timestamp())
      .run();
  // Passed back as the model gave them; without the member the result has an empty array.
  const Value* options = json::optional_member(args, "options");
  return {{"options", options ? *options : Value::array()}, {"question", *task.question}};
}

Value finish_task(store::Lease& db, Task& task, const Value& args) {
  require_own_task(task, args);
  const std::vector<std::string> ids = strings_arg(args, "draft_ids");
  // Runs before the chat message and the transition, so a rejected list has changed nothing here.
  validate_final(db, task, ids);
  const std::string summary = text_arg(args, "summary");
  tamsel_chat::assistant(db, task.id, summary);
  task.finalDraftIds = ids;
  transition(db, task, "review_ready", summary);
  auto st = db.prepare("SELECT revision FROM projects WHERE id=?");
  st.bind(1, task.projectId);
  st.require_row();
  // If the project moved on while the task ran, say base 7 and now 8, the task goes to
  // review_ready and then at once to stale. The result still lists the drafts.
  if (st.int64_at(0) != task.baseRevision) transition(db, task, "stale", "正式编辑已更新，请重新比较草案基线");
  return {{"draft_ids", task.finalDraftIds}, {"formal_state_unchanged", true}};
}

Value finish_canvas_task(store::Lease& db, Task& task, const Value& args) {
  require_own_task(task, args);
  const std::vector<std::string> boards = strings_arg(args, "board_ids");
  if (boards.empty() || boards.size() > 10 || !distinct(boards))
    throw AppError("VALIDATION_ERROR", "请选择当前任务的画布草案");
  // All boards are checked before the message is written, so one foreign board stops the hand-in
  // as a whole.
  for (const std::string& board : boards) canvas_edit::require_task_board(db, task, board);
  const Value* summary = json::optional_member(args, "summary");
  // A summary that is absent or not a string is replaced by this fixed sentence, used for both the
  // message and the transition.
  const std::string text = summary && summary->is_string() ? summary->get<std::string>() : "画布方案已准备好";
  tamsel_chat::assistant(db, task.id, text);
  transition(db, task, "review_ready", text);
  return {{"board_ids", boards}, {"formal_state_unchanged", true}};
}

}  // namespace halvesta::agent::tools
