/*
 * Applies one agent request to the database and returns the resulting task. A request passes the
 * schema check, the project lookup and the receipt lookup, where a repeated request id ends early
 * with the stored task. A new id goes to the injected creator for a start command, or through
 * `control`, which loads the task, guards it and changes its state. Both paths end in a checkpoint
 * and a receipt row on the same transaction, so a change and the record of its request commit
 * together. Refusals are thrown, so the order of the checks decides which code a caller sees.
 */
#include "engine/lifecycle.h"

#include <string>

#include "agent/projection/checkpoint.h"
#include "agent/store.h"
#include "base/text.h"
#include "engine/request_schema.h"
#include "memory/scope/memory_snapshot.h"
#include "store/json_text.h"

namespace halvesta::agent::engine {
namespace {

// Joins several lambdas into one callable for std::visit. A lambda naming the exact command type
// wins over the generic `const auto&` one, which therefore catches only the alternatives not
// listed.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// clang 14 (the fuzz build's compiler) does not deduce an aggregate's template arguments by itself.
template <class... F>
Overload(F...) -> Overload<F...>;

// Has to agree with the catch-all branch of `task_id_of`: a start command missing from this list
// would be sent to `control` and end in that logic_error.
bool is_start(const TaskCommand& command) {
  return std::holds_alternative<StartConversation>(command) || std::holds_alternative<StartCanvasTask>(command) ||
         std::holds_alternative<StartTask>(command);
}

// The reference points into `command`, which must outlive it. Each lambda spells out its return
// type because std::visit needs one common type and a deduced one would be a copied string.
const std::string& task_id_of(const TaskCommand& command) {
  return std::visit(Overload{[](const PauseTask& c) -> const std::string& { return c.taskId; },
                             [](const CancelTask& c) -> const std::string& { return c.taskId; },
                             [](const ResumeTask& c) -> const std::string& { return c.taskId; },
                             [](const SubmitFeedback& c) -> const std::string& { return c.taskId; },
                             [](const CloseTask& c) -> const std::string& { return c.taskId; },
                             [](const auto&) -> const std::string& { throw std::logic_error("a start has no task"); }},
                    command);
}

// The move of a resumed or answered task back to "queued"; its project may have started another
// task meanwhile, which keeps it busy.
void queue(store::Lease& db, Task& task, std::string_view reason) {
  // The busy check is skipped when the state does not permit the move, so a task in the wrong
  // state is left to `transition` and not answered with "TASK_BUSY".
  if (allowed(task.state, "queued")) require_project_idle(db, task.projectId, task.id);
  transition(db, task, "queued", reason);
}

// The control commands: the task after the move, written on the handler's transaction.
Task control(store::Lease& db, const AgentRequest& request, std::int64_t project_revision,
             const std::optional<model_binding::ModelIdentity>& identity) {
  Task task = load(db, task_id_of(request.command));
  if (task.projectId != request.projectId) throw AppError("PERMISSION_DENIED", "任务不属于此项目");
  require_binding(db, task.id, identity);
  const bool continues =
      std::holds_alternative<ResumeTask>(request.command) || std::holds_alternative<SubmitFeedback>(request.command);
  // Only the two commands that let the model go on need the memory the task was started with.
  // Pause, cancel and close skip this, so a task can still be stopped after the memory changed.
  if (continues) {
    if (memory_scope::revision(db, task.projectId) != task.memoryRevision)
      throw AppError("REVISION_CONFLICT", "记忆已调整，请基于当前记忆重新委托");
    try {
      // Any AppError from the validation is given the same code as the revision mismatch above, so
      // callers handle one code for both; the message is kept.
      memory_scope::validate(db, task.id, task.projectId, task.providerId);
    } catch (const AppError& e) {
      throw AppError("REVISION_CONFLICT", e.message());  // retriable by its code
    }
  }
  // Runs before the visit below, so settling sees the state the task had when the command arrived.
  // If the transition is then refused, the whole request rolls back, settling included.
  if (std::holds_alternative<PauseTask>(request.command) || std::holds_alternative<CancelTask>(request.command))
    settle_waiting(db, task, "暂停/取消前结算未完成等待");
  std::visit(Overload{[&](const PauseTask&) { transition(db, task, "paused", "用户暂停；已完成操作保留"); },
                      [&](const CancelTask&) { transition(db, task, "cancelled", "用户取消；已有草案保留供审核"); },
                      [&](const ResumeTask& c) {
                        c.budget.validate();
                        if (project_revision != task.baseRevision)
                          throw AppError("REVISION_CONFLICT", "项目已变化，请保留旧草案并基于新版本重新委托");
                        // The new budget replaces the old one and `elapsedMs` is not reset here.
                        // With 60 s already used, a new limit of 90 s gives `round_wait_ms` 30 s
                        // to work with.
                        task.budget = c.budget;
                        queue(db, task, "用户恢复；从已保存调用结果继续");
                      },
                      [&](const SubmitFeedback& c) {
                        const std::string trimmed(base::trim_unicode(c.answer));
                        if (trimmed.empty()) throw AppError("VALIDATION_ERROR", "答复不能为空");
                        // A resume takes the same way back to "queued", so the state is tested
                        // here to keep an answer from restarting a task that asked nothing. It
                        // comes before the task's fields are overwritten.
                        if (task.state != "needs_input") throw AppError("INVALID_TRANSITION", "任务未等待反馈");
                        task.answer = trimmed;
                        task.question.reset();
                        // The question ended the batch it came in; the model reads the answer before
                        // anything of that batch runs again (its receipts stay).
                        task.pending.reset();
                        // The message row keeps the answer as it was typed, while the task carries
                        // the trimmed text.
                        db.prepare(
                              "INSERT INTO task_messages(task_id,kind,body,created_at) "
                              "VALUES(?,'clarification_answer',?,?)")
                            .bind_all(task.id, c.answer, store::timestamp())
                            .run();
                        queue(db, task, "已收到人工答复");
                      },
                      [&](const CloseTask&) { transition(db, task, "completed", "用户结束审核"); },
                      [](const auto&) {}},
             request.command);
  return task;
}

}  // namespace

void require_project_idle(store::Lease& db, std::string_view project_id, std::string_view other_than) {
  auto st = db.prepare(
      "SELECT COUNT(*) FROM agent_tasks WHERE project_id=? AND id<>? AND state IN('queued','planning','running')");
  st.bind(1, project_id).bind(2, other_than);
  // COUNT(*) gives a row even when nothing matches, so a missing row means a failed read and must
  // not pass for an idle project.
  st.require_row();
  if (st.int64_at(0) > 0) throw AppError("TASK_BUSY", "此项目已有正在执行的任务");
}

// Used at three points: before a control command touches the task, before a replay hands out its
// stored task, and after a start to confirm that the creator stored the binding.
void require_binding(store::Lease& db, std::string_view task_id,
                     const std::optional<model_binding::ModelIdentity>& identity) {
  if (!identity) return;
  const std::optional<model_binding::ModelIdentity> bound = model_binding::load(db, task_id);
  if (!bound || *bound != *identity) throw AppError("RECOVERY_ERROR", "账户或服务已改变，请重新委托");
}

Task request_bound_with_canvas(const store::Store& store, const AgentRequest& request,
                               const std::optional<model_binding::ModelIdentity>& identity, bool canvas_access,
                               const TaskCreator& create) {
  // Compared before the lease is taken, so a message written under another account is refused
  // without opening a transaction.
  if (const auto* start = std::get_if<StartConversation>(&request.command); start && identity) {
    if (start->expectedAccountId != identity->accountId)
      throw AppError("AUTH_REQUIRED", "账户已改变，请重新发送这条消息");
  }
  store::Lease db = store.lease();
  store::Transaction tx(db);
  Task task = write_request(db, request, identity, canvas_access, create);
  tx.commit();  // a replay wrote nothing
  return task;
}

Task write_request(store::Lease& db, const AgentRequest& request,
                   const std::optional<model_binding::ModelIdentity>& identity, bool canvas_access,
                   const TaskCreator& create) {
  check_request_schema(request);
  std::int64_t project_revision = 0;
  {
    // Read on the transaction that later writes, so the revision given to the creator or compared
    // on resume cannot change before the commit.
    auto st = db.prepare("SELECT revision FROM projects WHERE id=? AND deleted_at IS NULL");
    st.bind(1, request.projectId);
    if (!st.step()) throw AppError("PERMISSION_DENIED", "项目不可访问");
    project_revision = st.int64_at(0);
  }
  const std::string fingerprint = store::fingerprint(value(request));
  {
    // The lookup comes before any test of the task's state, because a resent pause would otherwise
    // be judged against the task it already paused. Reusing the id of a pause for a cancel changes
    // the fingerprint and gives "IDEMPOTENCY_CONFLICT".
    auto st = db.prepare("SELECT project_id,fingerprint,result_json FROM agent_request_receipts WHERE request_id=?");
    st.bind(1, request.requestId);
    if (st.step()) {
      if (st.text_at(0) != request.projectId || st.text_at(1) != fingerprint)
        throw AppError("IDEMPOTENCY_CONFLICT", "任务请求 ID 已用于其他请求");
      // This is the task as the first request left it, not as it stands now; it may have moved on
      // since.
      Task stored = parse<Task>(st.text_at(2));
      require_binding(db, stored.id, identity);
      return stored;  // a replay writes nothing
    }
  }
  Task task;
  if (is_start(request.command)) {
    if (!create) throw AppError("NOT_IMPLEMENTED", "此版本尚不能开始新的任务");
    task = create(db, request, project_revision, identity, canvas_access);
    require_binding(db, task.id, identity);
  } else {
    task = control(db, request, project_revision, identity);
  }
  checkpoint(db, task);
  // The insert names no columns, so the four values must stay in the table's column order.
  db.prepare("INSERT INTO agent_request_receipts VALUES(?,?,?,?)")
      .bind_all(request.requestId, request.projectId, fingerprint, store::encode(text(task)))
      .run();
  return task;
}

}  // namespace halvesta::agent::engine
