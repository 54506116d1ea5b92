#include "engine/task_operations.h"

#include <limits>

#include "agent/budget.h"
#include "agent/projection/checkpoint.h"
#include "agent/store.h"

namespace halvesta::agent {

void agent_state(const store::Store& store, std::string_view task_id, std::string_view state,
                 std::string_view reason) {
  store::Lease db = store.lease();
  store::Transaction tx(db);
  Task task = load(db, task_id);
  transition(db, task, state, reason);
  checkpoint(db, task);
  tx.commit();
}

void agent_elapsed(const store::Store& store, std::string_view task_id, std::uint64_t charged_ms,
                   const AppError* failure) {
  store::Lease db = store.lease();
  store::Transaction tx(db);
  Task task = load(db, task_id);
  if (task.state != "running") return;  // rolled back: nothing to commit
  // The column is a signed 64-bit integer: a larger value would be stored negative and read back
  // as nothing, so the sum stops at the largest value it can hold.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  task.elapsedMs = task.elapsedMs > kMax - std::min(charged_ms, kMax) ? kMax : task.elapsedMs + charged_ms;
  step(db, task.id, "model_wait_settled", json::Value{{"chargedMs", charged_ms}, {"round", task.usage.modelTurns}},
       "已结算失败/超时等待，未重复执行工具");
  // The provider's code and message only: they never carry the key or the answer's body.
  if (failure)
    step(db, task.id, "model_call_failed",
         json::Value{{"code", failure->code()}, {"message", failure->message()}, {"round", task.usage.modelTurns}},
         "模型调用失败；这一轮的预留保留，未执行工具");
  save(db, task);
  tx.commit();
}

void agent_budget_stop(const store::Store& store, std::string_view task_id, const AppError& error) {
  store::Lease db = store.lease();
  store::Transaction tx(db);
  Task task = load(db, task_id);
  if (task.state != "running") return;
  budget::record_budget_stop(db, task, error);
  checkpoint(db, task);
  tx.commit();
}

}  // namespace halvesta::agent
