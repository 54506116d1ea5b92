#pragma once
// Writing the items of a selection draft.
#include <string>
#include <string_view>
#include <vector>

#include "agent/store.h"

namespace halvesta::agent {

// Replaces all items of the draft with `items`, inserted in list order with the positions given.
// Never commits; the draft's revision is the caller's to raise.
void replace_items(store::Lease& db, std::string_view draft_id, const std::vector<DraftItem>& items);

// The draft's items in the order of `photo_ids`, each keeping its action and rationale and taking
// its index as position. The ids must name exactly the current photos, else "VALIDATION_ERROR"
// "编辑草案顺序须包含全部条目".
std::vector<DraftItem> reorder(const std::vector<DraftItem>& current, const std::vector<std::string>& photo_ids);

}  // namespace halvesta::agent
