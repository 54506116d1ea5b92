/*
 * Prices a model request in whole cents, rounded up, from its token counts and a rate card.
 * `reservation` applies the same formula to the largest output the task's budget allows.
 */
#include "policy/pricing.h"

#include <limits>

namespace halvesta::agent::policy {

std::string_view name(RateCard card) {
  return card == RateCard::DeepSeekFlashPeak ? "deepseek_flash_peak20261016" : "legacy_conservative";
}

std::optional<RateCard> parse_rate_card(std::string_view text) {
  if (text == "legacy_conservative") return RateCard::LegacyConservative;
  if (text == "deepseek_flash_peak20261016") return RateCard::DeepSeekFlashPeak;
  return std::nullopt;
}

namespace pricing {

std::uint32_t estimate(std::string_view provider_id, RateCard card, std::uint32_t in, std::uint32_t out) {
  if (provider_id != "openai") return 0;
  if (card == RateCard::DeepSeekFlashPeak) {
    // 10000 input and 1000 output tokens give 4200000000, less than one cent's 10000000000, so the
    // remainder makes it 1 cent. The largest 32-bit counts still fit in 64 bits.
    const std::uint64_t n = std::uint64_t{in} * 300000 + std::uint64_t{out} * 1200000;
    return static_cast<std::uint32_t>(n / 10000000000ULL + (n % 10000000000ULL ? 1 : 0));
  }
  // The sum is capped at the 32-bit maximum so that it cannot wrap to a low price. Each started
  // thousand costs a cent: 1500 tokens cost 2, and none cost 0.
  const std::uint64_t wide = std::uint64_t{in} + out;
  const std::uint32_t sum = wide > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                             : static_cast<std::uint32_t>(wide);
  return sum / 1000 + (sum % 1000 ? 1 : 0);
}

std::uint32_t reservation(RateCard card, const Task& task, std::uint32_t input_estimate) {
  return estimate(task.providerId, card, input_estimate, task.budget.maxOutputTokens);
}

}  // namespace pricing
}  // namespace halvesta::agent::policy
