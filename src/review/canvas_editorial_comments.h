#pragma once
// The discussion of a draft revision: comment threads on the whole draft or on one of its
// changes. Comments and resolutions have no table of their own: each is a canvas command against
// the draft board, and its immutable audit row is folded here, in row-id order, into messages.
// Everything runs on the caller's open transaction and never commits; nothing here writes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "canvas/canvas_commands.h"
#include "review/comparison.h"
#include "store/db.h"

#include "review/canvas_editorial_comments.records.h"

namespace halvesta::review {

json::Ordered to_json(const EditorialMessage& message);
json::Ordered to_json(const EditorialDiscussion& discussion);

inline constexpr std::size_t kMaxDiscussionEvents = 5000;
inline constexpr std::size_t kMaxDiscussionMessages = 2000;
inline constexpr std::uint64_t kMaxDiscussionOffset = 5000;
inline constexpr std::uint64_t kDiscussionPageSize = 30;

// Every message of the revision's discussion up to `cursor` (all events when none), folded.
// "VALIDATION_ERROR" "请重新打开要讨论的方案" (revision below 1, negative cursor); "NOT_FOUND"
// "这份方案的讨论不存在" (no agent draft of the project at that revision or later); "VALIDATION_ERROR"
// "本版讨论较多，请创建下一版方案后继续" (more than 5000 events); the contract error for a stored
// request that does not read; "DATABASE" for a request without operation or a reply without root.
EditorialDiscussion full_discussion_tx(store::Lease& tx, std::string_view project_id, std::string_view draft_id,
                                       std::int64_t draft_revision, std::optional<std::int64_t> cursor);

// One page of it: "VALIDATION_ERROR" "讨论页码无效" for an offset above 5000 or a limit outside 1–100.
EditorialDiscussion discussion_tx(store::Lease& tx, std::string_view project_id, std::string_view draft_id,
                                  std::int64_t draft_revision, std::optional<std::int64_t> cursor,
                                  std::uint64_t offset, std::uint64_t limit);

// The check that the revision may take comments and resolutions now; the draft's comparison.
// Its failures as they are; "REVISION_CONFLICT" "方案已更新，请重新查看后讨论" when the draft has
// another revision; "CONFLICT" "请等方案生成完成后再添加意见" while its task is still generating or
// waiting for input.
CanvasComparison writable_discussion(store::Lease& tx, std::string_view project_id, std::string_view draft_id,
                                     std::int64_t draft_revision);

// The canvas executor's checks of the two discussion actions; the action's audit row is the
// record, so nothing is written here.
void validate_comment(store::Lease& tx, const canvas::CanvasCommandRequest& request,
                      const canvas::AddEditorialComment& comment);
void validate_resolution(store::Lease& tx, const canvas::CanvasCommandRequest& request,
                         const canvas::ResolveEditorialThread& resolution);

// "canvas_editorial_discussion": a page of 30 in a deferred transaction of its own, as JSON text.
std::string editorial_discussion(const store::Store& store, std::string_view project_id, std::string_view draft_id,
                                 std::int64_t draft_revision, std::optional<std::uint64_t> offset,
                                 std::optional<std::int64_t> cursor);

}  // namespace halvesta::review
