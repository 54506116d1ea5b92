#include "engine/recovery.h"

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "agent/projection/checkpoint.h"
#include "agent/store.h"

namespace halvesta::agent {
namespace {

// The failed move of a task that cannot be recovered, written from its state columns alone since
// its row may not read as a task.
void fail_unrecoverable(store::Lease& db, const std::string& id, const std::string& state, const AppError& error) {
  const std::string reason = error.code() + "：" + error.message();
  store::Savepoint sp(db, "recover_failed_task");
  db.prepare("UPDATE agent_tasks SET state='failed',reason=?,updated_at=? WHERE id=?")
      .bind_all(reason, store::timestamp(), id)
      .run();
  step(db, id, "state", json::Value{{"from", state}, {"to", "failed"}}, reason);
  sp.release();
  std::cerr << "agent task " << id << " could not be recovered and has failed: " << reason << std::endl;
}

}  // namespace

void recover(const store::Store& store, const base::Clock& clock) {
  store::Lease db = store.lease();
  store::Transaction tx(db);
  std::vector<std::pair<std::string, std::string>> executing;  // id, state
  {
    auto st = db.prepare("SELECT id,state FROM agent_tasks WHERE state IN('queued','planning','running')");
    while (st.step()) executing.emplace_back(st.text_at(0), st.text_at(1));
  }
  for (const auto& [id, state] : executing) {
    try {
      store::Savepoint sp(db, "recover_task");
      Task task = load(db, id);
      settle_waiting(db, task, kInterruptedSettlement, clock);
      transition(db, task, "interrupted", kInterruptedReason);
      checkpoint(db, task);
      sp.release();
    } catch (const AppError& e) {
      if (e.retriable()) throw;  // the database itself failed: this start stops
      fail_unrecoverable(db, id, state, e);
    }
  }
  tx.commit();
}

}  // namespace halvesta::agent
