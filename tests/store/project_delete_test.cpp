// The deep delete of an archived project.
#include "store/project_delete.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/project_fixture.h"
#include "support/temp_dir.h"

namespace project_delete_test {

using namespace halvesta;
using namespace halvesta::store;
using namespace halvesta::testing;

namespace {

// Fills a query template for one project: "SELECT ... WHERE id='$P-photo3'" with p = "A" becomes
// "... WHERE id='A-photo3'". The id is pasted in as plain text, so it has to be one that needs no
// quoting in SQL.
std::string with_project(std::string sql, const std::string& p) {
  // The search starts again from the beginning after each replacement, so p itself must not
  // contain "$P", or the loop would not end.
  for (std::size_t at; (at = sql.find("$P")) != std::string::npos;) sql.replace(at, 2, p);
  return sql;
}

// Maps each table name to its number of rows, leaving out SQLite's own tables. Two such maps
// compare equal when no table gained or lost rows on balance. An UPDATE does not show here, which
// is why the tests read purged_at separately.
std::map<std::string, std::int64_t> table_counts(Lease& db) {
  std::map<std::string, std::int64_t> out;
  Statement st = db.prepare("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite%'");
  while (st.step()) out[st.text_at(0)] = 0;
  // A table name cannot be bound as a statement parameter, so it is quoted into the text. The
  // names were all gathered in the first pass, and this pass only fills in the zeros.
  for (auto& [name, n] : out) n = scalar_int(db, "SELECT COUNT(*) FROM " + quote_identifier(name));
  return out;
}

// GoogleTest builds a new fixture object for each test, so every test works on its own database
// file. The directory is declared before the store because the store opens a file in it;
// destruction runs in reverse, so the store goes first.
class ProjectDelete : public ::testing::Test {
 protected:
  TempDir dir{"halvesta-purge"};
  Store store = Store::open(dir / "projects.sqlite");

  // Archived means that deleted_at is set. The time is a fixed one so that a test can check that
  // the purge leaves it as it was. The lease ends with the call, so none is held when
  // delete_project runs.
  void add_project(const std::string& id, bool archived) {
    Lease db = store.lease();
    ProjectRow row;
    row.id = id;
    if (archived) row.deleted_at = "2024-06-01T00:00:00+00:00";
    insert_project(db, row);
  }
};

TEST_F(ProjectDelete, RefusesUnknownAndActiveProjectsWithoutChangingAnything) {
  add_project("active", false);
  {
    Lease db = store.lease();
    // The refused project is filled with data on purpose: if the refusal came after some deletes,
    // the table counts would show it.
    seed_used_project(db, "active");
  }
  // The lambda is called on the spot, so its lease is gone before delete_project is called and
  // only the counts remain.
  auto before = [&] {
    Lease db = store.lease();
    return table_counts(db);
  }();

  AppError unknown = error_of([&] { delete_project(store, "nobody"); });
  EXPECT_EQ(unknown.code(), "NOT_FOUND");
  EXPECT_EQ(unknown.message(), "项目不存在");
  AppError active = error_of([&] { delete_project(store, "active"); });
  EXPECT_EQ(active.code(), "PROJECT_NOT_ARCHIVED");
  EXPECT_EQ(active.message(), "请先归档项目，再删除");
  EXPECT_FALSE(active.retriable());

  Lease db = store.lease();
  EXPECT_EQ(table_counts(db), before);
  // Counts would miss a mark written by UPDATE, so the column is read as well. The helper gives an
  // SQL NULL as the text "NULL".
  EXPECT_EQ(scalar(db, "SELECT purged_at FROM projects WHERE id='active'"), "NULL");
}

TEST_F(ProjectDelete, PurgesAProjectThatNothingElseRefersTo) {
  add_project("p", true);
  {
    Lease db = store.lease();
    PhotoRow photo;
    photo.id = "p-1";
    photo.project_id = "p";
    photo.status = "keep";
    insert_photo(db, photo);
    db.exec("INSERT INTO sequence_items VALUES ('p', 'p-1', 0, 't')");
    insert_history_entry(db, "p", 1, "p-ev1");
    set_history_cursor(db, "p", 1);
  }
  delete_project(store, "p");

  Lease db = store.lease();
  // With no audit row naming the photo, the photo row goes too. In the used project further down,
  // two photos stay for that reason.
  for (const char* table : {"photos", "photo_decisions", "sequence_items", "command_history", "history_heads"})
    EXPECT_EQ(scalar_int(db, std::string("SELECT COUNT(*) FROM ") + table + " WHERE project_id='p'"), 0) << table;
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM command_events WHERE project_id='p'"), 1);  // audit kept
  // The project row outlives its data. One expression checks that the mark is set and that the
  // archive time and title are untouched; SQLite yields 1 only when all three parts hold.
  EXPECT_EQ(scalar(db,
                   "SELECT purged_at IS NOT NULL AND deleted_at='2024-06-01T00:00:00+00:00' AND title='Project' "
                   "FROM projects WHERE id='p'"),
            "1");
  // The database's own datetime form, not RFC 3339.
  EXPECT_EQ(scalar(db,
                   "SELECT purged_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] "
                   "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]' FROM projects WHERE id='p'"),
            "1");
}

// A project after real use: its audit rows name its photos, boards, tasks and publications, and
// child tables without a project column hang off its rows. The purge must commit, keep every
// append-only row, remove the working data, and leave no reference dangling.
TEST_F(ProjectDelete, PurgesAUsedProjectKeepingTheAuditTrailWhole) {
  add_project("A", true);
  // B is active and gets the same kind of rows as A, so a delete that is not limited to A's rows
  // would show up as a loss in B.
  add_project("B", false);
  {
    Lease db = store.lease();
    seed_used_project(db, "A");
    seed_used_project(db, "B");
  }
  std::map<std::string, std::int64_t> before;
  {
    Lease db = store.lease();
    before = table_counts(db);
  }

  delete_project(store, "A");

  Lease db = store.lease();
  // SQLite returns one row here for each foreign key that points at a missing parent. Zero rows
  // means that the purge removed no parent whose child stayed behind.
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);

  // Append-only tables keep every row.
  const auto after = table_counts(db);
  // The append-only tables are recognised by their triggers, not by a list of names. DISTINCT
  // keeps a table with several such triggers from being counted twice.
  Statement audit =
      db.prepare("SELECT DISTINCT tbl_name FROM sqlite_master WHERE type='trigger' AND sql LIKE '%BEFORE DELETE%'");
  int audit_tables = 0;
  while (audit.step()) {
    ++audit_tables;
    // These are whole-table counts, so they cover the audit rows of A and B alike.
    EXPECT_EQ(after.at(audit.text_at(0)), before.at(audit.text_at(0))) << audit.text_at(0);
  }
  // Without this check the loop would also pass if the query found no table at all. A schema
  // change that adds or drops a table with such a trigger has to change this number.
  EXPECT_EQ(audit_tables, 18);

  // Rows of project `$P`, with what is left of A after the purge. Rows an audit row names stay:
  // photos named by decision and comparison events, the task (steps, tool calls, grants, draft
  // boards) with its consent, both boards, the node a draft board copied with its asset, and the
  // publication its versions name. B keeps everything.
  struct Case {
    const char* rows;
    // Holds for A only. B is compared with a freshly seeded database instead.
    std::int64_t left_of_a;
  };
  // Tables without a project column are reached through the ids of the seeded rows, such as 'A-%'
  // or 'A-task1'. Where a row survives, a second query can tell which one: canvas_nodes keeps one
  // row, and that row is A-node2. The memory_evidence_state query has no placeholder and looks for
  // orphans in the whole database.
  const Case cases[] = {
      {"SELECT COUNT(*) FROM photos WHERE project_id='$P'", 2},
      {"SELECT COUNT(*) FROM photos WHERE id='$P-photo3'", 0},
      {"SELECT COUNT(*) FROM photo_decisions WHERE project_id='$P'", 0},
      {"SELECT COUNT(*) FROM sequence_items WHERE project_id='$P'", 0},
      {"SELECT COUNT(*) FROM command_history WHERE project_id='$P'", 0},
      {"SELECT COUNT(*) FROM history_heads WHERE project_id='$P'", 0},
      {"SELECT COUNT(*) FROM comparison_state WHERE comparison_id='$P-ce1'", 1},
      {"SELECT COUNT(*) FROM source_assets WHERE project_id='$P'", 1},
      {"SELECT COUNT(*) FROM asset_aliases WHERE asset_id LIKE '$P-%'", 0},
      {"SELECT COUNT(*) FROM edit_variants WHERE asset_id LIKE '$P-%'", 0},
      {"SELECT COUNT(*) FROM asset_representations WHERE asset_id LIKE '$P-%'", 0},
      {"SELECT COUNT(*) FROM renditions WHERE variant_id LIKE '$P-%'", 0},
      {"SELECT COUNT(*) FROM external_edit_links WHERE asset_id LIKE '$P-%'", 0},
      {"SELECT COUNT(*) FROM photo_observations WHERE photo_id LIKE '$P-%'", 0},
      {"SELECT COUNT(*) FROM agent_tasks WHERE project_id='$P'", 1},
      {"SELECT COUNT(*) FROM privacy_consents WHERE project_id='$P'", 1},
      {"SELECT COUNT(*) FROM consent_receipts WHERE request_id='$P-req1'", 0},
      {"SELECT COUNT(*) FROM agent_checkpoints WHERE task_id='$P-task1'", 0},
      {"SELECT COUNT(*) FROM task_messages WHERE task_id='$P-task1'", 0},
      {"SELECT COUNT(*) FROM model_usage WHERE task_id='$P-task1'", 0},
      {"SELECT COUNT(*) FROM drafts WHERE project_id='$P'", 0},
      {"SELECT COUNT(*) FROM draft_items WHERE draft_id='$P-draft1'", 0},
      {"SELECT COUNT(*) FROM boards WHERE project_id='$P'", 2},
      {"SELECT COUNT(*) FROM canvas_nodes WHERE board_id LIKE '$P-%'", 1},
      {"SELECT COUNT(*) FROM canvas_nodes WHERE id='$P-node2'", 1},
      {"SELECT COUNT(*) FROM board_annotations WHERE board_id LIKE '$P-%'", 0},
      {"SELECT COUNT(*) FROM canvas_op_log WHERE project_id='$P'", 0},
      {"SELECT COUNT(*) FROM comment_threads WHERE project_id='$P'", 0},
      {"SELECT COUNT(*) FROM comments WHERE thread_id='$P-thread1'", 0},
      {"SELECT COUNT(*) FROM proposals WHERE project_id='$P'", 0},
      {"SELECT COUNT(*) FROM proposal_operations WHERE proposal_id='$P-prop1'", 0},
      {"SELECT COUNT(*) FROM preference_evidence WHERE project_id='$P'", 0},
      {"SELECT COUNT(*) FROM memory_evidence_state WHERE evidence_id NOT IN (SELECT id FROM preference_evidence)", 0},
      {"SELECT COUNT(*) FROM preference_hypotheses WHERE project_id='$P'", 0},
      {"SELECT COUNT(*) FROM memory_commands WHERE project_id='$P'", 0},
      {"SELECT COUNT(*) FROM memory_tombstones WHERE project_id='$P'", 0},
      {"SELECT COUNT(*) FROM memory_search WHERE project_id='$P'", 0},
      {"SELECT COUNT(*) FROM v2_media_grants WHERE project_id='$P'", 0},
      {"SELECT COUNT(*) FROM v2_command_receipts WHERE project_id='$P'", 0},
      {"SELECT COUNT(*) FROM v2_promotions WHERE project_id='$P'", 0},
      {"SELECT COUNT(*) FROM transfer_jobs WHERE project_id='$P'", 0},
      {"SELECT COUNT(*) FROM tamsel_chat_messages WHERE project_id='$P'", 0},
      {"SELECT COUNT(*) FROM publications WHERE project_id='$P'", 1},
      {"SELECT COUNT(*) FROM publication_pages WHERE publication_id='$P-pub1'", 0},
      {"SELECT COUNT(*) FROM publication_frames WHERE id='$P-frame1'", 0},
      {"SELECT COUNT(*) FROM publication_texts WHERE id='$P-text1'", 0},
      {"SELECT COUNT(*) FROM print_contracts WHERE publication_id='$P-pub1'", 0},
  };
  for (const Case& c : cases) {
    // The cases share one assertion, so the query text is added to the failure message to tell
    // them apart.
    SCOPED_TRACE(c.rows);
    EXPECT_EQ(scalar_int(db, with_project(c.rows, "A")), c.left_of_a);
  }
  // B lost nothing: every table holds what it held, less what A gave up.
  std::int64_t removed = 0;
  // A count of zero is also what an empty table gives, so the zeros above prove little alone. The
  // total drop over all tables shows that there really were rows to remove.
  for (const auto& [table, n] : before) removed += n - after.at(table);
  EXPECT_GT(removed, 40);
  {
    // The same project seeded alone gives B's counts: the purge touched no row of B.
    TempDir other{"halvesta-purge-b"};
    // A second store in its own directory lets this lease live beside the one on the purged
    // database. add_project cannot be used here because it writes to the fixture's store.
    Store alone = Store::open(other / "projects.sqlite");
    Lease b = alone.lease();
    ProjectRow row;
    row.id = "B";
    insert_project(b, row);
    seed_used_project(b, "B");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.rows);
      // The comparison relies on seed_used_project writing the same rows for the same id in both
      // databases.
      EXPECT_EQ(scalar_int(db, with_project(c.rows, "B")), scalar_int(b, with_project(c.rows, "B")));
    }
  }
  EXPECT_EQ(scalar(db, "SELECT purged_at IS NOT NULL FROM projects WHERE id='A'"), "1");
  EXPECT_EQ(scalar(db, "SELECT purged_at IS NULL FROM projects WHERE id='B'"), "1");
}

TEST_F(ProjectDelete, PurgingAgainFindsNothingAndWritesANewMark) {
  add_project("p", true);
  {
    Lease db = store.lease();
    seed_used_project(db, "p");
  }
  delete_project(store, "p");
  std::map<std::string, std::int64_t> once;
  {
    Lease db = store.lease();
    // The mark has a resolution of one second, so two purges in quick succession could write the
    // same text. Putting an old time in its place makes the second write visible without waiting.
    db.exec("UPDATE projects SET purged_at='2000-01-01 00:00:00' WHERE id='p'");
    once = table_counts(db);
  }
  delete_project(store, "p");
  Lease db = store.lease();
  // Equal counts mean that the repeated purge took away no further rows, not even those the first
  // one kept, and added none.
  EXPECT_EQ(table_counts(db), once);
  EXPECT_NE(scalar(db, "SELECT purged_at FROM projects WHERE id='p'"), "2000-01-01 00:00:00");
}

TEST_F(ProjectDelete, FollowsTheLiveSchema) {
  add_project("p", true);
  {
    Lease db = store.lease();
    // Both tables have a project_id column, and only the trigger tells them apart. The purge has
    // to find later_notes by itself and must leave later_audit alone, because a single delete
    // there would raise the abort and fail the purge.
    db.exec(R"(
      CREATE TABLE later_notes (project_id TEXT NOT NULL, body TEXT NOT NULL);
      CREATE TABLE later_audit (project_id TEXT NOT NULL, body TEXT NOT NULL);
      CREATE TRIGGER later_audit_no_delete BEFORE DELETE ON later_audit
      BEGIN SELECT RAISE(ABORT, 'later_audit is append-only'); END;
      INSERT INTO later_notes VALUES ('p', 'n'), ('other', 'n');
      INSERT INTO later_audit VALUES ('p', 'a');
    )");
  }
  delete_project(store, "p");
  Lease db = store.lease();
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM later_notes WHERE project_id='p'"), 0);
  // The row of another project in the same table shows that the delete is filtered by project_id.
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM later_notes WHERE project_id='other'"), 1);
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM later_audit WHERE project_id='p'"), 1);
}

TEST_F(ProjectDelete, AFailedStatementRollsEverythingBack) {
  add_project("p", true);
  std::map<std::string, std::int64_t> before;
  {
    Lease db = store.lease();
    seed_used_project(db, "p");
    // This trigger fires AFTER DELETE, so it does not mark the table as append-only, and the purge
    // runs into it. RAISE(ABORT) undoes only the statement that failed; rows deleted by earlier
    // statements come back only if the whole transaction is rolled back.
    db.exec("CREATE TRIGGER refuse_purge AFTER DELETE ON sequence_items BEGIN SELECT RAISE(ABORT, 'refused'); END");
    before = table_counts(db);
  }
  AppError e = error_of([&] { delete_project(store, "p"); });
  EXPECT_EQ(e.code(), "DATABASE");
  // The trigger's own text has to reach the caller inside the error message.
  EXPECT_NE(e.message().find("refused"), std::string::npos) << e.message();
  // Unlike the refusal of an active project, a database failure is reported as worth another try.
  EXPECT_TRUE(e.retriable());

  Lease db = store.lease();
  EXPECT_EQ(table_counts(db), before);
  EXPECT_EQ(scalar(db, "SELECT purged_at FROM projects WHERE id='p'"), "NULL");
}

}  // namespace

}  // namespace project_delete_test
