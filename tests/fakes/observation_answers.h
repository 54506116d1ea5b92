#pragma once
// The hosted observation model's answers as the fake cloud sends them: one photo's observation,
// and a completed job whose answer observes a list of photos.
#include <string>
#include <vector>

#include "base/json.h"

namespace halvesta::testing {

inline json::Value observation(const std::string& id) {
  return {{"interpretation", "读作" + id}, {"photo_id", id}, {"uncertainty", "光线"}, {"visible_facts", {"fact " + id}}};
}

// A completed job observing `ids` under `id` ("{requestId}": the id the client chose).
inline std::string completed_job(const std::vector<std::string>& ids, const std::string& id = "{requestId}") {
  json::Value list = json::Value::array();
  for (const std::string& p : ids) list.push_back(observation(p));
  const json::Value text = {{"type", "output_text"}, {"text", json::canonical(json::Value{{"observations", list}})}};
  const json::Value result = {
      {"status", "completed"},
      {"model", "deepseek-flash"},
      {"output", json::Value::array({{{"type", "message"}, {"content", json::Value::array({text})}}})},
      {"usage", {{"input_tokens", 1000}, {"output_tokens", 500}, {"total_tokens", 1500}}}};
  return json::canonical(json::Value{{"jobId", id}, {"state", "COMPLETED"}, {"result", result}});
}

}  // namespace halvesta::testing
