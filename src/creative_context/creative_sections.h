#pragma once
// The creative reader's sections beyond the boards and the formal history: edit variants and
// renditions, publications and their frames, the selection drafts of the authorised tasks, the
// task's own tool receipts and the visual overview of the observation cache.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "creative_context/creative_reader.h"

namespace halvesta::agent::context {

json::Value variants(store::Lease& db, const Task& task, const SectionArgs& args);
json::Value publications(store::Lease& db, const Task& task, const SectionArgs& args);
// One publication (the object id's, else the project's first by id) with a page of its in-scope frames.
json::Value publication(store::Lease& db, const Task& task, const SectionArgs& args);
json::Value drafts(store::Lease& db, const Task& task, const SectionArgs& args);
// The frozen selection review when the task continues this very draft, else the live draft.
json::Value selection_draft(store::Lease& db, const Task& task, const SectionArgs& args);
// One receipt of the task itself, its long lists paged; "NOT_FOUND" "此操作记录不在当前会话内".
json::Value tool_receipt(store::Lease& db, const Task& task, const SectionArgs& args);
json::Value visual_overview(store::Lease& db, const Task& task, const SectionArgs& args);

// The page of the task's frozen selection review, or none when the task has none. It belongs to
// the review bridges above this layer; start-up wires it. Unwired, a frozen page that would be
// shown is refused "NOT_IMPLEMENTED".
using FrozenSelectionPage =
    std::function<std::optional<json::Value>(store::Lease&, std::string_view task_id, std::uint64_t offset,
                                             std::uint64_t limit)>;
void set_frozen_selection_page(FrozenSelectionPage page);

}  // namespace halvesta::agent::context
