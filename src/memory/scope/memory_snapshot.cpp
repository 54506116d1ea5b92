/*
 * Condenses the current memory scope into a fingerprint and holds a task to the one it was bound
 * to. snapshot combines the switch, the count of switch commands, the provider, the target's local
 * state and a mark for each source project; validate builds it again and refuses the task on a
 * difference.
 */
#include "memory/scope/memory_snapshot.h"

#include "engine/promotion/promotion.h"
#include "store/json_text.h"

namespace halvesta::agent::memory_scope {

std::int64_t revision(store::Lease& db, std::string_view project_id) {
  auto st = db.prepare("SELECT COUNT(*) FROM memory_commands WHERE project_id=? AND changed=1");
  st.bind(1, project_id);
  st.require_row();
  return st.int64_at(0);
}

Settings settings(store::Lease& db) {
  // Both sources are always read; neither wins alone.
  auto row = db.prepare("SELECT cross_project_enabled,updated_at FROM memory_scope_settings WHERE user_id='local'");
  const bool has_row = row.step();
  const std::int64_t stored = has_row ? row.int64_at(0) : 0;
  const std::string updated_at = has_row ? row.text_at(1) : std::string();
  auto journal = db.prepare(
      "SELECT json_extract(command_json,'$.enabled') FROM memory_commands WHERE changed=1 AND "
      "json_extract(command_json,'$.type')='SetCrossProjectMemory' ORDER BY rowid DESC LIMIT 1");
  // No switch command, or one without a value, reads as off.
  const bool journal_on = journal.step() && !journal.is_null_at(0) && journal.int64_at(0) == 1;
  if (!has_row) return {};
  return {stored == 1 && journal_on, updated_at};
}

std::vector<std::string> sources(store::Lease& db, std::string_view project_id) {
  if (local_state(db, project_id) != PromotionState::Local) return {};
  // Asking for 101 rows is enough to tell that the limit is passed: 100 ids are returned, 101
  // throw. The fixed order matters too, because the ids go into the fingerprint as an array.
  auto st = db.prepare(
      "SELECT p.id FROM projects p WHERE p.id<>? AND p.deleted_at IS NULL AND NOT EXISTS(SELECT 1 FROM v2_promotions v "
      "WHERE v.project_id=p.id AND v.state IN('pending','uploading','verifying','completed')) ORDER BY p.id LIMIT 101");
  st.bind(1, project_id);
  std::vector<std::string> ids;
  while (st.step()) ids.push_back(st.text_at(0));
  if (ids.size() > 100)
    throw AppError("MEMORY_SCOPE_LIMIT", "本地来源项目超过 100 个；请关闭跨项目记忆后重新委托");
  return ids;
}

// Switching off and on again restores the switch but raises this count by 2, so a binding made
// before no longer matches.
std::int64_t grant_epoch(store::Lease& db) {
  auto st = db.prepare(
      "SELECT COUNT(*) FROM memory_commands WHERE changed=1 AND "
      "json_extract(command_json,'$.type')='SetCrossProjectMemory'");
  st.require_row();
  return st.int64_at(0);
}

bool may_use_author(store::Lease& db, std::string_view project_id, std::string_view provider_id) {
  if (provider_id != "mock") return false;
  if (!settings(db).crossProjectEnabled) return false;
  return local_state(db, project_id) == PromotionState::Local;
}

Binding snapshot(store::Lease& db, std::string_view project_id, std::string_view provider_id) {
  const Settings grant = settings(db);
  const bool target_local = local_state(db, project_id) == PromotionState::Local;
  const bool cross = grant.crossProjectEnabled && provider_id == "mock" && target_local;
  json::Value source_rows = json::Value::array();
  // Without cross-project reading the source list stays empty, so changes in other projects do not
  // disturb the binding.
  if (cross) {
    for (const std::string& id : sources(db, project_id)) {
      // The highest evidence id and the revision mark a source's state: new evidence can turn (57,
      // 4) into (58, 4), which changes the fingerprint. A project without evidence gives 0.
      auto high = db.prepare("SELECT COALESCE(MAX(id),0) FROM preference_evidence WHERE project_id=?");
      high.bind(1, id);
      high.require_row();
      source_rows.push_back(json::Value::array({id, high.int64_at(0), revision(db, id)}));
    }
  }
  const json::Value snapshot_value = {
      {"epoch", grant_epoch(db)},
      {"grant", {{"crossProjectEnabled", grant.crossProjectEnabled}, {"updatedAt", grant.updatedAt}}},
      {"provider", provider_id},
      {"sources", source_rows},
      {"targetLocal", target_local}};
  return {1, cross, store::fingerprint(snapshot_value)};
}

AppError scope_changed() {
  return AppError("MEMORY_SCOPE_CHANGED", "作者记忆授权或来源已变化，请基于当前记忆重新委托");
}

std::optional<Binding> validate(store::Lease& db, std::string_view task_id, std::string_view project_id,
                                std::string_view provider_id) {
  const std::optional<Binding> stored = load(db, task_id);
  if (stored) {
    const Binding fresh = snapshot(db, project_id, provider_id);
    if (stored->version != fresh.version || stored->crossProject != fresh.crossProject ||
        stored->fingerprint != fresh.fingerprint)
      throw scope_changed();
    return stored;
  }
  // A task without a binding passes only if the switch is off and no command ever changed it.
  // Turned on and off again, it is off but the epoch is 2, so the task is refused.
  if (settings(db).crossProjectEnabled) throw scope_changed();
  if (grant_epoch(db) != 0) throw scope_changed();
  return std::nullopt;
}

}  // namespace halvesta::agent::memory_scope
