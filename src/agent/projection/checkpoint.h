#pragma once
// The checkpoint of a task: a snapshot of its fields, its model protocol, its completed calls, its
// budget and the bindings it is pinned to. The bindings are the records of the subsystems the task
// depends on (conversation, creative work, grant, author memory, model identity, image requests),
// which is why the checkpoint sits above them rather than in the task store.
#include "agent/types.h"
#include "store/db.h"

namespace halvesta::agent {

// Appends a snapshot of the task to `agent_checkpoints`: its fields, its model protocol, the ids
// of its completed calls, its budget and the binding values of the records it depends on.
void checkpoint(store::Lease& db, const Task& task);

}  // namespace halvesta::agent
