/*
 * Picks drafts that need a new evaluation and runs it through the `Dispatch` it is given.
 * `project_page` and `drafts_covering_page` choose the drafts, `sweep` spends the budget on them,
 * and `run` wraps each `record` in its own transaction. The receipt `record` inserts is what
 * `evaluated_revisions` reads on a later pass, which is how a rechecked draft stops being owed.
 * Choosing and rechecking use separate leases, so a draft can change or vanish in between, and
 * `run` looks it up again.
 */
#include "agent/recheck.h"

#include <unordered_map>

#include "agent/receipts.h"
#include "agent/store.h"
#include "store/json_text.h"
#include "store/project_view.h"

namespace halvesta::agent::recheck {
namespace {

using json::Value;

// Bounds the work of one scan: with the page of 2000 that `project` passes, at most 16000 drafts
// are looked at.
constexpr int kScanPages = 8;

// Follows the keys down from `v` and falls back to 0 at a missing key, a non-object on the way or
// a value that is not a count. With the path metrics, observed, `{"metrics":{"observed":5}}` gives
// 5 and `{"metrics":5}` gives 0.
std::int64_t member_count(const Value& v, std::initializer_list<const char*> path) {
  const Value* at = &v;
  for (const char* key : path) {
    if (!at->is_object()) return 0;
    const auto it = at->find(key);
    if (it == at->end()) return 0;
    at = &*it;
  }
  return receipts::count(*at).value_or(0);
}

// Counts every draft of the project, so the total can exceed the number scanned when the scan
// stops at its page limit.
std::int64_t draft_count(const store::Store& store, const std::string& project_id) {
  store::Lease db = store.lease();
  auto st = db.prepare("SELECT COUNT(*) FROM drafts WHERE project_id=?");
  st.bind(1, project_id);
  st.require_row();
  return st.int64_at(0);
}

Value summary(std::int64_t drafts, std::int64_t scanned, std::int64_t owed, std::int64_t done, std::int64_t failed) {
  Value out = Value::object();
  out["drafts"] = drafts;
  out["draftsScanned"] = scanned;
  out["recheckOwed"] = owed;
  out["recheckedDrafts"] = done;
  out["recheckFailed"] = failed;
  // Failed drafts stay in the remainder: 10 owed, 3 done and 1 failed leave 7.
  out["recheckRemaining"] = owed - done;
  return out;
}

// The newest counted evaluated revision of each scanned draft: receipts of every task of the
// project, newest first; a row counts with a non-empty text draft id and an integer revision of
// at least 1 (so 3.0 and "3" do not).
std::unordered_map<std::string, std::int64_t> evaluated_revisions(const store::Store& store,
                                                                  const std::string& project_id,
                                                                  const std::vector<DraftRef>& scanned) {
  Value ids = Value::array();
  for (const DraftRef& d : scanned) ids.push_back(d.id);
  const std::string draft = receipts::extraction("$.result.draft_id");
  // The draft ids travel as one JSON array unpacked by `json_each`, so the statement has two
  // parameters however many drafts were scanned. The JSON type is selected beside the revision
  // because the SQL value alone does not tell the two apart in every case.
  const std::string sql = "SELECT " + draft + " AS draft, " + receipts::extraction("$.result.draft_revision") +
                          " AS revision, " + receipts::type_of("$.result.draft_revision") +
                          " AS kind FROM tool_calls c JOIN agent_tasks t ON t.id=c.task_id WHERE t.project_id=? AND "
                          "c.tool_name='evaluate_draft' AND " +
                          receipts::evaluation_filter() + " AND " + draft +
                          " IN (SELECT value FROM json_each(?)) ORDER BY c.rowid DESC";
  store::Lease db = store.lease();
  auto st = db.prepare(sql);
  st.bind(1, project_id).bind(2, store::encode(ids));
  std::unordered_map<std::string, std::int64_t> out;
  while (st.step()) {
    sqlite3_stmt* raw = st.raw();
    if (sqlite3_column_type(raw, 0) != SQLITE_TEXT || sqlite3_column_type(raw, 1) != SQLITE_INTEGER ||
        sqlite3_column_type(raw, 2) != SQLITE_TEXT)
      continue;
    const std::string id = st.text_at(0);
    const std::int64_t revision = st.int64_at(1);
    // JSON true is extracted as the SQL integer 1 and would pass the column check above; its JSON
    // type is "true", so it is dropped here.
    if (id.empty() || revision < 1 || st.text_at(2) != "integer") continue;
    // Rows arrive newest first and `try_emplace` keeps the first one, so receipts for revisions 4
    // and then 3 leave 4. The newest receipt counts, even if an older one has a higher revision.
    out.try_emplace(id, revision);
  }
  return out;
}

}  // namespace

// Has the shape of a `Dispatch` and refuses every call, whatever the tool name.
Value no_tools(store::Lease&, const Task&, const ToolCall&) { throw AppError("PERMISSION_DENIED", "未知工具"); }

// Evaluates one draft, stores the result as a tool receipt of the task and returns a short summary
// of it. It neither begins nor commits a transaction; in `run` the caller does both, so the
// receipt stands or falls with whatever the dispatch wrote on this lease.
Value record(store::Lease& db, const Dispatch& dispatch, const Task& task, const std::string& draft_id) {
  ToolCall call;
  call.callId = "recheck-" + store::id();
  call.name = "evaluate_draft";
  call.args = Value{{"draft_id", draft_id}, {"project_id", task.projectId}};
  Value evaluation = dispatch(db, task, call);

  Value out = Value::object();
  out["draftId"] = draft_id;
  // The dispatch may return something other than an object. The summary then has a null revision
  // and zero counts.
  const Value* revision = evaluation.is_object() ? json::optional_member(evaluation, "draft_revision") : nullptr;
  out["draftRevision"] = revision ? *revision : Value(nullptr);
  out["count"] = member_count(evaluation, {"count"});
  out["observed"] = member_count(evaluation, {"metrics", "observed"});
  out["unobserved"] = member_count(evaluation, {"metrics", "unobserved"});
  const Value* omitted = evaluation.is_object() ? json::optional_member(evaluation, "omitted_visual_evidence") : nullptr;
  out["omitted"] = omitted && omitted->is_array() ? static_cast<std::int64_t>(omitted->size()) : 0;

  ToolResult result;
  result.callId = call.callId;
  result.ok = true;
  // The move empties `evaluation`, so every summary field has to be read from it before this
  // point.
  result.result = std::move(evaluation);
  std::string fingerprint, result_json;
  try {
    fingerprint = store::fingerprint(value(call));
    result_json = store::encode(text(result));
  } catch (const AppError& e) {
    // An encoding failure is rethrown as a contract error before the insert, so no receipt is
    // written.
    throw contract_error(e.message());
  }
  // Without a column list the five values depend on the column order of `tool_calls`.
  db.prepare("INSERT INTO tool_calls VALUES(?,?,?,?,?)")
      .bind_all(task.id, call.callId, call.name, fingerprint, result_json)
      .run();
  return out;
}

// Checks that the draft exists and belongs to the project before it begins a transaction, then
// rechecks it under the task that owns the draft. An exception from `load` or `record` skips the
// commit.
Value run(const store::Store& store, const Dispatch& dispatch, const std::string& project_id,
          const std::string& draft_id) {
  store::Lease db = store.lease();
  std::string task_id;
  {
    auto st = db.prepare("SELECT project_id, task_id FROM drafts WHERE id=?");
    st.bind(1, draft_id);
    if (!st.step()) throw AppError("NOT_FOUND", "方案已不在库里，请刷新后重试");
    if (st.text_at(0) != project_id) throw AppError("PERMISSION_DENIED", "方案不属于这个项目");
    task_id = st.text_at(1);
  }
  store::Transaction tx(db);
  const Task task = load(db, task_id);
  Value out = record(db, dispatch, task, draft_id);
  tx.commit();
  return out;
}

// Lists drafts newest first, with ties in ascending id, continuing each page after the last row
// seen instead of using an offset. With a page of 2 and rows (t9,a), (t9,c), (t8,b), the first
// page leaves the cursor at (t9,c) and the second starts at (t8,b), since t8 is earlier.
std::vector<DraftRef> scan(const store::Store& store, const std::string& project_id,
                           const std::optional<std::vector<std::string>>& photo_ids, std::int64_t page) {
  std::string sql;
  if (!photo_ids) {
    sql =
        "SELECT id,revision,updated_at FROM drafts WHERE project_id=? AND (? IS NULL OR updated_at<? OR "
        "(updated_at=? AND id>?)) ORDER BY updated_at DESC,id LIMIT ?";
  } else {
    std::string marks;
    // Three photos give `?,?,?`. DISTINCT in the query below keeps a draft that holds two of them
    // from being listed twice.
    for (std::size_t i = 0; i < photo_ids->size(); ++i) marks += i ? ",?" : "?";
    sql =
        "SELECT DISTINCT d.id,d.revision,d.updated_at FROM drafts d JOIN draft_items i ON i.draft_id=d.id WHERE "
        "d.project_id=? AND i.photo_id IN (" +
        marks +
        ") AND (? IS NULL OR d.updated_at<? OR (d.updated_at=? AND d.id>?)) ORDER BY d.updated_at DESC,d.id LIMIT ?";
  }
  std::vector<DraftRef> out;
  std::optional<std::pair<std::string, std::string>> cursor;  // (updated_at, id) of the last row
  store::Lease db = store.lease();
  auto st = db.prepare(sql);
  for (int pages = 0; pages < kScanPages; ++pages) {
    st.reset();
    int i = 1;
    st.bind(i++, project_id);
    if (photo_ids)
      for (const std::string& photo : *photo_ids) st.bind(i++, photo);
    // The cursor time fills three placeholders: the NULL test, the "older than" and the "same
    // time" comparison. On the first page all are null, which makes the condition true for every
    // row. The binding order must follow the placeholders in the SQL.
    for (int k = 0; k < 3; ++k) {
      if (cursor) st.bind(i++, cursor->first);
      else st.bind(i++, nullptr);
    }
    if (cursor) st.bind(i++, cursor->second);
    else st.bind(i++, nullptr);
    st.bind(i++, page);
    std::int64_t rows = 0;
    while (st.step()) {
      out.push_back({st.text_at(0), st.int64_at(1)});
      cursor = std::make_pair(st.text_at(2), st.text_at(0));
      ++rows;
    }
    // A short page is the last one. When the final page is exactly full, one more query runs and
    // finds no rows.
    if (rows < page) break;
  }
  return out;
}

Value sweep(const store::Store& store, const Dispatch& dispatch, const std::string& project_id,
            const std::vector<std::string>& owed, std::int64_t scanned, std::int64_t drafts, std::int64_t owed_count,
            std::int64_t budget) {
  std::int64_t done = 0, failed = 0;
  for (const std::string& draft_id : owed) {
    // Failures use up budget too: with a budget of 3 and one failure, two drafts are rechecked. A
    // budget of 0 runs none.
    if (done + failed >= budget) break;
    // Each `run` commits by itself, so a failing draft does not undo the ones before it. Only an
    // `AppError` is counted; any other exception ends the sweep.
    try {
      run(store, dispatch, project_id, draft_id);
      ++done;
    } catch (const AppError&) {
      ++failed;
    }
  }
  return summary(drafts, scanned, owed_count, done, failed);
}

Value project_page(const store::Store& store, const Dispatch& dispatch, const std::string& project_id,
                   std::int64_t budget, std::int64_t page) {
  // The result is dropped, but an exception from this call ends the pass before any draft is read.
  store::snapshot(store, project_id, std::nullopt, store::EventTexts::Compact);
  const std::int64_t drafts = draft_count(store, project_id);
  const std::vector<DraftRef> scanned = scan(store, project_id, std::nullopt, page);
  const auto evaluated = evaluated_revisions(store, project_id, scanned);
  std::vector<std::string> owed;
  for (const DraftRef& d : scanned) {
    const auto it = evaluated.find(d.id);
    // Owed means no counted receipt or one for a different revision: a draft at 5 is owed with a
    // receipt for 4 and skipped with one for 5.
    if (it == evaluated.end() || it->second != d.revision) owed.push_back(d.id);
  }
  const auto n = static_cast<std::int64_t>(owed.size());
  return sweep(store, dispatch, project_id, owed, static_cast<std::int64_t>(scanned.size()), drafts, n, budget);
}

Value project(const store::Store& store, const Dispatch& dispatch, const std::string& project_id, std::int64_t budget) {
  return project_page(store, dispatch, project_id, budget, 2000);
}

Value drafts_covering_page(const store::Store& store, const Dispatch& dispatch, const std::string& project_id,
                           const std::vector<std::string>& photo_ids, std::int64_t budget, std::int64_t page) {
  store::snapshot(store, project_id, std::nullopt, store::EventTexts::Compact);
  const std::int64_t drafts = draft_count(store, project_id);
  // Returns before `scan`, which would otherwise build an empty IN list. The total is still
  // reported.
  if (photo_ids.empty()) return summary(drafts, 0, 0, 0, 0);
  const std::vector<DraftRef> scanned = scan(store, project_id, photo_ids, page);
  std::vector<std::string> owed;
  // Every draft found is owed, even if its current revision already has a receipt, so the scanned
  // and owed numbers are the same.
  for (const DraftRef& d : scanned) owed.push_back(d.id);
  const auto n = static_cast<std::int64_t>(owed.size());
  return sweep(store, dispatch, project_id, owed, n, drafts, n, budget);
}

// Each lambda holds its own copy of the dispatch, so the returned callbacks do not depend on this
// parameter's lifetime. The project callback uses the fixed page size, while the photo callback
// passes on its caller's.
images::DraftRecheck for_images(Dispatch dispatch) {
  images::DraftRecheck r;
  r.project = [dispatch](const store::Store& store, const std::string& project_id, std::int64_t budget) {
    return project(store, dispatch, project_id, budget);
  };
  r.photos = [dispatch](const store::Store& store, const std::string& project_id,
                        const std::vector<std::string>& photo_ids, std::int64_t budget, std::int64_t page) {
    return drafts_covering_page(store, dispatch, project_id, photo_ids, budget, page);
  };
  return r;
}

}  // namespace halvesta::agent::recheck
