/*
 * Reads a task's grant row and reduces the parsed grant to a fingerprint, so that a changed grant
 * can be noticed by comparing two short values.
 */
#include "policy/binding/task_scope.h"

#include "agent/store.h"
#include "store/json_text.h"

namespace halvesta::agent::task_scope {

std::optional<json::Value> stored(store::Lease& db, std::string_view task_id) {
  auto st = db.prepare("SELECT grant_json FROM agent_task_grants WHERE task_id=?");
  st.bind(1, task_id);
  if (!st.step()) return std::nullopt;
  return parse<json::Value>(st.text_at(0));
}

json::Value binding(store::Lease& db, const Task& task) {
  const std::optional<json::Value> grant = stored(db, task.id);
  // Both arms are wrapped in json::Value to give the conditional one type.
  return grant ? json::Value(store::fingerprint(*grant)) : json::Value(nullptr);
}

}  // namespace halvesta::agent::task_scope
