#pragma once
// The grant of a task: the project, photos, tools and, for canvas tasks, the frozen board
// selection the user delegated. Written once with the task; every read re-verifies it against the
// task row, the tool contract and the canvas instructions in force. All operations run on the
// caller's open transaction and only read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/json.h"
#include "store/db.h"

#include "policy/task_scope.records.h"

namespace halvesta::agent::policy {

// The frozen content of a canvas task's selection: the board and its nodes as stored.
struct BoardBaseline {
  json::Value board;
  json::Value nodes;
  bool operator==(const BoardBaseline&) const = default;
};

// The written form: keys in declared order, `detailPhotoIds` left out when empty.
json::Ordered text(const TaskGrant& grant);
json::Ordered text(const BoardBaseline& baseline);
// Strict readers (unknown or repeated keys refused); throw json::JsonError.
TaskGrant read_grant(const json::Ordered& v);
BoardBaseline read_baseline(const json::Ordered& v);

namespace task_scope {

inline constexpr std::string_view kDetailPolicy = "preview1400-high-v1";

// The grant of a task without a grant row: the default tools over the task's scope.
TaskGrant defaults(const Task& task);
// The grant as recorded, checked only against the task's scope (the projection shows it even
// after a contract change).
TaskGrant load_for_projection(store::Lease& db, const Task& task);
// The fully verified grant.
TaskGrant load(store::Lease& db, const Task& task);
// The verified grant, when it lists the tool (by name or v2 alias).
TaskGrant require_tool(store::Lease& db, const Task& task, std::string_view tool);
// Null without a grant row, else the fingerprint of the verified grant as a JSON string.
json::Value binding(store::Lease& db, const Task& task);
// The verified frozen canvas selection, if the task has one.
std::optional<BoardBaseline> baseline(store::Lease& db, const Task& task);

}  // namespace task_scope
}  // namespace halvesta::agent::policy
