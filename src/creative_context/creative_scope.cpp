/*
 * Works out which earlier drafts and boards a task may look at. authorized_tasks loads the task's
 * conversation and model identity, then filters the project's recent tasks against them and
 * against the photo scope. board_allowed takes the resulting list, so callers build it first, and
 * adds checks on the board's project, its draft owner and the assets on its visible nodes.
 */
#include "creative_context/creative_scope.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "agent/store.h"
#include "policy/binding/model_binding.h"
#include "providers/conversation/tamsel_chat.h"
#include "store/json_text.h"

namespace halvesta::agent::context {

std::vector<std::string> authorized_tasks(store::Lease& db, const Task& task) {
  const std::optional<tamsel_chat::ConversationContext> own = tamsel_chat::load(db, task.id);
  if (!own) return {task.id};
  std::vector<std::string> candidates;
  {
    auto st = db.prepare("SELECT id FROM agent_tasks WHERE project_id=? ORDER BY rowid DESC LIMIT 200");
    st.bind(1, task.projectId);
    candidates = st.first_texts();
  }
  const std::optional<model_binding::ModelIdentity> identity = model_binding::load(db, task.id);
  const std::unordered_set<std::string> scope(task.allowedPhotoIds.begin(), task.allowedPhotoIds.end());
  std::vector<std::string> out;
  bool own_listed = false;
  for (const std::string& id : candidates) {
    if (id == task.id) {
      out.push_back(id);
      own_listed = true;
      continue;
    }
    const std::optional<tamsel_chat::ConversationContext> other = tamsel_chat::load(db, id);
    if (!other) continue;
    const Task candidate = agent::load(db, id);
    if (model_binding::load(db, id) != identity) continue;
    if (other->owner != own->owner || other->recipient != own->recipient) continue;
    // Two empty identities compare equal above, so without this test unbound tasks would match
    // each other. Only the "mock" provider may match that way.
    if (task.providerId != "mock" && !identity) continue;
    // The subset test runs one way: with a scope of a and b, a candidate holding a passes and one
    // holding a and c does not. A candidate without photos passes.
    const bool inside = std::all_of(candidate.allowedPhotoIds.begin(), candidate.allowedPhotoIds.end(),
                                    [&](const std::string& p) { return scope.contains(p); });
    if (!inside) continue;
    out.push_back(id);
  }
  // A task older than the scanned window still reads its own drafts.
  if (!own_listed) out.push_back(task.id);
  return out;
}

bool board_allowed(store::Lease& db, const Task& task, const std::vector<std::string>& authorized,
                   const canvas::Board& board) {
  if (board.project_id != task.projectId) return false;
  {
    auto st = db.prepare("SELECT task_id FROM board_draft_tasks WHERE board_id=?");
    st.bind(1, board.id);
    // A board with no row here belongs to no task's draft and goes on to the asset check.
    if (st.step() && std::find(authorized.begin(), authorized.end(), st.text_at(0)) == authorized.end())
      return false;
  }
  const std::string scope = store::encode(json::Value(task.allowedPhotoIds));
  // The query looks for one offending node, so 0 means allowed, and a board without visible assets
  // passes. The unary plus keeps SQLite from using an index for the project_id term.
  auto st = db.prepare(
      "SELECT EXISTS(SELECT 1 FROM canvas_nodes n WHERE n.board_id=? AND n.visible=1 AND n.asset_id IS NOT NULL "
      "AND NOT EXISTS(SELECT 1 FROM asset_aliases a JOIN photos p ON p.id=a.photo_id WHERE a.asset_id=n.asset_id "
      "AND +p.project_id=? AND p.id IN(SELECT value FROM json_each(?))))");
  st.bind(1, board.id).bind(2, task.projectId).bind(3, scope);
  st.require_row();
  return st.int64_at(0) == 0;
}

}  // namespace halvesta::agent::context
