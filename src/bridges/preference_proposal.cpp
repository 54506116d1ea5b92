/*
 * Turns a suggestion recorded as a step of an agent task into a remembered preference, and hides
 * remembered preferences from tasks that may not use them. The two functions meet in the evidence
 * row's JSON: `confirm` writes `explicitPreference`, `owner` and `photoIds`, and `filter_for_task`
 * reads the same keys back, so both sides must change together. `confirm` runs its checks before
 * its first write, then links a hypothesis and an evidence row to each other by id. No transaction
 * is opened here, so the three writes stand or fall together only inside one held by the caller.
 */
#include "bridges/preference_proposal.h"

#include "agent/store.h"
#include "base/text.h"
#include "policy/binding/model_binding.h"
#include "providers/conversation/tamsel_chat.h"
#include "store/json_text.h"

namespace halvesta::agent::preference_proposal {

using json::Value;

bool confirm(store::Lease& db, std::string_view project_id, std::string_view task_id, std::string_view proposal_id,
             const std::optional<std::string>& statement, const std::optional<std::string>& expected_account_id) {
  const Task task = load(db, task_id);
  if (task.projectId != project_id) throw AppError("PERMISSION_DENIED", "记忆建议不属于本项目");
  const std::optional<tamsel_chat::ConversationContext> context = tamsel_chat::load(db, task_id);
  if (!context) throw AppError("PERMISSION_DENIED", "对话来源不可用");
  // A missing expected account is compared too, not skipped: it never matches a conversation that
  // has an owner.
  if (context->owner != expected_account_id) throw AppError("AUTH_REQUIRED", "账户已改变，请重新打开这条建议");
  Value proposal;
  {
    // The suggestion's id exists only inside the step's JSON. If several steps carry the same id,
    // the lowest step id wins.
    auto st = db.prepare(
        "SELECT body_json FROM agent_steps WHERE task_id=? AND kind='preference_proposal' AND "
        "json_extract(body_json,'$.id')=? ORDER BY id LIMIT 1");
    st.bind(1, task_id).bind(2, proposal_id);
    if (!st.step()) throw AppError("NOT_FOUND", "记忆建议不存在");
    try {
      proposal = json::parse(st.text_at(0));
    } catch (const json::JsonError& e) {
      throw contract_error(e.what());
    }
  }
  // No statement means a dismissal. It comes after the checks, so dismissing an unknown suggestion
  // throws instead of returning false.
  if (!statement) return false;
  const std::string trimmed(base::trim_unicode(*statement));
  // Counted in Unicode scalars after trimming: 500 Chinese characters pass although they take 1500
  // bytes, and a statement of blanks counts 0 and is refused.
  const std::size_t n = base::count_scalars(trimmed);
  if (n < 1 || n > 500) throw AppError("VALIDATION_ERROR", "偏好说明须为 1–500 字符");
  {
    // Repeats are recognised from the command log, not from the evidence table. The command being
    // run must not be in the log yet, or it would be taken for its own repeat.
    auto st = db.prepare(
        "SELECT EXISTS(SELECT 1 FROM memory_commands WHERE project_id=? AND "
        "json_extract(command_json,'$.type')='RememberPreference' AND json_extract(command_json,'$.taskId')=? AND "
        "json_extract(command_json,'$.proposalId')=?)");
    st.bind(1, project_id).bind(2, task_id).bind(3, proposal_id);
    st.require_row();
    if (st.int64_at(0) != 0) return false;
  }
  // The database chooses the hypothesis id: an id taken from MAX(id)+1 would be reused after the
  // newest hypothesis is deleted, and the old journal and evidence rows would attach to it.
  const std::string now = store::timestamp();
  // The evidence list starts as '[]' because the evidence row needs this row's id first; the
  // UPDATE at the end fills it in.
  db.prepare(
        "INSERT INTO preference_hypotheses(project_id,scope,statement,evidence_ids_json,status,confidence,created_at,"
        "updated_at) VALUES(?,'project_local',?,'[]','confirmed','tentative',?,?)")
      .bind(1, project_id)
      .bind(2, trimmed)
      .bind(3, now)
      .bind(4, now)
      .run();
  // Must be read before the evidence INSERT, which replaces the connection's last row id.
  const std::int64_t hypothesis_id = db.last_insert_rowid();
  // A member the suggestion lacks is stored as null. A null `photoIds` yields no rows in the
  // filter's json_each, so such evidence is bound to no photo.
  auto member = [&](const char* key) { return proposal.is_object() && proposal.contains(key) ? proposal[key] : Value(nullptr); };
  const Value detail = {{"applicability", member("applicability")},
                        {"explicitPreference", true},
                        {"hypothesisId", hypothesis_id},
                        {"note", trimmed},
                        {"owner", expected_account_id ? Value(*expected_account_id) : Value(nullptr)},
                        {"photoIds", member("photoIds")},
                        {"proposalId", proposal_id},
                        {"scope", "project_local"},
                        {"sources", member("sources")},
                        {"taskId", task_id}};
  db.prepare("INSERT INTO preference_evidence(project_id,kind,detail_json,dedup_key,created_at) VALUES(?,'note',?,?,?)")
      .bind(1, project_id)
      .bind(2, store::encode(detail))
      .bind(3, "preference:" + std::string(task_id) + ":" + std::string(proposal_id))
      .bind(4, now)
      .run();
  const std::int64_t evidence_id = db.last_insert_rowid();
  // Closes the circle: with hypothesis 12 and evidence 30, the detail already names 12 and row 12
  // now lists [30].
  db.prepare("UPDATE preference_hypotheses SET evidence_ids_json=? WHERE id=?")
      .bind(1, store::encode(Value::array({evidence_id})))
      .bind(2, hypothesis_id)
      .run();
  return true;
}

void filter_for_task(store::Lease& db, const Task& task, Value& list) {
  const std::optional<model_binding::ModelIdentity> identity = model_binding::load(db, task.id);
  const std::optional<std::string> owner = identity ? identity->accountId : std::nullopt;
  const std::string allowed = store::encode(Value(task.allowedPhotoIds));
  Value kept = Value::array();
  if (list.is_object() && list.contains("hypotheses") && list["hypotheses"].is_array()) {
    // Looks for one stated preference that forbids the hypothesis. With allowed photos ["a","b"],
    // evidence naming ["a","c"] gives 1 because of "c". `IS NOT` treats two NULL owners as equal
    // and NULL against an id as different; `<>` would give NULL in both cases and let the second
    // through.
    auto st = db.prepare(
        "SELECT EXISTS(SELECT 1 FROM preference_evidence WHERE id IN(SELECT value FROM json_each(?)) AND "
        "json_extract(detail_json,'$.explicitPreference')=1 AND (json_extract(detail_json,'$.owner') IS NOT ? OR "
        "EXISTS(SELECT 1 FROM json_each(json_extract(detail_json,'$.photoIds')) photo WHERE photo.value NOT IN(SELECT "
        "value FROM json_each(?)))))");
    for (Value& h : list["hypotheses"]) {
      // A hypothesis without `evidence_ids` is tested against an empty list, so nothing forbids it
      // and it stays.
      const Value ids = h.is_object() && h.contains("evidence_ids") ? h["evidence_ids"] : Value::array();
      st.reset();
      st.bind(1, store::encode(ids)).bind(2, owner).bind(3, allowed);
      st.require_row();
      // Moving leaves a hollow element in the old array, which is harmless only because the whole
      // array is replaced below.
      if (st.int64_at(0) == 0) kept.push_back(std::move(h));
    }
  }
  // Whatever came in, the caller gets an object with a `hypotheses` array, possibly empty.
  if (!list.is_object()) list = Value::object();
  list["hypotheses"] = std::move(kept);
}

}  // namespace halvesta::agent::preference_proposal
