#pragma once
// What makes an agent task a conversation with Tamsel AI: its stored context (who it belongs to,
// who receives it, the chat prompt it was started under, the photos in focus and a bounded
// history carried over from earlier conversations of the project), the chat system prompt and
// its digest, the conversation's messages, the assistant's replies, the tools a round advertises
// and the photos the task has inspected. Every operation runs in the caller's transaction.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/json.h"
#include "policy/binding/model_binding.h"
#include "store/db.h"

namespace halvesta::agent::tamsel_chat {

// The carried-over history's bounds: messages, and characters (Unicode scalar values) of content.
inline constexpr std::size_t kHistoryMessages = 24;
inline constexpr std::size_t kHistoryCharacters = 12'000;
inline constexpr std::string_view kPromptVersion = "v2.5";

// One message of the conversation, as the task view shows it too.
using ConversationMessage = agent::ConversationMessage;

}  // namespace halvesta::agent::tamsel_chat

#include "providers/conversation/tamsel_chat.records.h"

namespace halvesta::agent::tamsel_chat {

json::Ordered text(const ConversationContext& context);
// Reads a context (unknown keys ignored, `owner` may be absent); throws json::JsonError.
ConversationContext read_context(const json::Ordered& value);

// The chat system prompt, and the digest of it taken as a JSON text value.
std::string_view prompt_text();
std::string prompt_sha256();

// The task's first "conversation_context" message (lowest id), read; none when there is none. A
// body that does not read is `contract_error`.
std::optional<ConversationContext> load(store::Lease& db, std::string_view task_id);

// JSON null without a conversation context, else the fingerprint of the context (a JSON text).
json::Value binding(store::Lease& db, std::string_view task_id);

// The task's conversation messages (goal, questions, answers, replies) in row order.
std::vector<ConversationMessage> messages(store::Lease& db, std::string_view task_id);

// Appends the assistant's reply to a conversation task; nothing for other tasks.
void assistant(store::Lease& db, std::string_view task_id, std::string_view reply);

// The two checks `bind` starts with: queued recovery only for a hosted "openai" identity with an
// account ("这次对话不能使用恢复服务"), then distinct focus photos inside the task's scope
// ("当前照片不在本次讨论范围内"); both "PERMISSION_DENIED".
void check(const Task& task, const std::optional<model_binding::ModelIdentity>& identity,
           const std::vector<std::string>& focus_photo_ids, bool allow_queued_recovery);

// Builds and stores the context of the new conversation task `task` (already inserted) bound to
// `identity`: the recovery and focus checks, owner and recipient, the history of earlier finished
// conversations of the same owner, recipient, memory revision and scope, newest first until one
// would pass the bounds.
void bind(store::Lease& db, const Task& task, const std::optional<model_binding::ModelIdentity>& identity,
          const std::vector<std::string>& focus_photo_ids, bool allow_queued_recovery);

// The prompt text while the context's digest still matches it; else "RECOVERY_ERROR"
// "对话能力已更新，请重新发送要求".
std::string_view prompt(const ConversationContext& context);

// The tool specifications a conversation round offers, the draft tools only once their draft exists.
json::Value advertised_tools(const json::Value& specs, bool has_selection_draft, bool has_board_draft,
                             bool has_canvas_source);

// Up to 100 observations of the task's photos from its successful image-tool receipts, by photo
// id, each with the image version it was taken from and whether the photo still matches it.
std::vector<json::Value> inspected_photos(store::Lease& db, const Task& task);

}  // namespace halvesta::agent::tamsel_chat
