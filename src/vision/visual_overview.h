#pragma once
// A read-only, paged overview of what the observation cache holds for a task's photos: per page
// photo the latest stored observation that fits the photo's content and the task's model, whether
// the preview still yields the image it was made from, short excerpts of verified facts, facts
// repeated on the page, an evenly spaced sample of the whole scope and hints for the image tools.
// It calls no model, sends no image and writes nothing.
#include <cstdint>

#include "agent/types.h"
#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent::visual_overview {

// The page to show: the index of its first photo in the overview list and its size (0 shows one
// photo, more than 30 shows 30).
struct Page {
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};

// "VALIDATION_ERROR" "请将概览范围限定在 500 张照片内" for more than 500 photos in scope;
// "RECOVERY_ERROR" "任务缺少可信模型身份，不能猜测观察来源" for an "openai" task without a bound identity;
// the grant's and the identity's own errors unchanged.
json::Value read(store::Lease& db, const Task& task, Page page);

}  // namespace halvesta::agent::visual_overview
