/*
 * Holds the helpers that vendor rounds share for prompt text and JSON lookup, and the default
 * behaviour of a provider without its own route or token counts.
 */
#include "providers/provider.h"
#include "base/record.h"

#include "providers/provider.declarations.h"

namespace halvesta::agent::providers {

json::Ordered text(const ModelTokenUsage& r) { return record::ordered(r); }

std::string task_brief(const Task& task) {
  return "编辑目标：" + task.goal + "\n项目 ID：" + task.projectId + "\n任务 ID：" + task.id +
         "\n目标张数：" + std::to_string(task.targetCount) +
         "\n当前选区：" + std::to_string(task.selectedPhotoIds.size()) + " 张";
}

json::Value context_data(const json::Value& layers) {
  json::Value data = layers;
  // Works on the copy, so the request's layers keep their system text.
  if (data.is_object()) data.erase("system");
  return data;
}

const json::Value& member(const json::Value& value, const char* key) {
  // Static, so the returned reference stays valid and lookups can be chained through missing
  // members. Otherwise the reference points into the argument, which must outlive it.
  static const json::Value null_value;
  if (!value.is_object()) return null_value;
  const auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

policy::Route ModelProvider::native_route() const {
  throw AppError("PERMISSION_DENIED", "该供应商无原生路由快照");
}

MeteredOutcome ModelProvider::generate_metered(const ModelTurnRequest& request) const {
  return {generate(request), std::nullopt};
}

}  // namespace halvesta::agent::providers
