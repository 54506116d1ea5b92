#pragma once
// Whether the pixels a photo judgment was made on are still the photo's current pixels.
#include <string>

#include "agent/types.h"
#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent::photo_judgment {

// "unavailable" (no such photo in the task's project), "mismatch" (the content or the preview's
// upload image changed), "verified", "unrecorded" (no preview digest recorded) or "unreadable".
std::string pixel_state(store::Lease& db, const Task& task, const json::Value& judgment);

}  // namespace halvesta::agent::photo_judgment
