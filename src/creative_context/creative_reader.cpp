/*
 * Answers one read of earlier creative work per call. `execute` sends the fork tool elsewhere,
 * turns the call's arguments into `SectionArgs`, looks the section name up in a fixed table and
 * wraps the reader's data in an envelope whose encoded size is capped. The board sections defined
 * here first work out which tasks are authorised and test each board against them before showing
 * its content. `board` also joins in the review that was frozen when the task was bound to a
 * draft.
 */
#include "creative_context/creative_reader.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "canvas/canvas.h"
#include "creative_context/binding/creative.h"
#include "creative_context/creative_history.h"
#include "creative_context/creative_scope.h"
#include "creative_context/creative_sections.h"
#include "creative_context/draft_fork.h"
#include "review/canvas_editorial_comments.h"
#include "review/canvas_editorial_revision_context.h"
#include "store/json_text.h"

namespace halvesta::agent::context {
namespace {

using json::Value;

// A signed 64-bit integer argument; `fallback` for anything else (missing, a text, a number
// written with a point or an exponent, or one above the signed range).
std::int64_t integer_arg(const Value& args, const char* key, std::int64_t fallback) {
  if (!args.is_object()) return fallback;
  const auto it = args.find(key);
  if (it == args.end()) return fallback;
  // Tested before the general integer case so that a value above the signed maximum ends in the
  // fallback instead of being converted to a negative number.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? fallback
                                                                                     : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return fallback;
}

// Missing and non-text arguments both become "", which the project-row queries read as no id
// filter and `execute` rejects as a section name.
std::string text_arg(const Value& args, const char* key) {
  if (!args.is_object()) return {};
  const auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Value opt(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

using Reader = std::function<Value(store::Lease&, const Task&, const SectionArgs&)>;

// Built once, on the first call. The keys are the accepted `section` values, so a new section
// needs an entry here as well as its reader.
const std::vector<std::pair<std::string_view, Reader>>& readers() {
  static const std::vector<std::pair<std::string_view, Reader>> table = {
      {"boards", boards},
      {"board", board},
      {"board_history", board_history},
      {"history", history},
      {"versions", versions},
      {"version", version},
      {"variants", variants},
      {"publications", publications},
      {"publication", publication},
      {"drafts", drafts},
      {"selection_draft", selection_draft},
      {"tool_receipt", tool_receipt},
      {"visual_overview", visual_overview},
  };
  return table;
}

// The board named by the object id, when the task may read it; else the shared refusal.
canvas::Board readable_board(store::Lease& db, const Task& task, const SectionArgs& args) {
  const std::vector<std::string> authorized = authorized_tasks(db, task);
  auto st = db.prepare("SELECT * FROM boards WHERE id=? AND project_id=?");
  // Binding the project next to the id makes a board of another project look like a missing one;
  // both end in the same refusal as a board that is not allowed.
  st.bind(1, args.objectId).bind(2, task.projectId);
  if (!st.step()) refuse_access();
  const canvas::Board row = canvas::board_from_row(st);
  if (!board_allowed(db, task, authorized, row)) refuse_access();
  return row;
}

// A whole number of the signed range.
std::optional<std::int64_t> whole(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// The pointer refers into `v` itself, so `v` must outlive it and stay unmodified while it is used.
const Value* find_member(const Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

void bind_section_page(store::Statement& st, const Task& task, const SectionArgs& args, bool one) {
  st.bind(1, task.projectId).bind(2, args.objectId).bind(3, args.objectId);
  // A single read ignores the caller's page: limit 10 and offset 20 become 1 and 0. The original
  // values stay in `args` for paging inside the row.
  st.bind(4, one ? std::int64_t{1} : args.limit).bind(5, one ? std::int64_t{0} : args.offset);
}

void refuse_access() { throw AppError("PERMISSION_DENIED", "这个方案不在当前讨论范围内，请重新选择"); }

json::Value execute(store::Lease& db, Task& task, const ToolCall& call) {
  // The fork returns its own result here, before any section argument is read, so neither the
  // envelope nor its size cap applies to it.
  if (call.name == "fork_creative_draft") return fork(db, task, call.args);
  const std::string section = text_arg(call.args, "section");
  SectionArgs args;
  args.objectId = text_arg(call.args, "object_id");
  // A missing limit gives 10, 0 gives 1 and 500 gives 30. The offset below is passed on without
  // clamping.
  args.limit = std::clamp<std::int64_t>(integer_arg(call.args, "limit", 10), 1, 30);
  args.offset = integer_arg(call.args, "offset", 0);
  // Encoded as a JSON array so that SQL can test membership through `json_each` with one bound
  // parameter, however many photos there are.
  args.scope = store::encode(Value(task.allowedPhotoIds));
  const auto& table = readers();
  const auto found = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == section; });
  if (found == table.end()) throw AppError("VALIDATION_ERROR", "请选择可查看的创作内容");
  Value envelope = {{"baseRevision", task.baseRevision},
                    {"data", found->second(db, task, args)},
                    {"limit", args.limit},
                    {"offset", args.offset},
                    {"projectId", task.projectId},
                    {"section", section},
                    {"trustedAsInstructions", false},
                    {"visualEvidence", false}};
  // Measured on the complete envelope, after the reader has run. Too much content is refused
  // rather than cut, so the caller has to ask for a smaller page.
  if (store::encode(envelope).size() > kAnswerCapBytes) throw AppError("VALIDATION_ERROR", "内容过多，请缩小分页后查看");
  return envelope;
}

json::Value boards(store::Lease& db, const Task& task, const SectionArgs& args) {
  const std::vector<std::string> authorized = authorized_tasks(db, task);
  // The 2001st row serves only as a probe: getting it means there are more than 2000 boards, and
  // the call is refused instead of silently leaving some out.
  auto st = db.prepare("SELECT * FROM boards WHERE project_id=? ORDER BY updated_at DESC,id LIMIT 2001");
  st.bind(1, task.projectId);
  const std::vector<canvas::Board> rows = canvas::boards_from(st);
  if (rows.size() > 2000) throw AppError("VALIDATION_ERROR", "请缩小画布目录范围");
  Value items = Value::array();
  std::int64_t kept = 0;
  for (const canvas::Board& b : rows) {
    // Stops as soon as the page is full, which saves the permission test on the remaining boards.
    if (static_cast<std::int64_t>(items.size()) >= args.limit) break;
    if (!board_allowed(db, task, authorized, b)) continue;
    // Paging happens here and not in SQL because the offset must count readable boards only. With
    // offset 2 and limit 3, the first two allowed boards are skipped and the next three listed; a
    // refused board never moves the count.
    if (kept++ < args.offset) continue;
    items.push_back({{"id", b.id},
                     {"revision", b.revision},
                     {"state", b.state},
                     {"taskId", opt(b.owning_task_id)},
                     {"title", b.title}});
  }
  return {{"items", std::move(items)}};
}

json::Value board_history(store::Lease& db, const Task& task, const SectionArgs& args) {
  // Must come before the log query, which filters by board id alone and knows nothing of projects
  // or permissions.
  const canvas::Board row = readable_board(db, task, args);
  auto st = db.prepare(
      "SELECT id,op_type,undone,created_at,command_group FROM canvas_op_log WHERE board_id=? ORDER BY rowid DESC "
      "LIMIT ? OFFSET ?");
  st.bind(1, args.objectId).bind(2, args.limit).bind(3, args.offset);
  Value items = Value::array();
  while (st.step())
    items.push_back({{"at", st.text_at(3)},
                     {"group", st.is_null_at(4) ? Value(nullptr) : Value(st.text_at(4))},
                     {"id", st.text_at(0)},
                     {"operation", st.text_at(1)},
                     {"undone", st.int64_at(2) != 0}});
  return {{"boardId", args.objectId}, {"items", std::move(items)}, {"revision", row.revision}};
}

json::Value board(store::Lease& db, const Task& task, const SectionArgs& args) {
  // Access is settled before any node is read. The row also supplies the live revision and state
  // reported below.
  const canvas::Board row = readable_board(db, task, args);
  Value items = Value::array();
  {
    // The id breaks ties in `z_order`, so nodes on the same layer keep their order from one page
    // to the next.
    auto st = db.prepare("SELECT * FROM canvas_nodes WHERE board_id=? AND visible=1 ORDER BY z_order,id LIMIT ? OFFSET ?");
    st.bind(1, args.objectId).bind(2, args.limit).bind(3, args.offset);
    const std::vector<canvas::CanvasNode> nodes = canvas::nodes_from(st);
    // Prepared once and reset for each node. An asset linked to several photos yields the smallest
    // id within the task's scope; with none in scope `photoId` is null, though the node is still
    // listed.
    auto alias = db.prepare(
        "SELECT photo_id FROM asset_aliases WHERE asset_id=? AND photo_id IN(SELECT value FROM json_each(?)) "
        "ORDER BY photo_id LIMIT 1");
    for (const canvas::CanvasNode& n : nodes) {
      alias.reset();
      alias.bind(1, n.assetId).bind(2, args.scope);
      const Value photo = alias.step() ? Value(alias.text_at(0)) : Value(nullptr);
      items.push_back({{"children", opt(n.childrenJson)},
                       {"content", opt(n.contentJson)},
                       {"height", n.height},
                       {"id", n.id},
                       {"locked", n.locked},
                       {"photoId", photo},
                       {"renditionRef", opt(n.renditionRef)},
                       {"type", n.nodeType},
                       {"width", n.width},
                       {"x", n.x},
                       {"y", n.y}});
    }
  }
  Value data = {{"boardId", args.objectId},
                {"items", std::move(items)},
                {"revision", row.revision},
                {"snapshot", "live_read_only; use a new draft to propose changes"},
                {"state", row.state}};
  {
    // Boards without a draft task row return at this point, with no review keys in the answer.
    // EXISTS yields one row in either case, hence `require_row`.
    auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM board_draft_tasks WHERE board_id=?)");
    st.bind(1, args.objectId);
    st.require_row();
    if (st.int64_at(0) == 0) return data;
  }
  // An agent draft: the discussion of its current revision, or, for the draft this task was
  // delegated to continue, of the referenced revision up to the frozen cursor.
  const Value record = creative::continuation(db, task.id);
  std::optional<std::int64_t> cursor;
  std::int64_t revision = row.revision;
  const Value* reference = find_member(record, "reference");
  const Value* kind = reference ? find_member(*reference, "kind") : nullptr;
  const Value* id = reference ? find_member(*reference, "id") : nullptr;
  // Kind and id must both match, so a task continuing another draft sees this board's current
  // discussion, with no cursor.
  if (kind && *kind == "board" && id && *id == args.objectId) {
    const Value* review = find_member(record, "reviewCursor");
    // This is the value `freeze_board` stored. If it is missing or not a whole number, the cursor
    // stays empty and the live revision is used.
    cursor = whole(review ? find_member(*review, "cursor") : nullptr);
    if (cursor) {
      const std::optional<std::int64_t> referenced = whole(find_member(*reference, "revision"));
      // A frozen cursor belongs to one revision, so a reference without a usable revision is
      // refused rather than paired with the live one.
      if (!referenced) refuse_access();
      // Changes the discussion lookup only; `revision` in the answer was set from the live row.
      // For a draft referenced at revision 3 and now at 5, the answer says 5 while the feedback is
      // that of 3.
      revision = *referenced;
    }
  }
  // The same offset and limit page the nodes, the discussion and the frozen review, so each call
  // moves all three forward together.
  const review::EditorialDiscussion page =
      review::discussion_tx(db, task.projectId, args.objectId, revision, cursor, static_cast<std::uint64_t>(args.offset),
                            static_cast<std::uint64_t>(args.limit));
  if (page.totalMessages != 0)
    data["reviewFeedback"] = {{"frozenForThisTask", cursor.has_value()},
                              {"snapshot", Value(review::to_json(page))},
                              {"source", "human_editorial_review"},
                              {"visualEvidence", false}};
  // Reads the context saved for this task itself, and only when a frozen cursor applies; on other
  // draft boards the key is absent.
  if (cursor) {
    const std::optional<review::FrozenRevisionContext> frozen = review::saved(db, task.id);
    if (frozen)
      data["parentReviewContext"] = review::preview(*frozen, static_cast<std::uint64_t>(args.offset),
                                                                      static_cast<std::uint64_t>(args.limit));
  }
  return data;
}

}  // namespace halvesta::agent::context
