/*
 * Freezes what a new task takes over from the draft it continues. `bind_continuation` digests the
 * parent snapshot into a continuation record, lets the board or selection branch add its review
 * fields to that record, and stores it as a task message. The board branch writes the full review
 * context as a message of its own and leaves a digest and a short preview in the record. The
 * bridges are process-wide state behind a mutex and must be wired before a board review is frozen,
 * because `review_bridges` throws until all three are set.
 */
#include "creative_context/continuation_binding.h"

#include <mutex>
#include <vector>

#include "agent/store.h"
#include "creative_context/binding/creative.h"
#include "creative_context/parent_snapshot.h"
#include "creative_context/selection_review_context.h"
#include "review/canvas_editorial_comments.h"
#include "review/canvas_editorial_revision_context.h"
#include "review/comparison.h"
#include "store/domain.h"
#include "store/json_text.h"

namespace halvesta::agent::context {
namespace {

using json::Value;

// Counted in bytes of the encoded context; a text of exactly this size still passes, as the check
// refuses larger ones only.
constexpr std::size_t kMaxReviewBytes = 2'097'152;

std::mutex bridges_mutex;
ReviewBridges wired;

// Gives null for a non-object as well as for a missing key, so nested lookups such as board, then
// title, need no test in between.
Value member(const Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? Value(nullptr) : *it;
}

// The observations a board parent inherits: those of the parent task's own frozen review when
// the parent draft is that task's fork of the draft it was continuing.
Value inherited_board_observations(store::Lease& db, const std::string& parent_task, const DraftReference& reference) {
  std::vector<std::string> rows;
  {
    // LIMIT 2 is enough to tell one lineage step from several: no row means nothing is inherited,
    // and a second row fails the call instead of picking one.
    auto st = db.prepare(
        "SELECT body_json FROM agent_steps WHERE task_id=? AND kind='draft_lineage' AND "
        "json_extract(body_json,'$.childId')=? ORDER BY id LIMIT 2");
    st.bind(1, parent_task).bind(2, reference.id);
    rows = st.first_texts();
  }
  if (rows.empty()) return Value::array();
  if (rows.size() > 1) throw AppError("RECOVERY_ERROR", "方案来源记录不一致");
  Value lineage;
  try {
    lineage = json::parse(rows[0]);
  } catch (const json::JsonError& e) {
    throw contract_error(e.what());
  }
  const std::optional<review::FrozenRevisionContext> earlier = review::saved(db, parent_task);
  if (!earlier) return Value::array();
  // The earlier review counts only if the lineage names a board whose parent is the very draft
  // that review was frozen for.
  if (member(lineage, "kind") != Value("board") ||
      member(lineage, "parent") != creative::reference_value(earlier->parent))
    return Value::array();
  const Value parent_continuation = creative::continuation(db, parent_task);
  // Here the drafts already match, so differing snapshot digests mean contradictory records; that
  // is an error, not an empty inheritance.
  if (member(parent_continuation, "snapshotSha256") != member(lineage, "parentSnapshotSha256"))
    throw AppError("RECOVERY_ERROR", "方案来源与修订依据不一致");
  return Value(earlier->observations);
}

// The board branch: the discussion cursor, the frozen review context message and its digests.
void freeze_board(store::Lease& db, const Task& task, const DraftReference& reference, const Value& snapshot,
                  const std::string& parent_task, Value& continuation) {
  // Without a cursor argument this reads the current discussion, first five messages. The cursor
  // it returns goes into the continuation, where the board section later picks it up, and into the
  // frozen context.
  const review::EditorialDiscussion discussion =
      review::discussion_tx(db, task.projectId, reference.id, reference.revision, std::nullopt, 0, 5);
  continuation["reviewCursor"] = {
      {"cursor", discussion.cursor}, {"draftId", reference.id}, {"draftRevision", reference.revision}};

  review::FrozenRevisionContext frozen;
  frozen.parent = reference;
  const Value title = member(member(snapshot, "board"), "title");
  frozen.parentTitle = title.is_string() ? title.get<std::string>() : std::string();
  frozen.reviewCursor = discussion.cursor;
  for (const review::CanvasChange& change : review::comparison_tx(db, task.projectId, reference.id).changes)
    frozen.decisions.push_back({change.id, change.nodeType, change.kind, change.decision, change.fieldDecisions});
  const Value inherited = inherited_board_observations(db, parent_task, reference);
  const Value observations = review_bridges().collect_observations(db, task, parent_task, inherited);
  for (const Value& o : observations) frozen.observations.push_back(o);

  const Value context(review::to_json(frozen));
  const std::string text = store::encode(context);
  // Checked before the insert, so an oversized context never becomes a message.
  if (text.size() > kMaxReviewBytes) throw AppError("VALIDATION_ERROR", "修订依据较多，请缩小修改范围");
  continuation["reviewContextSha256"] = store::fingerprint(context);
  continuation["reviewContextPreview"] = review::preview(frozen, 0, 5);
  db.prepare("INSERT INTO task_messages(task_id,kind,body,created_at) VALUES(?,'creative_review_context',?,?)")
      .bind_all(task.id, text, store::timestamp())
      .run();
  // The key is left out when there are no messages, so its presence alone tells that human
  // feedback exists.
  if (discussion.totalMessages > 0)
    continuation["reviewFeedback"] = {{"snapshot", Value(review::to_json(discussion))},
                                      {"source", "human_editorial_review"},
                                      {"visualEvidence", false}};
}

}  // namespace

void set_review_bridges(ReviewBridges bridges) {
  std::lock_guard lock(bridges_mutex);
  wired = std::move(bridges);
}

const ReviewBridges& review_bridges() {
  std::lock_guard lock(bridges_mutex);
  // All three are required even though the board freeze calls just one, so partial wiring is
  // refused at first use.
  if (!wired.collect_observations || !wired.linked_selection_observations || !wired.selection_preview)
    throw AppError("NOT_IMPLEMENTED", "此版本尚不能续接之前的方案，请不带续接重新发送");
  return wired;
}

void bind_continuation(store::Lease& db, const Task& task, const DraftReference& reference) {
  const Value snapshot = parent_snapshot(db, task, reference);
  const Value parent_task = member(snapshot, "parentTaskId");
  Value continuation{{"parentTaskId", parent_task},
                     {"reference", creative::reference_value(reference)},
                     {"snapshotSha256", store::fingerprint(snapshot)}};
  // A board whose snapshot carries no text parent task id gets the plain record without
  // `reviewCursor`; the board section then shows the discussion of the live revision.
  if (reference.kind == "board" && parent_task.is_string())
    freeze_board(db, task, reference, snapshot, parent_task.get<std::string>(), continuation);
  else if (reference.kind == "selection")
    freeze_selection(db, task, reference, snapshot, continuation);
  // Must follow the branches: they fill `continuation` by reference, and fields added after this
  // encode would be lost.
  db.prepare("INSERT INTO task_messages(task_id,kind,body,created_at) VALUES(?,'creative_continuation',?,?)")
      .bind_all(task.id, store::encode(continuation), store::timestamp())
      .run();
}

}  // namespace halvesta::agent::context
