#pragma once

#include "review/canvas_editorial_revision_context.h"

namespace halvesta::agent::revision_observations {

// The photo side of a board draft's frozen review, as the review subsystem reads it: the strict
// record reader and the page above. Start-up hands one to `review::set_revision_observation_pages`.
class BoardReviewPages final : public review::RevisionObservationPages {
 public:
  json::Value read(const json::Value& observation) const override;
  std::vector<json::Value> project(store::Lease& tx, std::string_view project_id,
                                   const std::vector<json::Value>& observations, std::uint64_t offset,
                                   std::uint64_t limit) const override;
};

}  // namespace halvesta::agent::revision_observations
