#include "store/project_view.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>

#include "store/edit_state.h"

namespace halvesta::store {
namespace {

// A regular file, following symbolic links; anything that cannot be checked counts as missing.
bool is_missing(const std::string& path) {
  std::error_code ec;
  return !std::filesystem::is_regular_file(std::filesystem::path(path), ec);
}

// `tags_json` as a list of texts; anything else reads as no tags.
std::vector<std::string> stored_tags(const std::string& tags_json) {
  try {
    return json::get_strings(json::parse(tags_json));
  } catch (const json::JsonError&) {
    return {};
  }
}

std::optional<std::string> history_group(Lease& db, std::string_view project_id, std::int64_t position) {
  Statement st = db.prepare("SELECT group_id FROM command_history WHERE project_id=? AND position=? AND active=1");
  st.bind(1, project_id).bind(2, position);
  if (!st.step()) return std::nullopt;
  return st.text("group_id");
}

HistoryState history(Lease& db, std::string_view project_id) {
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

std::vector<SequenceVersion> versions(Lease& db, std::string_view project_id) {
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

// The view without the photos' `isMissing`, which checks the disk and needs no connection.
Project read_view(Lease& db, std::string_view project_id, std::optional<bool> archived, EventTexts texts) {
  Project p;
  std::string tags_json;
  {
    Statement st =
        db.prepare("SELECT id,title,brief,revision,updated_at,deleted_at,tags_json FROM projects WHERE id=?");
    st.bind(1, project_id);
    if (!st.step()) throw AppError("NOT_FOUND", "项目不存在");
    p.archived = !st.is_null("deleted_at");
    if (archived && *archived != p.archived) throw AppError("NOT_FOUND", "项目不存在或已归档");
    p.id = st.text("id");
    p.title = st.text("title");
    p.brief = st.text("brief");
    p.revision = st.int64("revision");
    p.updatedAt = st.text("updated_at");
    tags_json = st.text("tags_json");
  }
  {
    Statement st = db.prepare(
        "SELECT p.id,p.import_index,p.filename AS name,p.original_path,p.thumbnail_path,p.preview_path,"
        "p.content_sha256,p.width,p.height,p.file_size,d.status,d.user_note AS note,d.rating,d.book_mark "
        "FROM photos p JOIN photo_decisions d ON d.project_id=p.project_id AND d.photo_id=p.id "
        "WHERE p.project_id=? ORDER BY p.import_index");
    st.bind(1, project_id);
    while (st.step()) p.photos.push_back(photo_from_row(st));
  }
  p.sequence = sequence(db, project_id);
  p.events = events_through(db, project_id, std::numeric_limits<std::int64_t>::max(), texts);
  p.history = history(db, project_id);
  p.versions = versions(db, project_id);
  p.tags = stored_tags(tags_json);
  return p;
}

void mark_missing(Project& p) {
  for (Photo& photo : p.photos) photo.isMissing = is_missing(photo.originalPath);
}

}  // namespace

Project snapshot_tx(Lease& db, std::string_view project_id, std::optional<bool> archived, EventTexts texts) {
  Project p = read_view(db, project_id, archived, texts);
  mark_missing(p);
  return p;
}

Project snapshot(const Store& store, std::string_view project_id, std::optional<bool> archived, EventTexts texts) {
  Project p;
  {
    // The connection goes back to the pool before the originals are checked on disk.
    Lease db = store.lease();
    Transaction tx(db, Transaction::Mode::Deferred);
    p = read_view(db, project_id, archived, texts);
    tx.commit();
  }
  mark_missing(p);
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
  Statement del = db.prepare("DELETE FROM sequence_items WHERE project_id=?");
  del.bind(1, project_id);
  del.run();
  Statement ins = db.prepare("INSERT INTO sequence_items VALUES(?,?,?,?)");
  for (std::size_t i = 0; i < photo_ids.size(); ++i) {
    ins.reset();
    ins.bind(1, project_id).bind(2, photo_ids[i]).bind(3, static_cast<std::int64_t>(i)).bind(4, timestamp());
    ins.run();
  }
}

std::vector<DecisionEvent> events_through(Lease& db, std::string_view project_id, std::int64_t cursor,
                                                EventTexts texts) {
  Statement st = db.prepare(
      texts == EventTexts::Full
          ? "SELECT id,photo_id,actor,event_type,previous_json,next_json,reason,context_json,created_at FROM "
            "decision_events WHERE project_id=? AND rowid<=? ORDER BY created_at DESC,rowid DESC"
          : "SELECT id,photo_id,actor,event_type,NULL AS previous_json,NULL AS next_json,reason,'{}' AS context_json,"
            "created_at FROM decision_events WHERE project_id=? AND rowid<=? ORDER BY created_at DESC,rowid DESC");
  st.bind(1, project_id).bind(2, cursor);
  std::vector<DecisionEvent> events;
  while (st.step()) events.push_back(decision_event_from_row(st));
  return events;
}

}  // namespace halvesta::store
