#pragma once
// The vision prefetch of one image-tool call: replay or refusal of a repeated call, the cached
// observations of the exact upload pixels, uploads prepared (and unreadable previews rebuilt from
// the original), the budget, consent and routing gates, the reservation, one hosted request and
// its settlement or the record of an unconfirmed transport.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/types.h"
#include "providers/hosted_jobs.h"
#include "providers/openai.h"
#include "store/db.h"
#include "vision/observations/upload_compress.h"
#include "vision/records.h"

namespace halvesta::agent::vision {

// "inspect_photos", "compare_photos", "inspect_photo_detail".
bool is_vision_tool(std::string_view name);

// Nothing (the tool works without images) or the call's outcome; an error ends the call.
std::optional<VisionPrefetch> prefetch(const store::Store& store, const providers::OpenAiProvider& observer,
                                       const Task& task, const ToolCall& call,
                                       const providers::hosted_jobs::Timing& timing = providers::hosted_jobs::system_timing());

// The upload of a preview prepared afresh from the photo's original in a scratch folder of its own
// under `scratch_parent` (the data root's cache; created exclusively, 0700 whatever the umask,
// removed afterwards), or the reason it could not be made: "original_missing",
// "original_unreadable", "original_changed", "rebuild_failed". The project's cached preview is not
// replaced.
std::variant<UploadImage, std::string> repair_preview_from_original(const std::filesystem::path& original,
                                                                    const std::string& content_sha256, bool detail,
                                                                    const std::filesystem::path& scratch_parent);

}  // namespace halvesta::agent::vision
