#pragma once
// The tool dispatcher: one tool call of a running agent task, inside the caller's open write
// transaction and its savepoint "tool_effect". It resolves the call's name (a v2 alias accepted),
// runs the branch of that tool against the task's project and answers one JSON object (members in
// ascending key order) or throws one AppError. It never commits, rolls back, opens a savepoint or
// emits an event, and never reads the `project_id` argument: the engine's grant and scope gate
// ran before it.
//
// The branches owned by subsystems above this layer (creative context, photo search and judgment,
// knowledge and the memory services behind `retrieve_preferences`) are plugged into `branches()`
// by start-up; an empty slot answers "NOT_IMPLEMENTED" naming the tool. The board tools
// (canvas_edit) sit beside it and the image tools (vision) below it, called directly.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent {

// The outcome of the vision call made for an image-tool call, and the semantic ranking prepared
// for a "search_photos_semantic" call; both are defined by the subsystems that make them.
struct VisionPrefetch;
struct SemanticPrefetch;

}  // namespace halvesta::agent

namespace halvesta::agent::tools {

// One entry of the task's photo list.
struct PhotoSummary {
  std::string photo_id;
  std::string name;    // the file name, cut to 80 characters
  std::string status;  // the human's decision: "undecided", "keep" or "reject"
  std::int64_t rating = 0;
  std::string note;  // the human's note, cut to 160 characters
};
// {"name","note","photo_id","rating","status"}.
json::Value to_json(const PhotoSummary& photo);

// The task's photo list: the project's photos with a decision row, highest rating first, then
// in import order, kept only when in the task's `allowedPhotoIds`.
std::vector<PhotoSummary> photos(store::Lease& db, const Task& task);

// The plug-in points of the branches other subsystems own. Each is called with the arguments
// its tool needs; its result or AppError is returned unchanged.
struct Branches {
  // "read_creative_context", "fork_creative_draft".
  std::function<json::Value(store::Lease&, Task&, const ToolCall&)> creative;
  // "search_photos", "search_photos_semantic": the task's photo list, "query", "limit".
  std::function<json::Value(store::Lease&, Task&, const std::vector<PhotoSummary>&, const std::string& query,
                            std::uint64_t limit, const ToolCall&, const SemanticPrefetch*)>
      photo_search;
  // "explain_photo_judgment": the argument object.
  std::function<json::Value(store::Lease&, Task&, const json::Value& args)> photo_judgment;
  // The four knowledge tools: the canonical name and the argument object, without a cloud client.
  std::function<json::Value(const std::string& name, const json::Value& args)> knowledge;
  // The memory services behind "retrieve_preferences": the project's hypotheses ranked for the
  // goal ({"hypotheses", "mode", "notice"}), the confirmed hypotheses of the user's other local
  // projects (or its "PERMISSION_DENIED"), and the removal of hypotheses the task may not see.
  std::function<json::Value(store::Lease&, const std::string& project_id, const std::string& goal, std::size_t limit)>
      retrievable_for_goal;
  std::function<json::Value(store::Lease&, const Task&, std::size_t limit)> retrievable_author;
  std::function<void(store::Lease&, const Task&, json::Value& retrieval)> filter_for_task;
};
// The process's branches, filled once by start-up before any task runs.
Branches& branches();

// The 33 tool names, in contract order.
const std::vector<std::string_view>& tool_names();

// Runs one tool call. Unknown names fail "PERMISSION_DENIED" "未知工具" without reading anything.
json::Value execute(store::Lease& db, Task& task, const ToolCall& call, const VisionPrefetch* vision = nullptr,
                    const SemanticPrefetch* semantic = nullptr);

// Every id a pending selection draft of this task and project, 1 to 10 ids and none twice.
// "VALIDATION_ERROR" "完成必须引用真实草案" for the count or a repeat, "NOT_FOUND"
// "最终结果引用了不存在或其他任务的草案" at the first other id. Writes nothing.
void validate_final(store::Lease& db, const Task& task, const std::vector<std::string>& draft_ids);

}  // namespace halvesta::agent::tools
