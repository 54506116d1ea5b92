/*
 * Keeps discussion threads and their comments in the database. `add_tx` checks body, author and
 * anchor before it writes, then joins an open thread with the same stored anchor text or inserts a
 * new one. `add_tx` and `resolve_tx` both return the thread re-read through thread_view_tx, so
 * callers see the stored state. One change takes several statements, and the caller's transaction
 * is what holds them together.
 */
#include "agent/comments.h"

#include "agent/store.h"
#include "base/text.h"
#include "store/json_text.h"
#include "store/domain.h"

namespace halvesta::agent {
namespace {

using json::Value;

AppError invalid(const char* message) { return AppError("VALIDATION_ERROR", message); }

// A missing member and one that is not a string both come back empty, so check_anchor needs a
// single test for each id.
std::string text_of(const Value& anchor, const char* key) {
  auto it = anchor.find(key);
  return it != anchor.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A photo or publication must belong to `project_id`, so an id from another project is refused. A
// project anchor has no id to check, since the thread row stores the caller's project_id. An
// anchor that is not an object gets an empty type and reaches the last throw.
void check_anchor(store::Lease& db, std::string_view project_id, const Value& anchor) {
  const std::string type = anchor.is_object() ? text_of(anchor, "type") : std::string();
  if (type == "project") return;
  if (type == "photo") {
    const std::string photo = text_of(anchor, "photo_id");
    if (photo.empty()) throw invalid("照片锚点缺少 photo_id");
    if (!owned_by_project(db, "photos", photo, project_id)) throw AppError("PERMISSION_DENIED", "锚点照片不属于此项目");
    return;
  }
  if (type == "publication") {
    const std::string publication = text_of(anchor, "publication_id");
    if (publication.empty()) throw invalid("出版物锚点缺少 publication_id");
    auto revision = anchor.find("revision");
    const bool integer = revision != anchor.end() && revision->is_number_integer();
    // Each value is read with the getter of its own signedness, so the range test sees the true
    // number. 0 and 100000 pass; -1, 100001, 5.0 and a missing revision are refused.
    const bool in_range = integer && (revision->is_number_unsigned() ? revision->get<std::uint64_t>() <= 100000
                                                                     : revision->get<std::int64_t>() >= 0 &&
                                                                           revision->get<std::int64_t>() <= 100000);
    if (!in_range) throw invalid("出版物锚点缺少合法的版本号");
    if (!owned_by_project(db, "publications", publication, project_id))
      throw AppError("PERMISSION_DENIED", "锚点出版物不属于此项目");
    return;
  }
  throw invalid("锚点类型须为 photo、project 或 publication");
}

}  // namespace

CommentThread thread_view_tx(store::Lease& db, std::string_view thread_id) {
  CommentThread thread;
  {
    auto st = db.prepare("SELECT * FROM comment_threads WHERE id=?");
    st.bind(1, thread_id);
    st.require_row();
    thread.id = st.text("id");
    thread.project_id = st.text("project_id");
    try {
      thread.anchor = json::parse(st.text("anchor_json"));
    } catch (const json::JsonError&) {
      thread.anchor = nullptr;
    }
    thread.state = st.text("state");
    thread.created_at = st.text("created_at");
    thread.updated_at = st.text("updated_at");
  }
  auto st = db.prepare("SELECT id,body,author,created_at FROM comments WHERE thread_id=? ORDER BY id");
  st.bind(1, thread_id);
  while (st.step())
    thread.comments.push_back({st.int64("id"), st.text("body"), st.text("author"), st.text("created_at")});
  return thread;
}

CommentThread add_tx(store::Lease& db, std::string_view project_id, std::string_view author, const Value& anchor,
                     std::string_view body) {
  const std::string_view trimmed_body = base::trim_unicode(body);
  // Counted after trimming, so a body of white space has length 0 and is refused.
  const std::size_t length = base::count_scalars(trimmed_body);
  if (length < 1 || length > 5000) throw invalid("评论正文须为 1–5000 字");
  const std::string_view trimmed_author = base::trim_unicode(author);
  if (trimmed_author.empty() || author.size() > 160) throw invalid("作者标识不合法");
  check_anchor(db, project_id, anchor);

  const std::string now = store::timestamp();
  const std::string anchor_json = store::encode(anchor);
  std::string thread_id;
  {
    // Only an open thread is joined: once an anchor's thread is resolved, the next comment there
    // opens a new one. The encoded text covers the whole anchor, so revisions 3 and 4 of a
    // publication have separate threads.
    auto st = db.prepare(
        "SELECT id FROM comment_threads WHERE project_id=? AND anchor_json=? AND state='open' ORDER BY created_at "
        "LIMIT 1");
    st.bind(1, project_id).bind(2, anchor_json);
    if (st.step()) thread_id = st.text_at(0);
  }
  if (thread_id.empty()) {
    thread_id = store::id();
    auto st = db.prepare(
        "INSERT INTO comment_threads(id,project_id,anchor_json,state,created_at,updated_at) VALUES(?,?,?,'open',?,?)");
    st.bind(1, thread_id).bind(2, project_id).bind(3, anchor_json).bind(4, now).bind(5, now);
    st.run();
  }
  auto insert = db.prepare("INSERT INTO comments(thread_id,body,author,created_at) VALUES(?,?,?,?)");
  insert.bind(1, thread_id).bind(2, trimmed_body).bind(3, trimmed_author).bind(4, now);
  insert.run();
  // A joined thread keeps its created_at; this update moves its updated_at to the time of the new
  // comment.
  auto touch = db.prepare("UPDATE comment_threads SET updated_at=? WHERE id=?");
  touch.bind(1, now).bind(2, thread_id);
  touch.run();
  return thread_view_tx(db, thread_id);
}

CommentThread resolve_tx(store::Lease& db, std::string_view project_id, std::string_view thread_id, bool resolved) {
  {
    // The update below matches by id alone, so this lookup is what ties the thread to the project.
    // A thread of another project gets the same NOT_FOUND as a missing one.
    auto st = db.prepare("SELECT id,state FROM comment_threads WHERE id=? AND project_id=?");
    st.bind(1, thread_id).bind(2, project_id);
    if (!st.step()) throw AppError("NOT_FOUND", "讨论线程不属于此项目");
  }
  auto st = db.prepare("UPDATE comment_threads SET state=?,updated_at=? WHERE id=?");
  st.bind(1, resolved ? "resolved" : "open").bind(2, store::timestamp()).bind(3, thread_id);
  st.run();
  return thread_view_tx(db, thread_id);
}

std::int64_t open_count_tx(store::Lease& db, std::string_view project_id, std::string_view publication_id) {
  // json_extract raises an error on malformed text, so json_valid filters such anchors out and
  // they are not counted.
  auto st = db.prepare(
      "SELECT COUNT(*) FROM comment_threads WHERE project_id=? AND state='open' AND json_valid(anchor_json) AND "
      "json_extract(anchor_json,'$.type')='publication' AND json_extract(anchor_json,'$.publication_id')=?");
  st.bind(1, project_id).bind(2, publication_id);
  st.require_row();
  return st.int64_at(0);
}

}  // namespace halvesta::agent
