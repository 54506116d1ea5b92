/*
 * Picks the route that serves a task in three steps: drop the candidates that may not or cannot
 * serve it, rank the rest, then check the winner's price. `route_for_provider` offers at most one
 * candidate and goes through the same steps. The price is checked only after ranking, so a winner
 * that is too dear raises an error and does not give way to the next route.
 */
#include "policy/router.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "agent/budget.h"

namespace halvesta::agent::policy {
namespace {

bool has(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool has_all(const Route& r, const std::vector<std::string>& required) {
  return std::all_of(required.begin(), required.end(), [&](const std::string& n) { return has(r.capabilities, n); });
}

// Keeps the last match, so the request's evaluations must be ordered oldest first. The pointer
// refers into `req.evaluations` and holds only as long as the request does.
const QualityEvaluation* latest(const RouteRequest& req, const Route& r) {
  const QualityEvaluation* found = nullptr;
  for (const QualityEvaluation& e : req.evaluations)
    if (e.providerId == r.provider && e.modelId == r.model && e.taskType == req.taskType && !e.hardFail) found = &e;
  return found;
}

// Cent amounts of a dollar figure: a whole number of cents computed in floating point (0.07 ×
// 100 = 7.000000000000001) is that number, not the next one up or down.
constexpr double kCentNoise = 1e-9;
std::uint64_t cents_up(double usd) { return static_cast<std::uint64_t>(std::ceil(usd * 100 - kCentNoise)); }
std::uint64_t cents_down(double usd) { return static_cast<std::uint64_t>(std::floor(usd * 100 + kCentNoise)); }

}  // namespace

Route Route::mock() {
  return {"mock", "metadata-mock-1", "local", "mock", {"tool_calling", "structured_output", "instruction_following"}, 0};
}

// The region "unknown" fails every region restriction in `route_candidates`, so this route serves
// only requests without one.
Route Route::responses(std::string model, std::vector<std::string> capabilities) {
  return {"openai", std::move(model), "unknown", "unmeasured", std::move(capabilities), 0.02};
}

std::vector<std::string> required_capabilities(TaskType type) {
  switch (type) {
    case TaskType::Index: return {"embedding_or_multimodal"};
    case TaskType::VisionObserve:
    case TaskType::Curation: return {"vision", "structured_output", "instruction_following"};
    case TaskType::AgentOrchestrate: return {"tool_calling", "instruction_following"};
    case TaskType::MemoryExtract: return {"structured_output", "instruction_following"};
    case TaskType::ReviewSummary: break;
  }
  return {"instruction_following"};
}

namespace router {

double max_price_usd(std::uint32_t max_cost_minor, std::uint32_t cost_minor, bool quality_first) {
  const double ceiling = quality_first ? 1.0 : 0.5;
  // Subtracts as doubles, so overspending gives a negative number, which the final max turns into
  // 0. With a budget of 30 cents, 10 spent and no quality preference, the budget leaves 0.20 and
  // the ceiling 0.40, so the result is 0.20.
  const double by_budget = (static_cast<double>(max_cost_minor) - static_cast<double>(cost_minor)) / 100.0;
  const double by_ceiling = ceiling - static_cast<double>(cost_minor) / 100.0;
  return std::max(0.0, std::min(by_budget, by_ceiling));
}

Route route_candidates(const RouteRequest& req, const std::vector<Route>& candidates) {
  std::vector<std::string> required = required_capabilities(req.taskType);
  // Images make vision a requirement even for task types that do not list it.
  if (req.needsImages && !has(required, "vision")) required.emplace_back("vision");

  std::vector<Route> survivors;
  for (const Route& r : candidates) {
    // One hard failure for this task type excludes the model, even when a later rating passed.
    const bool known_failure = std::any_of(req.evaluations.begin(), req.evaluations.end(), [&](const QualityEvaluation& e) {
      return e.providerId == r.provider && e.modelId == r.model && e.taskType == req.taskType && e.hardFail;
    });
    if (known_failure) continue;
    // The mock provider is exempt from the region and image consent rules.
    if (r.provider != "mock") {
      const RegionPolicy& p = req.regionPolicy;
      if (!(p.residency.empty() && p.allowedRegions.empty())) {
        // A residency without a list of allowed regions matches no region, so it excludes every
        // candidate but the mock.
        if (!p.residency.empty() && p.allowedRegions.empty()) continue;
        if (r.region == "unknown" || !has(p.allowedRegions, r.region)) continue;
      }
      if (req.needsImages && !req.cloudImageConsent) continue;
    }
    if (!has_all(r, required)) continue;
    survivors.push_back(r);
  }

  if (survivors.empty()) {
    // Looks at all candidates again, including those dropped for other reasons, to tell a missing
    // capability from a policy refusal. An empty candidate list also counts as a missing
    // capability.
    const bool capable = std::any_of(candidates.begin(), candidates.end(), [&](const Route& r) { return has_all(r, required); });
    if (!capable) {
      std::string names;
      for (const std::string& n : required) names += (names.empty() ? "" : ", ") + n;
      throw AppError("MODEL_CAPABILITY_MISSING",
                     "当前可用提供方缺少所需能力：" + names + "；请检查模型能力配置，服务档位不会自动赋予能力。");
    }
    if (req.needsImages && !req.cloudImageConsent)
      throw AppError("PRIVACY_REGION_REJECTED",
                     "此任务需要图像，但当前没有云端图像授权；路由不会自动扩大授权范围。请先在授权界面明确授权，或改用本地模式。");
    throw AppError("PRIVACY_REGION_REJECTED", "部署区域策略不允许当前提供方；请在设置中调整区域/驻留策略。");
  }

  // Rated routes come before unrated ones, and among unrated ones real providers come before the
  // mock, then the cheaper first. The stable sort leaves ties in the caller's order.
  if (survivors.size() > 1)
    std::stable_sort(survivors.begin(), survivors.end(), [&](const Route& a, const Route& b) {
      const QualityEvaluation* ea = latest(req, a);
      const QualityEvaluation* eb = latest(req, b);
      if (ea && eb) {
        if (req.qualityFirst) return ea->score > eb->score;
        // Ranks by score per dollar. The floor of 0.01 keeps a free route from dividing by zero:
        // 3.0 at no cost gives 300 and beats 4.0 at 0.02, which gives 200.
        return ea->score / std::max(a.priceUsd, 0.01) > eb->score / std::max(b.priceUsd, 0.01);
      }
      if (ea || eb) return ea != nullptr;
      const bool am = a.provider == "mock", bm = b.provider == "mock";
      if (am != bm) return !am;
      return a.priceUsd < b.priceUsd;
    });

  Route chosen = survivors.front();
  if (const QualityEvaluation* e = latest(req, chosen)) {
    char score[32];
    std::snprintf(score, sizeof score, "%.1f", e->score);
    // A score of 4.2 from 12 samples under version "v1" reads "measured:4.2@v1(n=12)".
    chosen.quality = "measured:" + std::string(score) + "@" + e->scoreVersion + "(n=" + std::to_string(e->sampleCount) + ")";
  }

  // The fixed ceiling holds even if the request allows more, and a negative allowance counts as 0.
  const double cap = std::min(req.qualityFirst ? 1.0 : 0.5, std::max(req.maxPriceUsd, 0.0));
  // A free route passes even with a cap of 0. `kCentNoise` is in cents, so dividing by 100 makes
  // it a tolerance in dollars.
  if (chosen.priceUsd > 0 && chosen.priceUsd > cap + kCentNoise / 100)
    throw budget::exceeded(budget::LimitKind::Cost, 0, cents_up(chosen.priceUsd), cents_down(cap),
                           req.taskType == TaskType::VisionObserve ? "vision" : "model");
  return chosen;
}

Route route_for_provider(const RouteRequest& req, std::string_view provider_id, const std::optional<Route>& native_route) {
  std::vector<Route> candidates;
  if (provider_id == "anthropic" || provider_id == "openai" || provider_id == "gemini") {
    // A native route of another provider is left out, as is an unknown provider id. The empty list
    // then ends in "MODEL_CAPABILITY_MISSING".
    if (native_route && native_route->provider == provider_id) candidates.push_back(*native_route);
  } else if (provider_id == "mock") {
    candidates.push_back(Route::mock());
  }
  return route_candidates(req, candidates);
}

}  // namespace router
}  // namespace halvesta::agent::policy
