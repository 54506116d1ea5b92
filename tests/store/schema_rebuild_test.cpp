// Migrations that rebuild or fill tables keep the rows of an existing database: each case
// applies the migrations up to the one concerned, writes rows, applies the rest and reads back.
#include <gtest/gtest.h>

#include <string>

#include "store/schema_db.h"

using halvesta::testing::Rows;
using halvesta::testing::SchemaDb;

namespace {

// The common parent rows. Tests insert them at schema versions 4, 27, 33 and 36, so the statements
// name their columns and use only ones that exist at all four; columns added in between take their
// defaults.
const char* kProjectAndTask = R"(
  INSERT INTO projects (id, title, created_at, updated_at) VALUES ('p1', 'One', 't', 't');
  INSERT INTO agent_tasks (id, project_id, goal, base_revision, allowed_ids_json, selected_ids_json, target_count,
                           state, reason, budget_json, usage_json, created_at, updated_at)
  VALUES ('t1', 'p1', 'pick', 1, '[]', '[]', 8, 'completed', '', '{}', '{}', 't', 't');
)";

// Takes canvas_nodes from version 33 to 38. The nodes, the rows pointing at them and the board
// revisions must read as before, and new writes must still reach the triggers and references.
TEST(SchemaRebuildTest, ReferenceNodesKeepNodesAndEverythingThatPointsAtThem) {
  SchemaDb db;
  ASSERT_TRUE(db.migrate(33).empty());
  db.exec(kProjectAndTask);
  // The explicit rowids 7, 2 and 5 follow neither insertion order nor id order, so reading back by
  // rowid as n-first, n-copy, n-late shows that the copy kept the order. Only relative order is
  // compared, not the numbers.
  db.exec(R"(
    INSERT INTO boards (id, project_id, title, created_at, updated_at) VALUES ('b1', 'p1', 'Main', 't', 't');
    INSERT INTO boards (id, project_id, title, created_at, updated_at, owning_task_id)
    VALUES ('b2', 'p1', 'Agent draft', 't0', 't', 't1');
    INSERT INTO canvas_nodes (rowid, id, board_id, node_type, x, rotation, z_order, content_json, created_at, updated_at)
    VALUES (7, 'n-late', 'b1', 'text', 5, 45, 2, '{"text":"dawn"}', 't', 't'),
           (2, 'n-first', 'b1', 'photo', 1, 0, 0, NULL, 't', 't'),
           (5, 'n-copy', 'b2', 'sticky', 3, 0, 1, NULL, 't', 't');
    INSERT INTO board_annotations (id, board_id, anchor_type, node_id, nx, ny, body, created_at)
    VALUES ('an1', 'b1', 'normalized', 'n-first', 0.5, 0.25, 'crop here', 't');
    INSERT INTO board_draft_origins VALUES ('b2', 't1', 'b1', 3, 'sha', 't');
    INSERT INTO board_draft_node_origins VALUES ('n-copy', 'b2', 'n-late', '{}');
  )");
  // Folds the revisions into one string. Each node insert raises its board by one, so from a start
  // of 1 the board b1 with two nodes stands at 3 and b2 with one node at 2.
  const std::string revisions = "SELECT group_concat(id || '=' || revision, ' ') FROM (SELECT * FROM boards ORDER BY id)";
  ASSERT_EQ(db.value(revisions), "b1=3 b2=2");

  EXPECT_TRUE(db.migrate(38).empty());
  // Same rows and values, same relative order; the copy raised no board revision.
  EXPECT_EQ(db.rows("SELECT id, board_id, node_type, x, rotation, z_order, ifnull(content_json, '-') FROM canvas_nodes "
                    "ORDER BY rowid"),
            (Rows{{"n-first", "b1", "photo", "1.0", "0.0", "0", "-"},
                  {"n-copy", "b2", "sticky", "3.0", "0.0", "1", "-"},
                  {"n-late", "b1", "text", "5.0", "45.0", "2", R"({"text":"dawn"})"}}));
  // Had the copy fired the insert trigger, its three rows would have left b1 at 5 and b2 at 3.
  EXPECT_EQ(db.value(revisions), "b1=3 b2=2");
  // Deleting a node clears the annotation's node_id, as the end of this test shows, so an id still
  // present means that the rebuild did not delete the old rows through the reference.
  EXPECT_EQ(db.value("SELECT node_id || ' ' || nx || ' ' || ny FROM board_annotations"), "n-first 0.5 0.25");
  EXPECT_EQ(db.value("SELECT node_id || ' ' || source_node_id FROM board_draft_node_origins"), "n-copy n-late");

  // The rebuilt table is the one the references, indexes and triggers now name.
  db.exec("INSERT INTO canvas_nodes (id, board_id, node_type, created_at, updated_at) "
          "VALUES ('n-ref', 'b1', 'reference', 't', 't')");
  EXPECT_EQ(db.value("SELECT revision FROM boards WHERE id = 'b1'"), "4");
  db.exec("DELETE FROM canvas_nodes WHERE id = 'n-first'");
  EXPECT_EQ(db.value("SELECT ifnull(node_id, 'null') FROM board_annotations"), "null");
  EXPECT_TRUE(db.rows("PRAGMA foreign_key_check").empty());
}

// Takes photos from version 36 to 38 and compares exact rowids this time. The second half inserts
// photo 'c' after the migrations to try the indexes and triggers on the new table.
TEST(SchemaRebuildTest, RepeatContentKeepsPhotosWithTheirRowidsAndTheirDependants) {
  SchemaDb db;
  ASSERT_TRUE(db.migrate(36).empty());
  db.exec(kProjectAndTask);
  db.exec(R"(
    INSERT INTO photos (rowid, id, project_id, import_index, original_path, filename, file_size, content_sha256, width,
                        height, orientation, thumbnail_path, preview_path, created_at)
    VALUES (9, 'a', 'p1', 1, '/a.jpg', 'a.jpg', 100, 'h1', 40, 30, 6, 'ta', 'pa', 't1'),
           (3, 'b', 'p1', 2, '/b.jpg', 'b.jpg', 200, 'h2', 30, 40, 1, 'tb', 'pb', 't2');
    INSERT INTO photo_decisions (project_id, photo_id, status, updated_at, rating, book_mark)
    VALUES ('p1', 'a', 'keep', 't', 4, 'full'), ('p1', 'b', 'reject', 't', 0, NULL);
    INSERT INTO sequence_items VALUES ('p1', 'a', 0, 't');
    INSERT INTO comparison_events (id, project_id, left_photo_id, right_photo_id, preferred_photo_id, created_at)
    VALUES ('ce1', 'p1', 'a', 'b', 'a', 't');
    INSERT INTO drafts (id, project_id, task_id, title, base_revision, state, summary, created_at, updated_at)
    VALUES ('d1', 'p1', 't1', 'Draft', 1, 'pending', '', 't', 't');
    INSERT INTO draft_items VALUES ('d1', 'b', 'reject', 0, 'soft');
    INSERT INTO photo_observations (photo_id, photo_hash, model_id, prompt_version, kind, observation_json, created_at)
    VALUES ('a', 'h1', 'm', 'v1', 'inspect_photos', '{}', 't');
    INSERT INTO v2_media_grants (id, project_id, photo_id, token, expires_at_ms, created_at)
    VALUES ('g1', 'p1', 'b', 'tok', 1, 't');
  )");
  const std::string photos = "SELECT rowid, id, import_index, file_size, content_sha256, width, height, orientation, "
                             "created_at FROM photos ORDER BY rowid";
  Rows before = db.rows(photos);

  EXPECT_TRUE(db.migrate(38).empty());
  EXPECT_EQ(db.rows(photos), before);
  // The five counts are joined into digits: two decisions, then one row in each of the other
  // tables. A lost sequence item, for example, would give 20111.
  EXPECT_EQ(db.value("SELECT (SELECT count(*) FROM photo_decisions) || (SELECT count(*) FROM sequence_items) || "
                     "(SELECT count(*) FROM comparison_events) || (SELECT count(*) FROM draft_items) || "
                     "(SELECT count(*) FROM v2_media_grants)"),
            "21111");
  EXPECT_EQ(db.value("SELECT ifnull(preview_sha256, 'null') FROM photo_observations"), "null");

  // The same content again at a new index is a photo of its own; the index stays unique.
  const std::string insert = "INSERT INTO photos (id, project_id, import_index, original_path, filename, file_size, "
                             "content_sha256, width, height, thumbnail_path, preview_path, created_at) VALUES ";
  EXPECT_EQ(db.try_exec(insert + "('c', 'p1', 3, '/c.jpg', 'c.jpg', 100, 'h1', 40, 30, 'tc', 'pc', 't')"),
            std::nullopt);
  // Id, path and hash are new here and only index 3 is already taken, by 'c', so the unique
  // failure can be put down to the index.
  auto duplicate = db.try_exec(insert + "('d', 'p1', 3, '/d.jpg', 'd.jpg', 1, 'h4', 1, 1, 'td', 'pd', 't')");
  ASSERT_TRUE(duplicate);
  EXPECT_EQ(duplicate->extended_code, SQLITE_CONSTRAINT_UNIQUE);

  // The ownership triggers were made again over the new table.
  db.exec("INSERT INTO projects (id, title, created_at, updated_at) VALUES ('p2', 'Two', 't', 't')");
  // The cases run in order on the same data without a rollback, so each refusal must leave the
  // rows as they were. Photo 'c' belongs to 'p1', which makes it foreign to 'p2', and 'zz' names
  // no photo at all, yet the trigger's own text is still the one reported.
  struct Case {
    const char* sql;
    const char* text;
  } cases[] = {
      {"UPDATE photos SET project_id = 'p2' WHERE id = 'a'", "photo project is immutable"},
      {"INSERT INTO photo_decisions (project_id, photo_id, updated_at) VALUES ('p2', 'c', 't')", "photo project mismatch"},
      {"UPDATE photo_decisions SET project_id = 'p2' WHERE photo_id = 'a'", "photo project mismatch"},
      {"INSERT INTO comparison_events (id, project_id, left_photo_id, right_photo_id, created_at) "
       "VALUES ('ce2', 'p2', 'a', 'c', 't')",
       "comparison project mismatch"},
      {"INSERT INTO draft_items VALUES ('d1', 'zz', 'keep', 1, 'x')", "draft photo project mismatch"},
  };
  for (const auto& c : cases) {
    auto failure = db.try_exec(c.sql);
    ASSERT_TRUE(failure) << c.sql;
    EXPECT_EQ(failure->message, c.text) << c.sql;
  }
  EXPECT_EQ(db.try_exec("INSERT INTO photo_decisions (project_id, photo_id, updated_at) VALUES ('p1', 'c', 't')"),
            std::nullopt);
  EXPECT_TRUE(db.rows("PRAGMA foreign_key_check").empty());
}

// Follows the log from version 27 to 38. Rowids are compared exactly, and one entry has both marks
// set while the other has neither, so a copy that reset them to a default would show.
TEST(SchemaRebuildTest, UndoLogKeepsEntriesRowidsAndMarksThroughEveryRebuild) {
  SchemaDb db;
  ASSERT_TRUE(db.migrate(27).empty());
  db.exec(kProjectAndTask);
  db.exec(R"(
    INSERT INTO boards (id, project_id, title, created_at, updated_at) VALUES ('b1', 'p1', 'Main', 't', 't');
    INSERT INTO canvas_op_log (rowid, id, project_id, board_id, op_type, op_data, undo_data, undone, created_at, redone)
    VALUES (10, 'l-late', 'p1', 'b1', 'delete_node', '{"n":1}', '{"u":1}', 1, 't2', 1),
           (4, 'l-early', 'p1', 'b1', 'move', '{"dx":3}', '{"dx":-3}', 0, 't1', 0);
  )");
  EXPECT_TRUE(db.migrate(38).empty());
  EXPECT_EQ(db.rows("SELECT rowid, id, op_type, op_data, undo_data, undone, created_at, redone, "
                    "ifnull(command_group, 'null') FROM canvas_op_log ORDER BY rowid"),
            (Rows{{"4", "l-early", "move", R"({"dx":3})", R"({"dx":-3})", "0", "t1", "0", "null"},
                  {"10", "l-late", "delete_node", R"({"n":1})", R"({"u":1})", "1", "t2", "1", "null"}}));
  EXPECT_EQ(db.try_exec("INSERT INTO canvas_op_log (id, project_id, board_id, op_type, op_data, undo_data, created_at, "
                        "command_group) VALUES ('l-text', 'p1', 'b1', 'set_text', '{}', '{}', 't3', 'g1')"),
            std::nullopt);
  // A new row gets the largest rowid plus one, here 10 + 1. Had the rebuild renumbered the two
  // entries to 1 and 2, it would be 3.
  EXPECT_EQ(db.value("SELECT max(rowid) FROM canvas_op_log"), "11");
}

// Stops at versions 4, 16, 29 and 38, writing rows at one stop and reading them at a later one, so
// the order of the blocks matters: the inserts fit the schema of the version reached so far.
TEST(SchemaRebuildTest, EarlierRebuildsAndCopiesKeepTheirRows) {
  SchemaDb db;
  ASSERT_TRUE(db.migrate(4).empty());
  db.exec(kProjectAndTask);
  db.exec("INSERT INTO model_usage VALUES ('t1', 'r1', 120, 40, 0, 0)");
  // At version 4 a row ending in 2, 0 breaks a CHECK. The refused insert leaves nothing behind, so
  // 'r2' is free for the row ending in 2, 35 that version 16 accepts.
  auto refused = db.try_exec("INSERT INTO model_usage VALUES ('t1', 'r2', 1, 1, 2, 0)");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->extended_code, SQLITE_CONSTRAINT_CHECK);

  ASSERT_TRUE(db.migrate(16).empty());
  EXPECT_EQ(db.value("SELECT provider_id || ' ' || ifnull(consent_id, 'null') || ' ' || memory_revision FROM agent_tasks"),
            "mock null 0");
  EXPECT_EQ(db.value("SELECT tags_json FROM projects"), "[]");
  EXPECT_EQ(db.rows("SELECT * FROM model_usage"), (Rows{{"t1", "r1", "120", "40", "0", "0"}}));
  EXPECT_EQ(db.try_exec("INSERT INTO model_usage VALUES ('t1', 'r2', 1, 1, 2, 35)"), std::nullopt);
  db.exec(R"(INSERT INTO v2_promotions (id, project_id, initiated_by, state, from_revision, detail_json, created_at,
             updated_at) VALUES ('m1', 'p1', 'me', 'failed', 3, '{"why":"net"}', 't1', 't2'))");

  ASSERT_TRUE(db.migrate(29).empty());
  EXPECT_EQ(db.rows("SELECT * FROM v2_promotions"), (Rows{{"m1", "p1", "me", "failed", "3", R"({"why":"net"})", "t1", "t2"}}));
  // The created_at values c1 and c2 differ from each other and from the updated_at u, so the
  // copied date shows which board and which column it came from.
  db.exec(R"(
    INSERT INTO boards (id, project_id, title, created_at, updated_at, owning_task_id)
    VALUES ('b1', 'p1', 'Mine', 'c1', 'u', NULL), ('b2', 'p1', 'Agent', 'c2', 'u', 't1');
    INSERT INTO publications (id, project_id, created_at, updated_at) VALUES ('pub1', 'p1', 't', 't');
  )");

  ASSERT_TRUE(db.migrate(38).empty());
  // Only boards that had an owning task get a draft-task row, dated like the board.
  EXPECT_EQ(db.rows("SELECT * FROM board_draft_tasks"), (Rows{{"b2", "t1", "c2"}}));
  EXPECT_EQ(db.value("SELECT count(*) FROM agent_task_grants"), "0");
  EXPECT_EQ(db.value("SELECT revision FROM publications"), "1");
  // The tables are cross joined, which yields a single row as each holds one. ifnull is needed
  // because joining a null with || would make the whole text null.
  EXPECT_EQ(db.value("SELECT ifnull(canvas_target_count, 'null') || ' ' || ifnull(purged_at, 'null') FROM agent_tasks, "
                     "projects"),
            "null null");
}

}  // namespace
