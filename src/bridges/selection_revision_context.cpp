/*
 * Loads the frozen review from the task's stored message, checks it against the task's
 * continuation, and turns it into either the model's view or a page for display. `linked` builds
 * on `saved`, and the page function calls `linked` twice: for the draft asked about, and for its
 * parent, to learn whether an earlier revision exists. The reads of one page share a lease and a
 * transaction. Records that contradict each other raise RECOVERY_ERROR, while a draft that is no
 * such revision gives an empty result.
 */
#include "bridges/selection_revision_context.h"

#include <algorithm>

#include "agent/record_declarations.h"
#include "agent/record_reader.h"
#include "agent/store.h"
#include "base/record.h"
#include "creative_context/binding/creative.h"
#include "store/json_text.h"

// The frozen records' fields, once: their text forms and readers follow.
#include "bridges/selection_revision_context.declarations.h"

namespace halvesta::agent::selection_revision_context {

namespace {

using json::Value;
using reader::J;
namespace ro = revision_observations;

// Applied to each of the four lists separately, so one page can carry up to 120 entries.
constexpr std::size_t kPage = 30;
// In bytes of stored text; a body of exactly this size still passes.
constexpr std::size_t kBodyLimit = 2'097'152;

// A member of a JSON object, null when absent (how the frozen records compare).
Value member_or_null(const Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? Value(nullptr) : *it;
}

template <class T>
std::vector<T> slice(const std::vector<T>& list, std::size_t offset, std::size_t limit) {
  // An offset at or past the end gives an empty list, so lists of different lengths can be paged
  // with one shared offset. With 35 entries, offset 30 and limit 30, the end is min(35, 60) and
  // five entries come back.
  if (offset >= list.size()) return {};
  return {list.begin() + static_cast<std::ptrdiff_t>(offset),
          list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), offset + limit))};
}

// A stored record read by `read`; any fault but an AppError, not only a reader's json::JsonError
// (agent/contract_read.h), is the contract error.
template <class Read>
auto read_stored(Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const AppError&) {
    // Passed on unchanged, so that an error code already chosen further down is not replaced by
    // the contract error.
    throw;
  } catch (const std::exception& e) {
    throw contract_error(e.what());
  }
}

}  // namespace

J to_json(const SelectionRevisionItem& r) { return record::ordered(r); }
J to_json(const SelectionFeedback& r) { return record::ordered(r); }
J to_json(const SelectionReviewEvent& r) { return record::ordered(r); }

J to_json(const FrozenSelectionContext& r) {
  J o = record::ordered(r);
  J observations = J::array();
  for (const auto& e : r.observations) observations.push_back(J(ro::to_json(e)));
  // Observations take the form written by their own namespace; this assignment replaces anything
  // `record::ordered` put under the key.
  o["observations"] = std::move(observations);
  return o;
}

SelectionReviewEvent read_review(const J& v) {
  return read_stored([&] { return reader::read_record<SelectionReviewEvent>(v); });
}

FrozenSelectionContext read_context(const J& v) {
  return read_stored([&] { return reader::read_record<FrozenSelectionContext>(v); });
}

AppError too_large() { return AppError("VALIDATION_ERROR", "这份方案的修改记录较多，请缩小修改范围"); }

std::optional<FrozenSelectionContext> saved(store::Lease& db, std::string_view task_id) {
  const Value continuation = creative::continuation(db, task_id);
  const Value sha = member_or_null(continuation, "selectionContextSha256");
  // No recorded hash is a normal outcome. Once there is one, a missing or differing record is an
  // error.
  if (!sha.is_string()) return std::nullopt;
  std::string body;
  {
    auto st = db.prepare(
        "SELECT body FROM task_messages WHERE task_id=? AND kind='selection_review_context' ORDER BY id LIMIT 1");
    st.bind(1, task_id);
    // The continuation recorded a hash, so the absent message is a broken record and not an empty
    // result.
    if (!st.step()) throw AppError("RECOVERY_ERROR", "修订依据记录不完整");
    body = st.text_at(0);
  }
  // Tested before parsing, so an oversized body costs neither a parse nor a hash.
  if (body.size() > kBodyLimit) throw too_large();
  const J ordered = read_stored([&] { return json::parse_ordered(body); });
  // The generic form sorts its members by key, so the hash does not depend on the key order of the
  // stored text. The ordered form is kept for the reader at the end.
  const Value value(ordered);
  // The hash ties the body to the delegation; the parent and its task must agree with the
  // continuation as well. A member absent on either side is compared as null.
  if (Value(store::fingerprint(value)) != sha ||
      !json::equal(member_or_null(value, "parent"), member_or_null(continuation, "reference")) ||
      !json::equal(member_or_null(value, "parentTaskId"), member_or_null(continuation, "parentTaskId")))
    throw AppError("RECOVERY_ERROR", "修订依据与委托不一致");
  return read_context(ordered);
}

std::optional<FrozenSelectionContext> linked(store::Lease& db, std::string_view task_id, std::string_view draft_id) {
  std::vector<std::string> rows;
  {
    // Two rows are enough to tell a single lineage step from an ambiguous one, so no more are
    // fetched.
    auto st = db.prepare(
        "SELECT body_json FROM agent_steps WHERE task_id=? AND kind='draft_lineage' AND "
        "json_extract(body_json,'$.childId')=? ORDER BY id LIMIT 2");
    st.bind(1, task_id).bind(2, draft_id);
    rows = st.first_texts();
  }
  if (rows.empty()) return std::nullopt;
  if (rows.size() > 1) throw AppError("RECOVERY_ERROR", "方案来源记录不一致");
  const Value lineage = read_stored([&] { return json::parse(rows[0]); });
  auto context = saved(db, task_id);
  if (!context) return std::nullopt;
  // A lineage of another kind or with another parent only means that this draft does not revise
  // the frozen review, hence no error.
  if (member_or_null(lineage, "kind") != "selection" ||
      !json::equal(member_or_null(lineage, "parent"), value(context->parent)))
    return std::nullopt;
  const Value continuation = creative::continuation(db, task_id);
  // With kind and parent matching, a different snapshot or parent task is a contradiction between
  // records, so this fails instead of answering none.
  if (!json::equal(member_or_null(lineage, "parentSnapshotSha256"), member_or_null(continuation, "snapshotSha256")) ||
      !json::equal(member_or_null(lineage, "parentTaskId"), member_or_null(continuation, "parentTaskId")))
    throw AppError("RECOVERY_ERROR", "方案来源与修订依据不一致");
  return context;
}

Value preview(const FrozenSelectionContext& c, std::size_t offset, std::size_t limit) {
  Value items = Value::array();
  for (const auto& item : slice(c.items, offset, limit))
    items.push_back({{"photo_id", item.photoId},
                     {"proposed_action", item.action},
                     {"position", item.position},
                     {"rationale", item.rationale},
                     {"sourceHash", item.photoHash}});
  Value feedback = Value::array();
  for (const auto& f : slice(c.feedback, offset, limit)) feedback.push_back(Value(to_json(f)));
  Value reviews = Value::array();
  for (const auto& r : slice(c.reviews, offset, limit)) reviews.push_back(Value(to_json(r)));
  Value observations = Value::array();
  for (const auto& o : slice(c.observations, offset, limit)) observations.push_back(ro::to_json(o));
  // `nextOffset` follows the items: 45 of them with limit 20 give 20, then 40, then null.
  const std::size_t total = c.items.size();
  return {{"source", "frozen_selection_review"},
          {"visualEvidence", false},
          {"frozenForThisTask", true},
          {"parent", value(c.parent)},
          {"id", c.parent.id},
          {"revision", c.parent.revision},
          {"title", c.parentTitle},
          {"summary", c.parentSummary},
          {"stateAtDelegation", c.parentState},
          {"baseRevision", c.parentBaseRevision},
          {"items", std::move(items)},
          {"count", total},
          {"totalItems", total},
          {"nextOffset", offset + limit < total ? Value(offset + limit) : Value(nullptr)},
          {"feedback", std::move(feedback)},
          {"reviews", std::move(reviews)},
          {"historicalObservations", std::move(observations)},
          {"totalFeedback", c.feedback.size()},
          {"totalReviews", c.reviews.size()},
          {"totalObservations", c.observations.size()},
          {"notice",
           "父版建议不是人工采纳；历史操作与提问保留原身份，不能当作当前作品或长期偏好；照片观察属于旧源版本，不代表重新看"
           "过当前修图版本"}};
}

J selection_revision_context(const store::Store& store, std::string_view project_id, std::string_view draft_id,
                             std::uint64_t offset) {
  if (offset > 5000) throw AppError("VALIDATION_ERROR", "页码无效");
  store::Lease db = store.lease();
  // Deferred, so starting the transaction does not take the write lock.
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  std::string task_id;
  {
    // A draft of another project or of a deleted one is answered like an unknown draft.
    auto st = db.prepare(
        "SELECT d.task_id FROM drafts d JOIN projects p ON p.id=d.project_id WHERE d.id=? AND d.project_id=? AND "
        "p.deleted_at IS NULL");
    st.bind(1, draft_id).bind(2, project_id);
    if (!st.step()) throw AppError("NOT_FOUND", "这份方案不存在");
    task_id = st.text_at(0);
  }
  const auto context = linked(db, task_id, draft_id);
  if (!context) {
    tx.commit();
    return J(nullptr);
  }
  const std::size_t at = static_cast<std::size_t>(offset);
  J items = J::array();
  {
    auto st = db.prepare("SELECT content_sha256,preview_path FROM photos WHERE project_id=? AND id=?");
    for (const auto& item : slice(context->items, at, kPage)) {
      // The statement is reused for each photo, and SQLite refuses new bindings on a stepped
      // statement until it is reset.
      st.reset();
      st.bind(1, project_id).bind(2, item.photoId);
      Value entry(to_json(item));
      const bool found = st.step();
      // A photo that is gone from the project, has no hash or has a different one does not match.
      const bool matches = found && !st.is_null_at(0) && st.text_at(0) == item.photoHash;
      entry["currentHashMatches"] = matches;
      // Given only for a matching hash, so a changed photo is not shown beside a judgement made on
      // its older content.
      entry["thumbnailPath"] = matches && !st.is_null_at(1) ? Value(st.text_at(1)) : Value(nullptr);
      items.push_back(J(entry));
    }
  }
  J observations = J::array();
  for (auto& item : ro::project(db, project_id, context->observations, at, kPage)) observations.push_back(J(item));
  // The parent counts as a revision by the same rules as this draft, and a RECOVERY_ERROR found
  // there fails the whole page.
  const bool has_earlier = linked(db, context->parentTaskId, context->parent.id).has_value();
  // The longest list decides when paging ends: 10 items and 70 feedback entries give next offsets
  // 30, 60 and null, with `items` empty from the second page on.
  const std::size_t largest = std::max({context->items.size(), context->feedback.size(), context->reviews.size(),
                                        context->observations.size()});

  J page = json::ordered_object(16);
  page["draftId"] = draft_id;
  page["parent"] = text(context->parent);
  page["parentTitle"] = context->parentTitle;
  page["parentSummary"] = context->parentSummary;
  page["parentState"] = context->parentState;
  page["parentBaseRevision"] = context->parentBaseRevision;
  page["items"] = std::move(items);
  page["feedback"] = record::ordered_member(slice(context->feedback, at, kPage));
  page["reviews"] = record::ordered_member(slice(context->reviews, at, kPage));
  page["observations"] = std::move(observations);
  page["totalItems"] = context->items.size();
  page["totalFeedback"] = context->feedback.size();
  page["totalReviews"] = context->reviews.size();
  page["totalObservations"] = context->observations.size();
  page["nextOffset"] = at + kPage < largest ? J(at + kPage) : J(nullptr);
  page["hasEarlier"] = has_earlier;
  tx.commit();
  return page;
}

}  // namespace halvesta::agent::selection_revision_context
