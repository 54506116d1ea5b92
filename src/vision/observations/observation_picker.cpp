/*
 * Narrows the shared observation query to a map from photo id to contract number by asking for its
 * two-column form; a photo without an eligible row gets no key.
 */
#include "vision/observations/observation_picker.h"

#include "vision/observations/observations.h"

namespace halvesta::agent {

std::map<std::string, int> pick_observations(store::Lease& db, const std::vector<std::string>& photo_ids,
                                             const std::string& project_id) {
  std::map<std::string, int> out;
  if (photo_ids.empty()) return out;
  for (const observations::Picked& row : observations::pick_observations(db, project_id, photo_ids, false))
    out[row.photo_id] = static_cast<int>(row.contract);
  return out;
}

}  // namespace halvesta::agent
