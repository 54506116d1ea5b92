#pragma once
// The model identity a task is bound to: the first "model_binding" step of the task.
#include <optional>
#include <string>
#include <string_view>

#include "agent/types.h"
#include "base/json.h"
#include "store/db.h"

#include "policy/binding/model_binding.records.h"

namespace halvesta::agent::model_binding {

// The identity as JSON: absent optional members of the identity are left out; the observation
// writes both of its members.
json::Ordered text(const ModelIdentity& identity);

// Reads an identity (unknown members refused; optional members may be missing or null).
ModelIdentity read(const json::Ordered& v);

// The task's bound identity; none without a binding step. A body that does not read as a
// ModelIdentity (unknown members refused) is `contract_error`.
std::optional<ModelIdentity> load(store::Lease& db, std::string_view task_id);

// Binds `identity` to the task, or checks it against the binding: true when this call wrote the
// binding, false when an equal one existed. A different provider or binding, or a first binding
// of a task that already reached a model, ran a tool or reserved an image request, is the
// recovery refusal ("RECOVERY_ERROR").
bool ensure(store::Lease& db, const Task& task, const ModelIdentity& identity);

// The consent recipient id: "openai@" and the fingerprint of {accountId?, adapter, endpoint,
// model (the observation model when attached), version 1}.
std::string consent_provider(const ModelIdentity& identity);

// The main identity with the observation model attached (left out when both are equal). The two
// must share provider, account and endpoint: else "MODEL_ROLE_CONFIG_INVALID".
ModelIdentity with_observation(ModelIdentity main, const ModelIdentity& observation);

// The identity under which image observations are made and cached.
ModelIdentity observation_identity(const ModelIdentity& identity);

}  // namespace halvesta::agent::model_binding
