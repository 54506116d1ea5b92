/*
 * Supplies the token usage as JSON and the defaults a provider inherits, which refuse a native
 * route and report no usage.
 */
#include "agent/providers/provider.h"

namespace halvesta::agent::providers {

json::Ordered text(const ModelTokenUsage& u) {
  json::Ordered o = json::ordered_object(4);
  o["inputTokens"] = u.inputTokens;
  o["outputTokens"] = u.outputTokens;
  o["totalTokens"] = u.totalTokens;
  o["modelId"] = u.modelId;
  return o;
}

policy::Route ModelProvider::native_route() const {
  throw AppError("PERMISSION_DENIED", "该供应商无原生路由快照");
}

MeteredOutcome ModelProvider::generate_metered(const ModelTurnRequest& request) const {
  // A provider whose `generate` forwards to `generate_metered` must override this too, or the two
  // would call each other without end.
  return {generate(request), std::nullopt};
}

}  // namespace halvesta::agent::providers
