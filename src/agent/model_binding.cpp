/*
 * Converts a model identity between its stored JSON and its struct, and loads the one a task is
 * bound to. `load` fetches the step body and parses it into a `ModelIdentity`, for which `read`
 * defines the accepted members; `text` produces the form that `read` accepts.
 */
#include "agent/model_binding.h"

#include "agent/record_reader.h"
#include "agent/store.h"

namespace halvesta::agent::model_binding {

namespace {
ObservationIdentity read_observation(const reader::J& v) {
  static constexpr reader::Member kMembers[] = {{"modelId"}, {"capabilityProfileSha256", false}};
  ObservationIdentity o;
  // The index is the member's place in `kMembers`, so the table and the branches must change
  // together.
  reader::read_members(v, "ObservationIdentity", kMembers, reader::Unknown::Refuse, [&](std::size_t i, const reader::J& m) {
    if (i == 0) o.modelId = reader::text_of(m);
    else o.capabilityProfileSha256 = reader::opt_text_of(m);
  });
  return o;
}

}  // namespace

ModelIdentity read(const reader::J& v) {
  // Entries marked false are optional. Their order is tied to the case numbers below: inserting an
  // entry in the middle without renumbering would put values into the wrong fields.
  static constexpr reader::Member kMembers[] = {{"accountId", false},     {"providerId"},
                                        {"modelId"},              {"endpointSha256"},
                                        {"capabilityProfileSha256", false}, {"observation", false}};
  ModelIdentity id;
  reader::read_members(v, "ModelIdentity", kMembers, reader::Unknown::Refuse, [&](std::size_t i, const reader::J& m) {
    switch (i) {
      case 0: id.accountId = reader::opt_text_of(m); break;
      case 1: id.providerId = reader::text_of(m); break;
      case 2: id.modelId = reader::text_of(m); break;
      case 3: id.endpointSha256 = reader::text_of(m); break;
      case 4: id.capabilityProfileSha256 = reader::opt_text_of(m); break;
      default: id.observation = reader::opt_record<ObservationIdentity>(m, read_observation); break;
    }
  });
  return id;
}

// An identity without an account has no `accountId` key at all, whereas an observation without a
// profile digest writes that key as null. `read` takes both forms as an empty optional, so the
// struct survives the round trip.
json::Ordered text(const ModelIdentity& identity) {
  json::Ordered o = json::ordered_object(6);
  if (identity.accountId) o["accountId"] = *identity.accountId;
  o["providerId"] = identity.providerId;
  o["modelId"] = identity.modelId;
  o["endpointSha256"] = identity.endpointSha256;
  if (identity.capabilityProfileSha256) o["capabilityProfileSha256"] = *identity.capabilityProfileSha256;
  if (identity.observation) {
    json::Ordered obs = json::ordered_object(2);
    obs["modelId"] = identity.observation->modelId;
    obs["capabilityProfileSha256"] = identity.observation->capabilityProfileSha256
                                         ? json::Ordered(*identity.observation->capabilityProfileSha256)
                                         : json::Ordered(nullptr);
    o["observation"] = std::move(obs);
  }
  return o;
}

// The lowest step id wins, so a binding step added later does not change the identity of the task.
std::optional<ModelIdentity> load(store::Lease& db, std::string_view task_id) {
  auto st = db.prepare("SELECT body_json FROM agent_steps WHERE task_id=? AND kind='model_binding' ORDER BY id LIMIT 1");
  st.bind(1, task_id);
  if (!st.step()) return std::nullopt;
  return parse<ModelIdentity>(st.text_at(0));
}

}  // namespace halvesta::agent::model_binding
