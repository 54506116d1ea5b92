/*
 * Checks a start request, then writes the queued task together with its grant and bindings. The
 * three command kinds are first reduced to one view, so the later code mostly branches on two
 * facts: whether this is a conversation and whether it may write boards. Goal, budget, consent and
 * scope are checked before the first insert, while the consent's exact target is compared after
 * the model binding. start_task opens no transaction and undoes nothing itself, so a throw after
 * the first insert relies on the caller to roll back.
 */
#include "engine/task_start.h"

#include "agent/store.h"
#include "base/text.h"
#include "engine/canvas_access.h"
#include "engine/conversation_start.h"
#include "engine/lifecycle.h"
#include "engine/prompts.h"
#include "memory/scope/memory_snapshot.h"
#include "policy/consent.h"
#include "policy/task_scope.h"
#include "policy/tool_registry.h"
#include "store/edit_state.h"
#include "store/json_text.h"

namespace halvesta::agent::engine {
namespace {

// The photo scope: the selection when there is one, else the first photos in import order.
std::vector<std::string> photo_scope(store::Lease& db, const std::string& project_id,
                                     const std::vector<std::string>& selected, bool conversation) {
  // Only a caller's own selection is validated; the fallback ids come from this project's rows
  // already.
  if (!selected.empty()) store::validate_selection(db, project_id, selected);
  // The limit is one more than the 500 allowed, so an oversized project shows itself: with 700
  // photos the query gives 501 ids and the size check below refuses them, where a limit of 500
  // would quietly drop 200.
  auto st = db.prepare("SELECT id FROM photos WHERE project_id=? ORDER BY import_index LIMIT 501");
  st.bind(1, project_id);
  std::vector<std::string> first;
  first = st.first_texts();
  std::vector<std::string> scope = selected.empty() ? first : selected;
  // A conversation takes whatever the project holds, none included.
  if (!conversation && (scope.empty() || scope.size() > 500))
    throw AppError("VALIDATION_ERROR", "任务需限定 1–500 张照片；较大图库请先选择照片");
  return scope;
}

// The row must belong to this project, name an openai provider and not be revoked. A project
// consent can serve many tasks, whereas a task consent passes only while it is unused and tied to
// no task.
void require_consent_in_force(store::Lease& db, std::int64_t consent_id, const std::string& project_id) {
  auto st = db.prepare(
      "SELECT id FROM privacy_consents WHERE id=? AND project_id=? AND provider LIKE 'openai@%' AND revoked_at IS NULL "
      "AND (mode='project' OR (mode='task' AND task_id IS NULL AND used=0))");
  st.bind(1, consent_id).bind(2, project_id);
  if (!st.step()) throw AppError("PERMISSION_DENIED", "图像授权不存在或已撤回，请重新授权");
}

// The members the three start commands share.
struct Start {
  // The references point into the request's command, so a Start must not outlive it.
  const std::string& goal;
  const std::vector<std::string>& selectedPhotoIds;
  std::uint32_t targetCount;
  const Budget& budget;
  std::optional<std::int64_t> consentId;
  // Absence has two levels: a null pointer means the command has no board member, while a pointer
  // to an empty optional means it has one and no board was given.
  const std::optional<CanvasTaskSource>* sourceBoard;  // none for "StartTask"
  const StartConversation* conversation;               // for "StartConversation" only
};

Start start_of(const TaskCommand& command) {
  if (const auto* c = std::get_if<StartConversation>(&command))
    return {c->goal, c->selectedPhotoIds, c->targetCount, c->budget, c->consentId, &c->sourceBoard, c};
  if (const auto* c = std::get_if<StartCanvasTask>(&command))
    return {c->goal, c->selectedPhotoIds, c->targetCount, c->budget, c->consentId, &c->sourceBoard, nullptr};
  // std::get throws std::bad_variant_access for a command that is none of the three, so callers
  // must pass a start command.
  const auto& c = std::get<StartTask>(command);
  return {c.goal, c.selectedPhotoIds, c.targetCount, c.budget, c.consentId, nullptr, nullptr};
}

}  // namespace

Task start_task(store::Lease& db, const AgentRequest& request, std::int64_t base_revision,
                const std::optional<model_binding::ModelIdentity>& identity, const std::string& provider_id,
                bool caller_may_write_boards) {
  const Start start = start_of(request.command);
  const bool conversation = start.conversation != nullptr;
  // "StartTask" never writes boards; a canvas task must be able to, a conversation may.
  const bool canvas =
      start.sourceBoard && canvas_access::granted(db, request.projectId, caller_may_write_boards);
  if (std::holds_alternative<StartCanvasTask>(request.command) && !canvas)
    throw AppError("PERMISSION_DENIED", "这个项目当前不能写画布，请改用讨论或在可编辑的设备上继续");
  start.budget.validate();
  // Trimmed before the test, so a goal of spaces alone counts as empty; the trimmed text is what
  // gets stored.
  const std::string goal(base::trim_unicode(start.goal));
  if (goal.empty()) throw AppError("VALIDATION_ERROR", "编辑目标不能为空");
  std::optional<std::int64_t> consent_id;
  // For another provider the consent id is dropped without a check, and the task is stored with
  // none.
  if (start.consentId && provider_id == "openai") {
    require_consent_in_force(db, *start.consentId, request.projectId);
    consent_id = start.consentId;
  }
  const std::vector<std::string> scope = photo_scope(db, request.projectId, start.selectedPhotoIds, conversation);
  require_project_idle(db, request.projectId);

  Task task;
  task.id = store::id();
  task.projectId = request.projectId;
  task.goal = goal;
  task.baseRevision = base_revision;
  task.memoryRevision = memory_scope::revision(db, request.projectId);
  task.allowedPhotoIds = scope;
  task.selectedPhotoIds = start.selectedPhotoIds;
  task.targetCount = start.targetCount;
  task.state = "queued";
  task.reason = "已排队 · 提供方 " + provider_id + "；图像仅在明确授权后上传";
  task.budget = start.budget;
  task.providerId = provider_id;
  task.consentId = consent_id;
  task.createdAt = task.updatedAt = store::timestamp();
  auto json_text = [](const auto& record) { return store::encode(json::Value(record)); };
  // target_count is clipped to 100 and canvas_target_count keeps the full number: a conversation
  // asking for 250 stores 100 and 250, a plain task 100 and NULL. consent_id goes in as NULL and
  // is set below.
  db.prepare(
        "INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,target_count,"
        "canvas_target_count,state,reason,budget_json,usage_json,provider_id,consent_id,created_at,updated_at) "
        "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)")
      .bind_all(task.id, task.projectId, task.goal, task.baseRevision, json_text(task.allowedPhotoIds),
                json_text(task.selectedPhotoIds),
                static_cast<std::int64_t>(std::min<std::uint32_t>(task.targetCount, 100)),
                conversation || canvas ? std::optional<std::int64_t>(task.targetCount) : std::nullopt, task.state,
                task.reason, store::encode(text(task.budget)), store::encode(text(task.usage)), task.providerId,
                nullptr, task.createdAt, task.updatedAt)
      .run();
  // The task gets the consent id, then the consent gets the task id. The second update's
  // conditions leave a project consent unattached, so other tasks can go on using it.
  if (consent_id) {
    db.prepare("UPDATE agent_tasks SET consent_id=? WHERE id=?").bind(1, *consent_id).bind(2, task.id).run();
    db.prepare("UPDATE privacy_consents SET task_id=? WHERE id=? AND mode='task' AND task_id IS NULL")
        .bind(1, task.id)
        .bind(2, *consent_id)
        .run();
  }
  db.prepare("UPDATE agent_tasks SET memory_revision=? WHERE id=?").bind(1, task.memoryRevision).bind(2, task.id).run();

  step(db, task.id, "state",
       json::Value{{"modelId", "pending-first-turn"},
                   {"promptVersion", prompt_version(provider_id)},
                   {"providerId", provider_id},
                   {"to", "queued"}},
       task.reason);
  db.prepare("INSERT INTO task_messages(task_id,kind,body,created_at) VALUES(?,'user_goal',?,?)")
      .bind_all(task.id, task.goal, store::timestamp())
      .run();
  // The earlier check saw only that the consent is for some openai provider; with the identity
  // known, it must match that identity's exact provider string.
  if (identity) {
    model_binding::ensure(db, task, *identity);
    if (task.consentId) {
      const auto row = policy::consent::by_id(db, *task.consentId);
      if (!row || row->project_id != task.projectId || row->provider != model_binding::consent_provider(*identity))
        throw AppError("CONSENT_TARGET_CHANGED", "图像授权对应的服务或模型已变化，请刷新服务信息并重新授权；未上传");
    }
  }
  policy::TaskGrant grant = policy::task_scope::defaults(task);
  if (conversation) conversation_start::add_to_grant(db, grant, task, *start.conversation, canvas);
  std::optional<std::string> baseline;
  // canvas is true only when sourceBoard is non-null, so the dereference holds. Without board
  // access baseline stays empty.
  if (canvas) baseline = canvas_access::add_to_grant(db, grant, task.projectId, *start.sourceBoard);
  // Taken after the conversation and board additions, since the hash covers the specs of
  // grant.tools as they now stand.
  grant.toolContractSha256 = store::fingerprint(policy::ToolRegistry::model_specs_for_grant(grant.tools));
  db.prepare("INSERT INTO agent_task_grants(task_id,project_id,grant_json,source_snapshot_json,created_at) "
             "VALUES(?,?,?,?,?)")
      .bind_all(task.id, task.projectId, store::encode(policy::text(grant)), baseline, store::timestamp())
      .run();
  if (conversation) conversation_start::bind(db, grant, task, identity, *start.conversation, canvas);
  const memory_scope::Binding memory = memory_scope::snapshot(db, task.projectId, task.providerId);
  step(db, task.id, "author_memory_binding", memory_scope::value(memory), "绑定本地作者记忆授权和来源版本；不含证据正文");
  return task;
}

}  // namespace halvesta::agent::engine
