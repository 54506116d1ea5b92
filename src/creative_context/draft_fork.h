#pragma once
// "fork_creative_draft": an earlier selection draft or board becomes a new draft of the current
// task, the parent left as it was. A board parent's fork names the source the draft is compared
// with (the parent itself, or the parent's own source when the parent is a task's draft), and
// every fork leaves a "draft_lineage" step telling where the draft came from.
#include "agent/types.h"
#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent::context {

// Runs on the engine's open tool transaction (under its savepoint, which undoes a failed fork) and
// never commits. `args`: {project_id, parent: a draft reference, title, reason}. Answers
// {board_id, draft_id, kind, originalUnchanged: true, parent, revision: 1}.
// "AUTHORITY_MISMATCH" for a project that is not local; the parent snapshot's refusals;
// "REVISION_CONFLICT" "原方案已变化，请重新选择后继续" when the task continues this parent and it
// has changed since; "VALIDATION_ERROR" "请为新方案命名" for a blank title; the shared access
// refusal for a child outside the copied nodes; "DATABASE" for a failed statement (a title the
// project's boards already use among them).
json::Value fork(store::Lease& db, const Task& task, const json::Value& args);

}  // namespace halvesta::agent::context
