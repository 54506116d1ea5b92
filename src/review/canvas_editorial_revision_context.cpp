/*
 * Recovers the frozen review of a parent draft on which a revision was based, and serves it in
 * pages. A draft leads to its task, whose lineage step and continuation lead to a stored message;
 * that message is accepted only when its fingerprint, parent and cursor agree with the
 * continuation. The page then puts the parent's discussion, the decisions and the observations
 * under one shared offset. Projecting observations needs the pages object registered through
 * `set_revision_observation_pages`; without it a page that has some is refused.
 */
#include "review/canvas_editorial_revision_context.h"

#include <algorithm>
#include <atomic>

#include "agent/contract_read.h"
#include "agent/record_declarations.h"
#include "agent/store.h"
#include "base/record.h"
#include "creative_context/binding/creative.h"
#include "review/canvas_editorial_comments.h"
#include "store/domain.h"
#include "store/json_text.h"

namespace halvesta::review {
namespace {

// Null until set, and not owned: the object must outlive its use here. Atomic, so that it can be
// set while other threads read it.
std::atomic<const RevisionObservationPages*> observation_pages{nullptr};

AppError recovery(const char* message) { return AppError("RECOVERY_ERROR", message); }

// Returns a copy, and null for a missing key as well as for a non-object, so lookups can be
// nested. Two absent members therefore compare as equal.
json::Value member_or_null(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? json::Value(nullptr) : *it;
}

// With no pages registered the observation is kept as it stands, after a check that it is an
// object.
json::Value read_observation(const json::Value& v) {
  if (const RevisionObservationPages* pages = observation_pages.load()) return pages->read(v);
  if (!v.is_object()) json::invalid_type(v, "struct RevisionObservation");
  return v;
}

std::vector<json::Value> read_observations(const json::Value& list) {
  std::vector<json::Value> out;
  for (const json::Value& o : record::list(list)) out.push_back(read_observation(o));
  return out;
}

std::map<std::string, std::string> read_field_decisions(const json::Value& fields) {
  if (!fields.is_object()) json::invalid_type(fields, "a map");
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : fields.items()) out[k] = record::text(v);
  return out;
}

template <typename T>
std::vector<T> slice(const std::vector<T>& list, std::uint64_t offset, std::uint64_t limit) {
  // Both ends are clamped to the list: of 70 items, offset 60 with limit 30 gives the last 10, and
  // offset 90 gives none. The limit is cut to the list's size before it is added, so a huge one
  // cannot overflow the sum.
  const std::size_t from = std::min<std::size_t>(offset, list.size());
  const std::size_t to = std::min<std::size_t>(from + std::min<std::uint64_t>(limit, list.size()), list.size());
  return std::vector<T>(list.begin() + static_cast<std::ptrdiff_t>(from), list.begin() + static_cast<std::ptrdiff_t>(to));
}

// Nothing when the board has no draft task row; the caller then takes the parent to have no
// earlier review.
std::optional<std::string> owning_task(store::Lease& tx, std::string_view board_id) {
  store::Statement st = tx.prepare("SELECT task_id FROM board_draft_tasks WHERE board_id=?");
  st.bind(1, board_id);
  if (!st.step()) return std::nullopt;
  return st.text_at(0);
}

}  // namespace

}  // namespace halvesta::review

// The frozen review's fields, once: its text form and reader follow. An observation is kept as
// the JSON object the observation bridge reads.
#include "review/canvas_editorial_revision_context.declarations.h"

namespace halvesta::review {

json::Ordered to_json(const RevisionDecision& d) { return record::ordered(d); }
json::Ordered to_json(const FrozenRevisionContext& c) { return record::ordered(c); }

RevisionDecision read_revision_decision(const json::Value& value) { return record::read<RevisionDecision>(value); }
FrozenRevisionContext read_frozen_revision_context(const json::Value& value) {
  return record::read<FrozenRevisionContext>(value);
}

void set_revision_observation_pages(const RevisionObservationPages* pages) { observation_pages.store(pages); }

// The digest in the continuation decides: without one the task has no frozen review and the result
// is empty. With one, the message must exist and match, and anything else is a recovery error
// rather than an empty result.
std::optional<FrozenRevisionContext> saved(store::Lease& tx, std::string_view task_id) {
  const json::Value continuation = agent::creative::continuation(tx, task_id);
  const json::Value digest = member_or_null(continuation, "reviewContextSha256");
  if (!digest.is_string()) return std::nullopt;
  store::Statement st = tx.prepare(
      "SELECT body FROM task_messages WHERE task_id=? AND kind='creative_review_context' ORDER BY id LIMIT 1");
  st.bind(1, task_id);
  if (!st.step()) throw recovery("修订依据记录不完整");
  const json::Value body = agent::contract_read([&] { return json::parse(st.text_at(0)); });
  // The fingerprint is of the value, so spacing and key order of the stored text do not matter.
  const json::Value cursor = member_or_null(member_or_null(continuation, "reviewCursor"), "cursor");
  // The fingerprint shows that the body is unchanged; the other two comparisons show that it
  // belongs to this task's parent and to the same point in the discussion.
  if (store::fingerprint(body) != digest.get<std::string>() ||
      member_or_null(body, "parent") != member_or_null(continuation, "reference") ||
      member_or_null(body, "reviewCursor") != cursor)
    throw recovery("修订依据与原委托不一致");
  return agent::contract_read([&] { return read_frozen_revision_context(body); });
}

std::optional<FrozenRevisionContext> linked(store::Lease& tx, std::string_view task_id, std::string_view draft_id) {
  // Two rows are requested so that a duplicate can be noticed: a second lineage step for the same
  // child is an error, not a choice to be made by order.
  store::Statement st = tx.prepare(
      "SELECT body_json FROM agent_steps WHERE task_id=? AND kind='draft_lineage' AND json_valid(body_json) AND "
      "json_extract(body_json,'$.childId')=? ORDER BY id LIMIT 2");
  st.bind(1, task_id).bind(2, draft_id);
  if (!st.step()) return std::nullopt;
  // Copied out before the next `step`, which moves the statement off this row.
  const std::string text = st.text_at(0);
  if (st.step()) throw recovery("方案来源记录不一致");
  const json::Value lineage = agent::contract_read([&] { return json::parse(text); });
  std::optional<FrozenRevisionContext> context = saved(tx, task_id);
  if (!context) return std::nullopt;
  // A lineage of another kind or with another parent means that the review does not apply to this
  // draft, so the result is empty. Once the parent agrees, a differing snapshot digest is a
  // contradiction between records and throws.
  if (member_or_null(lineage, "kind") != "board" ||
      member_or_null(lineage, "parent") != record::value_form(context->parent))
    return std::nullopt;
  const json::Value continuation = agent::creative::continuation(tx, task_id);
  if (member_or_null(lineage, "parentSnapshotSha256") != member_or_null(continuation, "snapshotSha256"))
    throw recovery("方案来源与修订依据不一致");
  return context;
}

// One offset pages both lists, and the totals tell the reader how much lies beyond the slice.
json::Value preview(const FrozenRevisionContext& c, std::uint64_t offset, std::uint64_t limit) {
  json::Value v = json::Value::object();
  v["source"] = "frozen_parent_review";
  v["visualEvidence"] = false;
  json::Value decisions = json::Value::array();
  for (const RevisionDecision& d : slice(c.decisions, offset, limit))
    decisions.push_back(record::value_form(d));
  v["decisions"] = std::move(decisions);
  v["totalDecisions"] = c.decisions.size();
  json::Value observations = json::Value::array();
  // `slice` returns copies, so moving out of them leaves the context intact.
  for (json::Value& o : slice(c.observations, offset, limit)) observations.push_back(std::move(o));
  v["historicalObservations"] = std::move(observations);
  v["totalObservations"] = c.observations.size();
  v["notice"] = "决定属于父版，不能自动重锚或视为长期偏好；观察属于原照片哈希和旧任务，未重新观察当前版本";
  return v;
}

std::string editorial_revision_context(const store::Store& store, std::string_view project_id,
                                       std::string_view draft_id, std::optional<std::uint64_t> offset_arg) {
  const std::uint64_t offset = offset_arg.value_or(0);
  // Checked before a lease is taken; the limit is the one `discussion_tx` sets for its own offset.
  if (offset > 5000) throw AppError("VALIDATION_ERROR", "页码无效");
  store::Lease db = store.lease();
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  std::string task;
  {
    // The inner join on the draft task makes a board without one count as not found, like a board
    // of a deleted project.
    store::Statement st = db.prepare(
        "SELECT d.task_id FROM boards b JOIN board_draft_tasks d ON d.board_id=b.id JOIN projects p ON "
        "p.id=b.project_id WHERE b.project_id=? AND b.id=? AND p.deleted_at IS NULL");
    st.bind(1, project_id).bind(2, draft_id);
    if (!st.step()) throw AppError("NOT_FOUND", "这份方案不存在");
    task = st.text_at(0);
  }
  const std::optional<FrozenRevisionContext> context = linked(db, task, draft_id);
  // A draft with no linked review is a normal case: the reply is the JSON text null, not an error.
  if (!context) {
    tx.commit();
    return "null";
  }
  // Reads the parent's discussion, not this draft's, and only up to the frozen cursor when there
  // is one, so messages added to the parent later do not appear.
  const EditorialDiscussion discussion =
      discussion_tx(db, project_id, context->parent.id, context->parent.revision, context->reviewCursor, offset,
                    kRevisionContextPageSize);
  std::vector<json::Value> observations;
  // Past the last observation the pages object is not needed, so a review without observations is
  // served even when none is registered.
  if (offset < context->observations.size()) {
    const RevisionObservationPages* pages = observation_pages.load();
    if (!pages) throw AppError("NOT_IMPLEMENTED", "照片观察页尚不可用");
    observations = pages->project(db, project_id, context->observations, offset, kRevisionContextPageSize);
  }
  bool has_earlier = false;
  // Looks one generation up only: it tells whether asking again with the parent's id would give a
  // review, not how long the chain is.
  if (const std::optional<std::string> parent_task = owning_task(db, context->parent.id))
    has_earlier = linked(db, *parent_task, context->parent.id).has_value();

  // The longest of the three lists decides when paging ends. If the page size were 30, totals of
  // 12, 45 and 20 would give 45: offset 0 leads on to 30, and there 60 is not below 45, so the
  // next offset is null. Shorter lists simply come back empty on later pages.
  const std::uint64_t longest = std::max<std::uint64_t>(
      {context->decisions.size(), context->observations.size(), discussion.totalMessages});
  json::Ordered page = json::ordered_object(10);
  page["draftId"] = std::string(draft_id);
  page["parent"] = record::ordered(context->parent);
  page["parentTitle"] = context->parentTitle;
  page["discussion"] = to_json(discussion);
  page["decisions"] = record::ordered_member(slice(context->decisions, offset, kRevisionContextPageSize));
  page["observations"] = record::ordered_member(observations);
  page["totalDecisions"] = context->decisions.size();
  page["totalObservations"] = context->observations.size();
  page["nextOffset"] = offset + kRevisionContextPageSize < longest ? json::Ordered(offset + kRevisionContextPageSize)
                                                                   : json::Ordered(nullptr);
  page["hasEarlier"] = has_earlier;
  tx.commit();
  return store::encode(page);
}

}  // namespace halvesta::review
