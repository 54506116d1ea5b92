#pragma once
// Re-checking the evidence of selection drafts: the draft evaluation is run again on behalf of the
// task that owns the draft, and its result stored as a new evaluation receipt, so that the
// evidence shown for a draft follows its current revision and the current observation cache.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/types.h"
#include "base/json.h"
#include "images/draft_recheck.h"
#include "store/db.h"

namespace halvesta::agent::recheck {

// The tool dispatcher as the re-check uses it: runs one tool call for the task on the caller's
// open transaction and returns the tool's JSON result, or throws its AppError; stores nothing.
using Dispatch = std::function<json::Value(store::Lease&, const Task&, const ToolCall&)>;

// A dispatcher that knows no tool ("PERMISSION_DENIED" "未知工具"): every re-check fails with it.
json::Value no_tools(store::Lease& db, const Task& task, const ToolCall& call);

struct DraftRef {
  std::string id;
  std::int64_t revision = 0;
  bool operator==(const DraftRef&) const = default;
};

// Evaluates the draft for `task` through the dispatcher (no run-loop gates) and inserts the
// receipt "recheck-<uuid>" on the caller's transaction; returns the record summary
// {draftId, draftRevision, count, observed, unobserved, omitted}. Never commits.
json::Value record(store::Lease& db, const Dispatch& dispatch, const Task& task, const std::string& draft_id);

// Checks that the draft exists ("NOT_FOUND" "方案已不在库里，请刷新后重试") and belongs to the
// project ("PERMISSION_DENIED" "方案不属于这个项目"), then records it in a write transaction of
// its own; any failure leaves no receipt.
json::Value run(const store::Store& store, const Dispatch& dispatch, const std::string& project_id,
                const std::string& draft_id);

// The project's drafts by `updated_at` descending, then id, in pages of `page` rows on a key
// cursor, at most 8 pages; with photo ids, only drafts holding one of them.
std::vector<DraftRef> scan(const store::Store& store, const std::string& project_id,
                           const std::optional<std::vector<std::string>>& photo_ids, std::int64_t page);

// Re-checks the owed drafts in order, at most `budget` of them, each with `run`; a failure only
// counts. Returns {drafts, draftsScanned, recheckOwed, recheckedDrafts, recheckFailed,
// recheckRemaining}; never fails.
json::Value sweep(const store::Store& store, const Dispatch& dispatch, const std::string& project_id,
                  const std::vector<std::string>& owed, std::int64_t scanned, std::int64_t drafts, std::int64_t owed_count,
                  std::int64_t budget);

// Re-checks the drafts whose newest counted evaluation is not of their current revision.
json::Value project_page(const store::Store& store, const Dispatch& dispatch, const std::string& project_id,
                         std::int64_t budget, std::int64_t page);
json::Value project(const store::Store& store, const Dispatch& dispatch, const std::string& project_id,
                    std::int64_t budget);

// Re-checks every draft holding one of the photos.
json::Value drafts_covering_page(const store::Store& store, const Dispatch& dispatch, const std::string& project_id,
                                 const std::vector<std::string>& photo_ids, std::int64_t budget,
                                 std::int64_t page = 2000);

// The re-check as the image cache's maintenance commands take it.
images::DraftRecheck for_images(Dispatch dispatch);

}  // namespace halvesta::agent::recheck
