#pragma once
// What the maintenance commands of the image cache take from the agent drafts: after derived
// images or observations' pixel versions changed, the evidence shown for agent drafts is checked
// again. The agent subsystem provides the re-check; the reply of a maintenance command carries
// its report unchanged, or the error's code and message.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/db.h"

namespace halvesta::images {

struct DraftRecheck {
  // The project-wide re-check of drafts whose evidence is older than their revision, with a
  // budget of re-checks; returns the report object or throws an AppError.
  std::function<json::Value(const store::Store&, const std::string& project_id, std::int64_t budget)> project;
  // The re-check of the drafts that hold any of the photos, with a budget and a page size; the
  // report's integer `recheckedDrafts` counts the drafts re-checked.
  std::function<json::Value(const store::Store&, const std::string& project_id,
                            const std::vector<std::string>& photo_ids, std::int64_t budget, std::int64_t page)>
      photos;
};

// A maintenance command's reply and whether the page is to be told that agent drafts changed
// ("draft:updated", then "agent:task:updated").
struct MaintenanceReply {
  json::Value reply;
  bool drafts_updated = false;
};

// `reply` with "recheck" set to the report, or "recheckError" to {code, message} when it failed.
void attach_recheck(json::Value& reply, const std::function<json::Value()>& recheck);

}  // namespace halvesta::images
