/*
 * Refuses every round by throwing, so callers never receive an outcome.
 */
#include "agent/providers/mock.h"

namespace halvesta::agent::providers {

ModelOutcome MockProvider::generate(const ModelTurnRequest&) const {
  throw AppError("NOT_IMPLEMENTED", "本地模拟模型尚未提供");
}

}  // namespace halvesta::agent::providers
