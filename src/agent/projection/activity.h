#pragma once
// The activity sections of a task view: what a task did, drawn from its step log and its tool
// receipts. Each section only reads, on the projection's open transaction; a failure ends the
// whole projection.
#include <functional>
#include <optional>
#include <vector>

#include "agent/types.h"
#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent::activity {

// The latest budget stop, only while the paused task is still paused for it.
std::optional<json::Ordered> budget_issue(store::Lease& db, const Task& task);
// How the memory section turns a retrieval result's hypotheses into reads, and shows one recorded
// read; preference memory, a layer above, provides both.
struct MemoryReads {
  std::function<json::Value(const json::Value& hypotheses)> read_trace;
  std::function<json::Value(store::Lease& db, const Task& task, const json::Value& read)> resolve;
};
// {"events": the 40 newest memory events oldest first, "hasEarlierEvents"}.
json::Value memory_trace(store::Lease& db, const Task& task, const MemoryReads& memory);
// The newest 20 judgments of photos in the task's scope, oldest first.
std::vector<json::Value> photo_judgments(store::Lease& db, const Task& task);
// The state of the newest withdrawal of a queued hosted image request.
std::optional<std::string> queue_cancellation(store::Lease& db, const Task& task);
// The open hosted image reservation of an interrupted or paused task.
std::optional<VisionRecoveryView> vision_recovery(store::Lease& db, const Task& task);
// The first 100 knowledge searches, oldest first.
std::vector<json::Value> knowledge_searches(store::Lease& db, const Task& task);
// Every "draft_lineage" body, oldest first.
std::vector<json::Value> draft_lineage(store::Lease& db, const Task& task);
// The first 20 preference proposals with their state.
std::vector<json::Value> preference_proposals(store::Lease& db, const Task& task);
// The latest observation of each photo in scope, at most 100 by photo id.
std::vector<json::Value> inspected_photos(store::Lease& db, const Task& task);

}  // namespace halvesta::agent::activity
