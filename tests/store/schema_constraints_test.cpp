// CHECK constraints, unique and partial unique indexes, foreign keys (deferred, cascading,
// set-null) and the search index of the schema, each case tried on its own and undone.
#include <gtest/gtest.h>

#include <string>

#include "store/schema_db.h"

using halvesta::testing::SchemaDb;

namespace {

// Runs SQL against a schema that is migrated and seeded before each test, and compares SQLite's
// extended result code with the expected one, so that a CHECK refusal is told apart from a unique
// or foreign key one. The first two tests walk tables of cases, with task() and quality() building
// the longer inserts, and pass each case through outcome(), which undoes it; cases can therefore
// reuse ids and stand in any order. Rules that show only at commit or after a lasting delete go
// straight to db, and there the order of the steps matters.
class SchemaConstraintsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here leaves SetUp before the seeding, and googletest then skips the test
    // body, so no case runs against a half-built schema.
    ASSERT_TRUE(db.migrate().empty());
    // The cases lean on these rows. An UPDATE whose WHERE matches nothing succeeds in SQLite
    // without evaluating a CHECK, so photo 'a', node 'n1' and board 'b1' must exist for the
    // refusals below to appear.
    halvesta::testing::seed_rows(db);
  }
  // The extended result code of running `sql` (SQLITE_OK when it passes); its changes are undone.
  int outcome(const std::string& sql) {
    // Outside a transaction SAVEPOINT opens one, so nothing the attempt writes is committed before
    // it is undone.
    db.exec("SAVEPOINT attempt");
    auto failure = db.try_exec(sql);
    // ROLLBACK TO undoes the changes but leaves the savepoint on the stack; RELEASE then removes
    // it, and ends the transaction if the savepoint opened it. Because the rows are gone by then,
    // a deferred foreign key violation can't surface through this method.
    db.exec("ROLLBACK TO attempt; RELEASE attempt");
    // The extended code carries the kind of constraint: SQLITE_CONSTRAINT is 19 for all of them,
    // while a CHECK failure gives 275 and a unique index 2067.
    return failure ? failure->extended_code : SQLITE_OK;
  }
  // Googletest builds a new fixture object for each test, so this member is constructed, migrated
  // and seeded anew each time.
  SchemaDb db;
};

// Builds an insert of one task in project 'p1'. The id and state are placed between single quotes
// and must not contain one; target and canvas are spliced in bare, so the default gives SQL NULL
// rather than the text 'NULL'.
std::string task(const std::string& id, const std::string& state, const std::string& target,
                 const std::string& canvas = "NULL") {
  return "INSERT INTO agent_tasks (id, project_id, goal, base_revision, allowed_ids_json, selected_ids_json, "
         "target_count, state, reason, budget_json, usage_json, created_at, updated_at, canvas_target_count) "
         "VALUES ('" + id + "', 'p1', 'g', 1, '[]', '[]', " + target + ", '" + state + "', '', '{}', '{}', 't', 't', " +
         canvas + ")";
}

// Scores is a list of five comma-separated values that fills the columns from intent_score to
// review_score in order, so "3, 3, 3, 3, 6" puts only review_score out of range. Samples is bare
// SQL as well, while rationale is quoted, which lets an empty string reach its CHECK.
std::string quality(const std::string& scores, const std::string& rationale, const std::string& samples) {
  return "INSERT INTO model_quality_scores (provider_id, model_id, task_type, score_version, intent_score, "
         "narrative_score, rationale_score, fact_score, review_score, rationale, sample_count, evaluated_at) "
         "VALUES ('p', 'm', 'curation', 'v1', " + scores + ", '" + rationale + "', " + samples + ", 't')";
}

// Most rules are tried on both sides of a limit: rating 5 passes and 6 fails, target 100 passes
// and 101 fails. For canvas tasks a count of 300 caps to 100, so target 100 passes and 99 fails. A
// count of 501 would cap to 100 too, so its refusal with target 100 shows a separate upper limit
// on the count itself.
TEST_F(SchemaConstraintsTest, ChecksRefuseValuesOutsideTheirRules) {
  // An SQL expression, evaluated by SQLite: 63 zeros and a 1, so 64 characters. The case that
  // wraps it in substr(..., 2) drops the first one and tests a length of 63.
  const std::string sha64 = "printf('%064d', 1)";
  struct Case {
    std::string sql;
    // Extended result code expected from outcome(); SQLITE_OK means the statement must be
    // accepted.
    int code;
  } cases[] = {
      {"UPDATE photo_decisions SET rating = 5 WHERE photo_id = 'a'", SQLITE_OK},
      {"UPDATE photo_decisions SET rating = 6 WHERE photo_id = 'a'", SQLITE_CONSTRAINT_CHECK},
      {"UPDATE photo_decisions SET rating = -1 WHERE photo_id = 'a'", SQLITE_CONSTRAINT_CHECK},
      {"UPDATE photo_decisions SET status = 'maybe' WHERE photo_id = 'a'", SQLITE_CONSTRAINT_CHECK},
      {"UPDATE photo_decisions SET book_mark = 'spread' WHERE photo_id = 'a'", SQLITE_OK},
      {"UPDATE photo_decisions SET book_mark = 'half' WHERE photo_id = 'a'", SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO history_heads VALUES ('p1', -1)", SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO comparison_events (id, project_id, left_photo_id, right_photo_id, preferred_photo_id, created_at) "
       "VALUES ('ce2', 'p1', 'a', 'b', 'c', 't')",
       SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO comparison_events (id, project_id, left_photo_id, right_photo_id, preferred_photo_id, created_at) "
       "VALUES ('ce2', 'p1', 'a', 'b', 'b', 't')",
       SQLITE_OK},
      {task("t9", "queued", "0"), SQLITE_CONSTRAINT_CHECK},
      {task("t9", "queued", "101"), SQLITE_CONSTRAINT_CHECK},
      {task("t9", "queued", "100"), SQLITE_OK},
      {task("t9", "waiting", "10"), SQLITE_CONSTRAINT_CHECK},
      // A canvas task's selection target is its canvas target capped at 100.
      {task("t9", "queued", "100", "300"), SQLITE_OK},
      {task("t9", "queued", "40", "40"), SQLITE_OK},
      {task("t9", "queued", "99", "300"), SQLITE_CONSTRAINT_CHECK},
      {task("t9", "queued", "100", "40"), SQLITE_CONSTRAINT_CHECK},
      {task("t9", "queued", "100", "501"), SQLITE_CONSTRAINT_CHECK},
      {task("t9", "queued", "100", "0"), SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO model_usage VALUES ('t1', 'r1', 10, 10, 3, 12)", SQLITE_OK},
      {"INSERT INTO model_usage VALUES ('t1', 'r1', 10, 10, -1, 0)", SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO privacy_consents (project_id, mode, provider, quota, granted_at) VALUES ('p1', 'deny', 'x', 0, 't')",
       SQLITE_OK},
      {"INSERT INTO privacy_consents (project_id, mode, provider, quota, used, granted_at) "
       "VALUES ('p1', 'task', 'x', 3, -1, 't')",
       SQLITE_CONSTRAINT_CHECK},
      {quality("3, 3, 3, 3, 3", "clear", "1"), SQLITE_OK},
      {quality("3, 3, 3, 3, 3", "", "1"), SQLITE_CONSTRAINT_CHECK},
      {quality("0, 3, 3, 3, 3", "clear", "1"), SQLITE_CONSTRAINT_CHECK},
      {quality("3, 3, 3, 3, 6", "clear", "1"), SQLITE_CONSTRAINT_CHECK},
      {quality("3, 3, 3, 3, 3", "clear", "0"), SQLITE_CONSTRAINT_CHECK},
      {"UPDATE canvas_nodes SET rotation = 360 WHERE id = 'n1'", SQLITE_OK},
      {"UPDATE canvas_nodes SET rotation = 361 WHERE id = 'n1'", SQLITE_CONSTRAINT_CHECK},
      {"UPDATE canvas_nodes SET node_type = 'reference' WHERE id = 'n1'", SQLITE_OK},
      {"UPDATE canvas_nodes SET node_type = 'video' WHERE id = 'n1'", SQLITE_CONSTRAINT_CHECK},
      {"UPDATE boards SET last_view_zoom = 0 WHERE id = 'b1'", SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO canvas_op_log (id, project_id, board_id, op_type, op_data, undo_data, created_at) "
       "VALUES ('l1', 'p1', 'b1', 'set_text', '{}', '{}', 't')",
       SQLITE_OK},
      {"INSERT INTO canvas_op_log (id, project_id, board_id, op_type, op_data, undo_data, created_at) "
       "VALUES ('l1', 'p1', 'b1', 'rotate', '{}', '{}', 't')",
       SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO canvas_command_events VALUES ('cc2', 'ck2', 'p1', 'b1', 'agent', 1, 2, '{}', '{}', 't')",
       SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO canvas_command_events VALUES ('cc2', 'ck2', 'p1', 'b1', 'human', 3, 2, '{}', '{}', 't')",
       SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO canvas_command_events VALUES ('cc2', 'ck2', 'p1', 'b1', 'human', 3, 3, '{}', '{}', 't')", SQLITE_OK},
      {"INSERT INTO publication_versions VALUES ('pv2', 'pub1', 'p1', 2, 'v', 'saved', '{\"pages\":', " + sha64 +
           ", 'c', 't')",
       SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO publication_versions VALUES ('pv2', 'pub1', 'p1', 2, 'v', 'saved', '[]', substr(" + sha64 +
           ", 2), 'c', 't')",
       SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO publication_versions VALUES ('pv2', 'pub1', 'p1', 0, 'v', 'saved', '[]', " + sha64 + ", 'c', 't')",
       SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO publication_command_events VALUES ('pc2', 'pk2', 'p1', 'pub1', 0, 1, 'not json', '{}', 't')",
       SQLITE_CONSTRAINT_CHECK},
      {"UPDATE publications SET revision = 0", SQLITE_CONSTRAINT_CHECK},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed SQL tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.sql), c.code) << c.sql;
}

// Collisions are set up within one case, since nothing survives from the case before, or against a
// seeded row, as with board title 'Main' in 'p1'. Most refusals are paired with a near miss that
// must pass, which shows which columns belong to the key: dedup key 'k' may occur in both 'p1' and
// 'p2', but not twice in 'p1', even under different kinds.
TEST_F(SchemaConstraintsTest, UniqueRulesIncludingPartialOnes) {
  // These prefixes end at VALUES, so a case can append one row or several.
  const std::string photo =
      "INSERT INTO photos (id, project_id, import_index, original_path, filename, file_size, content_sha256, width, "
      "height, thumbnail_path, preview_path, created_at) VALUES ";
  // Uploading at revision 3 and verifying at revision 4 still collide, so the running rule doesn't
  // depend on the revision.
  const std::string promotion = "INSERT INTO v2_promotions (id, project_id, initiated_by, state, from_revision, "
                                "created_at, updated_at) VALUES ";
  // Two thumbnails of one asset may differ in size, 320x240 beside 640x480; at the same size they
  // collide even though path and file size differ.
  const std::string representation = "INSERT INTO asset_representations (id, asset_id, kind, width, height, "
                                     "file_path, file_size, created_at) VALUES ";
  const std::string asset = "INSERT INTO source_assets (id, project_id, content_sha256, original_locator, file_size, "
                            "width, height, created_at) VALUES ";
  struct Case {
    // May hold several statements. Rows from the earlier ones stay in place when a later one
    // fails, until outcome() rolls back to its savepoint.
    std::string sql;
    int code;
  } cases[] = {
      // One running task per project; finished ones do not count.
      {task("t8", "running", "5") + "; " + task("t9", "queued", "5"), SQLITE_CONSTRAINT_UNIQUE},
      {task("t8", "planning", "5") + "; " + task("t9", "completed", "5") + "; " + task("t10", "paused", "5"),
       SQLITE_OK},
      // One active history entry per position, any number of inactive ones.
      {"INSERT INTO command_history VALUES ('p1', 1, 'ev1', 1); "
       "INSERT INTO command_events (id, project_id, command_id, idempotency_key, request_fingerprint, actor_type, "
       "source, command_type, command_json, before_json, after_json, result_json, project_revision_before, "
       "project_revision_after, created_at) VALUES ('ev2', 'p1', 'cmd2', 'key2', 'f', 'human', 'gui_direct', 'x', "
       "'{}', '{}', '{}', '{}', 2, 3, 't'); INSERT INTO command_history VALUES ('p1', 1, 'ev2', 0)",
       SQLITE_OK},
      {"INSERT INTO command_history VALUES ('p1', 1, 'ev1', 1); INSERT INTO command_history VALUES ('p1', 1, 'evX', 1)",
       SQLITE_CONSTRAINT_UNIQUE},
      // A project may hold the same content twice, never the same import index.
      {photo + "('d', 'p1', 3, '/d.jpg', 'd.jpg', 1, 'h1', 10, 10, 'td', 'pd', 't')", SQLITE_OK},
      {photo + "('d', 'p1', 2, '/d.jpg', 'd.jpg', 1, 'h9', 10, 10, 'td', 'pd', 't')", SQLITE_CONSTRAINT_UNIQUE},
      {asset + "('s1', 'p1', 'h1', '[]', 1, 1, 1, 't'), ('s2', 'p2', 'h1', '[]', 1, 1, 1, 't')", SQLITE_OK},
      {asset + "('s1', 'p1', 'h1', '[]', 1, 1, 1, 't'), ('s2', 'p1', 'h1', '[]', 1, 1, 1, 't')",
       SQLITE_CONSTRAINT_UNIQUE},
      {asset + "('s1', 'p1', 'h1', '[]', 1, 1, 1, 't'); " + representation +
           "('r1', 's1', 'thumbnail', 320, 240, 'f', 1, 't'), ('r2', 's1', 'thumbnail', 640, 480, 'f', 1, 't')",
       SQLITE_OK},
      {asset + "('s1', 'p1', 'h1', '[]', 1, 1, 1, 't'); " + representation +
           "('r1', 's1', 'thumbnail', 320, 240, 'f', 1, 't'), ('r2', 's1', 'thumbnail', 320, 240, 'g', 2, 't')",
       SQLITE_CONSTRAINT_UNIQUE},
      {"INSERT INTO preference_evidence (project_id, kind, detail_json, dedup_key, created_at) "
       "VALUES ('p1', 'keep', '{}', 'k', 't'), ('p2', 'keep', '{}', 'k', 't')",
       SQLITE_OK},
      {"INSERT INTO preference_evidence (project_id, kind, detail_json, dedup_key, created_at) "
       "VALUES ('p1', 'keep', '{}', 'k', 't'), ('p1', 'note', '{}', 'k', 't')",
       SQLITE_CONSTRAINT_UNIQUE},
      // Finished promotion attempts may repeat a revision; only one may be running.
      {promotion + "('m1', 'p1', 'u', 'completed', 3, 't', 't'), ('m2', 'p1', 'u', 'failed', 3, 't', 't'), "
                   "('m3', 'p1', 'u', 'pending', 3, 't', 't')",
       SQLITE_OK},
      {promotion + "('m1', 'p1', 'u', 'uploading', 3, 't', 't'), ('m2', 'p1', 'u', 'verifying', 4, 't', 't')",
       SQLITE_CONSTRAINT_UNIQUE},
      {"INSERT INTO boards (id, project_id, title, created_at, updated_at) VALUES ('b9', 'p1', 'Main', 't', 't')",
       SQLITE_CONSTRAINT_UNIQUE},
      {"INSERT INTO boards (id, project_id, title, created_at, updated_at) VALUES ('b9', 'p2', 'Main', 't', 't')",
       SQLITE_OK},
      {"INSERT INTO publication_versions VALUES ('pv2', 'pub1', 'p1', 1, 'v', 'working', '{}', printf('%064d', 2), "
       "'c', 't')",
       SQLITE_CONSTRAINT_UNIQUE},
  };
  // The case with 'evX' names an event that it doesn't write, yet expects the unique code: that
  // reference is checked only at commit, which outcome() doesn't reach with the row in place.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.sql), c.code) << c.sql;
}

// Uses BEGIN and COMMIT directly because outcome() rolls back before a deferred check could run.
TEST_F(SchemaConstraintsTest, HistoryMayNameItsCommandGroupBeforeTheGroupIsWritten) {
  // Checked at commit: written later in the same transaction is fine, never written is not.
  db.exec("BEGIN");
  // 'ev2' doesn't exist yet; the insert passes because the check waits for the commit.
  db.exec("INSERT INTO command_history VALUES ('p1', 1, 'ev2', 1)");
  db.exec(R"(INSERT INTO command_events (id, project_id, command_id, idempotency_key, request_fingerprint, actor_type,
             source, command_type, command_json, before_json, after_json, result_json, project_revision_before,
             project_revision_after, created_at)
             VALUES ('ev2', 'p1', 'cmd2', 'key2', 'f', 'system', 'system_import', 'import', '{}', '{}', '{}', '{}',
             2, 3, 't'))");
  // An empty optional means the commit passed. The rows now stay for the rest of this test.
  EXPECT_EQ(db.try_exec("COMMIT"), std::nullopt);

  db.exec("BEGIN");
  // Position 2, since the committed row already holds the active entry at position 1 and would
  // cause a unique failure instead. The insert itself must pass; only the commit may refuse it.
  EXPECT_EQ(db.try_exec("INSERT INTO command_history VALUES ('p1', 2, 'ev-missing', 1)"), std::nullopt);
  auto failure = db.try_exec("COMMIT");
  // Stops the test here if the commit went through, as the next line dereferences the result.
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->extended_code, SQLITE_CONSTRAINT_FOREIGNKEY);
  // A COMMIT refused for a deferred violation leaves the transaction open, so it has to be ended
  // before outcome() is used again.
  db.exec("ROLLBACK");
  // Other references are checked at once.
  EXPECT_EQ(outcome("INSERT INTO history_heads VALUES ('p-missing', 0)"), SQLITE_CONSTRAINT_FOREIGNKEY);
}

TEST_F(SchemaConstraintsTest, DeletingABoardCascadesAndUnanchorsAnnotations) {
  // Node 'x1' is annotated from its own board, while 'x2' is annotated from 'b1'. That separates
  // the two effects: 'an1' should go with its board, 'an2' should outlive its node. These rows
  // aren't wrapped in a savepoint, since the deletes below build on them.
  db.exec(R"(
    INSERT INTO boards (id, project_id, title, created_at, updated_at) VALUES ('b3', 'p1', 'Loose', 't', 't');
    INSERT INTO canvas_nodes (id, board_id, node_type, created_at, updated_at)
    VALUES ('x1', 'b3', 'text', 't', 't'), ('x2', 'b3', 'text', 't', 't');
    INSERT INTO board_annotations (id, board_id, anchor_type, node_id, body, created_at)
    VALUES ('an1', 'b3', 'node', 'x1', 'look', 't'), ('an2', 'b1', 'node', 'x2', 'elsewhere', 't');
    INSERT INTO canvas_op_log (id, project_id, board_id, op_type, op_data, undo_data, created_at)
    VALUES ('l1', 'p1', 'b3', 'add_node', '{}', '{}', 't');
  )");
  // An annotation on another board whose node goes keeps its row, unanchored.
  db.exec("DELETE FROM canvas_nodes WHERE id = 'x2'");
  // The ifnull turns SQL NULL into text that can be compared as a string.
  EXPECT_EQ(db.value("SELECT ifnull(node_id, 'null') FROM board_annotations WHERE id = 'an2'"), "null");
  db.exec("DELETE FROM boards WHERE id = 'b3'");
  // Counts can't be negative, so a sum of 0 proves that each table is empty for 'b3'. Before the
  // delete the sum was 3: node 'x1', annotation 'an1' and log entry 'l1'.
  EXPECT_EQ(db.value("SELECT (SELECT count(*) FROM canvas_nodes WHERE board_id = 'b3') + "
                     "(SELECT count(*) FROM board_annotations WHERE board_id = 'b3') + "
                     "(SELECT count(*) FROM canvas_op_log WHERE board_id = 'b3')"),
            "0");
  // A board with canvas command events cannot go: the audit refers to it without a cascade.
  EXPECT_EQ(outcome("DELETE FROM boards WHERE id = 'b1'"), SQLITE_CONSTRAINT_FOREIGNKEY);
}

TEST_F(SchemaConstraintsTest, MemorySearchIndexesTermsButNotTheProject) {
  // The second row carries the word 'p1' in its terms on purpose, to tell a match on the text from
  // a match on the project column.
  db.exec("INSERT INTO memory_search (project_id, terms) VALUES ('p1', 'Snow light at dawn'), ('p2', 'dawn p1')");
  // The stored word is 'Snow', so this also shows that matching ignores case.
  EXPECT_EQ(db.value("SELECT group_concat(project_id) FROM memory_search WHERE memory_search MATCH 'snow'"), "p1");
  // If project_id were indexed, the first row would match as well and the result would name both
  // projects.
  EXPECT_EQ(db.value("SELECT group_concat(project_id, ',') FROM memory_search WHERE memory_search MATCH 'p1'"), "p2");
  // The column is still stored and can filter: 'dawn' matches both rows, and the project condition
  // cuts them to one.
  EXPECT_EQ(db.value("SELECT count(*) FROM memory_search WHERE memory_search MATCH 'dawn' AND project_id = 'p1'"), "1");
}

}  // namespace
