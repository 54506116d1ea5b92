#pragma once
// The records the vision observations share: the outcome of one vision call (`VisionPrefetch`), the
// image version of one observed photo (`ObservationVersion`), the frozen description of a hosted
// image request (`VisionReceipt`), the cache version of a call and the cost of a reported usage.
// Records keep their declared field order when written; they are read back from an object or
// from the array of their values in field order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "policy/binding/model_binding.h"
#include "policy/pricing.h"

namespace halvesta::agent {

struct ObservationVersion {
  std::string photo_id;
  std::optional<std::string> preview_sha256;
  std::string status;  // "verified", "mismatch", "unreadable" or "unrecorded"
  bool operator==(const ObservationVersion&) const = default;
};

struct VisionPrefetch {
  std::string kind;
  std::vector<std::string> requested;
  std::vector<std::pair<std::string, json::Value>> observations;
  std::vector<ObservationVersion> image_versions;
  std::uint32_t uploaded = 0;
  std::vector<std::string> dropped;
  std::vector<std::string> unreadable;
  std::vector<std::string> rebuilt;
  std::vector<std::pair<std::string, std::string>> unreadable_reasons;
  std::uint32_t tokens = 0;
  std::optional<std::int64_t> consent_id;
  std::uint32_t cost_minor_usd = 0;
  std::string model_id;
  std::string cache_version;
  bool operator==(const VisionPrefetch&) const = default;
};

}  // namespace halvesta::agent

namespace halvesta::agent::vision {

struct VisionReceipt {
  bool allowQueuedRecovery = false;  // written only when true
  std::string requestId;
  model_binding::ModelIdentity identity;
  std::string bodySha256;
  std::vector<std::pair<std::string, std::string>> photoHashes;
  std::uint32_t outputLimit = 0;
  VisionPrefetch prefetch;
  bool operator==(const VisionReceipt&) const = default;
};

json::Ordered text(const ObservationVersion& version);
json::Ordered text(const VisionPrefetch& prefetch);
json::Ordered text(const VisionReceipt& receipt);

// Readers; a value that does not fit is `contract_error` with the reader's text.
ObservationVersion read_version(const json::Value& v);
VisionPrefetch read_prefetch(const json::Value& v);
VisionReceipt read_receipt(const json::Value& v);

inline constexpr std::string_view kPageTierPrompt = "m3-vision-5-upload512-q75";
inline constexpr std::string_view kDetailTierPrompt = "m3-vision-detail1400-q90-v1";

// The tier prompt ("inspect_photo_detail": the detail tier), "@" and the identity's endpoint digest.
std::string cache_version_for_tool(const model_binding::ModelIdentity& identity, std::string_view tool);

// The cost of `tokens` reported tokens of a request of `images` images: the DeepSeek card
// ceil(tokens × 1,200,000 / 10^10), the legacy card ceil(tokens / 1000) + images; saturating.
std::uint32_t reported_cost(policy::RateCard card, std::uint32_t tokens, std::uint32_t images);

// Saturating 32-bit addition.
std::uint32_t add32(std::uint32_t a, std::uint64_t b);

}  // namespace halvesta::agent::vision
