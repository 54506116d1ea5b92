#pragma once
// The provider's side of a vision observation: the Responses request that asks the bound model for
// strict JSON observations of some photo previews, the JSON Schema those observations must meet,
// and the reading of the model's answer into checked observation JSON with its token count. No
// network traffic here: sending, consent, quota and caching belong to the vision requests.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/openai.h"

namespace halvesta::agent::providers::observation {

// The fixed instructions of every observation request ("m3-vision-5", 2,004 bytes).
std::string_view instructions();

// One image: the photo id and the Base64 text of its JPEG preview.
using Image = std::pair<std::string, std::string>;

// The request body (members sorted at every level). The provider must be able to observe images
// (its `require_capabilities` error comes first, before anything is built).
json::Value body(const OpenAiProvider& provider, std::string_view intent, std::string_view question,
                 const std::vector<Image>& images, std::uint32_t max_output_tokens);

// {"observations": [{"photo_id", "visible_facts" (one or more texts), "interpretation",
// "uncertainty"}]} with no other members at either level; built fresh on each call.
json::Value schema();

// The schema holds and no two observations name the same photo.
bool valid(const json::Value& value);

struct Parsed {
  json::Value observations;  // the checked value with "model_id" added
  std::uint32_t tokens = 0;  // the answer's total, 0 when absent, capped at 4294967295
};

// The answer's text as observation JSON. Text that is not JSON gives a diagnostic of where the
// parser stopped, the length and whether a code fence was seen, never the text itself.
Parsed parse(const OpenAiProvider& provider, const json::Value& answer);

}  // namespace halvesta::agent::providers::observation
