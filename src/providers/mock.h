#pragma once
// The local mock provider ("mock"): a scripted planner without state. Every round it reads the task
// and the tool results already in the conversation and asks for the next tool of a fixed walk
// (project context, an optional question, a listing, plan A, evaluation and tidying, plan B,
// finish), stops with a reason, or fails. It never looks at pixels.
#include "providers/provider.h"

namespace halvesta::agent::providers {

class MockProvider : public ModelProvider {
 public:
  // Waits 250 ms, then answers with `decide`.
  ModelOutcome generate(const ModelTurnRequest& request) const override;
  // The script itself: a pure function of the request.
  static ModelOutcome decide(const ModelTurnRequest& request);
};

}  // namespace halvesta::agent::providers
