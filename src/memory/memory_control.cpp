/*
 * Runs the commands by which a user edits preference memory, each keyed by a request id. execute
 * checks the value form against the schema, answers a repeated id from the journal, learns, lets
 * apply carry out the command and journals the receipt; if something changed it learns again and
 * pauses the affected tasks, all before one commit. The status commands share apply_status, which
 * takes a rule that computes the next state or throws. The index clearer is state of the whole
 * process and is guarded by a mutex.
 */
#include "memory/memory_control.h"

#include <array>
#include <mutex>
#include <utility>

#include "agent/projection/checkpoint.h"
#include "agent/record_reader.h"
#include "agent/store.h"
#include "base/embedded.h"
#include "base/record.h"
#include "base/text.h"
#include "bridges/preference_proposal.h"
#include "memory/memory.h"
#include "memory/memory_search.h"
#include "memory/scope/memory_snapshot.h"
#include "policy/tool_registry.h"
#include "store/json_text.h"

namespace halvesta::agent::memory_control {

// The array ends with an entry whose name is null; request_schema_text walks it up to that entry.
extern const ::halvesta::base::EmbeddedFile memory_texts[];

}  // namespace halvesta::agent::memory_control

// The commands' declarations; their declared names are their "type" tags.
#include "memory/memory_control.declarations.h"

namespace halvesta::agent::memory_control {

namespace {

using json::Ordered;
using json::Value;
using reader::J;
using reader::Member;

// Indexed by the variant's index in tag, so the names must stand in the order of the MemoryCommand
// alternatives.
constexpr const auto& kTags = reader::Alternatives<MemoryCommand>::names;

constexpr std::string_view kPauseReason = "记忆已调整，请基于当前记忆重新委托；旧草案保留";

// Built on first use, so set_index_clearer may be called from the initialisation of another unit
// without depending on the order of static objects.
std::mutex& clearer_mutex() {
  static std::mutex m;
  return m;
}
// Read and replaced only while clearer_mutex is held.
IndexClearer& clearer() {
  static IndexClearer c;
  return c;
}

// An archived project, with deleted_at set, counts as missing. COUNT yields a row even for an
// unknown id, so require_row holds.
bool exists_project(store::Lease& db, std::string_view project_id) {
  auto st = db.prepare("SELECT COUNT(*) FROM projects WHERE id=? AND deleted_at IS NULL");
  st.bind(1, project_id);
  st.require_row();
  return st.int64_at(0) == 1;
}

// The hypothesis of a status command, checked to be of this project and project-local.
memory::HypothesisView own_hypothesis(store::Lease& db, std::string_view project_id, std::int64_t id, bool scope) {
  memory::HypothesisView h = memory::row_view(db, id);
  // row_view finds a hypothesis of any project, so ownership has to be settled here, before a
  // caller writes anything.
  if (h.projectId != project_id) throw AppError("NOT_FOUND", "假设不属于本项目");
  // Deletion passes false for scope and so also reaches a hypothesis that is not project-local,
  // provided it belongs to the project.
  if (scope && h.scope != "project_local") throw AppError("PERMISSION_DENIED", "跨项目记忆尚未启用");
  return h;
}

// The full next value of the three columns a status command may write. A rule must copy over what
// it wants to keep: an empty correction here clears the stored one.
struct StatusChange {
  std::string status;
  bool disabled;
  std::optional<std::string> correction;
};

// Reads the row, asks the rule for the next state and writes only on a difference. Confirming an
// already confirmed hypothesis therefore returns false, leaves updated_at alone and makes execute
// skip the second learning pass and the pausing of tasks. A rule refuses by throwing, before any
// write of the command.
bool apply_status(store::Lease& db, std::string_view project_id, std::int64_t id,
                  const std::function<StatusChange(const memory::HypothesisView&)>& rule) {
  const memory::HypothesisView h = own_hypothesis(db, project_id, id, true);
  const StatusChange next = rule(h);
  const bool changed = next.status != h.status || next.disabled != h.disabled || next.correction != h.userCorrection;
  if (changed)
    db.prepare(
          "UPDATE preference_hypotheses SET status=?,disabled_for_retrieval=?,user_correction=?,updated_at=? WHERE id=? "
          "AND project_id=?")
        .bind_all(next.status, next.disabled ? 1 : 0, next.correction, store::timestamp(), id, project_id)
        .run();
  return changed;
}

// Compares the wish with both the stored flag and the effective setting, since the two can differ.
bool set_cross_project(store::Lease& db, bool enabled) {
  const memory_scope::Settings effective = memory_scope::settings(db);
  // The COALESCE around the subquery turns a missing settings row into 0, so a row is returned in
  // either case.
  auto st = db.prepare("SELECT COALESCE((SELECT cross_project_enabled FROM memory_scope_settings WHERE user_id='local'),0)");
  st.require_row();
  const bool stored = st.int64_at(0) != 0;
  // A differing flag is a change, and off on off is none. On over a stored on is a change only
  // while the effective setting is off; the row is then written again with a new time.
  const bool changed = stored != enabled ? true : !stored ? false : !effective.crossProjectEnabled;
  if (changed)
    db.prepare(
          "INSERT INTO memory_scope_settings(user_id,cross_project_enabled,updated_at) VALUES('local',?,?) ON "
          "CONFLICT(user_id) DO UPDATE SET cross_project_enabled=excluded.cross_project_enabled,"
          "updated_at=excluded.updated_at")
        .bind(1, enabled ? 1 : 0)
        .bind(2, store::timestamp())
        .run();
  return changed;
}

// Returns whether the command changed anything, which decides the revision, the relearning and the
// pausing in execute. An exception from a branch leaves execute before its commit.
bool apply(const store::Store& store, store::Lease& db, const MemoryRequest& r) {
  const std::string& project = r.projectId;
  return std::visit(
      [&](const auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, RememberPreference>) {
          return preference_proposal::confirm(db, project, c.taskId, c.proposalId, c.statement, c.expectedAccountId);
        } else if constexpr (std::is_same_v<T, DismissPreferenceProposal>) {
          // Dismissal takes the same path as remembering; the missing statement is what tells them
          // apart.
          return preference_proposal::confirm(db, project, c.taskId, c.proposalId, std::nullopt, c.expectedAccountId);
        } else if constexpr (std::is_same_v<T, SetCrossProjectMemory>) {
          return set_cross_project(db, c.enabled);
        } else if constexpr (std::is_same_v<T, SetEvidenceExcluded>) {
          // Evidence without a state row counts as not excluded, while no row at all means that
          // the evidence is not of this project. Including evidence that was never excluded is
          // thus no change and creates no state row.
          auto st = db.prepare(
              "SELECT COALESCE(s.excluded,0) FROM preference_evidence e LEFT JOIN memory_evidence_state s ON "
              "s.evidence_id=e.id WHERE e.id=? AND e.project_id=?");
          st.bind(1, c.evidenceId).bind(2, project);
          if (!st.step()) throw AppError("NOT_FOUND", "证据不属于本项目");
          const bool changed = (st.int64_at(0) != 0) != c.excluded;
          if (changed)
            db.prepare(
                  "INSERT INTO memory_evidence_state VALUES(?,?,?) ON CONFLICT(evidence_id) DO UPDATE SET "
                  "excluded=excluded.excluded,updated_at=excluded.updated_at")
                .bind_all(c.evidenceId, c.excluded ? 1 : 0, store::timestamp())
                .run();
          return changed;
        } else if constexpr (std::is_same_v<T, ConfirmHypothesis>) {
          return apply_status(db, project, c.hypothesisId, [](const memory::HypothesisView& h) {
            // A confirmation needs at least one evidence id. The disabled flag is carried over, so
            // confirming does not switch a disabled hypothesis back on.
            if (h.status == "retired" || h.status == "corrected" || h.evidenceIds.empty())
              throw AppError("INVALID_TRANSITION", "该假设不能确认，请先恢复有效证据");
            return StatusChange{"confirmed", h.disabled, h.userCorrection};
          });
        } else if constexpr (std::is_same_v<T, RetireHypothesis>) {
          return apply_status(db, project, c.hypothesisId, [](const memory::HypothesisView& h) {
            // The correction is kept because RestoreHypothesis chooses the status to return to by
            // it.
            return StatusChange{"retired", true, h.userCorrection};
          });
        } else if constexpr (std::is_same_v<T, RestoreHypothesis>) {
          return apply_status(db, project, c.hypothesisId, [](const memory::HypothesisView& h) {
            if (h.status != "retired") throw AppError("INVALID_TRANSITION", "假设未移除");
            // A corrected hypothesis comes back as corrected and still disabled. One that was
            // confirmed before its removal comes back as unconfirmed and has to be confirmed
            // again.
            const bool corrected = h.userCorrection.has_value();
            return StatusChange{corrected ? "corrected" : "unconfirmed", corrected, h.userCorrection};
          });
        } else if constexpr (std::is_same_v<T, CorrectHypothesis>) {
          return apply_status(db, project, c.hypothesisId, [&](const memory::HypothesisView& h) {
            const std::string trimmed(base::trim_unicode(c.correction));
            // Blankness is tested on the trimmed text, but the limit counts the scalars as sent:
            // 1999 characters with two spaces around them make 2001 and are refused.
            if (trimmed.empty() || base::count_scalars(c.correction) > 2000 || h.status == "retired")
              throw AppError("VALIDATION_ERROR", "纠正文本不合法或假设已移除");
            // The correction is stored beside the statement, and the hypothesis is disabled so
            // that the corrected assumption stays out of retrieval.
            return StatusChange{"corrected", true, trimmed};
          });
        } else if constexpr (std::is_same_v<T, SetHypothesisEnabled>) {
          return apply_status(db, project, c.hypothesisId, [&](const memory::HypothesisView& h) {
            // Only switching on is refused for these states; switching off is accepted in any
            // state and is no change if already off.
            if (c.enabled && (h.status == "retired" || h.status == "corrected"))
              throw AppError("INVALID_TRANSITION", "已纠正或移除的假设不能恢复检索");
            return StatusChange{h.status, !c.enabled, h.userCorrection};
          });
        } else if constexpr (std::is_same_v<T, DeleteHypothesis>) {
          const memory::HypothesisView h = own_hypothesis(db, project, c.hypothesisId, false);
          // The tombstone is keyed by the bracketed term, not by the row id, so it outlives the
          // row deleted next. OR IGNORE lets the same term be deleted again when its tombstone
          // already exists.
          db.prepare(
                "INSERT OR IGNORE INTO memory_tombstones(project_id,kind,ref_key,created_at) VALUES(?,'hypothesis',?,?)")
              .bind_all(project, memory_search::keyword(h.statement), store::timestamp())
              .run();
          db.prepare("DELETE FROM preference_hypotheses WHERE id=? AND project_id=?").bind(1, c.hypothesisId).bind(2, project).run();
          // Drops the index rows of the whole project, not just this one. write_if_changed writes
          // a row again when it is told that none exists.
          db.prepare("DELETE FROM memory_search WHERE project_id=?").bind(1, project).run();
          return true;
        } else if constexpr (std::is_same_v<T, DeleteEvidence>) {
          {
            // The two deletes below go by evidence id alone, so this check is what confines them
            // to the project.
            auto st = db.prepare("SELECT id FROM preference_evidence WHERE id=? AND project_id=?");
            st.bind(1, c.evidenceId).bind(2, project);
            if (!st.step()) throw AppError("NOT_FOUND", "证据不属于本项目");
          }
          db.prepare("DELETE FROM memory_evidence_state WHERE evidence_id=?").bind(1, c.evidenceId).run();
          db.prepare("DELETE FROM preference_evidence WHERE id=?").bind(1, c.evidenceId).run();
          std::vector<std::int64_t> candidates;
          {
            // LIKE is only a coarse filter: for id 1 it also finds [12] and [21,3]. The exact
            // removal happens on the decoded list in the loop, where such a row loses no id. The
            // ids are gathered first so that the query is finished before its table is updated.
            auto st = db.prepare("SELECT id FROM preference_hypotheses WHERE project_id=? AND evidence_ids_json LIKE ?");
            st.bind(1, project).bind(2, "%" + std::to_string(c.evidenceId) + "%");
            while (st.step()) candidates.push_back(st.int64_at(0));
          }
          for (std::int64_t id : candidates) {
            memory::HypothesisView h = memory::row_view(db, id);
            std::erase(h.evidenceIds, c.evidenceId);
            // A hypothesis that loses its last evidence is retired and disabled: [4] without 4 is
            // empty, whereas [4,9] becomes [9] and keeps its status.
            if (h.evidenceIds.empty())
              db.prepare(
                    "UPDATE preference_hypotheses SET evidence_ids_json='[]',status='retired',disabled_for_retrieval=1,"
                    "updated_at=? WHERE id=?")
                  .bind(1, store::timestamp())
                  .bind(2, id)
                  .run();
            else
              db.prepare("UPDATE preference_hypotheses SET evidence_ids_json=?,updated_at=? WHERE id=?")
                  .bind_all(store::encode(Value(h.evidenceIds)), store::timestamp(), id)
                  .run();
          }
          db.prepare("DELETE FROM memory_search WHERE project_id=?").bind(1, project).run();
          return true;
        } else {
          // The remaining command purges the photo observations of the project. The callback is
          // copied under the lock and run outside it, so a slow clearing does not block
          // set_index_clearer.
          IndexClearer clear;
          {
            std::lock_guard lock(clearer_mutex());
            clear = clearer();
          }
          // Calling an empty std::function would throw, and none may be installed.
          if (clear) clear(store, project);
          // Only deleted observation rows count as a change; clearing the index alone reports
          // false.
          return db.prepare("DELETE FROM photo_observations WHERE photo_id IN (SELECT id FROM photos WHERE project_id=?)")
                     .bind(1, project)
                     .run() > 0;
        }
      },
      r.command);
}

// Stops active tasks that may have been working from the old memory, so that the user delegates
// them anew.
void pause_tasks(store::Lease& db, const MemoryRequest& r) {
  std::vector<std::string> ids;
  {
    // The first parameter is 1 for the cross-project switch and then selects active tasks of every
    // project. Otherwise it selects those of this project, plus tasks elsewhere whose
    // author_memory_binding step recorded crossProject as 1. The ids are collected before the loop
    // because pausing changes the state this query filters on.
    auto st = db.prepare(
        "SELECT t.id FROM agent_tasks t WHERE t.state IN('queued','planning','running') AND (? OR t.project_id=? OR "
        "EXISTS(SELECT 1 FROM agent_steps s WHERE s.task_id=t.id AND s.kind='author_memory_binding' AND "
        "json_extract(s.body_json,'$.crossProject')=1))");
    st.bind(1, std::holds_alternative<SetCrossProjectMemory>(r.command) ? 1 : 0).bind(2, r.projectId);
    while (st.step()) ids.push_back(st.text_at(0));
  }
  for (const std::string& id : ids) {
    Task task = load(db, id);
    settle_waiting(db, task, "记忆变更前结算模型等待");
    // Read again so that the transition starts from the row as settling left it.
    task = load(db, id);
    transition(db, task, "paused", kPauseReason);
    // Taken after the transition, so that it is made from the paused task.
    checkpoint(db, task);
  }
}

}  // namespace

std::string_view tag(const MemoryCommand& command) { return kTags[command.index()]; }

MemoryCommand read_command(const json::Value& value) {
  return reader::read_tagged<MemoryCommand>(J(value), "type", "MemoryCommand", reader::VariantNaming::StructVariant);
}

// Accepts the keyed object or a positional array. An array of more than three elements is refused
// here, before its members are read.
MemoryRequest read_request(const json::Value& value) {
  const J v(value);
  if (!v.is_object() && !v.is_array())
    throw json::JsonError("invalid type: " + reader::describe(v) + ", expected struct MemoryRequest");
  if (v.is_array() && v.size() > 3)
    throw json::JsonError("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
  // The position in this table is the index the callback receives, so reordering it means
  // reordering the branches below.
  static constexpr Member kMembers[] = {{"requestId"}, {"projectId"}, {"command"}};
  MemoryRequest r;
  reader::read_members(v, "struct MemoryRequest", kMembers, reader::Unknown::Refuse, [&](std::size_t i, const J& m) {
    if (i == 0) r.requestId = reader::text_of(m);
    else if (i == 1) r.projectId = reader::text_of(m);
    else r.command = read_command(json::Value(m));
  });
  return r;
}

MemoryReceipt read_receipt(std::string_view text) {
  const J v = json::parse_ordered(text);
  if (!v.is_object() && !v.is_array())
    throw json::JsonError("invalid type: " + reader::describe(v) + ", expected struct MemoryReceipt");
  if (v.is_array() && v.size() > 3)
    throw json::JsonError("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
  static constexpr Member kMembers[] = {{"requestId"}, {"changed"}, {"memoryRevision"}};
  MemoryReceipt r;
  // Unknown members are ignored, unlike in a request, so a journalled receipt with additional
  // members can still be read.
  reader::read_members(v, "struct MemoryReceipt", kMembers, reader::Unknown::Ignore, [&](std::size_t i, const J& m) {
    if (i == 0) r.requestId = reader::text_of(m);
    else if (i == 1) r.changed = reader::bool_of(m);
    else r.memoryRevision = reader::i64_of(m);
  });
  return r;
}

// This form is both checked against the schema and fingerprinted. A change to it alters the
// fingerprints, and repeats of requests journalled earlier would then be refused as conflicts.
json::Value value_form(const MemoryRequest& request) {
  Value command = std::visit([](const auto& c) { return record::value_form(c); }, request.command);
  command["type"] = tag(request.command);
  return {{"command", command}, {"projectId", request.projectId}, {"requestId", request.requestId}};
}

std::string command_text(const MemoryCommand& command) { return json::write(reader::tagged_text(command, "type", 5)); }

json::Ordered receipt_json(const MemoryReceipt& r) { return record::ordered(r); }

std::string receipt_text(const MemoryReceipt& receipt) { return json::write(receipt_json(receipt)); }

std::string_view request_schema_text() {
  for (const base::EmbeddedFile* f = memory_texts; f->name; ++f)
    if (std::string_view(f->name) == "memory_request_schema.json") return f->bytes();
  // The schema is part of the program, so its absence is a logic error and not a refusal of the
  // request.
  throw std::logic_error("embedded memory request schema missing");
}

// A purge that has already copied the former callback still finishes with that one.
void set_index_clearer(IndexClearer c) {
  std::lock_guard lock(clearer_mutex());
  clearer() = std::move(c);
}

MemoryReceipt execute(const store::Store& store, const MemoryRequest& request) {
  const Value form = value_form(request);
  // Validation comes before the lease, so a malformed request takes no connection and opens no
  // transaction.
  policy::validate_schema(json::parse(request_schema_text()), form);
  store::Lease db = store.lease();
  store::Transaction tx(db);
  if (!exists_project(db, request.projectId)) throw AppError("NOT_FOUND", "项目不存在或已归档");
  const std::string fingerprint = store::fingerprint(form);
  {
    auto st = db.prepare("SELECT project_id,fingerprint,result_json FROM memory_commands WHERE request_id=?");
    st.bind(1, request.requestId);
    if (st.step()) {
      // A known id is answered only for the same project and parameters, and then with the stored
      // receipt, without applying the command twice.
      if (st.text_at(0) != request.projectId || st.text_at(1) != fingerprint)
        throw AppError("IDEMPOTENCY_CONFLICT", "记忆请求 ID 已用于不同参数");
      try {
        return read_receipt(st.text_at(2));  // the transaction rolls back, having written nothing
      } catch (const json::JsonError& e) {
        throw contract_error(e.what());
      }
    }
  }
  const std::vector<memory::EvidenceView> evidence = memory::load_evidence(db, request.projectId);
  // Learning first lets the command act on hypotheses that match the present evidence. The loaded
  // rows are kept for the second pass below.
  memory::materialize(db, request.projectId, evidence);
  const bool changed = apply(store, db, request);
  // The revision is read before the command is journalled, and a change is reported as the next
  // one: at 7 the receipt says 8, or 7 if nothing changed.
  const MemoryReceipt receipt{request.requestId, changed,
                              memory_scope::revision(db, request.projectId) + (changed ? 1 : 0)};
  // Unchanged commands are journalled too, so their repeats are also answered from here. The seven
  // values follow the column order of the table.
  db.prepare("INSERT INTO memory_commands VALUES(?,?,?,?,?,?,?)")
      .bind_all(request.requestId, request.projectId, fingerprint, command_text(request.command), changed ? 1 : 0,
                receipt_text(receipt), store::timestamp())
      .run();
  if (changed) {
    // Only these commands change evidence rows; the others learn again from what was loaded.
    const bool evidence_changed = std::holds_alternative<SetEvidenceExcluded>(request.command) ||
                                  std::holds_alternative<DeleteEvidence>(request.command) ||
                                  std::holds_alternative<RememberPreference>(request.command);
    // The evidence loaded above is stale after these commands and must be read again.
    if (evidence_changed) memory::materialize(db, request.projectId);
    else memory::materialize(db, request.projectId, evidence);
    pause_tasks(db, request);
  }
  // Learning, the edit, the journal row and the paused tasks become visible together; an exception
  // before this point keeps none of them.
  tx.commit();
  return receipt;
}

// All four keys are present in either case, with null for the missing side. ok depends on the
// receipt alone.
json::Ordered reply(std::string_view request_id, const MemoryReceipt* receipt, const AppError* error) {
  Ordered o = json::ordered_object(4);
  o["ok"] = receipt != nullptr;
  o["data"] = receipt ? receipt_json(*receipt) : Ordered(nullptr);
  if (error) {
    Ordered e = json::ordered_object(3);
    e["code"] = error->code();
    e["message"] = error->message();
    e["retryable"] = error->retriable();
    o["error"] = std::move(e);
  } else {
    o["error"] = nullptr;
  }
  o["requestId"] = request_id;
  return o;
}

namespace {
// The fresh id makes each call a new command and never a repeat. The hypothesis is read in a
// second transaction after the commit, so it shows the result of the relearning as well.
json::Ordered run_and_read(const store::Store& store, std::string_view project_id, std::int64_t hypothesis_id,
                           MemoryCommand command) {
  execute(store, {store::id(), std::string(project_id), std::move(command)});
  store::Lease db = store.lease();
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  return memory::text(memory::row_view(db, hypothesis_id));
}
}  // namespace

json::Ordered correct(const store::Store& store, std::string_view project_id, std::int64_t hypothesis_id,
                      std::string_view correction) {
  return run_and_read(store, project_id, hypothesis_id, CorrectHypothesis{hypothesis_id, std::string(correction)});
}

json::Ordered set_enabled(const store::Store& store, std::string_view project_id, std::int64_t hypothesis_id,
                          bool enabled) {
  return run_and_read(store, project_id, hypothesis_id, SetHypothesisEnabled{hypothesis_id, enabled});
}

}  // namespace halvesta::agent::memory_control
