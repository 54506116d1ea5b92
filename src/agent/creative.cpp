/*
 * Reads what a task's stored messages and grant say about creative context, and picks knowledge
 * entries out of a tool result. The functions do not call one another and share no state.
 */
#include "agent/creative.h"

#include "agent/store.h"
#include "agent/task_scope.h"

namespace halvesta::agent::creative {

// When a task has several continuation messages, the one with the lowest id wins.
json::Value continuation(store::Lease& db, std::string_view task_id) {
  auto st = db.prepare(
      "SELECT body FROM task_messages WHERE task_id=? AND kind='creative_continuation' ORDER BY id LIMIT 1");
  st.bind(1, task_id);
  if (!st.step()) return nullptr;
  return parse<json::Value>(st.text_at(0));
}

// Gives null or throws: a grant that lists `read_creative_context` raises RECOVERY_ERROR, while a
// missing or malformed grant counts as not listing it.
json::Value binding(store::Lease& db, const Task& task) {
  const std::optional<json::Value> grant = task_scope::stored(db, task.id);
  if (!grant || !grant->is_object()) return nullptr;
  const auto tools = grant->find("tools");
  if (tools == grant->end() || !tools->is_array()) return nullptr;
  for (const json::Value& tool : *tools)
    if (tool == "read_creative_context")
      throw AppError("RECOVERY_ERROR", "任务授权与当前范围不一致，请重新委托");
  return nullptr;
}

std::vector<json::Value> references(store::Lease&, std::string_view) { return {}; }

std::vector<json::Value> knowledge_entities(std::string_view tool, const json::Value& result) {
  std::vector<json::Value> out;
  if (!result.is_object()) return out;
  auto list = [&](const char* key) {
    const auto it = result.find(key);
    if (it != result.end() && it->is_array())
      for (const json::Value& e : *it) out.push_back(e);
  };
  // The first two tools yield the array's elements as they stand; the comparison yields seriesA,
  // then seriesB, skipping one that is not an object. Another tool name gives an empty list.
  if (tool == "get_photobook_structure") list("photobooks");
  else if (tool == "search_photographers") list("photographers");
  else if (tool == "compare_photography_series")
    for (const char* key : {"seriesA", "seriesB"}) {
      const auto it = result.find(key);
      if (it != result.end() && it->is_object()) out.push_back(*it);
    }
  return out;
}

}  // namespace halvesta::agent::creative
