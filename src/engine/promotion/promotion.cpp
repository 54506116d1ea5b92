/*
 * Decides from the `v2_promotions` rows whether a project may still be written locally, and adds
 * or moves those rows. `local_state` reduces a project's rows to one of three answers, and
 * `require_local` turns anything but local into a refusal. `begin` adds a pending row only while
 * the answer is local; `advance` then moves that row one checked step at a time. Each of these two
 * checks and writes inside one transaction of its own, so what it checked still holds at the
 * commit.
 */
#include "engine/promotion/promotion.h"

#include "base/uuid.h"
#include "store/project_view.h"

namespace halvesta::agent {

std::string_view as_str(PromotionState state) {
  switch (state) {
    case PromotionState::Local: return "local";
    case PromotionState::Promoting: return "local-promoting";
    case PromotionState::Shared: return "shared";
  }
  // Reached only when the value is none of the three enumerators, as after a cast from some other
  // integer.
  return "local";
}

PromotionState local_state(store::Lease& db, std::string_view project_id) {
  // Aborted and failed rows are left out, so a project whose promotions all ended that way is
  // local again.
  auto st = db.prepare(
      "SELECT state FROM v2_promotions WHERE project_id=? AND state IN('pending','uploading','verifying','completed')");
  st.bind(1, project_id);
  bool any = false;
  while (st.step()) {
    // A completed row decides at once, whatever the order of the rows: one pending and one
    // completed row give Shared, not Promoting.
    if (st.text_at(0) == "completed") return PromotionState::Shared;
    any = true;
  }
  return any ? PromotionState::Promoting : PromotionState::Local;
}

AppError authority_mismatch() {
  return AppError("AUTHORITY_MISMATCH", "迁移中的项目暂停本地写入；共享项目由云端持有写入权威");
}

// Call this on the transaction that does the write. With separate ones, a promotion could begin
// between the check and the write.
void require_local(store::Lease& db, std::string_view project_id) {
  if (local_state(db, project_id) != PromotionState::Local) throw authority_mismatch();
}

json::Value begin(const store::Store& store, std::string_view project_id, std::string_view initiator) {
  store::Lease db = store.lease();
  store::Transaction tx(db);
  // The snapshot shares the transaction with the insert below, so the stored `from_revision` is
  // still the project's revision at the commit.
  const store::Project project = store::snapshot_tx(db, project_id, std::nullopt);
  if (project.archived) throw AppError("NOT_FOUND", "项目已归档");
  bool local = false;
  try {
    // If the state cannot be read, the project counts as not local and the start is refused with
    // the same code as for one already promoted.
    local = local_state(db, project_id) == PromotionState::Local;
  } catch (const AppError&) {
    local = false;  // the gate's own failure is not passed on
  }
  if (!local) throw AppError("INVALID_TRANSITION", "已有迁移或项目已共享，不能重新发起");
  auto count = db.prepare(
      "SELECT COUNT(*) FROM v2_promotions WHERE project_id=? AND state IN('pending','uploading','verifying')");
  count.bind(1, project_id).require_row();
  if (count.int64_at(0) >= 1) throw AppError("INVALID_TRANSITION", "已有进行中的共享迁移；须等待完成或显式中止");
  const std::string now = store::timestamp();
  const std::string id = base::uuid_v4();
  db.prepare(
        "INSERT INTO v2_promotions(id, project_id, initiated_by, state, from_revision, created_at, updated_at) "
        "VALUES(?,?,?,'pending',?,?,?)")
      .bind_all(id, project_id, initiator, project.revision, now, now)
      .run();
  tx.commit();
  json::Value out = json::Value::object();
  out["from_revision"] = project.revision;
  out["promotion_id"] = id;
  out["state"] = "pending";
  return out;
}

namespace {

// Completed, aborted and failed are final: nothing leads out of them, so a shared project does not
// become local again here. Steps cannot be skipped either; pending to verifying is refused.
bool allowed(std::string_view from, std::string_view to, const std::optional<std::string>& receipt) {
  const bool active = from == "pending" || from == "uploading" || from == "verifying";
  if (to == "aborted" || to == "failed") return active;
  if (from == "pending" && to == "uploading") return true;
  if (from == "uploading" && to == "verifying") return true;
  if (from == "verifying" && to == "completed") return receipt && !receipt->empty();
  return false;
}

}  // namespace

json::Value advance(const store::Store& store, std::string_view promotion_id, std::string_view target,
                    const std::optional<std::string>& receipt) {
  store::Lease db = store.lease();
  store::Transaction tx(db);
  auto row = db.prepare("SELECT project_id, state, from_revision FROM v2_promotions WHERE id=?");
  row.bind(1, promotion_id);
  if (!row.step()) throw AppError("NOT_FOUND", "迁移不存在");
  // The columns are copied out before the reset, because they can be read only while the statement
  // stands on its row.
  const std::string project_id = row.text_at(0);
  const std::string state = row.text_at(1);
  const std::int64_t from_revision = row.int64_at(2);
  row.reset();
  if (!allowed(state, target, receipt))
    throw AppError("INVALID_TRANSITION",
                   state + "→" + std::string(target) + " 不合法；completed 需要云侧确认回执");
  // json_set replaces just this key, so only the latest change is kept, for example
  // "pending->uploading". json_quote turns the bound text into a JSON string.
  db.prepare(
        "UPDATE v2_promotions SET state=?, updated_at=?, "
        "detail_json=json_set(detail_json,'$.last_transition',json_quote(?)) WHERE id=?")
      .bind_all(target, store::timestamp(), state + "->" + std::string(target), promotion_id)
      .run();
  tx.commit();
  json::Value out = json::Value::object();
  out["from_revision"] = from_revision;
  out["project_id"] = project_id;
  out["promotion_id"] = std::string(promotion_id);
  out["state"] = std::string(target);
  return out;
}

}  // namespace halvesta::agent
