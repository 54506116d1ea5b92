#pragma once
// The observation picker in its short form: for each listed photo of the project that has an
// eligible cached observation (made of the photo's current content, at most 65,536 bytes), the
// evidence contract of the one observation the draft evaluation rests on.
#include <map>
#include <string>
#include <vector>

#include "store/db.h"

namespace halvesta::agent {

// Contract numbers: 0 the current page-tier prompt, 1 the current detail-tier prompt, 2 another
// "inspect_photos" prompt, 3 another kind. Per photo the smallest number wins, the newest
// observation among equals. Keyed by photo id.
std::map<std::string, int> pick_observations(store::Lease& db, const std::vector<std::string>& photo_ids,
                                             const std::string& project_id);

}  // namespace halvesta::agent
