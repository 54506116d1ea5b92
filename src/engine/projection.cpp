/*
 * Builds the read-only picture of a project's agent work for one viewer. `get_agent_projection`
 * reads the account, calls `projection_filtered` and reads the account again before releasing the
 * result. Inside, a single transaction covers the project, its tasks and its drafts, so they
 * describe the same moment. Tasks are filtered first, and the ids that pass then decide which
 * drafts may follow. `view` assembles each task from its own fields and from the rows other
 * modules keep about it.
 */
#include "engine/projection.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "agent/draft_evidence.h"
#include "agent/drafts.h"
#include "agent/projection/activity.h"
#include "agent/store.h"
#include "engine/model_wait.h"
#include "engine/task_cost.h"
#include "canvas/canvas.h"
#include "creative_context/binding/creative.h"
#include "creative_context/binding/creative_references.h"
#include "memory/memory.h"
#include "memory/memory_trace.h"
#include "policy/binding/model_binding.h"
#include "policy/task_scope.h"
#include "providers/conversation/tamsel_chat.h"

namespace halvesta::agent::engine {
namespace {

bool shown(store::Lease& db, const Task& task, const Viewer& viewer) {
  const std::optional<model_binding::ModelIdentity> identity = model_binding::load(db, task.id);
  // A task bound to no account ran with the user's own key: the local user's, like an unbound one.
  if (!identity || !identity->accountId) return viewer.local;
  // Without a viewer account the first term fails, so a task bound to an account stays hidden even
  // from a local viewer.
  return viewer.account && *identity->accountId == *viewer.account;
}

std::vector<json::Ordered> board_drafts(store::Lease& db, const Task& task) {
  auto st = db.prepare(
      "SELECT b.* FROM boards b JOIN board_draft_tasks d ON d.board_id=b.id WHERE b.project_id=? AND d.task_id=? "
      "ORDER BY b.created_at,b.rowid");
  st.bind(1, task.projectId).bind(2, task.id);
  std::vector<json::Ordered> out;
  // Each board goes through the canvas module's own text writer and is parsed back, so the
  // projection has the same fields in the same order as that writer emits.
  for (const canvas::Board& board : canvas::boards_from(st)) {
    std::string text;
    canvas::append_json(text, board);
    out.push_back(json::parse_ordered(text));
  }
  return out;
}

std::vector<Step> steps(store::Lease& db, const std::string& task_id) {
  auto st = db.prepare("SELECT id,kind,summary,created_at FROM agent_steps WHERE task_id=? ORDER BY id");
  st.bind(1, task_id);
  std::vector<Step> out;
  while (st.step()) out.push_back({st.int64_at(0), st.text_at(1), st.text_at(2), st.text_at(3)});
  return out;
}

// The names of the tools the task called, from its tool receipts in the order they were written.
std::vector<std::string> tool_names(store::Lease& db, const std::string& task_id) {
  // Repeated calls are kept: a tool called three times appears three times.
  auto st = db.prepare("SELECT tool_name FROM tool_calls WHERE task_id=? ORDER BY rowid");
  st.bind(1, task_id);
  return st.first_texts();
}

// The task's model rounds from their usage rows ("turn-N"), in round order.
std::vector<RoundUsage> rounds(store::Lease& db, const std::string& task_id) {
  // "turn-" is five characters long, so the number starts at position 6: "turn-12" gives 12. The
  // cast makes the order numeric; as text, "turn-10" would come before "turn-9".
  auto st = db.prepare(
      "SELECT CAST(substr(request_id,6) AS INTEGER) AS n,input_estimate,output_estimate,cost_minor_usd FROM model_usage "
      "WHERE task_id=? AND request_id LIKE 'turn-%' ORDER BY n");
  st.bind(1, task_id);
  std::vector<RoundUsage> out;
  // Stored values are 64-bit. Negative ones become 0 and those too large become UINT32_MAX, where
  // a plain cast would wrap to an unrelated number.
  const auto u32 = [](std::int64_t v) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, UINT32_MAX)); };
  while (st.step()) out.push_back({u32(st.int64_at(0)), u32(st.int64_at(1)), u32(st.int64_at(2)), u32(st.int64_at(3))});
  return out;
}

TaskView view(store::Lease& db, const Task& task) {
  // The canvas fields below come from this grant, not from the task row. Like the other sections
  // it is read on the caller's transaction, so the parts of a view agree with each other.
  const policy::TaskGrant grant = policy::task_scope::load_for_projection(db, task);
  TaskView v;
  v.boardDrafts = board_drafts(db, task);
  v.steps = steps(db, task.id);
  v.toolNames = tool_names(db, task.id);
  v.budgetIssue = activity::budget_issue(db, task);
  v.memoryTrace = activity::memory_trace(db, task, {memory::read_trace, memory_trace::resolve});
  v.photoJudgments = activity::photo_judgments(db, task);
  v.queueCancellation = activity::queue_cancellation(db, task);
  v.visionRecovery = activity::vision_recovery(db, task);
  v.creativeReferences = creative::references(db, task.id);
  v.knowledgeSearches = activity::knowledge_searches(db, task);
  v.draftLineage = activity::draft_lineage(db, task);
  v.preferenceProposals = activity::preference_proposals(db, task);
  v.continuation = creative::continuation(db, task.id);
  v.inspectedPhotos = activity::inspected_photos(db, task);
  v.draftEvidence = draft_evidence_text(db, task);
  // Only the presence of a stored conversation is reported here; its messages are read separately
  // on the next line.
  v.conversation = tamsel_chat::load(db, task.id).has_value();
  v.messages = tamsel_chat::messages(db, task.id);
  v.canvasTask = grant.canvas;
  v.canvasSource = grant.source;
  v.id = task.id;
  v.goal = task.goal;
  v.baseRevision = task.baseRevision;
  v.state = task.state;
  v.reason = task.reason;
  v.budget = task.budget;
  v.usage = task.usage;
  v.rounds = rounds(db, task.id);
  v.cost = task_cost(db, task);
  v.modelWait = model_wait(db, task);
  v.modelFailure = model_failure(db, task);
  v.elapsedMs = task.elapsedMs;
  v.question = task.question;
  v.finalDraftIds = task.finalDraftIds;
  v.providerId = task.providerId;
  v.createdAt = task.createdAt;
  return v;
}

std::optional<std::string> read_account(const cloud::CloudAuth& cloud, bool local) {
  try {
    return cloud.account_id();
  } catch (const AppError& e) {
    // On the hosted engine only "AUTH_REQUIRED" means signed out. Other errors pass through, so
    // that a failed account read is not shown as an empty project.
    if (local || e.code() == "AUTH_REQUIRED") return std::nullopt;
    throw;
  }
}

}  // namespace

AgentProjection projection_filtered(const store::Store& store, const std::string& project_id, const Viewer& viewer) {
  store::Lease db = store.lease();
  // Deferred mode takes no write lock at the start, which suits a transaction that only reads, and
  // still keeps the later queries on one snapshot.
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  // Every shown task runs the same statements: each is compiled once for the whole projection.
  store::ReusedStatements reused(db);
  std::int64_t revision = 0;
  {
    auto st = db.prepare("SELECT revision FROM projects WHERE id=? AND deleted_at IS NULL");
    st.bind(1, project_id);
    if (!st.step()) throw AppError("NOT_FOUND", "项目不存在");
    revision = st.int64_at(0);
  }
  std::vector<std::string> ids;
  {
    // The limit applies before the viewer filter: if 20 of the 50 newest tasks belong to another
    // account, 30 are shown and older ones do not fill the gap. The rowid settles ties between
    // equal creation times.
    auto st = db.prepare("SELECT id FROM agent_tasks WHERE project_id=? ORDER BY created_at DESC,rowid DESC LIMIT 50");
    st.bind(1, project_id);
    ids = st.first_texts();
  }
  AgentProjection out;
  std::unordered_set<std::string> shown_ids;
  for (const std::string& id : ids) {
    const Task task = load(db, id);
    if (!shown(db, task, viewer)) continue;
    out.tasks.push_back(view(db, task));
    shown_ids.insert(id);
  }
  {
    auto st = db.prepare("SELECT * FROM drafts WHERE project_id=? ORDER BY created_at DESC,rowid DESC LIMIT 100");
    st.bind(1, project_id);
    while (st.step()) {
      Draft d;
      d.taskId = st.text("task_id");
      // Tested before the other columns are read. A draft is also dropped when its task is older
      // than the 50 loaded above, even if the viewer could otherwise see that task.
      if (!shown_ids.count(d.taskId)) continue;
      d.id = st.text("id");
      d.projectId = st.text("project_id");
      d.title = st.text("title");
      d.baseRevision = st.int64("base_revision");
      d.revision = st.int64("revision");
      d.state = st.text("state");
      // Any difference counts: a draft based on revision 4 is stale once the project is at 5.
      d.stale = d.baseRevision != revision;
      d.summary = st.text("summary");
      d.createdAt = st.text("created_at");
      out.drafts.push_back(std::move(d));
    }
  }
  // A second pass, after the drafts statement has gone out of scope, so the queries for each draft
  // do not run inside an open cursor. Only applied drafts have their adoption looked up.
  for (Draft& d : out.drafts) {
    d.items = items(db, d.id);
    if (d.state == "applied") d.adoption = adoption_of(db, d.projectId, d.id);
  }
  tx.commit();
  return out;
}

AgentProjection get_agent_projection(const store::Store& store, const cloud::CloudAuth& cloud, bool local,
                                     const std::string& project_id) {
  const std::optional<std::string> before = read_account(cloud, local);
  // A local viewer goes on without an account, since unbound tasks are still theirs to see.
  if (!before && !local) return {};
  AgentProjection projection = projection_filtered(store, project_id, Viewer{before, local});
  // The local engine reads both times by the same lenient rule, so an account that stays
  // unreadable compares equal. The hosted engine asks directly, so a sign-out in between surfaces
  // as the cloud module's own error.
  const std::optional<std::string> after = local ? read_account(cloud, true) : cloud.account_id();
  // The finished projection is discarded on any change, including from no account to one, because
  // its filter used the earlier account.
  if (after != before) throw AppError("AUTH_REQUIRED", "账户已改变，请重新打开 Tamsel AI");
  return projection;
}

}  // namespace halvesta::agent::engine
