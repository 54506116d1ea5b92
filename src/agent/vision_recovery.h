#pragma once
// The hosted image-request reservations of a task, as checkpoints pin them.
#include <string_view>

#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent::vision_recovery {

// JSON null when the task has no "vision_reserved" step whose body holds an object under
// "hostedRequest"; else the fingerprint of the array of those bodies' texts (as JSON strings,
// unparsed), in step order.
json::Value binding(store::Lease& db, std::string_view task_id);

}  // namespace halvesta::agent::vision_recovery
