#pragma once
// Writing the items of a selection draft.
#include <string_view>
#include <vector>

#include "agent/store.h"

namespace halvesta::agent {

// Replaces all items of the draft with `items`, inserted in list order. Never commits.
void replace_items(store::Lease& db, std::string_view draft_id, const std::vector<DraftItem>& items);

}  // namespace halvesta::agent
