/*
 * Looks up a task's hosted image reservations in its step log and extracts the little that a task
 * view needs from a stored request. A reservation and its settlement are separate steps joined by
 * the call id in their bodies, so an open reservation is one with no matching settlement. The two
 * queries and the receipt reader share no state and can be called in any order.
 */
#include "vision/reservations/vision_recovery.h"

#include "agent/store.h"
#include "agent/types.h"
#include "store/json_text.h"

namespace halvesta::agent::vision_recovery {

json::Value binding(store::Lease& db, std::string_view task_id) {
  auto st = db.prepare(
      "SELECT body_json FROM agent_steps WHERE task_id=? AND kind='vision_reserved' AND "
      "json_type(body_json,'$.hostedRequest')='object' ORDER BY id");
  st.bind(1, task_id);
  // Settled reservations are included, so a settlement alone does not alter the result. The
  // query's order by id keeps the array, and so its fingerprint, repeatable.
  json::Value bodies = json::Value::array();
  while (st.step()) bodies.push_back(st.text_at(0));
  return bodies.empty() ? json::Value(nullptr) : json::Value(store::fingerprint(bodies));
}

std::optional<json::Value> reservation(store::Lease& db, std::string_view task_id) {
  // A reservation body without a callId compares as SQL NULL, matches no settlement and therefore
  // counts as open.
  auto st = db.prepare(
      "SELECT r.body_json FROM agent_steps r WHERE r.task_id=? AND r.kind='vision_reserved' AND "
      "json_type(r.body_json,'$.hostedRequest')='object' AND NOT EXISTS(SELECT 1 FROM agent_steps s WHERE "
      "s.task_id=r.task_id AND s.kind='vision_settled' AND "
      "json_extract(s.body_json,'$.callId')=json_extract(r.body_json,'$.callId')) ORDER BY r.id DESC LIMIT 1");
  st.bind(1, task_id);
  if (!st.step()) return std::nullopt;
  return parse<json::Value>(st.text_at(0));
}

ReceiptView read_receipt(const json::Value& hosted_request) {
  const json::Value* request_id = nullptr;
  const json::Value* prefetch = nullptr;
  if (hosted_request.is_object()) {
    const auto r = hosted_request.find("requestId");
    const auto p = hosted_request.find("prefetch");
    if (r != hosted_request.end()) request_id = &*r;
    if (p != hosted_request.end()) prefetch = &*p;
  } else if (hosted_request.is_array() && hosted_request.size() == 7) {
    // These positions follow the field order of VisionReceipt, where requestId is second and
    // prefetch last; moving a field there breaks this reader.
    request_id = &hosted_request[1];
    prefetch = &hosted_request[6];
  } else {
    throw contract_error("invalid type: " + json::describe(hosted_request) + ", expected struct VisionReceipt");
  }
  if (!request_id || !request_id->is_string()) throw contract_error("missing or invalid field `requestId`");
  ReceiptView out;
  out.requestId = request_id->get<std::string>();
  const auto uploaded = prefetch && prefetch->is_object() ? prefetch->find("uploaded") : json::Value::const_iterator();
  // The tests short-circuit, so the iterator is used only when prefetch is an object. Unsigned and
  // signed integers are compared in their own types, so neither a huge nor a negative count can
  // slip through the cast: 4294967295 fits, 4294967296 does not.
  const bool fits = prefetch && prefetch->is_object() && uploaded != prefetch->end() &&
                    uploaded->is_number_integer() &&
                    (uploaded->is_number_unsigned() ? uploaded->get<std::uint64_t>() <= 0xFFFFFFFFu
                                                    : uploaded->get<std::int64_t>() >= 0 &&
                                                          uploaded->get<std::int64_t>() <= 0xFFFFFFFFll);
  if (!fits) throw contract_error("missing or invalid field `prefetch.uploaded`");
  out.uploaded = static_cast<std::uint32_t>(uploaded->get<std::int64_t>());
  return out;
}

}  // namespace halvesta::agent::vision_recovery
