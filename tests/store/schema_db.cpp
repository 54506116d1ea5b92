/*
 * Gives the schema tests one database file that two users take in turn: the store, which applies
 * migrations to it, and a bare SQLite handle, which writes rows and reads them back as text. A
 * migration closes the handle, lets the store open and close the file, then connects again, so no
 * open transaction lasts across it. Statements that must succeed turn a failure into a test
 * failure, while expected refusals come back as values. The seeding at the end needs the fully
 * migrated schema.
 */
#include "store/schema_db.h"

#include <gtest/gtest.h>

#include "store/db.h"
#include "store/migrations.h"

namespace halvesta::testing {

// Member order matters: dir_ is declared before path_, so it is already built when path_ is made
// from it, and it is destroyed only after the destructor body has closed the handle.
SchemaDb::SchemaDb() : path_(dir_ / "projects.sqlite") { connect(); }

SchemaDb::~SchemaDb() { sqlite3_close(db_); }

void SchemaDb::connect() {
  if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "cannot open " << path_;
  sqlite3_extended_result_codes(db_, 1);
  // SQLite keeps this setting per connection, so it has to be made again after each migration;
  // without it, writes through this handle could go unchecked against their foreign keys.
  exec("PRAGMA foreign_keys=ON");
}

Rows SchemaDb::migrate(int version) {
  sqlite3_close(db_);
  // The first connection made an empty file, which the store refuses as a store that lost its
  // bytes: before the first migration there is no store yet.
  std::error_code ec;
  if (std::filesystem::file_size(path_, ec) == 0 && !ec) std::filesystem::remove(path_);
  try {
    store::OpenOptions options;
    // The version is used as a count: 33 hands the store the first 33 migrations, so it must be
    // neither negative nor larger than the list.
    options.migrations = store::migrations().first(static_cast<std::size_t>(version));
    store::Store::open(path_, options).close();
  } catch (const AppError& e) {
    ADD_FAILURE() << "opening the store at version " << version << ": " << e.code() << " " << e.message();
  }
  connect();
  return rows("PRAGMA foreign_key_check");
}

void SchemaDb::exec(const std::string& sql) {
  if (auto failure = try_exec(sql)) ADD_FAILURE() << failure->message << "\n  in: " << sql;
}

// Runs the statements in turn and stops at the first that fails. Outside a transaction the ones
// before it stay applied.
std::optional<SqlFailure> SchemaDb::try_exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return std::nullopt;
  // The code and the text are both copied before anything else runs on the connection, which could
  // replace the code; the message buffer comes from SQLite's allocator and is freed below.
  SqlFailure failure{sqlite3_extended_errcode(db_), message ? message : ""};
  sqlite3_free(message);
  return failure;
}

Rows SchemaDb::rows(const std::string& sql) {
  Rows out;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db_) << "\n  in: " << sql;
    return out;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    auto& row = out.emplace_back();
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      // Copied at once, because SQLite may reuse the buffer on the next step. Numbers arrive in
      // SQLite's text form, so a real 1 reads as "1.0", and a stored text NULL looks the same as a
      // null.
      row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
  }
  if (rc != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db_) << "\n  in: " << sql;
  sqlite3_finalize(stmt);
  return out;
}

std::string SchemaDb::value(const std::string& sql) {
  Rows r = rows(sql);
  return r.empty() || r[0].empty() ? std::string() : r[0][0];
}

// Projects, photos and tasks come before the rows that name them, and the decisions before the
// sequence item, whose trigger accepts only a photo already kept in its project. Photo 'b' stays
// undecided and 'c' belongs to 'p2', which gives the trigger tests their refusals.
void seed_rows(SchemaDb& db) {
  db.exec(R"(
    INSERT INTO projects (id, title, created_at, updated_at) VALUES ('p1', 'One', 't', 't'), ('p2', 'Two', 't', 't');
    INSERT INTO photos (id, project_id, import_index, original_path, filename, file_size, content_sha256, width, height,
                        thumbnail_path, preview_path, created_at)
    VALUES ('a', 'p1', 1, '/a.jpg', 'a.jpg', 1, 'h1', 10, 10, 'ta', 'pa', 't'),
           ('b', 'p1', 2, '/b.jpg', 'b.jpg', 1, 'h2', 10, 10, 'tb', 'pb', 't'),
           ('c', 'p2', 1, '/c.jpg', 'c.jpg', 1, 'h3', 10, 10, 'tc', 'pc', 't');
    INSERT INTO photo_decisions (project_id, photo_id, status, updated_at)
    VALUES ('p1', 'a', 'keep', 't'), ('p1', 'b', 'undecided', 't'), ('p2', 'c', 'keep', 't');
    INSERT INTO sequence_items VALUES ('p1', 'a', 0, 't');
    INSERT INTO decision_events (id, project_id, photo_id, actor, event_type, context_json, created_at)
    VALUES ('de1', 'p1', 'a', 'user', 'decision', '{}', 't');
    INSERT INTO comparison_events (id, project_id, left_photo_id, right_photo_id, created_at)
    VALUES ('ce1', 'p1', 'a', 'b', 't');
    INSERT INTO command_events (id, project_id, command_id, idempotency_key, request_fingerprint, actor_type, source,
                                command_type, command_json, before_json, after_json, result_json,
                                project_revision_before, project_revision_after, created_at)
    VALUES ('ev1', 'p1', 'cmd1', 'key1', 'f', 'human', 'gui_direct', 'decide', '{}', '{}', '{}', '{}', 1, 2, 't');
    INSERT INTO command_receipt_aliases VALUES ('command_id', 'cmd1-retry', 'ev1');
    INSERT INTO sequence_versions VALUES ('sv1', 'p1', 'First', 2, '{}', 't');
    INSERT INTO agent_tasks (id, project_id, goal, base_revision, allowed_ids_json, selected_ids_json, target_count,
                             state, reason, budget_json, usage_json, created_at, updated_at)
    VALUES ('t1', 'p1', 'pick', 1, '[]', '[]', 8, 'completed', '', '{}', '{}', 't', 't'),
           ('t2', 'p2', 'pick', 1, '[]', '[]', 8, 'completed', '', '{}', '{}', 't', 't');
    INSERT INTO agent_steps (task_id, kind, body_json, summary, created_at) VALUES ('t1', 'plan', '{}', 's', 't');
    INSERT INTO tool_calls VALUES ('t1', 'call1', 'inspect', 'f', '{}');
    INSERT INTO agent_request_receipts VALUES ('r1', 'p1', 'f', '{}');
    INSERT INTO drafts (id, project_id, task_id, title, base_revision, state, summary, created_at, updated_at)
    VALUES ('d1', 'p1', 't1', 'Draft', 1, 'pending', '', 't', 't');
    INSERT INTO draft_items VALUES ('d1', 'a', 'keep', 0, 'why');
    INSERT INTO agent_task_grants (task_id, project_id, grant_json, created_at) VALUES ('t1', 'p1', '{}', 't');
    INSERT INTO boards (id, project_id, title, created_at, updated_at, owning_task_id)
    VALUES ('b1', 'p1', 'Main', 't', 't', NULL), ('b2', 'p1', 'Agent draft', 't', 't', 't1');
    INSERT INTO canvas_nodes (id, board_id, node_type, created_at, updated_at)
    VALUES ('n1', 'b1', 'text', 't', 't'), ('n2', 'b2', 'text', 't', 't');
    INSERT INTO board_draft_tasks VALUES ('b2', 't1', 't');
    INSERT INTO board_draft_origins VALUES ('b2', 't1', 'b1', 1, 'sha', 't');
    INSERT INTO board_draft_node_origins VALUES ('n2', 'b2', 'n1', '{}');
    INSERT INTO canvas_command_events VALUES ('cc1', 'ck1', 'p1', 'b1', 'human', 1, 2, '{}', '{}', 't');
    INSERT INTO canvas_operation_ids VALUES ('op1', 'cc1');
    INSERT INTO publications (id, project_id, created_at, updated_at) VALUES ('pub1', 'p1', 't', 't');
    INSERT INTO publication_versions
    VALUES ('pv1', 'pub1', 'p1', 1, 'v1', 'saved', '{}', printf('%064d', 0), 'pc1', 't');
    INSERT INTO publication_command_events VALUES ('pc1', 'pk1', 'p1', 'pub1', 0, 1, '{}', '{}', 't');
    INSERT INTO publication_operation_ids VALUES ('pop1', 'pc1');
  )");
}

}  // namespace halvesta::testing
