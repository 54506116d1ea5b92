// The tools that read the task's project: its context, its photo list a page at a time, its
// formal sequence and its review threads. They write nothing.
#include <charconv>
#include <unordered_set>

#include "bridges/records/comments.h"
#include "store/json_text.h"
#include "tools/branches.h"

namespace halvesta::agent::tools {
namespace {

using json::Value;

// Tells the model how to repair its call, so it must agree with cursor_offset and with
// list_photos, where a JSON null starts at offset 0.
constexpr std::string_view kCursorMessage =
    "分页 cursor 不合法：首个分页请传 JSON null（不加引号）或字符串 \"0\"；续页为十进制偏移字符串，如 \"100\"；"
    "空串和字符串 \"null\" 均不合法。";

// An unsigned decimal of at most 64 bits, with at most one leading "+".
std::uint64_t cursor_offset(std::string_view cursor) {
  // std::from_chars does not take a leading plus, so one is removed here. A second one, as in
  // "++5", fails the digit test below.
  if (!cursor.empty() && cursor.front() == '+') cursor.remove_prefix(1);
  std::uint64_t offset = 0;
  const char* end = cursor.data() + cursor.size();
  // Turns away an empty text, spaces and signs before parsing starts.
  const bool digits = !cursor.empty() && cursor.find_first_not_of("0123456789") == std::string_view::npos;
  const auto parsed = digits ? std::from_chars(cursor.data(), end, offset) : std::from_chars_result{};
  // Digits alone can still overflow: 18446744073709551616 is one above the 64-bit maximum, sets an
  // error code and is rejected, not wrapped.
  if (!digits || parsed.ec != std::errc() || parsed.ptr != end)
    throw AppError("VALIDATION_ERROR", std::string(kCursorMessage));
  return offset;
}

// Takes a range so that callers can pass a page or the first few without copying the list.
Value summaries(std::vector<PhotoSummary>::const_iterator begin, std::vector<PhotoSummary>::const_iterator end) {
  Value out = Value::array();
  for (auto it = begin; it != end; ++it) out.push_back(to_json(*it));
  return out;
}

}  // namespace

// The one source of photo rows for these tools. The join drops a photo that has no decision row,
// so the list can be shorter than the grant. Callers rely on the order, rating downwards and then
// import order, for their pages and first picks.
std::vector<PhotoSummary> photos(store::Lease& db, const Task& task) {
  // The scope's photos, found by their ids (the project is a filter, never where the read starts).
  auto st = db.prepare(
      "SELECT p.id,p.filename,d.status,d.rating,d.user_note FROM photos p JOIN photo_decisions d ON d.photo_id=p.id AND "
      "d.project_id=p.project_id WHERE +p.project_id=? AND p.id IN(SELECT value FROM json_each(?)) "
      "ORDER BY d.rating DESC,p.import_index");
  st.bind(1, task.projectId).bind(2, store::encode(Value(task.allowedPhotoIds)));
  std::vector<PhotoSummary> out;
  while (st.step()) {
    std::string id = st.text_at(0);
    // File names are cut to 80 and notes to 160 by first_chars, and a null note becomes empty.
    // Callers, evaluate_draft among them, work from the cut note.
    out.push_back({std::move(id), first_chars(st.text_at(1), 80), st.text_at(2), st.int64_at(3),
                   first_chars(st.is_null_at(4) ? std::string() : st.text_at(4), 160)});
  }
  return out;
}

Value get_project_context(store::Lease& db, const Task& task) {
  auto st = db.prepare("SELECT brief,revision FROM projects WHERE id=?");
  st.bind(1, task.projectId);
  st.require_row();
  const std::string brief = st.text_at(0);
  const std::int64_t revision = st.int64_at(1);
  const std::vector<PhotoSummary> list = photos(db, task);
  std::int64_t high = 0;
  // Ratings of 4 and above count as high.
  for (const PhotoSummary& p : list) high += p.rating > 3 ? 1 : 0;
  // scope_count is the size of the grant, not of `list`. The human facts are the first eight rows,
  // which the order of photos() makes the best rated.
  return {{"brief", brief},
          {"high_rated_count", high},
          {"human_facts", summaries(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(8, list.size())))},
          {"mock", true},
          {"project_id", task.projectId},
          {"revision", revision},
          {"scope_count", task.allowedPhotoIds.size()},
          {"selected_ids", task.selectedPhotoIds}};
}

// Filters first and pages afterwards, so a cursor counts within the filtered list and only
// continues correctly with the same status. With 250 matches, cursor "100" and limit 100, from is
// 100, left 150, take 100, and remaining is 50.
Value list_photos(store::Lease& db, const Task& task, const Value& args) {
  std::vector<PhotoSummary> list = photos(db, task);
  if (const Value* status = json::optional_member(args, "status"); status && status->is_string()) {
    const std::string& wanted = status->get_ref<const std::string&>();
    std::erase_if(list, [&](const PhotoSummary& p) { return p.status != wanted; });
  }
  std::uint64_t offset = 0;
  if (const Value* cursor = json::optional_member(args, "cursor"); cursor && cursor->is_string())
    offset = cursor_offset(cursor->get_ref<const std::string&>());
  // Without a limit the page is empty and `remaining` gives everything from the offset on.
  const std::uint64_t limit = count_arg(args, "limit").value_or(0);
  // An offset past the end is pulled back to the end, which gives an empty page with 0 remaining
  // and keeps the iterators below within the list.
  const std::size_t from = static_cast<std::size_t>(std::min<std::uint64_t>(offset, list.size()));
  const std::size_t left = list.size() - from;
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(limit, left));
  const auto begin = list.begin() + static_cast<std::ptrdiff_t>(from);
  return {{"mock", true},
          {"photos", summaries(begin, begin + static_cast<std::ptrdiff_t>(take))},
          {"remaining", left - take}};
}

// Gives the formal order reduced to the grant, then adds selected photos not yet in it. Sequence
// [a, x, b] with scope {a, b, c} and selection [c, a] gives [a, b, c].
Value get_sequence(store::Lease& db, const Task& task) {
  const std::unordered_set<std::string_view> scope(task.allowedPhotoIds.begin(), task.allowedPhotoIds.end());
  auto st = db.prepare("SELECT photo_id FROM sequence_items WHERE project_id=? ORDER BY position");
  st.bind(1, task.projectId);
  std::vector<std::string> ids;
  std::unordered_set<std::string> listed;
  while (st.step()) {
    std::string id = st.text_at(0);
    if (!scope.contains(id)) continue;
    // Has to copy the id before the next line moves it away; the other way round a moved-from
    // string would be recorded.
    listed.insert(id);
    ids.push_back(std::move(id));
  }
  // The insert both tests and records, so a photo already in the sequence or repeated in the
  // selection is added once.
  for (const std::string& id : task.selectedPhotoIds)
    if (listed.insert(id).second) ids.push_back(id);
  return {{"base_revision", task.baseRevision}, {"photo_ids", ids}};
}

// Only threads pinned to a photo of the task's scope, or to no photo, are listed: a thread about a
// photo outside the grant is not the model's to read. The photo filter matches the anchor's photo
// id exactly.
Value get_comments(store::Lease& db, const Task& task, const Value& args) {
  const Value* filter = json::optional_member(args, "photo_id");
  const std::optional<std::uint64_t> asked = count_arg(args, "limit");
  // Ten threads unless asked otherwise, fifty at most.
  const std::int64_t limit = asked ? static_cast<std::int64_t>(std::min<std::uint64_t>(*asked, 50)) : 10;
  // A thread whose anchor has a photo id must match the scope, and the filter if there is one; an
  // id that is not text never matches. An anchor that is not valid JSON or has no photo id falls
  // to the ELSE and is listed only when no photo was asked for. Open threads come first, then the
  // latest updated, so the limit cuts closed and older ones.
  auto st = db.prepare(
      "SELECT id FROM comment_threads WHERE project_id=?1 AND CASE WHEN json_valid(anchor_json) AND "
      "json_type(anchor_json,'$.photo_id') IS NOT NULL THEN json_type(anchor_json,'$.photo_id')='text' AND "
      "json_extract(anchor_json,'$.photo_id') IN (SELECT value FROM json_each(?2)) AND (?3 IS NULL OR "
      "json_extract(anchor_json,'$.photo_id')=?3) ELSE ?3 IS NULL END ORDER BY CASE state WHEN 'open' THEN 0 ELSE 1 "
      "END, updated_at DESC LIMIT ?4");
  st.bind(1, task.projectId).bind(2, store::encode(Value(task.allowedPhotoIds))).bind(4, limit);
  // The numbered parameter ?3 is used several times but bound once; null means no filter.
  if (filter && filter->is_string()) st.bind(3, filter->get_ref<const std::string&>());
  else st.bind(3, nullptr);
  // The ids are read to the end before the threads are loaded, which also keeps the query's order
  // in the reply.
  std::vector<std::string> ids;
  while (st.step()) ids.push_back(st.text_at(0));
  Value threads = Value::array();
  for (const std::string& id : ids) {
    const CommentThread t = thread_view_tx(db, id);
    Value comments = Value::array();
    for (const CommentEntry& c : t.comments)
      comments.push_back({{"author", c.author}, {"body", c.body}, {"createdAt", c.createdAt}, {"id", c.id}});
    threads.push_back(
        {{"anchor", t.anchor}, {"comments", comments}, {"id", t.id}, {"state", t.state}, {"updated_at", t.updated_at}});
  }
  return {{"notice", "评论为人工审稿记录；Agent 只读，不构成偏好证据"}, {"threads", threads}};
}

}  // namespace halvesta::agent::tools
