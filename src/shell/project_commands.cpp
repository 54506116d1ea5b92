#include "shell/project_commands.h"

#include <algorithm>
#include <limits>

#include "base/heap.h"
#include "base/large_text.h"
#include "base/text.h"
#include "images/full_size_view.h"
#include "store/event_changes.h"
#include "store/project_delete.h"
#include "store/kept_view.h"
#include "store/json_text.h"
#include "store/project_text.h"
#include "store/project_view.h"

namespace halvesta::shell {
namespace {

// A compact view is read without the event texts it drops.
store::EventTexts texts(std::optional<bool> compact) {
  return compact.value_or(false) ? store::EventTexts::Compact : store::EventTexts::Full;
}

// The kept view of one project, read in a transaction of its own; `cursor`, when given, receives
// the row id of its latest event as the same transaction sees it.
std::shared_ptr<const store::Project> view_of(store::Lease& db, const std::string& id, bool archived,
                                              std::int64_t* cursor = nullptr) {
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  std::shared_ptr<const store::Project> view = store::kept_view(db, id, archived, true);
  if (cursor) *cursor = store::last_event_row(db, id);
  tx.commit();
  return view;
}

// The room the compact view's text takes.
std::size_t room_for(const store::Project& view) { return store::compact_size_hint(view); }

// The whole view as pieces around its events, which are read from the rows up to `cursor` a page
// at a time as the reply is sent: each history entry carries two whole edit states, so a day's
// history is gigabytes that are never held at once. A transport that must hold the reply whole
// refuses it past its size (`held_reply`).
base::TextRope whole_view_pieces(const store::Store& rows, store::Lease& db,
                                 const std::shared_ptr<const store::Project>& view, std::int64_t cursor) {
  // The text before the events (the photos' records: about 80 MB at 100,000 photos) is written
  // from the view as it is sent too, so that it is not held while the history streams.
  base::TextRope out;
  out.append_streamed(
      [view](const base::TextRope::Sink& sink) {
        try {
          store::write_before_events_parts(*view, sink);
        } catch (const json::JsonError& e) {
          throw store::serialization(e);
        }
      },
      4096 + view->photos.size() * 480);
  out.append_streamed(
      [rows, id = view->id, cursor](const base::TextRope::Sink& sink) {
        try {
          store::stream_events_through(rows, id, cursor, sink);
          base::give_back_free_heap();  // the pages' memory, as after an export
        } catch (const json::JsonError& e) {
          throw store::serialization(e);
        }
      },
      store::events_text_size(db, view->id, cursor));
  std::string tail;
  store::append_after_events(tail, *view);
  out.append(std::move(tail));
  return out;
}

// Record ids of the listed projects, most recently updated first.
std::vector<std::string> listed_ids(store::Lease& db, bool archived) {
  store::Statement st = db.prepare(
      "SELECT id FROM projects WHERE (deleted_at IS NOT NULL)=? AND purged_at IS NULL ORDER BY updated_at DESC,id");
  st.bind(1, archived ? 1 : 0);
  std::vector<std::string> ids;
  ids = st.first_texts();
  return ids;
}

}  // namespace

base::TextRope list_projects_text(Backend& backend, std::optional<bool> archived, std::optional<bool> compact) {
  const bool want_archived = archived.value_or(false);
  store::Lease db = backend.store.lease();
  const bool small = compact.value_or(false);
  std::string out = "[";
  base::TextRope whole;
  try {
    if (!small) {
      // Each view's text around its events, which are streamed as the reply is sent.
      for (const std::string& id : listed_ids(db, want_archived)) {
        std::int64_t cursor = 0;
        const std::shared_ptr<const store::Project> view = view_of(db, id, want_archived, &cursor);
        whole.append(std::string(whole.empty() ? "[" : ","));
        whole.append(whole_view_pieces(backend.store, db, view, cursor));
      }
      whole.append(std::string(whole.empty() ? "[]" : "]"));
      return whole;
    }
    // Every view first, so the text is sized once: growing a list of megabytes project by project
    // copies it again each time.
    std::vector<std::shared_ptr<const store::Project>> views;
    std::size_t room = 2;
    for (const std::string& id : listed_ids(db, want_archived)) {
      views.push_back(view_of(db, id, want_archived));
      room += room_for(*views.back()) + 1;
    }
    base::reserve_large(out, room);
    for (std::size_t i = 0; i < views.size(); ++i) {
      if (i > 0) out += ',';
      // The compact photos are copied from the text kept with the view when there is one.
      const std::optional<std::string_view> photos = store::kept_photos_text(db, *views[i], store::PhotoForm::Record);
      if (photos)
        store::append_compact(out, *views[i], *photos);
      else
        store::append_compact(out, *views[i]);
      views[i].reset();
    }
  } catch (const json::JsonError& e) {
    throw store::serialization(e);
  }
  out += ']';
  return out;
}

std::string list_project_summaries_text(Backend& backend, std::optional<bool> archived) {
  const bool want_archived = archived.value_or(false);
  store::Lease db = backend.store.lease();
  std::string out = "[";
  try {
    for (const std::string& id : listed_ids(db, want_archived)) {
      std::shared_ptr<const store::Project> view;
      {
        store::Transaction tx(db, store::Transaction::Mode::Deferred);
        view = store::kept_view_unchecked(db, id, want_archived);
        tx.commit();
      }
      const store::Project& p = *view;
      std::optional<std::size_t> keeps = store::kept_keep_count(db, p);
      if (!keeps) keeps = std::count_if(p.photos.begin(), p.photos.end(), [](const store::Photo& photo) {
        return photo.status == "keep";
      });
      if (out.size() > 1) out += ',';
      out += "{\"id\":";
      json::append_string(out, p.id);
      out += ",\"archived\":";
      out += p.archived ? "true" : "false";
      out += ",\"title\":";
      json::append_string(out, p.title);
      out += ",\"brief\":";
      json::append_string(out, p.brief);
      out += ",\"revision\":";
      store::append_int(out, p.revision);
      out += ",\"updatedAt\":";
      json::append_string(out, p.updatedAt);
      out += ",\"tags\":";
      store::append_strings(out, p.tags);
      out += ",\"photoCount\":";
      store::append_int(out, static_cast<std::int64_t>(p.photos.size()));
      out += ",\"keptCount\":";
      store::append_int(out, static_cast<std::int64_t>(*keeps));
      out += ",\"sequenceCount\":";
      store::append_int(out, static_cast<std::int64_t>(p.sequence.size()));
      out += ",\"covers\":[";
      for (std::size_t i = 0; i < std::min<std::size_t>(4, p.photos.size()); ++i) {
        if (i > 0) out += ',';
        out += "{\"id\":";
        json::append_string(out, p.photos[i].id);
        out += ",\"thumbnailPath\":";
        json::append_string(out, p.photos[i].thumbnailPath);
        out += '}';
      }
      out += "]}";
    }
  } catch (const json::JsonError& e) {
    throw store::serialization(e);
  }
  out += ']';
  return out;
}

base::TextRope get_project_text(Backend& backend, const std::string& project_id, std::optional<bool> compact) {
  store::Lease db = backend.store.lease();
  try {
    if (!compact.value_or(false)) {
      std::int64_t cursor = 0;
      const std::shared_ptr<const store::Project> view = view_of(db, project_id, false, &cursor);
      return whole_view_pieces(backend.store, db, view, cursor);
    }
    // Written from the kept view for this reply alone: the view's text (about 90 MB at 100,000
    // photos) is not kept beside the view between reads.
    return store::compact_parts(*view_of(db, project_id, false));
  } catch (const json::JsonError& e) {
    throw store::serialization(e);
  }
}

std::string project_window_text(Backend& backend, const std::string& project_id, std::int64_t offset,
                                std::int64_t limit) {
  if (offset < 0 || limit < 1 || limit > kMaxWindow)
    throw AppError("INVALID_INPUT", "读取范围须为 offset ≥ 0、limit 1–" + std::to_string(kMaxWindow));
  store::Lease db = backend.store.lease();
  std::string out;
  try {
    // The first window checks the originals' presence as an opened project does; the windows
    // after it read the same view again without doing so.
    std::shared_ptr<const store::Project> view;
    {
      store::Transaction tx(db, store::Transaction::Mode::Deferred);
      view = offset == 0 ? store::kept_view(db, project_id, false, true)
                         : store::kept_view_unchecked(db, project_id, false);
      tx.commit();
    }
    const store::Project& p = *view;
    const auto from = static_cast<std::size_t>(offset);
    const auto to_photo = std::min(p.photos.size(), from + static_cast<std::size_t>(limit));
    const auto to_event = std::min(p.events.size(), from + static_cast<std::size_t>(limit));
    base::reserve_large(out, 1024 + 600 * (to_photo > from ? to_photo - from : 0) +
                                 200 * (to_event > from ? to_event - from : 0) +
                                 (offset == 0 ? 64 * p.sequence.size() : 0));
    out += "{\"revision\":";
    store::append_int(out, p.revision);
    out += ",\"photoCount\":";
    store::append_int(out, static_cast<std::int64_t>(p.photos.size()));
    out += ",\"eventCount\":";
    store::append_int(out, static_cast<std::int64_t>(p.events.size()));
    out += ",\"offset\":";
    store::append_int(out, offset);
    out += ",\"project\":";
    if (offset == 0)
      store::append_compact(out, p, "[]", "[]");
    else
      out += "null";
    out += ",\"counts\":";
    if (offset == 0) {
      std::int64_t keep = 0, reject = 0, undecided = 0, rated = 0, marked = 0, missing = 0;
      for (const store::Photo& photo : p.photos) {
        keep += photo.status == "keep";
        reject += photo.status == "reject";
        undecided += photo.status == "undecided";
        rated += photo.rating > 0;
        marked += photo.bookMark.has_value();
        missing += photo.isMissing;
      }
      const std::pair<const char*, std::int64_t> counts[] = {
          {"all", static_cast<std::int64_t>(p.photos.size())}, {"keep", keep}, {"undecided", undecided},
          {"reject", reject}, {"rated", rated}, {"marked", marked}, {"missing", missing}};
      out += '{';
      for (const auto& [name, n] : counts) {
        if (out.back() != '{') out += ',';
        out += '"';
        out += name;
        out += "\":";
        store::append_int(out, n);
      }
      out += '}';
    } else {
      out += "null";
    }
    out += ",\"photos\":[";
    for (std::size_t i = from; i < to_photo; ++i) {
      if (i > from) out += ',';
      store::append_json(out, p.photos[i]);
    }
    out += "],\"events\":[";
    for (std::size_t i = from; i < to_event; ++i) {
      if (i > from) out += ',';
      store::append_compact(out, p.events[i]);
    }
    out += "]}";
  } catch (const json::JsonError& e) {
    throw store::serialization(e);
  }
  return out;
}

std::string event_changes_text(Backend& backend, const std::string& project_id, const std::vector<std::string>& event_ids) {
  // The project's own failures first, as "get_project" has them.
  store::check_project(backend.store, project_id, false);
  store::Lease db = backend.store.lease();
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  const std::vector<store::EventChanges> changes = store::event_changes(db, project_id, event_ids);
  tx.commit();
  return store::event_changes_text(changes);
}

std::vector<store::Project> list_projects(Backend& backend, std::optional<bool> archived, std::optional<bool> compact) {
  const bool want_archived = archived.value_or(false);
  std::vector<std::string> ids;
  {
    store::Lease db = backend.store.lease();
    store::Statement st = db.prepare(
        "SELECT id FROM projects WHERE (deleted_at IS NOT NULL)=? AND purged_at IS NULL ORDER BY updated_at DESC,id");
    st.bind(1, want_archived ? 1 : 0);
    ids = st.first_texts();
  }
  std::vector<store::Project> views;
  views.reserve(ids.size());
  for (const std::string& id : ids) {
    store::Project p = store::snapshot(backend.store, id, want_archived, texts(compact));
    views.push_back(compact.value_or(false) ? images::compact_project(std::move(p)) : std::move(p));
  }
  return views;
}

store::Project get_project(Backend& backend, const std::string& project_id, std::optional<bool> compact) {
  store::Project p = store::snapshot(backend.store, project_id, false, texts(compact));
  if (compact.value_or(false)) return images::compact_project(std::move(p));
  return p;
}

std::vector<std::string> normalize_tags(const std::vector<std::string>& tags) {
  constexpr std::size_t kMaxTags = 12;
  std::vector<std::string> kept;
  for (const std::string& tag : tags) {
    const std::string_view trimmed = base::trim_unicode(tag);
    const std::size_t length = base::count_scalars(trimmed);
    if (length == 0 || length > 24) throw AppError("VALIDATION_ERROR", "标签须为 1–24 个字符");
    // Past the thirteenth distinct tag the list is refused whatever follows, so the search stays
    // within thirteen entries; later tags are still checked for their length, which is refused first.
    if (kept.size() <= kMaxTags && std::find(kept.begin(), kept.end(), trimmed) == kept.end())
      kept.emplace_back(trimmed);
  }
  if (kept.size() > kMaxTags) throw AppError("VALIDATION_ERROR", "每个项目最多 12 个标签");
  return kept;
}

json::Value set_project_tags(Backend& backend, const std::string& project_id, const std::vector<std::string>& tags) {
  const std::vector<std::string> kept = normalize_tags(tags);
  const json::Value list = kept;
  {
    store::Lease db = backend.store.lease();
    store::Statement st = db.prepare("UPDATE projects SET tags_json=?,updated_at=? WHERE id=? AND deleted_at IS NULL");
    st.bind(1, json::canonical(list)).bind(2, store::timestamp()).bind(3, project_id);
    if (st.run() == 0) throw AppError("NOT_FOUND", "项目不存在");
  }
  json::Value reply = json::Value::object();
  reply["ok"] = true;
  reply["tags"] = list;
  return reply;
}

void delete_project(Backend& backend, const std::string& project_id) {
  store::delete_project(backend.store, project_id);
}

}  // namespace halvesta::shell
