#pragma once
// Photo judgment explanations: the tool "explain_photo_judgment" binds a model's judgment of one
// photo to a vision receipt of the same task that looked at it, chosen visible facts of that
// observation, and up to three method citations from knowledge receipts of the task; it re-checks
// that the photo's pixels are still those the model saw. It only reads, on the caller's open
// transaction, and never commits.
#include <string>
#include <utility>

#include "agent/types.h"
#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent::photo_judgment {

// Why a receipt is loaded: it chooses the wording of a missing receipt.
enum class Purpose { Observation, Method };
struct PurposeErrors {
  static AppError missing(Purpose purpose);
  static AppError failed(Purpose purpose);
};

// How a photo's pixels compare with those an observation recorded.
enum class PixelState { Verified, OriginalChanged, PreviewChanged, Unrecorded, Unreadable, PhotoMissing };
// "verified", "mismatch" (both changes), "unrecorded", "unreadable" or "unavailable".
std::string display(PixelState state);

// The state of a stored explanation's photo against its `provenance`. Blocking (the preview check).
PixelState pixel_state_of(store::Lease& db, const Task& task, const json::Value& explanation);
// Its display text, as the agent projection shows it.
std::string pixel_state(store::Lease& db, const Task& task, const json::Value& explanation);

// The tool name and stored `result` of the task's receipt `call_id`.
std::pair<std::string, json::Value> receipt(store::Lease& db, const Task& task, const std::string& call_id,
                                            Purpose purpose);

// The method entry with `passage` cut to 600 characters and `excerpt` telling whether it was cut.
json::Value bounded_method(json::Value method);

// "explain_photo_judgment": the explanation object (keys ascending), or the first failed check.
json::Value explain(store::Lease& db, const Task& task, const json::Value& args);

}  // namespace halvesta::agent::photo_judgment
