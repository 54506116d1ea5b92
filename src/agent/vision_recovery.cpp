/*
 * Fingerprints the stored bodies of a task's hosted vision reservations, in id order.
 */
#include "agent/vision_recovery.h"

#include "agent/types.h"
#include "store/json_text.h"

namespace halvesta::agent::vision_recovery {

json::Value binding(store::Lease& db, std::string_view task_id) {
  // json_type yields NULL for a missing path, which never equals 'object', so those steps drop
  // out.
  auto st = db.prepare(
      "SELECT body_json FROM agent_steps WHERE task_id=? AND kind='vision_reserved' AND "
      "json_type(body_json,'$.hostedRequest')='object' ORDER BY id");
  st.bind(1, task_id);
  json::Value bodies = json::Value::array();
  while (st.step()) bodies.push_back(st.text_at(0));
  return bodies.empty() ? json::Value(nullptr) : json::Value(store::fingerprint(bodies));
}

}  // namespace halvesta::agent::vision_recovery
