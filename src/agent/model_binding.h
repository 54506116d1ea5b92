#pragma once
// The model identity a task is bound to: the first "model_binding" step of the task.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent::model_binding {

struct ObservationIdentity {
  std::string modelId;
  std::optional<std::string> capabilityProfileSha256;
  bool operator==(const ObservationIdentity&) const = default;
};

struct ModelIdentity {
  std::optional<std::string> accountId;
  std::string providerId;
  std::string modelId;
  std::string endpointSha256;
  std::optional<std::string> capabilityProfileSha256;
  std::optional<ObservationIdentity> observation;
  bool operator==(const ModelIdentity&) const = default;
};

// The identity as JSON: absent optional members of the identity are left out; the observation
// writes both of its members.
json::Ordered text(const ModelIdentity& identity);

// Reads an identity (unknown members refused; optional members may be missing or null).
ModelIdentity read(const json::Ordered& v);

// The task's bound identity; none without a binding step. A body that does not read as a
// ModelIdentity (unknown members refused) is `contract_error`.
std::optional<ModelIdentity> load(store::Lease& db, std::string_view task_id);

}  // namespace halvesta::agent::model_binding
