#pragma once
// The one entry of the two creative tools: "fork_creative_draft" goes to the draft fork, every
// other name is read as "read_creative_context": one section of the project's earlier creative
// work per call, bounded by the task's photo scope and its authorised tasks, wrapped in an
// envelope that is never trusted as instructions and capped at 131,072 bytes of compact JSON.
// Nothing here writes; everything runs on the caller's open transaction.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/types.h"
#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent::context {

inline constexpr std::size_t kAnswerCapBytes = 131'072;

// The paging values the frame derives from the call, as every section reader receives them.
struct SectionArgs {
  std::string objectId;      // "" when absent or not a text
  std::int64_t limit = 10;   // 1..30
  std::int64_t offset = 0;   // as given (the tool schema keeps it within 0..10000)
  std::string scope;         // the task's photo ids as one compact JSON array text
};

// Binds parameters 1-5 of a section's statement that lists the project's rows or, with `one`, reads
// the first of them: the project id, the object id twice (for "?='' OR id=?"), the limit and the
// offset of the page.
void bind_section_page(store::Statement& st, const Task& task, const SectionArgs& args, bool one);

// The refusal every section gives for earlier work that is missing or may not be read, so that
// the two cannot be told apart: "PERMISSION_DENIED" "这个方案不在当前讨论范围内，请重新选择".
[[noreturn]] void refuse_access();

// The tool's result: the fork's, unwrapped, or the answer envelope {baseRevision, data, limit,
// offset, projectId, section, trustedAsInstructions false, visualEvidence false}.
json::Value execute(store::Lease& db, Task& task, const ToolCall& call);

// The three board sections: the readable boards, one board's visible nodes with the review of an
// agent draft, one board's operation log.
json::Value boards(store::Lease& db, const Task& task, const SectionArgs& args);
json::Value board(store::Lease& db, const Task& task, const SectionArgs& args);
json::Value board_history(store::Lease& db, const Task& task, const SectionArgs& args);

}  // namespace halvesta::agent::context
