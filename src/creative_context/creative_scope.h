#pragma once
// The two bounds of a task's look at earlier creative work: the tasks whose drafts it may read and
// whether one board may be read. Both are read-only and run on the caller's transaction; a refusal
// is not an error here, callers answer it with their own code and message.
#include <string>
#include <vector>

#include "agent/types.h"
#include "canvas/canvas.h"
#include "store/db.h"

namespace halvesta::agent::context {

// The task ids, newest first and at most 200 (plus the task itself, see below), whose drafts the
// task may read. Without a conversation context: the task's own id alone. Otherwise the
// conversation tasks among the project's 200 newest with the same owner, recipient and bound model
// identity and a photo scope inside the task's. The task's own id is always in the list: a task
// older than the 200 newest is appended at the end.
std::vector<std::string> authorized_tasks(store::Lease& db, const Task& task);

// True when `board` may be read by `task`: same project, a draft board owned by a listed task, and
// every visible node that shows an asset shows one a photo of the task's scope stands for.
bool board_allowed(store::Lease& db, const Task& task, const std::vector<std::string>& authorized,
                   const canvas::Board& board);

}  // namespace halvesta::agent::context
