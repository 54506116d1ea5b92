#pragma once
// The agent engine as start-up builds it: the store, the model back-ends tasks may use (the
// default provider, the cloud provider that also looks at images, a native Anthropic or Gemini
// provider from the environment), the choice of the provider of one round, the identity a cloud
// task is bound to, the AI settings view, and an update notifier its owner may replace.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/cloud_auth.h"
#include "engine/dispatch.h"
#include "policy/ai_settings.h"
#include "policy/binding/model_binding.h"
#include "policy/router.h"
#include "providers/native.h"
#include "providers/openai.h"
#include "store/db.h"

namespace halvesta::agent::engine {

inline constexpr std::string_view kEngineVariable = "CORVALEN_AI_ENGINE";

using UpdateNotifier = std::function<void(const std::string& project_id)>;
// The withdrawal of a cancelled task's queued hosted image analysis, with the provider bound to the
// signed-in account; its failure is the request's error although the cancellation stays.
using Withdrawal = std::function<void(const providers::OpenAiProvider& bound, const Task& task)>;

class AgentEngine {
 public:
  // The native provider comes from the environment (Anthropic, else Gemini); a native route that
  // cannot be built is one line on standard error.
  static AgentEngine with_providers(store::Store store, providers::SharedProvider default_provider,
                                    std::shared_ptr<const providers::OpenAiProvider> cloud_provider);
  // The mock as default provider and the hosted provider of the cloud client as cloud provider.
  static AgentEngine hosted(store::Store store, std::shared_ptr<cloud::CloudAuth> cloud);
  // The local engine when "CORVALEN_AI_ENGINE" is exactly "local" (the mock, and the direct
  // OpenAI-style provider as cloud provider when a key is configured), else `hosted`.
  static AgentEngine from_env(store::Store store, std::shared_ptr<cloud::CloudAuth> cloud);

  // The provider that serves the task's next round, through route selection.
  providers::SharedProvider provider_for(const Task& task, const std::vector<policy::QualityEvaluation>& evaluations) const;
  // The identity a cloud task is bound to, with the image-observation model attached.
  model_binding::ModelIdentity model_binding() const;
  AiConfig ai_config() const;
  // Checks a grant against the image-observation provider, then records it.
  ConsentView set_consent(const ConsentRequest& request) const;

  void set_update_notifier(UpdateNotifier notifier) { *notifier_ = std::move(notifier); }
  // Without image analyses queued on the hosted service there is nothing to withdraw: none is set
  // until they exist.
  void set_withdrawal(Withdrawal withdrawal) { *withdrawal_ = std::move(withdrawal); }
  void withdraw(const providers::OpenAiProvider& bound, const Task& task) const {
    if (*withdrawal_) (*withdrawal_)(bound, task);
  }
  // Starts the background run of a queued task unless one is in flight (shared by every copy).
  void dispatch(const std::string& task_id) const { dispatcher_->dispatch(task_id); }
  // Waits until no background run is in flight, at most `timeout`; true when none is.
  bool wait_runs(std::chrono::milliseconds timeout) const { return dispatcher_->wait_idle(timeout); }
  // Whether this round runs quality first: the stored AI setting, read afresh (the engine itself
  // never changes). Takes a lease of its own.
  bool quality_first() const { return quality_first_ || policy::ai_settings::quality_first(store_); }
  // Called after each background run of a task.
  void notify(const std::string& project_id) const {
    if (*notifier_) (*notifier_)(project_id);
  }
  const store::Store& store() const { return store_; }
  // The rate card of a round of a task of that provider: the DeepSeek card when an "openai" task
  // runs on a cloud provider of that card, else the conservative one.
  policy::RateCard round_card(std::string_view provider_id) const {
    return provider_id == "openai" && cloud_provider_ && cloud_provider_->rate_card() == policy::RateCard::DeepSeekFlashPeak
               ? policy::RateCard::DeepSeekFlashPeak
               : policy::RateCard::LegacyConservative;
  }
  const std::shared_ptr<const providers::OpenAiProvider>& cloud_provider() const { return cloud_provider_; }
  const std::shared_ptr<const providers::OpenAiProvider>& observation_provider() const { return observation_provider_; }
  const std::shared_ptr<const providers::NativeProvider>& native_provider() const { return native_provider_; }
  const std::optional<policy::Route>& native_provider_route() const { return native_provider_route_; }
  const providers::SharedProvider& default_provider() const { return default_provider_; }

 private:
  explicit AgentEngine(store::Store store)
      : store_(std::move(store)), notifier_(std::make_shared<UpdateNotifier>()), withdrawal_(std::make_shared<Withdrawal>()) {}
  store::Store store_;
  policy::RegionPolicy region_policy_;
  std::optional<policy::Route> native_provider_route_;
  providers::SharedProvider default_provider_;
  std::shared_ptr<const providers::OpenAiProvider> cloud_provider_;
  std::shared_ptr<const providers::OpenAiProvider> observation_provider_;
  std::shared_ptr<const providers::NativeProvider> native_provider_;
  bool quality_first_ = false;
  std::shared_ptr<UpdateNotifier> notifier_;
  std::shared_ptr<Withdrawal> withdrawal_;
  std::shared_ptr<Dispatcher> dispatcher_;
};

}  // namespace halvesta::agent::engine
