#pragma once
// The AI settings view with its image-observation part, one privacy consent as shown, and the
// user's grant or deny of a consent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

#include "policy/ai_settings.records.h"

namespace halvesta::agent {

// Text forms, members in declared order, absent optionals null.
json::Ordered text(const ObservationModelConfig& r);
json::Ordered text(const AiConfig& r);
json::Ordered text(const ConsentView& r);

// All five members required, unknown ones refused; `quota` a signed 64-bit integer. Throws
// json::JsonError. Ranges are checked by the consent module.
ConsentRequest read_consent_request(const json::Ordered& v);

}  // namespace halvesta::agent
