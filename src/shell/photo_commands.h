#pragma once
// The command layer's part of accepting a changed original: finding the photo's original,
// preparing its current bytes, then handing over to the import side's write.
#include <cstdint>
#include <string>

#include "shell/backend.h"
#include "store/domain.h"

namespace halvesta::shell {

// "apply_photo_change": "NOT_FOUND" "照片不属于项目" for a photo of another project,
// "ORIGINAL_MISSING" when the recorded original cannot be resolved, the preparation's refusal,
// else the project view after the change.
store::Project apply_photo_change(Backend& backend, const std::string& project_id, const std::string& photo_id,
                                  std::int64_t expected_revision);

}  // namespace halvesta::shell
