#include "store/project_view.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <latch>
#include <limits>

#include "base/runtime.h"
#include "store/domain_records.h"
#include "store/edit_state.h"
#include "store/kept_view.h"
#include "store/project_text.h"
#include "store/record_rows.h"
#include "store/stored_text.h"

namespace halvesta::store {
namespace {

// `tags_json` as a list of texts; anything else reads as no tags.
std::vector<std::string> stored_tags(const std::string& tags_json) {
  try {
    return json::get_strings(json::parse(tags_json));
  } catch (const json::JsonError&) {
    return {};
  }
}

}  // namespace

namespace {

std::optional<std::string> history_group(Lease& db, std::string_view project_id, std::int64_t position) {
  Statement st = db.prepare("SELECT group_id FROM command_history WHERE project_id=? AND position=? AND active=1");
  st.bind(1, project_id).bind(2, position);
  if (!st.step()) return std::nullopt;
  return st.text("group_id");
}

}  // namespace

HistoryState read_history(Lease& db, std::string_view project_id) {
  HistoryState h;
  {
    Statement st = db.prepare("SELECT cursor FROM history_heads WHERE project_id=?");
    st.bind(1, project_id);
    if (st.step()) h.undoCount = st.int64("cursor");
  }
  h.undoGroupId = history_group(db, project_id, h.undoCount);
  h.redoGroupId = history_group(db, project_id, h.undoCount + 1);
  Statement st = db.prepare("SELECT COUNT(*) FROM command_history WHERE project_id=? AND position>? AND active=1");
  st.bind(1, project_id).bind(2, h.undoCount);
  st.require_row();
  h.redoCount = st.int64_at(0);
  return h;
}

std::vector<SequenceVersion> read_versions(Lease& db, std::string_view project_id) {
  Statement st = db.prepare(
      "SELECT id,label,based_on_revision,snapshot_json,created_at FROM sequence_versions WHERE project_id=? "
      "ORDER BY created_at DESC,rowid DESC");
  st.bind(1, project_id);
  std::vector<SequenceVersion> out;
  while (st.step()) {
    EditState state;
    try {
      state = read_edit_state(st.text("snapshot_json"));
    } catch (const json::JsonError&) {
      throw AppError("DATABASE", "版本快照格式无效");
    }
    out.push_back({st.text("id"), st.text("label"), st.int64("based_on_revision"), st.text("created_at"),
                   std::move(state.sequence), std::move(state.photos)});
  }
  return out;
}

// One stat(2) of the path's bytes, as `std::filesystem::is_regular_file` makes it, without copying
// the path: the checks run on helper threads, where nothing may fail.
bool original_missing(const std::string& path) noexcept {
  struct stat st{};
  return ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode);
}

std::vector<char> originals_missing(const std::vector<const std::string*>& paths) {
  // Below this many paths a part is not worth handing to another thread.
  constexpr std::size_t kPart = 256;
  constexpr std::size_t kHelpers = 7;
  std::vector<char> missing(paths.size());
  const std::size_t parts = std::clamp<std::size_t>(paths.size() / kPart, 1, kHelpers + 1);
  // Started by the first list long enough to need them.
  const auto helpers = []() -> base::WorkerPool& {
    static base::WorkerPool pool(kHelpers);
    return pool;
  };
  const auto check = [&](std::size_t part) noexcept {
    const std::size_t end = paths.size() * (part + 1) / parts;
    for (std::size_t i = paths.size() * part / parts; i < end; ++i) missing[i] = original_missing(*paths[i]);
  };
  std::latch done(static_cast<std::ptrdiff_t>(parts - 1));
  for (std::size_t part = 1; part < parts; ++part) {
    try {
      helpers().spawn([&check, &done, part] {
        check(part);
        done.count_down();
      });
    } catch (...) {  // no memory to queue it: checked here
      check(part);
      done.count_down();
    }
  }
  check(0);
  done.wait();
  return missing;
}

void read_head(Lease& db, std::string_view project_id, std::optional<bool> archived, Project& p) {
  Statement st = db.prepare("SELECT id,title,brief,revision,updated_at,deleted_at,tags_json FROM projects WHERE id=?");
  st.bind(1, project_id);
  if (!st.step()) throw AppError("NOT_FOUND", "项目不存在");
  p.archived = !st.is_null("deleted_at");
  if (archived && *archived != p.archived) throw AppError("NOT_FOUND", "项目不存在或已归档");
  p.id = st.text("id");
  p.title = st.text("title");
  p.brief = st.text("brief");
  p.revision = st.int64("revision");
  p.updatedAt = st.text("updated_at");
  p.tags = stored_tags(st.text("tags_json"));
}

void check_project(const Store& store, std::string_view project_id, std::optional<bool> archived) {
  Lease db = store.lease();
  Project head;
  read_head(db, project_id, archived, head);
}

Project snapshot_tx(Lease& db, std::string_view project_id, std::optional<bool> archived, EventTexts texts) {
  Project p = *kept_view(db, project_id, archived, true);
  if (texts == EventTexts::Full) p.events = events_through(db, project_id, std::numeric_limits<std::int64_t>::max());
  return p;
}

Project snapshot(const Store& store, std::string_view project_id, std::optional<bool> archived, EventTexts texts) {
  Lease db = store.lease();
  Transaction tx(db, Transaction::Mode::Deferred);
  Project p = snapshot_tx(db, project_id, archived, texts);
  tx.commit();
  return p;
}

std::vector<std::string> sequence(Lease& db, std::string_view project_id) {
  Statement st = db.prepare("SELECT photo_id FROM sequence_items WHERE project_id=? ORDER BY position");
  st.bind(1, project_id);
  std::vector<std::string> ids;
  while (st.step()) ids.push_back(st.text("photo_id"));
  return ids;
}

void write_sequence(Lease& db, std::string_view project_id, const std::vector<std::string>& photo_ids) {
  // Only the rows whose place holds another photo now are replaced: a move of one photo writes
  // the few rows between its places, not the whole sequence. The rows go in one statement each way,
  // so each page is saved once for the enclosing savepoint, not once per row.
  std::vector<char> kept(photo_ids.size(), 0);
  std::string gone = "[";
  {
    Statement st = db.prepare("SELECT position,photo_id FROM sequence_items WHERE project_id=?");
    st.bind(1, project_id);
    while (st.step()) {
      const std::int64_t position = st.int64_at(0);
      if (position >= 0 && static_cast<std::uint64_t>(position) < photo_ids.size() &&
          photo_ids[static_cast<std::size_t>(position)] == st.text_view_at(1)) {
        kept[static_cast<std::size_t>(position)] = 1;
        continue;
      }
      if (gone.size() > 1) gone += ',';
      gone += std::to_string(position);
    }
  }
  gone += ']';
  if (gone.size() > 2)
    db.prepare("DELETE FROM sequence_items WHERE project_id=?1 AND position IN (SELECT value FROM json_each(?2))")
        .bind_all(project_id, gone)
        .run();
  std::string rows = "[";
  for (std::size_t i = 0; i < photo_ids.size(); ++i) {
    if (kept[i]) continue;
    if (rows.size() > 1) rows += ',';
    rows += '[';
    rows += std::to_string(i);
    rows += ',';
    json::append_string(rows, photo_ids[i]);
    rows += ']';
  }
  rows += ']';
  // In list order, so that a repeated photo is refused at its second place as a row of its own would be.
  if (rows.size() > 2)
    db.prepare("INSERT INTO sequence_items(project_id,photo_id,position,updated_at) "
               "SELECT ?1,value->>1,value->>0,?3 FROM json_each(?2) ORDER BY key")
        .bind_all(project_id, rows, timestamp())
        .run();
}

// The history newest first is walked along its time index, never sorted: a sort would copy every
// event's texts first.
std::deque<DecisionEvent> events_through(Lease& db, std::string_view project_id, std::int64_t cursor,
                                         EventTexts texts) {
  if (texts == EventTexts::Full)
    if (const std::size_t bytes = events_text_size(db, project_id, cursor); bytes > kMaxHeldEventsText)
      throw held_events_refusal(bytes);
  Statement st = db.prepare(
      texts == EventTexts::Full
          ? "SELECT id,photo_id,actor,event_type,"
            "stored_text(previous_json,'decision_events.previous_json',id) AS previous_json,"
            "stored_text(next_json,'decision_events.next_json',id) AS next_json,reason,context_json,created_at "
            "FROM decision_events INDEXED BY idx_events_project_time WHERE project_id=? AND rowid<=? "
            "ORDER BY created_at DESC,rowid DESC"
          : "SELECT id,photo_id,actor,event_type,NULL AS previous_json,NULL AS next_json,reason,'{}' AS context_json,"
            "created_at FROM decision_events INDEXED BY idx_events_project_time WHERE project_id=? AND rowid<=? "
            "ORDER BY created_at DESC,rowid DESC");
  st.bind(1, project_id).bind(2, cursor);
  std::deque<DecisionEvent> events;
  const RowMap<DecisionEvent> event(st);
  while (st.step()) event.into(st, events.emplace_back());
  return events;
}

std::size_t events_text_size(Lease& db, std::string_view project_id, std::int64_t cursor) {
  // The texts' own bytes, a quarter more for their escaped quotes (stored JSON texts hold about
  // one in five) and the members around each event.
  Statement size = db.prepare(
      "SELECT COUNT(*),COALESCE(SUM(IFNULL(stored_text_size(previous_json),0)+"
      "IFNULL(stored_text_size(next_json),0)+length(CAST(context_json AS BLOB))+"
      "IFNULL(length(CAST(reason AS BLOB)),0)),0) FROM decision_events "
      "WHERE project_id=? AND rowid<=?");
  size.bind(1, project_id).bind(2, cursor).require_row();
  const auto bytes = static_cast<std::size_t>(size.int64_at(1));
  return bytes + bytes / 4 + static_cast<std::size_t>(size.int64_at(0)) * 400;
}

std::int64_t last_event_row(Lease& db, std::string_view project_id) {
  Statement st = db.prepare("SELECT COALESCE(MAX(rowid),0) FROM decision_events WHERE project_id=?");
  st.bind(1, project_id).require_row();
  return st.int64_at(0);
}

AppError held_events_refusal(std::size_t bytes) {
  return AppError("REPLY_TOO_LARGE", "完整项目视图约 " + std::to_string(bytes >> 20) + " MiB，超过一次回复可容纳的 " +
                                         std::to_string(kMaxHeldEventsText >> 20) +
                                         " MiB；请改用 compact 形式（\"compact\": true）读取，历史的完整内容请用 JSON 导出");
}

namespace {

constexpr const char* kEventColumns =
    "SELECT rowid,id,photo_id,actor,event_type,stored_text(previous_json,'decision_events.previous_json',id) AS "
    "previous_json,stored_text(next_json,'decision_events.next_json',id) AS next_json,reason,context_json,"
    "created_at FROM decision_events INDEXED BY idx_events_project_time ";

}  // namespace

void append_events_through(Lease& db, std::string_view project_id, std::int64_t cursor, std::string& out) {
  {
    std::size_t want = events_text_size(db, project_id, cursor);
    if (want > kMaxHeldEventsText) throw held_events_refusal(want);
    want += out.size() + (1 << 20);
    // Below 64 MiB, a power of two: the replies of a growing history then ask for the same size
    // call after call, which the allocator serves again from memory it already holds, instead of
    // new pages (each touched for the first time) for every reply a little longer than the last.
    if (want < (std::size_t{1} << 26)) want = std::bit_ceil(want);
    out.reserve(want);
  }
  Statement st = db.prepare(std::string(kEventColumns) +
                            "WHERE project_id=? AND rowid<=? ORDER BY created_at DESC,rowid DESC");
  st.bind(1, project_id).bind(2, cursor);
  out += '[';
  bool first = true;
  while (st.step()) {
    if (!first) out += ',';
    first = false;
    append_json(out, DecisionEventText{st.text_view("id"), st.opt_text_view("photo_id"), st.text_view("actor"),
                                       st.text_view("event_type"), st.opt_text_view("previous_json"),
                                       st.opt_text_view("next_json"), st.opt_text_view("reason"),
                                       st.text_view("context_json"), st.text_view("created_at")});
  }
  out += ']';
}

void each_event_page(const Store& store, std::string_view project_id, std::int64_t cursor, const EventPage& page,
                     std::size_t page_bytes) {
  // Each page goes on from the last event of the one before along the time index (newest first,
  // the later row first among equal times). False once the history has no more.
  std::optional<std::pair<std::string, std::int64_t>> after;
  bool large = false;  // the page last read holds an event larger than a page (the states of a large project)
  const auto read = [&](std::vector<DecisionEvent>& events) {
    Lease db = store.lease();
    Transaction tx(db, Transaction::Mode::Deferred);
    const ReadingNewestFirst newest_first(db);
    Statement st = db.prepare(std::string(kEventColumns) +
                              (after ? "WHERE project_id=? AND rowid<=? AND (created_at,rowid)<(?,?) "
                                     : "WHERE project_id=? AND rowid<=? ") +
                              "ORDER BY created_at DESC,rowid DESC");
    st.bind(1, project_id).bind(2, cursor);
    if (after) st.bind(3, after->first).bind(4, after->second);
    bool more = true;
    for (std::size_t bytes = 0; bytes < page_bytes;) {
      if (!st.step()) {
        more = false;
        break;
      }
      events.push_back(decision_event_from_row(st));
      const DecisionEvent& e = events.back();
      const std::size_t size = 400 + (e.previousJson ? e.previousJson->size() : 0) +
                               (e.nextJson ? e.nextJson->size() : 0) + e.contextJson.size();
      bytes += size;
      large = large || size > page_bytes;
      after.emplace(e.at, st.int64("rowid"));
    }
    tx.commit();
    return more;
  };
  std::vector<DecisionEvent> events, ahead;
  for (bool more = read(events); !events.empty();) {
    // The next page is read beside the caller while it takes this one: at most one page ahead.
    // Beside a page with an event larger than a page, none: no more than one such is held.
    const bool alone = std::exchange(large, false);
    bool more_ahead = false;
    {
      std::optional<base::WorkBeside> reading;
      if (more && !alone) reading.emplace([&] { more_ahead = read(ahead); });
      page(events);
      if (reading) reading->wait();
    }
    events.clear();
    if (more && alone) more_ahead = read(ahead);
    events.swap(ahead);
    more = more_ahead;
  }
}

void stream_events_through(const Store& store, std::string_view project_id, std::int64_t cursor,
                           const std::function<void(std::string_view)>& sink) {
  bool first = true;
  std::string text;
  sink("[");
  each_event_page(store, project_id, cursor, [&](std::vector<DecisionEvent>& events) {
    text.clear();
    for (DecisionEvent& e : events) {
      if (!first) text += ',';
      first = false;
      append_json(text, e);
      e = DecisionEvent();  // its texts are written: their memory goes back at once
    }
    sink(text);
  });
  sink("]");
}

}  // namespace halvesta::store
