/*
 * Assembles the agent engine and answers questions about its model back-ends. Building an engine
 * first fills the shared tool hooks, then picks the providers, and last creates the dispatcher
 * around a copy of the engine, so background runs find everything in place. Copies share the
 * notifier and the withdrawal hook through pointers, while the providers stay fixed after
 * construction. The const methods read those members for one round, one task binding, the settings
 * view or a consent; a missing provider becomes an error or a mock view.
 */
#include "engine/engine.h"

#include "engine/context.h"
#include "vision/ledger.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "base/text.h"
#include "bridges/photo_search.h"
#include "bridges/records/photo_judgment.h"
#include "bridges/selection_revision_context.h"
#include "cloud/keychain.h"
#include "creative_context/creative_reader.h"
#include "creative_context/creative_sections.h"
#include "engine/runtime.h"
#include "knowledge/knowledge.h"
#include "knowledge/semantic.h"
#include "policy/consent.h"
#include "providers/mock.h"
#include "tools/tools.h"

namespace halvesta::agent::engine {
namespace {

AppError consent_target_changed() {
  return AppError("CONSENT_TARGET_CHANGED", "图像授权对应的服务或模型已变化，请刷新服务信息并重新授权；未上传");
}

// A route that cannot be built gives an empty list instead of an error, so ai_config can still
// return a view; it reports configuration errors in fields of their own.
std::vector<std::string> route_capabilities(const providers::OpenAiProvider& p) {
  try {
    return p.route().capabilities;
  } catch (const AppError&) {
    return {};
  }
}

// The last four characters of a key (all of it when shorter).
std::string key_tail(const std::string& key) {
  std::size_t start = key.size(), count = 0;
  while (start > 0 && count < 4) {
    --start;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the cut lands
    // on the first byte of a character. For "abcdef" the loop stops at start 2 and returns "cdef".
    if ((static_cast<unsigned char>(key[start]) & 0xC0) != 0x80) ++count;
  }
  return key.substr(start);
}

// The dispatcher sends the four knowledge tools to the knowledge module, without a cloud client.
void plug_knowledge() {
  // The result query re-checks the task's checkpoint bindings through the context builder.
  vision::context_check() = [](const store::Store& s, const std::string& task_id) { ContextBuilder::build(s, task_id); };
  static std::mutex mu;
  std::lock_guard lock(mu);
  // Each engine built comes through here; once the hook is set, later calls leave it alone, and
  // the lock keeps two builders from both finding it empty.
  if (tools::branches().knowledge) return;
  tools::branches().knowledge = [](const std::string& name, const json::Value& args) {
    return knowledge::execute(name, args, nullptr);
  };
}

// The photo search and judgment tools, and the on-device ranking and vector cache their semantic prefetch uses.
void plug_photo_search() {
  static std::once_flag once;
  std::call_once(once, [] {
    namespace ks = knowledge::semantic;
    namespace ki = knowledge::semantic_index;
    photo_search::SemanticServices& services = photo_search::semantic_services();
    services.provider = ks::kProvider;
    services.rank = [](const std::string& query, std::vector<std::string> texts, std::vector<std::string> keys,
                       std::optional<std::filesystem::path> path, std::uint32_t budget_ms) {
      ks::SemanticRanking ranking = ks::rank_cached(query, std::move(texts), std::move(keys), std::move(path), budget_ms);
      photo_search::Ranked out;
      out.report = json::Value(ks::to_json(ranking.report));
      if (ranking.profile) out.profile = VectorProfile{ranking.profile->language, ranking.profile->revision,
                                                                      ranking.profile->dimensions};
      out.scores = std::move(ranking.scores);
      out.vectors = std::move(ranking.vectors);
      return out;
    };
    services.index_path = [](const store::Store& store, std::string_view project_id) {
      return ki::path(store, project_id);
    };
    services.publish = [](const std::filesystem::path& file, const VectorProfile& profile,
                          std::vector<PreparedVector> entries) {
      std::vector<ki::Entry> written;
      for (auto& e : entries) written.push_back({std::move(e.key), std::move(e.photo), std::move(e.vector)});
      return ki::publish(file, ki::Profile{profile.language, profile.revision, profile.dimensions}, std::move(written));
    };
    tools::branches().photo_search = [](store::Lease& db, Task& task, const std::vector<tools::PhotoSummary>& photos,
                                        const std::string& query, std::uint64_t limit, const ToolCall& call,
                                        const SemanticPrefetch* prefetch) {
      return photo_search::search(db, task, call, query, limit, photos, prefetch);
    };
    tools::branches().photo_judgment = [](store::Lease& db, Task& task, const json::Value& args) {
      return photo_judgment::explain(db, task, args);
    };
  });
}

// The two creative tools, and the frozen selection review their reader shows, owned by the
// review bridges above the reader.
void plug_creative() {
  static std::once_flag once;
  std::call_once(once, [] {
    tools::branches().creative = [](store::Lease& db, Task& task, const ToolCall& call) {
      return context::execute(db, task, call);
    };
    context::set_frozen_selection_page(
        [](store::Lease& db, std::string_view task_id, std::uint64_t offset,
           std::uint64_t limit) -> std::optional<json::Value> {
          const auto frozen = selection_revision_context::saved(db, task_id);
          if (!frozen) return std::nullopt;
          return selection_revision_context::preview(*frozen, offset, limit);
        });
  });
}

}  // namespace

AgentEngine AgentEngine::with_providers(store::Store store, providers::SharedProvider default_provider,
                                        std::shared_ptr<const providers::OpenAiProvider> cloud_provider) {
  // The hooks go in before the dispatcher exists, so no background run of this engine can reach a
  // tool whose hook is still empty.
  plug_knowledge();
  plug_photo_search();
  plug_creative();
  AgentEngine e(std::move(store));
  std::optional<std::shared_ptr<providers::NativeProvider>> native = providers::AnthropicProvider::from_env();
  // Gemini is looked at only when Anthropic's settings give no provider, so at most one native
  // provider is kept.
  if (!native) native = providers::GeminiProvider::from_env();
  if (native) {
    e.native_provider_ = *native;
    try {
      // The provider is already stored when its route is asked for. If that throws, the provider
      // stays set with an empty route, start-up goes on, and provider_for hands the empty route to
      // the router.
      e.native_provider_route_ = (*native)->native_route();
    } catch (const AppError& err) {
      std::cerr << "[agent] 原生供应商能力配置无效：" << err.message() << std::endl;
    }
  }
  e.default_provider_ = std::move(default_provider);
  e.cloud_provider_ = cloud_provider;
  // The OpenAI-style provider also looks at images, hosted or with the photographer's own key.
  e.observation_provider_ = cloud_provider;
  // A cancelled task's image analysis queued on the hosted service is withdrawn.
  e.set_withdrawal([store = e.store_](const providers::OpenAiProvider& bound, const Task& task) {
    // The hook captures the store and not the engine: a captured engine copy would hold
    // withdrawal_, which holds this hook, and neither would ever be freed.
    vision::cancel_for_task(store, bound, task.id);
  });
  // The runs use a copy made before the running-task set exists, so the set does not hold itself.
  const AgentEngine runner = e;
  // runner was copied while dispatcher_ was still null, so code running inside a job must not call
  // dispatch or wait_runs on the engine it is given. A task queued again during its run is picked
  // up by the dispatcher's own loop.
  e.dispatcher_ = Dispatcher::create(
      e.store_, [runner](const std::string& task_id) { run_inner(runner, task_id); },
      [notifier = e.notifier_](const std::string& project_id) {
        // notifier is the shared slot, not the function in it, so a function given to
        // set_update_notifier after construction is the one called here. An empty slot is skipped.
        if (*notifier) (*notifier)(project_id);
      });
  return e;
}

AgentEngine AgentEngine::hosted(store::Store store, std::shared_ptr<cloud::CloudAuth> cloud) {
  auto hosted = std::make_shared<const providers::OpenAiProvider>(providers::OpenAiProvider::hosted(std::move(cloud)));
  return with_providers(std::move(store), std::make_shared<const providers::MockProvider>(), std::move(hosted));
}

AgentEngine AgentEngine::from_env(store::Store store, std::shared_ptr<cloud::CloudAuth> cloud) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy. The
  // match is exact: unset, empty or "Local" all lead to the hosted engine.
  const char* v = std::getenv(std::string(kEngineVariable).c_str());
  if (v && std::string_view(v) == "local") {
    // A direct key (the variable or the keyring item) gives the local engine its OpenAI-style provider.
    std::shared_ptr<const providers::OpenAiProvider> direct;
    // Without a configured key direct stays null and the engine has no cloud provider: ai_config
    // then reports ready = false and model_binding throws.
    if (const std::optional<providers::OpenAiConfig> config = providers::OpenAiConfig::from_env()) {
      providers::CapabilityState capability;
      try {
        capability = policy::resolve(config->baseUrl, config->model);
      } catch (const AppError& e) {
        // Said once at start-up, as for the native providers: the drawer then shows the same error.
        std::cerr << "[agent] 模型能力配置无效：" << e.message() << std::endl;
        capability = providers::ConfigError{e.code(), e.message()};
      }
      direct = std::make_shared<const providers::OpenAiProvider>(providers::OpenAiProvider::build(*config, std::move(capability)));
    }
    return with_providers(std::move(store), std::make_shared<const providers::MockProvider>(), std::move(direct));
  }
  return hosted(std::move(store), std::move(cloud));
}

providers::SharedProvider AgentEngine::provider_for(const Task& task,
                                                    const std::vector<policy::QualityEvaluation>& evaluations) const {
  policy::RouteRequest req;
  // Read once because it can cost a lease and may change between reads; the price ceiling and the
  // request must agree on it.
  const bool quality = quality_first();
  req.evaluations = evaluations;
  req.maxPriceUsd = policy::router::max_price_usd(task.budget.maxCostMinorUsd, task.usage.costMinorUsd, quality);
  req.regionPolicy = region_policy_;
  req.taskType = policy::TaskType::AgentOrchestrate;
  req.qualityFirst = quality;
  std::optional<policy::Route> native;
  // native carries the route of the task's own provider. It stays empty for other provider ids,
  // and for "openai" without a cloud provider; the choice is then left to the router.
  if (task.providerId == "anthropic" || task.providerId == "gemini") native = native_provider_route_;
  else if (task.providerId == "openai" && cloud_provider_) native = cloud_provider_->route();
  const policy::Route chosen = policy::router::route_for_provider(req, task.providerId, native);
  if (chosen.provider == "anthropic" || chosen.provider == "gemini") {
    if (!native_provider_) throw AppError("MODEL_CAPABILITY_MISSING", "原生提供方不可用");
    return native_provider_;
  }
  if (chosen.provider == "openai") {
    if (!cloud_provider_) throw AppError("MODEL_CAPABILITY_MISSING", "云端提供方不可用");
    // A fresh account-bound provider is made for each call; the shared cloud_provider_ is const
    // and stays as it is.
    return std::make_shared<const providers::OpenAiProvider>(cloud_provider_->bind_account());
  }
  return default_provider_;
}

model_binding::ModelIdentity AgentEngine::model_binding() const {
  if (!cloud_provider_) throw AppError("MODEL_CAPABILITY_MISSING", "云端提供方不可用");
  const providers::OpenAiProvider& observer = observation_provider_ ? *observation_provider_ : *cloud_provider_;
  return model_binding::with_observation(cloud_provider_->identity(), observer.identity());
}

AiConfig AgentEngine::ai_config() const {
  AiConfig c;
  if (!cloud_provider_) {
    c.providerId = "mock";
    c.modelId = "metadata-mock-1";
    c.ready = false;
    c.promptVersion = "m2-mock-2";
    return c;
  }
  const providers::OpenAiProvider& cloud = *cloud_provider_;
  c.providerId = "openai";
  c.modelId = cloud.model();
  c.ready = true;
  c.baseUrl = cloud.base_url();
  c.promptVersion = "m3-openai-17";
  c.capabilities = route_capabilities(cloud);
  c.capabilitySource = cloud.capability_source();
  c.configurationError = cloud.configuration_error_for(policy::TaskType::AgentOrchestrate);
  const providers::OpenAiProvider& observer = observation_provider_ ? *observation_provider_ : cloud;
  c.observation = ObservationModelConfig{observer.model(), route_capabilities(observer), observer.capability_source(),
                                         observer.configuration_error_for(policy::TaskType::VisionObserve)};
  c.consentProvider = model_binding::consent_provider(observer.identity());
  if (cloud.is_hosted()) {
    c.keySource = "halvesta";
  } else {
    // Only a tail of the photographer's own key enters the view. keySource is filled only if the
    // key resolved now equals the one in use; after a changed variable or keyring item it keeps
    // its default instead of naming the wrong source.
    c.apiKeyTail = key_tail(cloud.api_key());
    // The key is resolved as the provider resolves it: the variable, else the keyring.
    if (const auto key = cloud::keychain::resolve_api_key(); key && key->first == cloud.api_key()) c.keySource = key->second;
  }
  return c;
}

ConsentView AgentEngine::set_consent(const ConsentRequest& request) const {
  // A denial needs no provider, so it can be recorded even when no cloud provider is configured. A
  // grant, handled below, must name the observer that would receive the images.
  if (request.mode == "deny") {
    if (request.provider != "openai") throw consent_target_changed();
  } else {
    if (!observation_provider_) throw consent_target_changed();
    // The expected name is derived from the observer's identity, so a grant naming anything else
    // is turned away before it is stored.
    if (request.provider != model_binding::consent_provider(observation_provider_->identity())) throw consent_target_changed();
    const std::vector<std::string> caps = observation_provider_->route().capabilities;
    for (const char* need : {"vision", "structured_output", "instruction_following"})
      if (std::find(caps.begin(), caps.end(), need) == caps.end())
        throw AppError("MODEL_CAPABILITY_MISSING", "当前服务不支持图像观察，未创建授权");
  }
  return policy::consent::set(store_, request);
}

}  // namespace halvesta::agent::engine
