/*
 * Marks the tasks left executing as interrupted, all in one transaction that rolls back unless the
 * commit is reached.
 */
#include "agent/lifecycle.h"

#include <string>
#include <utility>
#include <vector>

#include "agent/store.h"

namespace halvesta::agent {

void recover(const store::Store& store) {
  store::Lease db = store.lease();
  store::Transaction tx(db);
  // The rows are collected and the select is closed before `transition` changes the states that
  // the select filters on.
  std::vector<std::pair<std::string, std::string>> executing;  // id, state
  {
    auto st = db.prepare("SELECT id, state FROM agent_tasks WHERE state IN('queued','planning','running')");
    while (st.step()) executing.emplace_back(st.text_at(0), st.text_at(1));
  }
  for (const auto& [id, state] : executing) transition(db, id, state, "interrupted", kInterruptedReason);
  tx.commit();
}

}  // namespace halvesta::agent
