#pragma once
// The AI settings view with its image-observation part, one privacy consent as shown, the
// user's grant or deny of a consent, and the quality-first setting this machine keeps.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/db.h"

#include "policy/ai_settings.records.h"

namespace halvesta::agent {

// Text forms, members in declared order, absent optionals null.
json::Ordered text(const ObservationModelConfig& r);
json::Ordered text(const AiConfig& r);
json::Ordered text(const ConsentView& r);

// All five members required, unknown ones refused; `quota` a signed 64-bit integer. Throws
// json::JsonError. Ranges are checked by the consent module.
ConsentRequest read_consent_request(const json::Ordered& v);

namespace policy::ai_settings {

// The cost ceiling of a model round in minor USD units: 100 when tasks run quality first, else 50.
inline constexpr std::uint32_t kCostCeiling = 50;
inline constexpr std::uint32_t kQualityFirstCostCeiling = 100;
constexpr std::uint32_t cost_ceiling(bool quality_first) { return quality_first ? kQualityFirstCostCeiling : kCostCeiling; }

// Whether tasks run quality first; off while no setting was stored. The store form takes a lease of
// its own, so it must not be called while the thread holds one.
bool quality_first(store::Lease& db);
bool quality_first(const store::Store& store);
// Stores the setting in a transaction of its own.
void set_quality_first(const store::Store& store, bool on);

}  // namespace policy::ai_settings
}  // namespace halvesta::agent
