/*
 * Carries out one GUI command inside the caller's open transaction. apply_gui gathers the lease,
 * the state before and the command time in a Context, and std::visit picks the apply overload for
 * the command's kind. An overload checks the command's values, writes through SQL or the store
 * helpers, and refuses by throwing AppError; undoing writes made before a throw is left to the
 * caller's savepoint. The outcome in the Context starts at its defaults, and an overload changes
 * it when the command must stay out of the undo history, must count as a change in any case, or
 * reverses an earlier group.
 */
#include "pipeline/edit_commands.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "agent/drafts.h"
#include "agent/store.h"
#include "base/text.h"
#include "bridges/records/proposals.h"
#include "pipeline/command_audit.h"
#include "store/project_view.h"
#include "store/stored_text.h"

namespace halvesta::pipeline {
namespace {

using store::Lease;

// What every kind is given, and the outcome it may change.
struct Context {
  // The members are references and pointers into the arguments of apply_gui, so a Context must not
  // outlive that call.
  Lease& db;
  const std::string& project_id;
  const store::EditState* before;
  const std::string* before_text;  // the stored text of `before`, when known
  const std::string& time;
  std::int64_t current_revision;
  bool archived;
  ApplyOutcome outcome;

  // Dereferences without a check, so CreateProject, which has no state before, must not call it.
  const store::EditState& state_before() const { return *before; }
};

std::string trimmed(std::string_view text) { return std::string(base::trim_unicode(text)); }
bool blank(std::string_view text) { return base::trim_unicode(text).empty(); }

// IS NOT compares NULL as an ordinary value, so a row whose status is NULL is still updated, while
// a row that already holds the status keeps its old updated_at.
void set_status(Lease& db, const std::string& project_id, const std::string& photo_id, const std::string& status,
                const std::string& time) {
  // A decision that already holds the value is left as it is (an unchanged command writes nothing).
  db.prepare("UPDATE photo_decisions SET status=?1,updated_at=?2 WHERE project_id=?3 AND photo_id=?4 AND status IS NOT ?1")
      .bind_all(status, time, project_id, photo_id)
      .run();
}

// One decision column of the listed photos, with the command time; a decision that already holds
// the value is left as it is.
template <class V>
void set_decision_column(Context& c, std::string_view column, const std::vector<std::string>& photo_ids, const V& value) {
  // SQL cannot bind a column name as a parameter, so the name is joined into the statement text.
  // Callers must pass a fixed column name and never a value from a command.
  const std::string name(column);
  auto st = c.db.prepare("UPDATE photo_decisions SET " + name + "=?1,updated_at=?2 WHERE project_id=?3 AND photo_id=?4 AND " +
                         name + " IS NOT ?1");
  // One prepared statement serves the whole list: reset lets it run again, and all four parameters
  // are bound anew for each photo. An optional without a value is stored as NULL, which IS NOT
  // also compares correctly.
  for (const std::string& id : photo_ids) {
    st.reset();
    st.bind(1, value).bind(2, c.time).bind(3, c.project_id).bind(4, id).run();
  }
}

// The statement must take the value as its first parameter and the project id as its second. An
// empty optional writes NULL, which is how RestoreProject clears deleted_at.
void set_project_column(Context& c, std::string_view sql, const std::optional<std::string>& value) {
  c.db.prepare(sql).bind(1, value).bind(2, c.project_id).run();
}

// ---- project, sequence and sequence versions ----

void apply(Context& c, const CreateProject& k) {
  validate_project(k.title, k.brief);
  c.db.prepare("INSERT INTO projects(id,title,brief,created_at,updated_at) VALUES(?,?,?,?,?)")
      .bind_all(c.project_id, trimmed(k.title), k.brief, c.time, c.time)
      .run();
  // Creating a project has no state before it to go back to, so it makes no undo group, yet it
  // must be recorded as a change.
  c.outcome.enters_history = false;
  c.outcome.forces_change = true;
}

void apply(Context& c, const UpdateProject& k) {
  validate_project(k.title, k.brief);
  c.db.prepare("UPDATE projects SET title=?,brief=? WHERE id=?")
      .bind_all(trimmed(k.title), k.brief, c.project_id)
      .run();
}

void apply(Context& c, const UpdateProjectBrief& k) {
  // The same limit as in validate_project, repeated here because this command carries no title to
  // check.
  validate_text(k.brief, 1500, "创作意图");
  set_project_column(c, "UPDATE projects SET brief=? WHERE id=?", k.brief);
}

void apply(Context& c, const ArchiveProject&) {
  set_project_column(c, "UPDATE projects SET deleted_at=? WHERE id=?", c.time);
}

void apply(Context& c, const RestoreProject&) {
  // The flag describes the project row before the command, so restoring a project that is not
  // archived is refused and not treated as an unchanged command.
  if (!c.archived) throw AppError("INVALID_INPUT", "项目没有归档");
  set_project_column(c, "UPDATE projects SET deleted_at=? WHERE id=?", std::nullopt);
}

void apply(Context& c, const ReorderSequence& k) {
  const auto& current = c.state_before().sequence;
  const std::unordered_set<std::string_view> in_current(current.begin(), current.end());
  std::unordered_set<std::string_view> seen;
  // Equal length, no repeats and membership in the current sequence together prove a permutation
  // without sorting. With [a,b,c] as the current sequence, [a,a,b] fails at the second a, where
  // insert reports a duplicate, and [a,b,d] fails at d. The length is tested first, so an
  // oversized list is refused before the loop.
  bool permutation = k.ordered_photo_ids.size() <= 10000 && k.ordered_photo_ids.size() == current.size();
  for (std::size_t i = 0; permutation && i < k.ordered_photo_ids.size(); ++i)
    permutation = seen.insert(k.ordered_photo_ids[i]).second && in_current.contains(k.ordered_photo_ids[i]);
  if (!permutation) throw AppError("INVALID_SEQUENCE", "序列必须包含全部已保留照片，且不可重复");
  // An identical order passes the check but writes nothing, so the command can be recognised as
  // unchanged.
  if (k.ordered_photo_ids != current) store::write_sequence(c.db, c.project_id, k.ordered_photo_ids);
}

void apply(Context& c, const SaveSequenceVersion& k) {
  if (blank(k.label)) throw AppError("INVALID_INPUT", "请输入版本名称");
  validate_text(k.label, 80, "版本名称");
  // The version keeps the whole state before the command as encoded text, with the revision it
  // belongs to. The label's length is checked as sent, but its trimmed form is stored.
  c.db.prepare("INSERT INTO sequence_versions VALUES(?,?,?,?,?,?)")
      .bind_all(store::id(), c.project_id, trimmed(k.label), c.current_revision, store::encode(c.state_before()),
                c.time)
      .run();
  // Saving a version alters neither decisions nor sequence, so there is nothing to undo, and
  // comparing states would not show that anything happened.
  c.outcome.enters_history = false;
  c.outcome.forces_change = true;
}

// Turns a parse failure into the store's serialization error, unlike read_history_state, which
// reports text of the undo history as damaged.
store::EditState read_stored_state(const std::string& text) {
  try {
    return store::read_edit_state(text);
  } catch (const json::JsonError& e) {
    throw store::serialization(e);
  }
}

// A state of the history as its audit row keeps it: one that does not read is a damaged store.
store::EditState read_history_state(const std::string& text) {
  try {
    return store::read_edit_state(text);
  } catch (const json::JsonError& e) {
    throw store::damaged_text(std::string("历史状态无法读取：") + e.what());
  }
}

void apply(Context& c, const RestoreSequenceVersion& k) {
  std::string snapshot_json;
  {
    // The project id is part of the lookup, so a version id from another project gives NOT_FOUND.
    // The text is copied out because the statement ends with this block, before the writes below.
    auto st = c.db.prepare("SELECT snapshot_json FROM sequence_versions WHERE project_id=? AND id=?");
    st.bind(1, c.project_id).bind(2, k.version_id);
    if (!st.step()) throw AppError("NOT_FOUND", "版本不属于该项目");
    snapshot_json = st.text_at(0);
  }
  store::EditState snapshot = read_stored_state(snapshot_json);
  // The map points into snapshot.photos, so that vector must stay untouched until the loop below
  // is done. Moving snapshot.sequence out afterwards does not disturb it.
  std::unordered_map<std::string_view, const store::PhotoDecisionState*> saved;
  for (const auto& d : snapshot.photos) saved.emplace(d.photoId, &d);
  // Title, brief, archive time and comparisons stay as they are now; photos the version did not
  // know become undecided and keep the rest of their decision.
  store::EditState target = c.state_before();
  // The loop walks the project's present photos. If the version holds p1 and p9 and the project
  // now has p1 and p2, p1 takes its saved decision, p2 becomes undecided but keeps its rating and
  // note, and p9 gets no entry.
  for (store::PhotoDecisionState& d : target.photos) {
    auto it = saved.find(d.photoId);
    if (it != saved.end()) d = *it->second;
    else d.status = "undecided";
  }
  target.sequence = std::move(snapshot.sequence);
  // The present state is passed as well as the target, so both sides of the change are known to
  // the store helper.
  store::apply_state(c.db, c.project_id, target, c.state_before());
}

// ---- photo judgements ----

void apply(Context& c, const SetPhotoDecision& k) {
  store::validate_selection(c.db, c.project_id, k.photo_ids);
  const bool keep = k.status == "keep";
  if (!keep && k.status != "reject" && k.status != "undecided") throw AppError("INVALID_INPUT", "照片状态不合法");
  // Keeping photos appends the ones not yet in the sequence, in the order of the request; the
  // other two statuses take them out. From [a,b], keeping b and c gives [a,b,c], and rejecting a
  // gives [b].
  std::vector<std::string> sequence = store::sequence(c.db, c.project_id);
  std::unordered_set<std::string> in_sequence(sequence.begin(), sequence.end());
  for (const std::string& id : k.photo_ids) {
    set_status(c.db, c.project_id, id, k.status, c.time);
    // The set grows along with the sequence, so a photo that is already there keeps its place and
    // cannot be appended a second time.
    if (keep && in_sequence.insert(id).second) sequence.push_back(id);
  }
  if (!keep) {
    const std::unordered_set<std::string_view> removed(k.photo_ids.begin(), k.photo_ids.end());
    std::erase_if(sequence, [&](const std::string& id) { return removed.contains(id); });
  }
  // Rating-like changes of status, such as reject to undecided for a photo outside the sequence,
  // leave the order equal and skip this write.
  if (sequence != c.state_before().sequence) store::write_sequence(c.db, c.project_id, sequence);
}

void apply(Context& c, const SetPhotoRating& k) {
  store::validate_selection(c.db, c.project_id, k.photo_ids);
  if (k.rating < 0 || k.rating > 5) throw AppError("INVALID_INPUT", "人工评分必须为 0–5");
  set_decision_column(c, "rating", k.photo_ids, k.rating);
}

void apply(Context& c, const SetPhotoNote& k) {
  store::validate_selection(c.db, c.project_id, {k.photo_id});
  validate_text(k.note, 2000, "照片备注");
  set_decision_column(c, "user_note", {k.photo_id}, k.note);
}

void apply(Context& c, const SetPhotoBookMark& k) {
  store::validate_selection(c.db, c.project_id, {k.photo_id});
  // A missing or empty mark leaves the optional empty, so the column is set to NULL and the mark
  // is cleared. Other text must be one of the two known marks.
  std::optional<std::string> mark;
  if (k.mark && !k.mark->empty()) {
    if (*k.mark != "spread" && *k.mark != "full") throw AppError("INVALID_INPUT", "册页标记不合法");
    mark = k.mark;
  }
  set_decision_column(c, "book_mark", {k.photo_id}, mark);
}

void apply(Context& c, const RecordComparison& k) {
  store::validate_selection(c.db, c.project_id, {k.left_id, k.right_id});
  validate_text(k.reason, 2000, "比较理由");
  // Stays empty for "uncertain", so the event is stored with a NULL preferred photo. Both photos
  // were checked to belong to the project before either id is used.
  std::optional<std::string> preferred;
  if (k.preference == "left") preferred = k.left_id;
  else if (k.preference == "right") preferred = k.right_id;
  else if (k.preference != "uncertain") throw AppError("INVALID_INPUT", "比较偏好不合法");
  c.db.prepare("INSERT INTO comparison_events VALUES(?,?,?,?,?,?,?)")
      .bind_all(store::id(), c.project_id, k.left_id, k.right_id, preferred, k.reason, c.time)
      .run();
}

// ---- undo and redo ----

void move_in_history(Context& c, const std::string& group_id, bool redo) {
  // The cursor is the position of the group that undo would take back, and redo takes the one
  // after it. With the cursor at 3, undo needs the given group at position 3 and leaves 2, while
  // redo needs it at position 4 and leaves 4. A project without a head row counts as 0.
  std::int64_t cursor = 0;
  {
    auto st = c.db.prepare("SELECT cursor FROM history_heads WHERE project_id=?");
    st.bind(1, c.project_id);
    if (st.step()) cursor = st.int64_at(0);
  }
  // The group's states as their stored form keeps them (read without copies when kept in memory).
  std::shared_ptr<const std::string> before_json, after_json;
  {
    auto st = c.db.prepare(
        "SELECT e.before_json,e.after_json FROM command_history h JOIN command_events e ON e.id=h.group_id WHERE "
        "h.project_id=? AND h.position=? AND h.group_id=? AND h.active=1");
    // Position, group id and the active flag must match together. A group that is real but not
    // next in line is refused, which keeps undo and redo strictly in stack order.
    st.bind(1, c.project_id).bind(2, redo ? cursor + 1 : cursor).bind(3, group_id);
    if (!st.step()) throw AppError("HISTORY_CONFLICT", "只能撤销或重做当前历史栈顶");
    const store::TextPlace before_place{"command_events.before_json", group_id};
    const store::TextPlace after_place{"command_events.after_json", group_id};
    before_json = store::shared_text_at(c.db, st, 0, &before_place);
    after_json = store::shared_text_at(c.db, st, 1, &after_place);
  }
  // Undo goes from the group's after state to its before state, and redo the other way round. The
  // expected text is what the project should look like now.
  const std::string& target_json = redo ? *after_json : *before_json;
  const std::string& expected_json = redo ? *before_json : *after_json;
  // The project as the group left it (its text the same): compatible, and the target read only
  // where it differs.
  std::optional<store::PhotosDifference> difference;
  // Most often the state before is the very text the group left (kept once): not compared again.
  if (c.before_text && (c.before_text == &expected_json || *c.before_text == expected_json)) {
    try {
      difference = store::photos_difference(c.state_before(), *c.before_text, target_json);
    } catch (const json::JsonError& e) {
      throw store::damaged_text(std::string("历史状态无法读取：") + e.what());
    }
  }
  // Without a difference, either because the texts differ or because photos_difference gave none,
  // both states are read in full. They must then pass the compatibility check before anything is
  // overwritten.
  if (difference) {
    store::apply_difference(c.db, c.project_id, *difference, c.state_before());
  } else {
    const store::EditState target = read_history_state(target_json);
    const store::EditState expected = read_history_state(expected_json);
    if (!store::compatible(c.state_before(), expected))
      throw AppError("HISTORY_CONFLICT", "历史之后的状态已改变，不能强行覆盖");
    store::apply_state(c.db, c.project_id, target, c.state_before());
  }
  c.db.prepare("UPDATE history_heads SET cursor=? WHERE project_id=?")
      .bind(1, redo ? cursor + 1 : cursor - 1)
      .bind(2, c.project_id)
      .run();
  // Replaces the whole outcome: moving the cursor makes no new undo group, but it is recorded as a
  // change that compensates for an earlier one.
  c.outcome = {.enters_history = false, .forces_change = true, .compensation = true};
}

void apply(Context& c, const UndoCommandGroup& k) { move_in_history(c, k.transaction_group_id, false); }
void apply(Context& c, const RedoCommandGroup& k) { move_in_history(c, k.transaction_group_id, true); }

// ---- agent drafts ----

struct Draft {
  std::int64_t base_revision = 0;
  std::vector<agent::DraftItem> items;
  std::string time;  // the time of the draft command's writes, taken after its items are read
};

// The checks every draft command makes, then its items.
Draft open_draft(Context& c, const std::string& draft_id, std::int64_t expected_revision) {
  // The checks run from ownership to the draft's own revision, its state and the task that writes
  // it, so the caller gets the first reason that applies. A draft whose task row is missing has no
  // task state and passes the last check.
  Draft d;
  {
    auto st = c.db.prepare(
        "SELECT task_id,base_revision,revision,state,(SELECT state FROM agent_tasks WHERE id=drafts.task_id) AS "
        "task_state FROM drafts WHERE id=? AND project_id=?");
    st.bind(1, draft_id).bind(2, c.project_id);
    if (!st.step()) throw AppError("NOT_FOUND", "草案不属于当前项目");
    if (st.int64("revision") != expected_revision) throw AppError("REVISION_CONFLICT", "草案已更新，请重新预览");
    if (st.text("state") != "pending") throw AppError("VALIDATION_ERROR", "草案已采纳或丢弃");
    const std::optional<std::string> task_state = st.opt_text("task_state");
    if (task_state == "queued" || task_state == "planning" || task_state == "running")
      throw AppError("TASK_BUSY", "任务仍在写草案，请先暂停或等待提交审核");
    d.base_revision = st.int64("base_revision");
  }
  d.items = agent::items(c.db, draft_id);
  d.time = store::timestamp();
  return d;
}

// The set fragment goes directly in front of the revision assignment, so it must be empty or end
// with a comma. Each call raises the draft's revision, which makes an expected revision read
// earlier fail in open_draft.
void update_draft(Context& c, std::string_view set, const std::string& draft_id, const std::string& time) {
  c.db.prepare("UPDATE drafts SET " + std::string(set) + "revision=revision+1,updated_at=? WHERE id=?")
      .bind(1, time)
      .bind(2, draft_id)
      .run();
}

void draft_outside_history(Context& c) {
  c.outcome.enters_history = false;
  c.outcome.forces_change = true;
}

void apply(Context& c, const ApplyDraft& k) {
  const Draft d = open_draft(c, k.draft_id, k.expected_draft_revision);
  // A draft may be applied only to the project revision it is based on; otherwise RebaseDraft has
  // to move its base first.
  if (d.base_revision != c.current_revision)
    throw AppError("REVISION_CONFLICT", "草案基线过期，请明确重新比较基线");
  // Both sets hold views, into the draft's items and into the command, and those owners live until
  // the end of the function.
  std::unordered_set<std::string_view> item_photos;
  for (const auto& item : d.items) item_photos.insert(item.photo_id);
  const std::unordered_set<std::string_view> approved(k.approved_photo_ids.begin(), k.approved_photo_ids.end());
  // The set drops repeats, so a size different from the list's size reveals a duplicate id. The
  // list must also be non-empty, hold at most 500 ids and name only photos of this draft.
  const bool valid = !approved.empty() && approved.size() == k.approved_photo_ids.size() && approved.size() <= 500 &&
                     std::all_of(approved.begin(), approved.end(), [&](auto id) { return item_photos.contains(id); });
  if (!valid) throw AppError("VALIDATION_ERROR", "只能采纳草案内不同的有效条目");
  const bool full = k.mode == "full";
  if ((!full && k.mode != "partial") || (full && approved.size() != d.items.size()))
    throw AppError("VALIDATION_ERROR", "全量采纳需要明确选择全部条目");

  std::vector<std::string> sequence = c.state_before().sequence;
  // A full application replaces the selection: photos kept now but not kept by the draft become
  // undecided, and the sequence is rebuilt from empty. A partial one only lifts the approved
  // photos out of the present sequence and leaves the others in their order.
  if (full) {
    std::unordered_set<std::string_view> kept_by_draft;
    for (const auto& item : d.items)
      if (item.proposed_action == "keep") kept_by_draft.insert(item.photo_id);
    for (const auto& decision : c.state_before().photos)
      if (decision.status == "keep" && !kept_by_draft.contains(decision.photoId))
        set_status(c.db, c.project_id, decision.photoId, "undecided", d.time);
    sequence.clear();
  } else {
    std::erase_if(sequence, [&](const std::string& id) { return approved.contains(id); });
  }
  // This update has no test for an equal status, unlike set_status, because its row count must be
  // 1 whenever the photo has a decision in the project.
  auto st = c.db.prepare("UPDATE photo_decisions SET status=?,updated_at=? WHERE project_id=? AND photo_id=?");
  for (const auto& item : d.items) {
    if (!approved.contains(item.photo_id)) continue;
    st.reset();
    st.bind(1, item.proposed_action).bind(2, d.time).bind(3, c.project_id).bind(4, item.photo_id);
    if (st.run() != 1) throw AppError("PERMISSION_DENIED", "草案照片不属于项目");
    if (item.proposed_action == "keep") {
      // The position is cut to the end of the sequence built so far. In a partial application with
      // [a,b,c] and b approved as keep, [a,c] is left: position 0 gives [b,a,c], and position 7 is
      // cut to 2 and gives [a,c,b].
      const auto at = std::min<std::size_t>(static_cast<std::size_t>(item.position), sequence.size());
      sequence.insert(sequence.begin() + static_cast<std::ptrdiff_t>(at), item.photo_id);
    }
  }
  store::write_sequence(c.db, c.project_id, sequence);
  update_draft(c, "state='applied',", k.draft_id, d.time);
  // enters_history keeps its default of true, so applying a draft can be undone, unlike the other
  // three draft commands.
  c.outcome.forces_change = true;
}

void apply(Context& c, const RebaseDraft& k) {
  const Draft d = open_draft(c, k.draft_id, k.expected_draft_revision);
  // The new base is one above the current revision because this command itself raises the
  // project's revision. At revision 7 the draft gets base 8, which is what ApplyDraft will compare
  // with next.
  c.db.prepare("UPDATE drafts SET base_revision=?,revision=revision+1,updated_at=? WHERE id=?")
      .bind_all(c.current_revision + 1, d.time, k.draft_id)
      .run();
  draft_outside_history(c);
}

void apply(Context& c, const UpdateDraft& k) {
  const Draft d = open_draft(c, k.draft_id, k.expected_draft_revision);
  agent::replace_items(c.db, k.draft_id, agent::reorder(d.items, k.ordered_photo_ids));
  update_draft(c, "", k.draft_id, d.time);
  // A draft that was up to date stays so after the revision this command produces.
  if (d.base_revision == c.current_revision)
    c.db.prepare("UPDATE drafts SET base_revision=? WHERE id=?").bind(1, c.current_revision + 1).bind(2, k.draft_id).run();
  draft_outside_history(c);
}

void apply(Context& c, const DiscardDraft& k) {
  const Draft d = open_draft(c, k.draft_id, k.expected_draft_revision);
  update_draft(c, "state='discarded',", k.draft_id, d.time);
  draft_outside_history(c);
}

// ---- proposals ----

void insert_at(std::vector<std::string>& sequence, const agent::Operation& op) {
  // An index equal to the length is allowed and appends. The negative test has to come before the
  // cast, which would turn -1 into a huge number.
  if (!op.to_index || *op.to_index < 0 || static_cast<std::uint64_t>(*op.to_index) > sequence.size())
    throw AppError("VALIDATION_ERROR", "to_index 超出序列范围");
  sequence.insert(sequence.begin() + static_cast<std::ptrdiff_t>(*op.to_index), op.photo_id);
}

void apply(Context& c, const ApplyProposal& k) {
  // The proposal must belong to the project, be submitted, match the expected revision and the
  // nonce, and be based on the current project revision, all before anything is written.
  const agent::Proposal p = agent::view_tx(c.db, k.proposal_id);
  if (p.project_id != c.project_id) throw AppError("NOT_FOUND", "提案不属于此项目");
  if (p.state != "submitted") throw AppError("INVALID_TRANSITION", "仅已提交提案可审批执行");
  if (p.revision != k.expected_proposal_revision) throw AppError("REVISION_CONFLICT", "提案版本不匹配");
  if (p.approval_nonce != k.approval_nonce) throw AppError("PERMISSION_DENIED", "审批 nonce 不匹配");
  if (c.current_revision != p.base_revision)
    throw AppError("REVISION_CONFLICT", "项目已更新；请丢弃该提案并基于新版本重建");
  std::vector<std::string> sequence = c.state_before().sequence;

  std::unordered_set<std::string_view> operation_ids;
  for (const auto& op : p.operations) operation_ids.insert(op.operation_id);
  const std::unordered_set<std::string_view> accepted(k.accepted_operation_ids.begin(), k.accepted_operation_ids.end());
  if (k.accepted_operation_ids.size() > 200 || accepted.size() != k.accepted_operation_ids.size() ||
      !std::all_of(accepted.begin(), accepted.end(), [&](auto id) { return operation_ids.contains(id); }))
    throw AppError("VALIDATION_ERROR", "接受清单包含重复或不存在的操作");

  // Operations run in the proposal's order, not in the order of the accepted list, and each index
  // refers to the sequence left by the accepted operations before it.
  for (const agent::Operation& op : p.operations) {
    if (!accepted.contains(op.operation_id)) continue;
    store::validate_selection(c.db, c.project_id, {op.photo_id});
    auto at = std::find(sequence.begin(), sequence.end(), op.photo_id);
    const bool present = at != sequence.end();
    if (op.op == "add") {
      if (present) throw AppError("VALIDATION_ERROR", "add 的照片已在序列中，请使用 move");
      insert_at(sequence, op);
    } else if (op.op == "move") {
      if (!present) throw AppError("VALIDATION_ERROR", "move 的照片不在当前序列");
      // The index of a move counts positions after the photo has been taken out: moving a to 2 in
      // [a,b,c] leaves [b,c] and then gives [b,c,a].
      sequence.erase(at);
      insert_at(sequence, op);
    } else if (op.op == "remove") {
      // Removing a photo that is not in the sequence is no error; its status still becomes
      // undecided below.
      if (present) sequence.erase(at);
    } else {
      throw AppError("VALIDATION_ERROR", "操作类型不合法");
    }
    // Adding and removing keep the status in step with the sequence. A move only changes the
    // place, so the decision row is left alone.
    if (op.op != "move") set_status(c.db, c.project_id, op.photo_id, op.op == "add" ? "keep" : "undecided", store::timestamp());
  }
  // An empty accepted list is a valid answer that rejects the whole proposal: the sequence is not
  // written and the proposal becomes discarded.
  if (!accepted.empty()) store::write_sequence(c.db, c.project_id, sequence);
  c.db.prepare("UPDATE proposals SET state=?,revision=revision+1,updated_at=? WHERE id=?")
      .bind_all(accepted.empty() ? "discarded" : "applied", store::timestamp(), k.proposal_id)
      .run();
}

}  // namespace

void validate_text(std::string_view text, std::size_t limit, std::string_view label) {
  // Counts code points and not bytes, so 80 Chinese characters of three UTF-8 bytes each pass a
  // limit of 80 although they take 240 bytes.
  if (base::count_scalars(text) > limit)
    throw AppError("INVALID_INPUT", std::string(label) + "最多 " + std::to_string(limit) + " 字");
}

void validate_project(std::string_view title, std::string_view brief) {
  if (blank(title)) throw AppError("INVALID_INPUT", "请输入项目名称");
  validate_text(title, 80, "项目名称");
  validate_text(brief, 1500, "创作意图");
}

ApplyOutcome apply_gui(Lease& db, const GuiCommandRequest& request, const store::EditState* before, const std::string& time,
                       std::int64_t current_revision, bool archived, const std::string* before_text) {
  Context c{db, request.project_id, before, before_text, time, current_revision, archived, {}};
  // The lambda is generic, so a command kind added to the variant without its own apply overload
  // fails to compile.
  std::visit([&](const auto& k) { apply(c, k); }, request.command);
  return c.outcome;
}

}  // namespace halvesta::pipeline
