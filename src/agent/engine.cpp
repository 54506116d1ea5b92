#include "agent/engine.h"

namespace halvesta::agent {

AgentEngine AgentEngine::hosted(store::Store store, std::shared_ptr<cloud::CloudAuth> cloud) {
  return AgentEngine(std::move(store), std::move(cloud));
}

AiConfig AgentEngine::ai_config() const {
  // The hosted provider is always configured at start-up; whether the account can be used is
  // reported by the account itself.
  return {"openai", true, std::string("halvesta")};
}

}  // namespace halvesta::agent
