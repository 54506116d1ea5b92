#pragma once
// The local mock provider: a shared object without state. Its scripted planner comes with the
// providers' own work; until then a round answers "NOT_IMPLEMENTED".
#include "agent/providers/provider.h"

namespace halvesta::agent::providers {

class MockProvider : public ModelProvider {
 public:
  ModelOutcome generate(const ModelTurnRequest& request) const override;
};

}  // namespace halvesta::agent::providers
