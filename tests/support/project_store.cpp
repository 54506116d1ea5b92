/*
 * Gives a test its own store in its own directory, with short methods to add rows, query them and
 * print them. Each method takes a lease for its own duration and passes it to the fixture helpers,
 * so callers hold none between calls. Photos need their project first, and set_decision needs the
 * photo's decision row, which add_photos creates.
 */
#include "support/project_store.h"

#include "support/project_fixture.h"
#include "support/store_values.h"

namespace halvesta::testing {

// The database path comes from dir_, so dir_ has to be constructed before store_; members are
// built in declaration order, not in the order written here.
ProjectStore::ProjectStore() : dir_("halvesta-project"), store_(store::Store::open(database_in(dir_.path()))) {}

void ProjectStore::exec(const std::string& sql) {
  store::Lease db = store_.lease();
  db.exec(sql);
}

// The qualified name reaches the free function; a plain `scalar` would find this method instead.
std::string ProjectStore::scalar(const std::string& sql) { return testing::scalar(store_, sql); }

void ProjectStore::add_project(const std::string& id, std::int64_t revision, const std::string& title) {
  store::Lease db = store_.lease();
  ProjectRow row;
  row.id = id;
  row.title = title;
  row.revision = revision;
  insert_project(db, row);
}

void ProjectStore::add_photos(const std::string& project_id, const std::vector<std::string>& photo_ids) {
  store::Lease db = store_.lease();
  store::Transaction tx(db);
  PhotoRow row;
  row.project_id = project_id;
  // Numbering continues from the highest index in the project. An empty project yields 0 through
  // COALESCE, so its first photo gets 1; after three photos the next gets 4. The query uses the
  // lease already held, within the same transaction.
  row.import_index =
      std::stoll(testing::scalar(db, "SELECT COALESCE(MAX(import_index),0) FROM photos WHERE project_id='" + project_id + "'"));
  for (const std::string& id : photo_ids) {
    // One row object serves the whole loop, so the photos differ in id, index, path and name but
    // share the default digest and size.
    row.id = id;
    ++row.import_index;
    row.original_path = "/nonexistent/" + id + ".jpg";
    row.filename = id + ".jpg";
    insert_photo(db, row);
  }
  tx.commit();
}

void ProjectStore::set_decision(const std::string& project_id, const std::string& photo_id,
                                const std::string& status) {
  store::Lease db = store_.lease();
  // An UPDATE that matches no row is not an error in SQLite, so a wrong id passes unnoticed here.
  db.prepare("UPDATE photo_decisions SET status=? WHERE project_id=? AND photo_id=?")
      .bind(1, status)
      .bind(2, project_id)
      .bind(3, photo_id)
      .run();
}

void ProjectStore::add_task(const std::string& project_id, const std::string& task_id, const std::string& state,
                            std::int64_t base_revision) {
  store::Lease db = store_.lease();
  db.prepare(
        "INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,target_count,"
        "state,reason,budget_json,usage_json,created_at,updated_at) VALUES(?,?,'goal',?,'[]','[]',1,?,'r',?,?,"
        "'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')")
      .bind(1, task_id)
      .bind(2, project_id)
      .bind(3, base_revision)
      .bind(4, state)
      .bind(5, kTaskBudgetJson)
      .bind(6, kTaskUsageJson)
      .run();
}

// Renders the listed tables as text, so two dumps can be compared to see whether anything in them
// changed. Ordering by rowid keeps the output repeatable; a table not in the list does not show
// up.
std::string ProjectStore::dump() {
  static const char* const kTables[] = {
      "projects",          "photos",           "photo_decisions",    "sequence_items",
      "decision_events",   "command_events",   "command_receipt_aliases", "command_history",
      "history_heads",     "sequence_versions", "comparison_events", "comparison_state",
      "preference_evidence", "agent_tasks",    "agent_steps",        "drafts",
      "draft_items",       "proposals",        "proposal_operations", "v2_command_receipts",
      "comment_threads",   "comments"};
  store::Lease db = store_.lease();
  std::string out;
  for (const char* table : kTables) {
    out += std::string("# ") + table + "\n";
    auto st = db.prepare(std::string("SELECT * FROM ") + table + " ORDER BY rowid");
    while (st.step()) {
      for (int c = 0; c < st.column_count(); ++c) {
        if (sqlite3_column_type(st.raw(), c) == SQLITE_NULL) {
          out += "NULL";
        } else {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), c));
          // The byte count is asked for after the text conversion, so it measures the converted
          // text. A row of 'a', NULL and an empty string prints as "a|NULL||".
          out.append(text, static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), c)));
        }
        out += '|';
      }
      out += '\n';
    }
  }
  return out;
}

}  // namespace halvesta::testing
