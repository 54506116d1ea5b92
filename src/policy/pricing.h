#pragma once
// Rate cards: the cost, in cents, reserved for one model request of the OpenAI-style provider
// before it is sent. Requests to any other provider cost nothing here.
#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/types.h"

namespace halvesta::agent::policy {

enum class RateCard { LegacyConservative, DeepSeekFlashPeak };

std::string_view name(RateCard card);
std::optional<RateCard> parse_rate_card(std::string_view text);

namespace pricing {

// The cost of a request of `in` input and `out` output tokens to `provider_id` under `card`.
std::uint32_t estimate(std::string_view provider_id, RateCard card, std::uint32_t in, std::uint32_t out);

// The cost reserved for the task's next request: its budget's `maxOutputTokens` as output.
std::uint32_t reservation(RateCard card, const Task& task, std::uint32_t input_estimate);

}  // namespace pricing
}  // namespace halvesta::agent::policy
