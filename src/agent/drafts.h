#pragma once
// Writing the items of a selection draft, and reading back how it was adopted.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/store.h"

namespace halvesta::agent {

// Inserts a new pending selection draft of the task, at the task's base revision, created and
// updated `now`; its items are written apart (`replace_items`).
void insert_pending(store::Lease& db, const Task& task, std::string_view id, std::string_view title,
                    const std::optional<std::string>& summary, std::string_view now);

// Replaces all items of the draft with `items`, inserted in list order with the positions given.
// Never commits; the draft's revision is the caller's to raise.
void replace_items(store::Lease& db, std::string_view draft_id, const std::vector<DraftItem>& items);

// The draft's items in the order of `photo_ids`, each keeping its action and rationale and taking
// its index as position. The ids must name exactly the current photos, else "VALIDATION_ERROR"
// "编辑草案顺序须包含全部条目".
std::vector<DraftItem> reorder(const std::vector<DraftItem>& current, const std::vector<std::string>& photo_ids);

// The draft's last adoption, from the project's formal commands: its mode, the photos it approved
// and whether it stands undone in the project's history (its group inactive or past the history's
// cursor). Null for a draft never adopted.
std::optional<DraftAdoption> adoption_of(store::Lease& db, std::string_view project_id, std::string_view draft_id);

}  // namespace halvesta::agent
