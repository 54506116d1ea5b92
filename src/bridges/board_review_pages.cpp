/*
 * Adapts JSON observations to the typed revision records: each value is read into a record, then
 * either written back as JSON or passed on in a list to the paging function.
 */
#include "bridges/board_review_pages.h"

#include "agent/record_reader.h"
#include "bridges/revision_observations.h"

namespace halvesta::agent::revision_observations {

using json::Value;
using reader::J;

Value BoardReviewPages::read(const Value& observation) const { return to_json(from_json(J(observation))); }

std::vector<Value> BoardReviewPages::project(store::Lease& tx, std::string_view project_id,
                                             const std::vector<Value>& observations, std::uint64_t offset,
                                             std::uint64_t limit) const {
  std::vector<RevisionObservation> list;
  list.reserve(observations.size());
  for (const Value& v : observations) list.push_back(from_json(J(v)));
  // The namespace must be named here, since a bare project would find this member function.
  return revision_observations::project(tx, project_id, list, offset, limit);
}

}  // namespace halvesta::agent::revision_observations
