#pragma once
// Stores with the whole schema and rows written straight into its tables, for tests that need
// projects before the formal command path exists to create them (and for rows it never writes).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/domain.h"
#include "support/errors.h"
#include "support/store_values.h"

namespace halvesta::testing {

// The database path of a data root, as start-up opens it.
std::filesystem::path database_in(const std::filesystem::path& data_root);

struct ProjectRow {
  std::string id;
  std::string title = "Project";
  std::string brief;
  std::int64_t revision = 1;
  std::string updated_at = "2024-05-01T10:00:00+00:00";
  std::optional<std::string> deleted_at;  // set: archived
  std::string tags_json = "[]";
};
void insert_project(store::Lease& db, const ProjectRow& row);

struct PhotoRow {
  std::string id;
  std::string project_id;
  std::int64_t import_index = 1;
  std::string original_path = "/nonexistent/originals/photo.jpg";
  std::string filename = "photo.jpg";
  std::int64_t file_size = 2048;
  std::string content_sha256 = std::string(64, 'a');
  std::int64_t width = 4000;
  std::int64_t height = 3000;
  std::string thumbnail_path = "/cache/thumb.jpg";
  std::string preview_path = "/cache/preview.jpg";
  bool with_decision = true;  // the photo_decisions row
  std::string status = "undecided";
  std::string note;
  std::int64_t rating = 0;
  std::optional<std::string> book_mark;
};
void insert_photo(store::Lease& db, const PhotoRow& row);

struct EventRow {
  std::string id;
  std::string project_id;
  std::optional<std::string> photo_id;
  std::string actor = "user";
  std::string event_type = "decision";
  std::optional<std::string> previous_json;
  std::optional<std::string> next_json;
  std::optional<std::string> reason;
  std::string context_json = "{}";
  std::string created_at = "2024-05-01T10:00:00+00:00";
};
void insert_decision_event(store::Lease& db, const EventRow& row);

// An audit row of a formal command (`command_events`), as the undo history refers to.
void insert_command_event(store::Lease& db, const std::string& id, const std::string& project_id);
// An undo-history entry at `position`, with its audit row.
void insert_history_entry(store::Lease& db, const std::string& project_id, std::int64_t position,
                          const std::string& group_id, bool active = true);
void set_history_cursor(store::Lease& db, const std::string& project_id, std::int64_t cursor);

void insert_version(store::Lease& db, const std::string& id, const std::string& project_id, const std::string& label,
                    std::int64_t based_on_revision, const std::string& snapshot_json, const std::string& created_at);

// A project as it looks after real use: photos with decisions, notes and a sequence, their assets
// and observations, decision and comparison events, an undo history, a saved version, an agent
// task with its consent, steps, tool calls, messages, draft and grant, boards with nodes,
// annotations and the agent's draft-board origins, comments, proposals, preference memory, a
// publication with pages, frames and versions, and the canvas and publication audit trails. Every
// row is keyed by `project_id` plus a suffix, so two such projects can share a database.
void seed_used_project(store::Lease& db, const std::string& project_id);


}  // namespace halvesta::testing
