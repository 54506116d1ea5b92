#include "agent/engine/requests.h"

namespace halvesta::agent::engine {

json::Value success_envelope(std::string_view request_id, const Task& task) {
  return {{"data", {{"taskId", task.id}}}, {"error", nullptr}, {"ok", true}, {"requestId", request_id},
          {"revision", nullptr}};
}

json::Value failure_envelope(std::string_view request_id, const AppError& error) {
  json::Value revision = nullptr;
  if (error.current_revision()) revision = *error.current_revision();
  return {{"data", nullptr},
          {"error", {{"code", error.code()}, {"message", error.message()}, {"retryable", error.retriable()}}},
          {"ok", false},
          {"requestId", request_id},
          {"revision", revision}};
}

}  // namespace halvesta::agent::engine
