#pragma once
// The branches of the tool dispatcher that this subsystem carries out itself. Each reads its
// arguments by key, trusting the strict schema for presence and type, works on the task's project
// and answers one JSON object or throws one AppError.
#include "tools/tools.h"

namespace halvesta::agent::tools {

// Project reading.
json::Value get_project_context(store::Lease& db, const Task& task);
json::Value list_photos(store::Lease& db, const Task& task, const json::Value& args);
json::Value get_sequence(store::Lease& db, const Task& task);
json::Value get_comments(store::Lease& db, const Task& task, const json::Value& args);

// Selection drafts.
json::Value create_selection_draft(store::Lease& db, const Task& task, const json::Value& args);
json::Value update_draft_sequence(store::Lease& db, const Task& task, const json::Value& args);
// 1 to 500 items, distinct photos, the item at index i at position i; else "VALIDATION_ERROR"
// "草案位置须连续且照片不得重复".
void validate_items(const std::vector<DraftItem>& items);

// Draft evaluation.
json::Value evaluate_draft(store::Lease& db, const Task& task, const json::Value& args);

// Questions and finishing.
json::Value request_feedback(store::Lease& db, Task& task, const json::Value& args);
json::Value finish_task(store::Lease& db, Task& task, const json::Value& args);
json::Value finish_canvas_task(store::Lease& db, Task& task, const json::Value& args);

// Preferences.
json::Value retrieve_preferences(store::Lease& db, const Task& task, const json::Value& args, const Branches& plugged);
json::Value propose_preference(store::Lease& db, const Task& task, const json::Value& args);

// Image tools: the prefetch's observations recorded and reported, or the metadata-only answer.
json::Value image_tool(store::Lease& db, Task& task, const ToolCall& call, const VisionPrefetch* vision);

// Shared argument readers.
// The member as text; "" when missing or not a string.
std::string text_arg(const json::Value& args, const char* key);
// The member decoded as a list of texts; a failure is the contract error.
std::vector<std::string> strings_arg(const json::Value& args, const char* key);
// The member as a non-negative integer, else none.
std::optional<std::uint64_t> count_arg(const json::Value& args, const char* key);
// The first `n` Unicode scalar values of `text`.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace halvesta::agent::tools
