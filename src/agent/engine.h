#pragma once
// The agent engine as start-up builds it: over the store, with the hosted AI account of the cloud
// client as its model provider, and an update notifier its owner may replace before first use.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/cloud_auth.h"
#include "store/db.h"

namespace halvesta::agent {

// The part of the AI settings view that the diagnostics report reads.
struct AiConfig {
  std::string provider_id;
  bool ready = false;
  std::optional<std::string> key_source;
};

using UpdateNotifier = std::function<void(const std::string& project_id)>;

class AgentEngine {
 public:
  // The engine of the application: the hosted provider ("openai", key from the "halvesta"
  // account) and a notifier that does nothing.
  static AgentEngine hosted(store::Store store, std::shared_ptr<cloud::CloudAuth> cloud);

  AiConfig ai_config() const;
  void set_update_notifier(UpdateNotifier notifier) { *notifier_ = std::move(notifier); }
  // Called after each background run of a task.
  void notify(const std::string& project_id) const {
    if (*notifier_) (*notifier_)(project_id);
  }
  const store::Store& store() const { return store_; }

 private:
  AgentEngine(store::Store store, std::shared_ptr<cloud::CloudAuth> cloud)
      : store_(std::move(store)), cloud_(std::move(cloud)), notifier_(std::make_shared<UpdateNotifier>()) {}
  store::Store store_;
  std::shared_ptr<cloud::CloudAuth> cloud_;
  std::shared_ptr<UpdateNotifier> notifier_;
};

}  // namespace halvesta::agent
