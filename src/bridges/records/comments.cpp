/*
 * Stores comments in threads pinned to a JSON anchor and builds the review page of a publication.
 * The anchor's encoded text is the key by which `add_tx` finds a thread, so an anchor is brought
 * to canonical form and checked before it is searched for or stored. Writes end by reading the
 * thread back through `thread_view_tx`, which also feeds the listings. The two
 * `publication_review` functions open their own transaction around these steps and commit last, so
 * an exception on the way leaves before the commit.
 */
#include "bridges/records/comments.h"

#include <algorithm>
#include <cmath>

#include "agent/store.h"
#include "base/text.h"
#include "engine/promotion/promotion.h"
#include "store/domain.h"
#include "store/json_text.h"

namespace halvesta::agent {
namespace {

using json::Value;

AppError invalid(const char* message) { return AppError("VALIDATION_ERROR", message); }

// A missing key and a value that is not text both read as empty, so callers test for one case
// only.
std::string anchor_text(const Value& anchor, const char* key) {
  auto it = anchor.find(key);
  return it != anchor.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The anchor as every writer stores it: a whole number written as a fraction (1.0, -0.0) becomes
// the integer, so equal anchors give equal text whichever path wrote them.
Value canonical_anchor(const Value& v) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound lies just under 2^53, up to which a double holds every whole number exactly, and
    // it keeps the cast within 64 bits. So 2.0 becomes 2, while 2.5, infinity and NaN stay as they
    // are.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e15) return static_cast<std::int64_t>(d);
    return v;
  }
  if (v.is_object()) {
    Value out = Value::object();
    // Members are converted at every depth, since one nested 1.0 would be enough to make the
    // encoded text differ.
    for (const auto& [key, member] : v.items()) out[key] = canonical_anchor(member);
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& member : v) out.push_back(canonical_anchor(member));
    return out;
  }
  return v;
}

// Returns quietly for an acceptable anchor and throws otherwise. An anchor that is no object gets
// an empty type and falls through to the last throw. Extra members are not refused, but they
// become part of the stored text, so {"type":"project","x":1} opens a different thread from
// {"type":"project"}.
void check_anchor(store::Lease& db, std::string_view project_id, const Value& anchor) {
  const std::string type = anchor.is_object() ? anchor_text(anchor, "type") : std::string();
  if (type == "project") return;
  if (type == "photo") {
    const std::string photo = anchor_text(anchor, "photo_id");
    if (photo.empty()) throw invalid("照片锚点缺少 photo_id");
    if (!owned_by_project(db, "photos", photo, project_id)) throw AppError("PERMISSION_DENIED", "锚点照片不属于此项目");
    return;
  }
  if (type == "publication") {
    const std::string publication = anchor_text(anchor, "publication_id");
    if (publication.empty()) throw invalid("出版物锚点缺少 publication_id");
    auto revision = anchor.find("revision");
    const bool integer = revision != anchor.end() && revision->is_number_integer();
    // Unsigned values are compared as unsigned, because one above the signed 64-bit maximum would
    // turn negative when read as signed. 0 and 100000 pass, -1 and 100001 do not; 2.0 passes
    // because the caller has already made it 2.
    const bool in_range = integer && (revision->is_number_unsigned() ? revision->get<std::uint64_t>() <= 100000
                                                                     : revision->get<std::int64_t>() >= 0 &&
                                                                           revision->get<std::int64_t>() <= 100000);
    if (!in_range) throw invalid("出版物锚点缺少合法的版本号");
    // Ownership is checked for the publication alone; the revision is held to its range and not
    // compared with the publication's current one.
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
      // An unreadable anchor does not stop the thread from being shown. `publication_of` then
      // returns nothing for it, so `publication_review_write` refuses to change such a thread.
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

// Every check runs before the first write, so a refused comment leaves neither a thread nor a
// changed timestamp. The order of the later steps matters too: the thread must exist before its
// comment, and the view is read last so that it includes both.
CommentThread add_tx(store::Lease& db, std::string_view project_id, std::string_view author, const Value& given,
                     std::string_view body) {
  const Value anchor = canonical_anchor(given);
  const std::string_view trimmed_body = base::trim_unicode(body);
  const std::size_t length = base::count_scalars(trimmed_body);
  if (length < 1 || length > 5000) throw invalid("评论正文须为 1–5000 字");
  const std::string_view trimmed_author = base::trim_unicode(author);
  // The limit of 160 applies to the bytes of the author as given, before trimming, whereas the
  // body is measured in scalars after trimming.
  if (trimmed_author.empty() || author.size() > 160) throw invalid("作者标识不合法");
  check_anchor(db, project_id, anchor);

  // One timestamp serves all the writes, so a new thread and its first comment carry the same
  // time.
  const std::string now = store::timestamp();
  const std::string anchor_json = store::encode(anchor);
  std::string thread_id;
  {
    // Resolved threads are left alone: a comment on their anchor starts a new thread. Two open
    // threads can share an anchor when A is resolved, B is opened and A is then reopened; the next
    // comment goes to A, the older one.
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
  // Needed when the thread already existed, because the listings sort by `updated_at` within each
  // state.
  auto touch = db.prepare("UPDATE comment_threads SET updated_at=? WHERE id=?");
  touch.bind(1, now).bind(2, thread_id);
  touch.run();
  return thread_view_tx(db, thread_id);
}

CommentThread resolve_tx(store::Lease& db, std::string_view project_id, std::string_view thread_id, bool resolved) {
  {
    // The project is checked here because the UPDATE below selects by id alone and would also
    // succeed without changing a row.
    auto st = db.prepare("SELECT id,state FROM comment_threads WHERE id=? AND project_id=?");
    st.bind(1, thread_id).bind(2, project_id);
    if (!st.step()) throw AppError("NOT_FOUND", "讨论线程不属于此项目");
  }
  // The timestamp moves even if the state stays the same, so repeating a resolve still lifts the
  // thread within its group.
  auto st = db.prepare("UPDATE comment_threads SET state=?,updated_at=? WHERE id=?");
  st.bind(1, resolved ? "resolved" : "open").bind(2, store::timestamp()).bind(3, thread_id);
  st.run();
  return thread_view_tx(db, thread_id);
}

std::optional<std::string> publication_of(const Value& anchor) {
  if (!anchor.is_object()) return std::nullopt;
  auto type = anchor.find("type");
  if (type == anchor.end() || *type != "publication") return std::nullopt;
  // A publication anchor without a usable id gives an empty text, not nullopt, so callers can
  // still tell it from an anchor of another type.
  return anchor_text(anchor, "publication_id");
}

namespace {

Value entries_json(const std::vector<CommentEntry>& comments) {
  Value out = Value::array();
  for (const auto& c : comments)
    out.push_back({{"author", c.author}, {"body", c.body}, {"createdAt", c.createdAt}, {"id", c.id}});
  return out;
}

// Serves as lookup and ownership check in one: a publication of another project gets the same
// NOT_FOUND as one that does not exist.
std::int64_t publication_revision(store::Lease& db, std::string_view project_id, std::string_view publication_id) {
  auto st = db.prepare("SELECT revision FROM publications WHERE id=? AND project_id=?");
  st.bind(1, publication_id).bind(2, project_id);
  if (!st.step()) throw AppError("NOT_FOUND", "出版物不存在或不属于此项目");
  return st.int64_at(0);
}

}  // namespace

json::Ordered review_tx(store::Lease& db, std::string_view project_id, std::string_view publication_id) {
  using json::Ordered;
  const std::int64_t revision = publication_revision(db, project_id, publication_id);
  std::vector<std::string> ids;
  {
    // json_valid guards json_extract, which would fail the whole query on malformed text. The
    // final sort on id keeps the page order stable when threads share an `updated_at`.
    auto st = db.prepare(
        "SELECT id FROM comment_threads WHERE project_id=? AND json_valid(anchor_json) AND "
        "json_extract(anchor_json,'$.type')='publication' AND json_extract(anchor_json,'$.publication_id')=? "
        "ORDER BY CASE state WHEN 'open' THEN 0 ELSE 1 END, updated_at DESC, id DESC LIMIT 60");
    st.bind(1, project_id).bind(2, publication_id);
    // The ids are gathered first so that this statement is finished before `thread_view_tx` runs
    // its own queries for each thread.
    ids = st.first_texts();
  }
  // Built member by member in ascending key order: the page of 60 long threads is the reply's bulk.
  Ordered threads = Ordered::array();
  // Counts the threads on this page, so it never exceeds 60; `open_count_tx` counts without that
  // limit.
  std::int64_t open = 0;
  for (const auto& id : ids) {
    CommentThread t = thread_view_tx(db, id);
    Ordered comments = Ordered::array();
    for (auto& c : t.comments) {
      Ordered entry = json::ordered_object(4);
      entry["author"] = std::move(c.author);
      entry["body"] = std::move(c.body);
      entry["createdAt"] = std::move(c.createdAt);
      entry["id"] = c.id;
      comments.push_back(std::move(entry));
    }
    Ordered thread = json::ordered_object(4);
    thread["comments"] = std::move(comments);
    thread["id"] = t.id;
    // Null is the value for an anchor without an integer revision, so the key is present in every
    // thread.
    thread["revision"] = nullptr;
    if (t.anchor.is_object())
      if (auto r = t.anchor.find("revision"); r != t.anchor.end() && r->is_number_integer())
        thread["revision"] = Ordered(*r);
    if (t.state == "open") ++open;
    thread["state"] = t.state;
    threads.push_back(std::move(thread));
  }
  Ordered page = json::ordered_object(4);
  page["open"] = open;
  page["publicationId"] = publication_id;
  // This is the publication's current revision, while each thread keeps the one it was written on,
  // so a reader can tell remarks on older revisions apart.
  page["revision"] = revision;
  page["threads"] = std::move(threads);
  return page;
}

Value list_tx(store::Lease& db, std::string_view project_id, const std::optional<std::string>& filter,
              std::int64_t limit) {
  std::vector<std::string> ids;
  {
    // The filter is bound twice: the first placeholder only switches the condition off when it is
    // NULL. A negative limit means no limit in SQLite.
    auto st = db.prepare(
        "SELECT id,anchor_json FROM comment_threads WHERE project_id=? AND (? IS NULL OR anchor_json LIKE ?) "
        "ORDER BY CASE state WHEN 'open' THEN 0 ELSE 1 END, updated_at DESC, id DESC LIMIT ?");
    st.bind(1, project_id);
    if (filter) {
      // Wildcards inside the filter stay active, so `p_1` also matches an anchor containing `pA1`.
      st.bind(2, *filter).bind(3, "%" + *filter + "%");
    } else {
      st.bind(2, nullptr).bind(3, nullptr);
    }
    st.bind(4, limit);
    ids = st.first_texts();
  }
  Value threads = Value::array();
  for (const auto& id : ids) {
    const CommentThread t = thread_view_tx(db, id);
    threads.push_back({{"anchor", t.anchor},
                       {"comments", entries_json(t.comments)},
                       {"id", t.id},
                       {"state", t.state},
                       {"updated_at", t.updated_at}});
  }
  return {{"threads", std::move(threads)}};
}

PublicationReviewRequest read_review_request(const Value& request) {
  const auto refuse = [](const std::string& what) -> AppError {
    return AppError("VALIDATION_ERROR", "数据契约不合法：" + what);
  };
  // Checks both directions, unknown keys first and then missing ones, which is why the `at` calls
  // below cannot fail on an absent key.
  const auto exact_keys = [&](const Value& v, std::initializer_list<const char*> keys, const char* where) {
    if (!v.is_object()) throw refuse(std::string(where) + " 须为对象");
    for (const auto& [key, _] : v.items()) {
      bool known = false;
      for (const char* k : keys) known = known || key == k;
      if (!known) throw refuse(std::string(where) + " 含未知字段 " + key);
    }
    for (const char* k : keys)
      if (!v.contains(k)) throw refuse(std::string(where) + " 缺少字段 " + k);
  };
  exact_keys(request, {"action", "data"}, "request");
  const Value& action = request.at("action");
  const Value& data = request.at("data");
  PublicationReviewRequest out;
  // The allowed keys of `data` depend on the action, so the action is settled first. Only types
  // are checked here; `add_tx` trims and measures the body later.
  if (action == "add") {
    exact_keys(data, {"body"}, "data");
    if (!data.at("body").is_string()) throw refuse("body 须为文本");
    out.action = "add";
    out.body = data.at("body").get<std::string>();
  } else if (action == "resolve") {
    exact_keys(data, {"thread_id", "resolved"}, "data");
    if (!data.at("thread_id").is_string()) throw refuse("thread_id 须为文本");
    if (!data.at("resolved").is_boolean()) throw refuse("resolved 须为布尔值");
    out.action = "resolve";
    out.thread_id = data.at("thread_id").get<std::string>();
    out.resolved = data.at("resolved").get<bool>();
  } else {
    throw refuse("action 须为 add 或 resolve");
  }
  return out;
}

json::Ordered publication_review(const store::Store& store, std::string_view project_id,
                                 std::string_view publication_id) {
  store::Lease db = store.lease();
  // One transaction around all the reads makes the revision, the thread list and the comments come
  // from the same state of the database.
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  json::Ordered page = review_tx(db, project_id, publication_id);
  tx.commit();
  return page;
}

json::Ordered publication_review_write(const store::Store& store, std::string_view author,
                                       std::string_view project_id, std::string_view publication_id,
                                       const PublicationReviewRequest& request) {
  store::Lease db = store.lease();
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  // Comments written while the project is promoted would never reach the shared copy.
  require_local(db, project_id);
  CommentThread thread;
  // Anything but "add" is handled as a resolve, which relies on `read_review_request` having let
  // only the two actions through.
  if (request.action == "add") {
    const std::int64_t revision = publication_revision(db, project_id, publication_id);
    // The revision comes from the database, not from the request. After a publication moves from
    // revision 3 to 4, a new comment therefore no longer matches the thread of revision 3 and goes
    // to one for revision 4.
    const Value anchor = {{"publication_id", publication_id}, {"revision", revision}, {"type", "publication"}};
    thread = add_tx(db, project_id, author, anchor, request.body);
  } else {
    thread = resolve_tx(db, project_id, request.thread_id, request.resolved);
  }
  // `resolve_tx` checks the project but not the publication, and the anchor is known only once the
  // thread has been read back. Throwing here comes before the commit, so a change to another
  // publication's thread is not kept.
  if (publication_of(thread.anchor) != std::optional<std::string>(std::string(publication_id)))
    throw AppError("PERMISSION_DENIED", "这条讨论不属于当前出版物");
  // Built before the commit on the same connection, so the page already contains the change.
  json::Ordered page = review_tx(db, project_id, publication_id);
  tx.commit();
  return page;
}

std::int64_t open_count_tx(store::Lease& db, std::string_view project_id, std::string_view publication_id) {
  // Uses the same publication test as `review_tx`; the two conditions must change together or the
  // count and the page will disagree.
  auto st = db.prepare(
      "SELECT COUNT(*) FROM comment_threads WHERE project_id=? AND state='open' AND json_valid(anchor_json) AND "
      "json_extract(anchor_json,'$.type')='publication' AND json_extract(anchor_json,'$.publication_id')=?");
  st.bind(1, project_id).bind(2, publication_id);
  st.require_row();
  return std::max<std::int64_t>(st.int64_at(0), 0);
}

}  // namespace halvesta::agent
