#pragma once
// Route selection: whether the task's provider may receive a request (known failures, region,
// images without consent, capabilities, the price cap), and the quality label of the chosen route.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/quality.h"

namespace halvesta::agent::policy {

struct Route {
  std::string provider;
  std::string model;
  std::string region;
  std::string quality;
  std::vector<std::string> capabilities;
  double priceUsd = 0;
  bool operator==(const Route&) const = default;

  static Route mock();
  static Route responses(std::string model, std::vector<std::string> capabilities);
};

struct RegionPolicy {
  std::vector<std::string> residency;
  std::vector<std::string> allowedRegions;
};

struct RouteRequest {
  std::vector<QualityEvaluation> evaluations;
  double maxPriceUsd = 0;
  RegionPolicy regionPolicy;
  TaskType taskType = TaskType::AgentOrchestrate;
  bool qualityFirst = false;
  bool needsImages = false;
  bool cloudImageConsent = false;
};

// The capability names a task type requires, in order.
std::vector<std::string> required_capabilities(TaskType type);

namespace router {

// The price cap callers pass: max(0, min((maxCostMinorUsd − costMinorUsd) / 100,
// ceiling − costMinorUsd / 100)), ceiling 1.0 with `quality_first`, else 0.5.
double max_price_usd(std::uint32_t max_cost_minor, std::uint32_t cost_minor, bool quality_first);

Route route_candidates(const RouteRequest& request, const std::vector<Route>& candidates);
// The one candidate of the provider id: the native route of "anthropic", "openai" or "gemini"
// when it is that provider's, the mock route for "mock", none otherwise.
Route route_for_provider(const RouteRequest& request, std::string_view provider_id,
                         const std::optional<Route>& native_route);

}  // namespace router
}  // namespace halvesta::agent::policy
