#pragma once
// The hosted image-request reservations of a task, as checkpoints pin them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent::vision_recovery {

// JSON null when the task has no "vision_reserved" step whose body holds an object under
// "hostedRequest"; else the fingerprint of the array of those bodies' texts (as JSON strings,
// unparsed), in step order.
json::Value binding(store::Lease& db, std::string_view task_id);

// The body of the task's newest hosted reservation without a "vision_settled" step of its call,
// parsed; none without one (`contract_error` when it does not parse).
std::optional<json::Value> reservation(store::Lease& db, std::string_view task_id);

// What the task view reads of a stored hosted request (an object, or the array of its seven
// fields in order): its request id and the number of images its prefetch uploaded. A value that
// does not fit is `contract_error`.
struct ReceiptView {
  std::string requestId;
  std::uint32_t uploaded = 0;
};
ReceiptView read_receipt(const json::Value& hosted_request);

}  // namespace halvesta::agent::vision_recovery
