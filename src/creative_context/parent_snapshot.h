#pragma once
// The one description of an earlier draft at the moment a task starts from it: a fork copies it and
// a delegation freezes it, both keeping the fingerprint of this value. It decides whether the task
// may continue the draft at exactly the named revision and writes nothing.
#include "agent/types.h"
#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent::context {

// A selection parent: {"items" (each {photo_id, position, proposed_action, rationale}),
// "parentTaskId", "state", "summary", "title"}. A board parent: {"board" (the Board record, snake
// case keys), "nodes" (its visible nodes by z-order then id, camel case keys), "parentTaskId"
// (the owning task of a draft board, else null)}. Keys ascend at every level.
// Refusals of access share "PERMISSION_DENIED" "这个方案不在当前讨论范围内，请重新选择"; a revision
// other than the stored one is "REVISION_CONFLICT" "方案已更新，请重新选择后再修改"; more than 1000
// visible nodes "VALIDATION_ERROR" "请缩小要继续修改的方案"; a rotation not finite or beyond ±360
// "VALIDATION_ERROR" "方案包含无效旋转，请先修正"; a compact text over 2 MiB "VALIDATION_ERROR"
// "方案内容过多，请缩小范围"; a refused rectangle as the canvas module words it.
json::Value parent_snapshot(store::Lease& db, const Task& task, const DraftReference& reference);

// The shared refusal of access to earlier work: a missing draft and a forbidden one look alike.
AppError out_of_scope();

}  // namespace halvesta::agent::context
