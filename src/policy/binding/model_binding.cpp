/*
 * Ties a task to the model identity it started with, by storing that identity as a step of the
 * task and comparing later ones against it. ensure() asks load() for the stored identity, then
 * writes the first one, accepts an equal one or throws. The remaining functions work on identity
 * values without the database and handle the optional second model that observes images.
 */
#include "policy/binding/model_binding.h"

#include "agent/record_reader.h"
#include "agent/store.h"
#include "store/json_text.h"

#include "policy/binding/model_binding.declarations.h"

namespace halvesta::agent::model_binding {

ModelIdentity read(const reader::J& v) { return reader::read_record<ModelIdentity>(v); }

json::Ordered text(const ModelIdentity& identity) { return record::ordered(identity); }

std::optional<ModelIdentity> load(store::Lease& db, std::string_view task_id) {
  // The lowest id wins, so a later binding step could not replace the first.
  auto st = db.prepare("SELECT body_json FROM agent_steps WHERE task_id=? AND kind='model_binding' ORDER BY id LIMIT 1");
  st.bind(1, task_id);
  if (!st.step()) return std::nullopt;
  ModelIdentity out;
  parse_column(st.text_at(0), [&](const json::Ordered& v) { out = read(v); });
  return out;
}

namespace {
AppError recovery_refusal() {
  return AppError("RECOVERY_ERROR",
                  "模型、服务端点或能力配置已变化，或旧任务缺少可信身份绑定；请重新委托，不能自动更换服务方续跑");
}
}  // namespace

bool ensure(store::Lease& db, const Task& task, const ModelIdentity& identity) {
  // Checked before the database is read, so a provider mismatch is refused for bound and unbound
  // tasks alike.
  if (identity.providerId != task.providerId) throw recovery_refusal();
  if (const std::optional<ModelIdentity> bound = load(db, task.id)) {
    if (*bound == identity) return false;
    throw recovery_refusal();
  }
  auto st = db.prepare("SELECT COUNT(*) FROM agent_steps WHERE task_id=? AND kind IN('model','tool','vision_reserved')");
  st.bind(1, task.id);
  st.require_row();
  // A turn count, a recorded step or a pending item each show that the task has already begun, so
  // its earlier model can no longer be established.
  if (task.usage.modelTurns != 0 || st.int64_at(0) > 0 || task.pending) throw recovery_refusal();
  step(db, task.id, "model_binding", json::Value(text(identity)), "已绑定实际模型与端点身份；质量尚未评测");
  return true;
}

std::string consent_provider(const ModelIdentity& identity) {
  json::Value o = json::Value::object();
  if (identity.accountId) o["accountId"] = *identity.accountId;
  o["adapter"] = identity.providerId;
  o["endpoint"] = identity.endpointSha256;
  // With main model A and observation model B the id names B, the same id that B alone gets at
  // this endpoint and account.
  o["model"] = identity.observation ? identity.observation->modelId : identity.modelId;
  o["version"] = 1;
  return "openai@" + store::fingerprint(o);
}

ModelIdentity with_observation(ModelIdentity main, const ModelIdentity& observation) {
  // The observation identity must be a plain one; one that carries an observation of its own is
  // refused too.
  if (main.providerId != observation.providerId || main.accountId != observation.accountId ||
      main.endpointSha256 != observation.endpointSha256 || observation.observation)
    throw AppError("MODEL_ROLE_CONFIG_INVALID", "图像观察与策展必须使用同一服务端点；未发送数据");
  if (main == observation) return main;  // neither carries an observation then
  main.observation = ObservationIdentity{observation.modelId, observation.capabilityProfileSha256};
  return main;
}

ModelIdentity observation_identity(const ModelIdentity& identity) {
  ModelIdentity copy = identity;
  if (copy.observation) {
    // The observation model takes the main model's place, while provider, account and endpoint
    // stay, as with_observation() required them to be equal.
    copy.modelId = copy.observation->modelId;
    copy.capabilityProfileSha256 = copy.observation->capabilityProfileSha256;
    copy.observation.reset();
  }
  return copy;
}

}  // namespace halvesta::agent::model_binding
