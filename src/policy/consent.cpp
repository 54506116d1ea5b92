/*
 * Keeps the consents under which a project's images may go to a recipient. `set` revokes the rows
 * a request replaces and inserts a new one, `authorize` picks the row that covers a task's
 * request, and `effective_view` picks the one to show. Both lookups ask for a standing "openai"
 * deny before anything else. `authorize` returns only an id and leaves `used` as it is, so a
 * granted request reserves nothing here.
 */
#include "policy/consent.h"

#include "policy/binding/model_binding.h"

namespace halvesta::agent::policy::consent {
namespace {

// Steps the statement once, so a query that matches several rows yields only its first. Null
// columns become empty optionals, not empty strings.
std::optional<ConsentRow> read_row(store::Statement& st) {
  if (!st.step()) return std::nullopt;
  ConsentRow r;
  r.id = st.int64("id");
  r.project_id = st.text("project_id");
  if (!st.is_null("task_id")) r.task_id = st.text("task_id");
  r.mode = st.text("mode");
  r.provider = st.text("provider");
  r.quota = st.int64("quota");
  r.used = st.int64("used");
  r.granted_at = st.text("granted_at");
  if (!st.is_null("revoked_at")) r.revoked_at = st.text("revoked_at");
  return r;
}

}  // namespace

bool is_recipient(std::string_view text) {
  // 71 is the 7 characters of "openai@" plus 64 digits. Upper-case digits are refused, so one
  // digest has a single accepted spelling.
  if (text.size() != 71 || text.substr(0, 7) != "openai@") return false;
  for (char c : text.substr(7))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::int64_t> grant(const ConsentRow& row, std::int64_t requested) {
  // With quota 10 and 8 used, a request for 2 passes and one for 3 does not. Revocation is not
  // looked at here; `authorize` rules it out before calling.
  if (row.mode == "deny" || row.used + requested > row.quota) return std::nullopt;
  return row.id;
}

std::optional<ConsentRow> by_id(store::Lease& db, std::int64_t id) {
  auto st = db.prepare("SELECT * FROM privacy_consents WHERE id=?");
  st.bind(1, id);
  return read_row(st);
}

std::optional<ConsentRow> latest(store::Lease& db, std::string_view project_id, std::string_view provider,
                                 const std::optional<std::string>& mode) {
  // `mode` is bound twice, once for the null test and once for the comparison; null leaves the
  // mode open. The CASE puts an old deny ahead of a newer grant.
  auto st = db.prepare(
      "SELECT * FROM privacy_consents WHERE project_id=? AND provider=? AND (? IS NULL OR mode=?) AND revoked_at IS "
      "NULL AND (mode!='task' OR task_id IS NULL) ORDER BY CASE mode WHEN 'deny' THEN 0 ELSE 1 END, id DESC LIMIT 1");
  st.bind(1, project_id).bind(2, provider).bind(3, mode).bind(4, mode);
  return read_row(st);
}

ConsentView view(const ConsentRow& r) {
  return {r.id, r.project_id, r.mode, r.provider, r.quota, r.used, r.granted_at, r.revoked_at};
}

ConsentView view(store::Lease& db, std::int64_t id) {
  const std::optional<ConsentRow> r = by_id(db, id);
  if (!r) throw AppError("NOT_FOUND", "授权不存在");
  return view(*r);
}

std::optional<std::int64_t> authorize(store::Lease& db, const Task& task, std::int64_t requested) {
  const std::optional<model_binding::ModelIdentity> bound = model_binding::load(db, task.id);
  if (!bound || bound->providerId != task.providerId) return std::nullopt;
  const std::string recipient = model_binding::consent_provider(*bound);
  // Denies are read before the task's own consent, so a later deny also stops a task that already
  // carries a consent id.
  if (latest(db, task.projectId, "openai", "deny") || latest(db, task.projectId, recipient, "deny")) return std::nullopt;
  // A task that names a consent stands or falls with that row; it does not fall back to the
  // project's consent.
  if (task.consentId) {
    const std::optional<ConsentRow> row = by_id(db, *task.consentId);
    if (!row || row->project_id != task.projectId || row->provider != recipient || row->revoked_at) return std::nullopt;
    if (row->mode == "project") return grant(*row, requested);
    // `set` stores a null `task_id`, and an empty optional never equals an id, so a task-mode row
    // serves no task until it has been linked to one.
    if (row->mode == "task" && row->task_id == task.id) return grant(*row, requested);
    return std::nullopt;
  }
  const std::optional<ConsentRow> row = latest(db, task.projectId, recipient, "project");
  return row ? grant(*row, requested) : std::nullopt;
}

std::optional<ConsentView> effective_view(const store::Store& store, std::string_view project_id,
                                          std::string_view recipient) {
  store::Lease db = store.lease();
  // One transaction around both queries makes them read the same state of the table.
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  std::optional<ConsentRow> row = latest(db, project_id, "openai", "deny");
  // With no mode given, `latest` still returns a deny for this recipient ahead of its grants.
  if (!row && is_recipient(recipient)) row = latest(db, project_id, recipient, std::nullopt);
  tx.commit();
  if (!row) return std::nullopt;
  return view(*row);
}

ConsentView set(const store::Store& store, const ConsentRequest& r) {
  // The bare "openai" is accepted as a provider only together with "deny"; a grant must name one
  // exact recipient.
  const bool deny_all = r.mode == "deny" && r.provider == "openai";
  const bool mode_ok = r.mode == "project" || r.mode == "task" || r.mode == "deny";
  if (!mode_ok || !(is_recipient(r.provider) || deny_all) || r.quota < 0 || r.quota > 10000 || r.requestId.empty() ||
      r.requestId.size() > 160)
    throw AppError("VALIDATION_ERROR", "授权参数不合法");
  store::Lease db = store.lease();
  store::Transaction tx(db);
  {
    auto st = db.prepare("SELECT COUNT(*) FROM projects WHERE id=? AND deleted_at IS NULL");
    st.bind(1, r.projectId);
    st.require_row();
    if (st.int64_at(0) != 1) throw AppError("PERMISSION_DENIED", "项目不可访问");
  }
  {
    // The receipt is looked up before any write, so a replay neither revokes newer consents nor
    // resets `used`. The consent it returns may itself have been revoked since.
    auto st = db.prepare("SELECT consent_id FROM consent_receipts WHERE request_id=?");
    st.bind(1, r.requestId);
    if (st.step()) {
      const ConsentView v = view(db, st.int64_at(0));
      // Only what the caller asked for is compared; `used` and `revokedAt` may have changed since
      // the first request.
      if (v.projectId != r.projectId || v.mode != r.mode || v.provider != r.provider || v.quota != r.quota)
        throw AppError("IDEMPOTENCY_CONFLICT", "授权请求 ID 已用于不同参数");
      tx.commit();
      return v;
    }
  }
  const std::string now = store::timestamp();
  // Must run before the INSERT, or it would revoke the new row too. It ends the rows of the same
  // provider and a standing "openai" deny, so a grant to one recipient lifts the project-wide deny
  // while other recipients' consents stay. A project-wide deny also ends the rows of every
  // "openai@" recipient.
  db.prepare(
        "UPDATE privacy_consents SET revoked_at=? WHERE project_id=? AND revoked_at IS NULL AND (provider=? OR "
        "provider='openai' OR (? AND provider LIKE 'openai@%'))")
      .bind_all(now, r.projectId, r.provider, static_cast<std::int64_t>(deny_all ? 1 : 0))
      .run();
  db.prepare("INSERT INTO privacy_consents(project_id,task_id,mode,provider,quota,used,granted_at) VALUES(?,NULL,?,?,?,0,?)")
      .bind_all(r.projectId, r.mode, r.provider, r.quota, now)
      .run();
  const std::int64_t id = db.last_insert_rowid();
  db.prepare("INSERT INTO consent_receipts VALUES(?,?)").bind(1, r.requestId).bind(2, id).run();
  const ConsentView v = view(db, id);
  tx.commit();
  return v;
}

}  // namespace halvesta::agent::policy::consent
