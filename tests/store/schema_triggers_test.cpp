// The triggers of the schema: append-only audit tables, ownership rules, the immutable task
// target and the board revision kept by node writes.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "store/schema_db.h"

using halvesta::testing::SchemaDb;

namespace {

// Each test starts from its own fully migrated and seeded file, since gtest builds the fixture
// anew for every test. A failed assertion in SetUp keeps the test body from running on a
// half-built schema.
class SchemaTriggersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.migrate().empty());
    halvesta::testing::seed_rows(db);
  }
  // Runs one statement and undoes whatever it changed.
  std::optional<halvesta::testing::SqlFailure> attempt(const std::string& sql) {
    // Opened outside a transaction, the savepoint starts one. try_exec copies the failure before
    // the rollback. ROLLBACK TO undoes the changes but leaves the savepoint on the stack, so
    // RELEASE is needed to end it; otherwise savepoints would pile up from one attempt to the
    // next.
    db.exec("SAVEPOINT attempt");
    auto failure = db.try_exec(sql);
    db.exec("ROLLBACK TO attempt; RELEASE attempt");
    return failure;
  }
  SchemaDb db;
};

TEST_F(SchemaTriggersTest, AppendOnlyTablesRefuseUpdateAndDeleteWithTheirText) {
  struct Case {
    const char* table;
    const char* column;  // updated to its own value: even an update that changes nothing is refused
    const char* text;
  } cases[] = {
      {"command_events", "result_json", "command_events are append-only"},
      {"command_receipt_aliases", "event_id", "receipt aliases are append-only"},
      {"decision_events", "reason", "decision_events are append-only"},
      {"comparison_events", "reason", "comparison events are append-only"},
      {"sequence_versions", "label", "sequence_versions are immutable"},
      {"agent_steps", "summary", "steps are append-only"},
      {"tool_calls", "result_json", "tool receipts are immutable"},
      {"agent_request_receipts", "result_json", "agent receipts immutable"},
      {"agent_task_grants", "grant_json", "task grant is immutable"},
      {"board_draft_tasks", "created_at", "draft task origin is immutable"},
      {"board_draft_origins", "source_revision", "draft origin is immutable"},
      {"board_draft_node_origins", "base_json", "draft node origin is immutable"},
      {"canvas_command_events", "receipt_json", "canvas audit is immutable"},
      {"canvas_operation_ids", "command_id", "canvas operation identity is immutable"},
      {"publication_versions", "label", "publication versions are immutable"},
      {"publication_command_events", "receipt_json", "publication events are immutable"},
  };
  for (const auto& c : cases) {
    std::string table = c.table;
    // The triggers act per row, so on an empty table UPDATE and DELETE would pass and no refusal
    // would be tested; with exactly one seeded row neither statement needs a WHERE.
    ASSERT_EQ(db.value("SELECT count(*) FROM " + table), "1") << table;
    for (const std::string& sql : {"UPDATE " + table + " SET " + c.column + " = " + c.column, "DELETE FROM " + table}) {
      auto failure = attempt(sql);
      ASSERT_TRUE(failure) << sql;
      // The trigger code tells this refusal from one by a foreign key, which has an extended code
      // of its own under the same primary constraint code.
      EXPECT_EQ(failure->extended_code, SQLITE_CONSTRAINT_TRIGGER) << sql;
      EXPECT_EQ(failure->message, c.text) << sql;
    }
    EXPECT_EQ(db.value("SELECT count(*) FROM " + table), "1") << table;
  }
  // Operation ids of publication commands are the one audit-side table without such a rule.
  EXPECT_EQ(attempt("UPDATE publication_operation_ids SET op_id = 'pop2'"), std::nullopt);
  // Still finds the seeded row, because the attempt before it was rolled back.
  EXPECT_EQ(attempt("DELETE FROM publication_operation_ids"), std::nullopt);
}

TEST_F(SchemaTriggersTest, OwnershipRulesKeepRowsInsideTheirProject) {
  // The cases lean on the seed: 'b' is undecided, so it cannot enter a sequence, and 'c' is kept
  // but belongs to 'p2'. Some rules look at the value and others at the column: writing the same
  // project_id to a photo or the same target_count to a task passes, while writing a draft's
  // task_id back to itself is refused.
  struct Case {
    const char* sql;
    const char* text;  // nullptr: the statement passes
  } cases[] = {
      {"INSERT INTO photo_decisions (project_id, photo_id, updated_at) VALUES ('p1', 'c', 't')",
       "photo project mismatch"},
      {"UPDATE photo_decisions SET project_id = 'p2' WHERE photo_id = 'a'", "photo project mismatch"},
      {"UPDATE photo_decisions SET photo_id = 'c' WHERE photo_id = 'b'", "photo project mismatch"},
      {"UPDATE photo_decisions SET user_note = 'soft light' WHERE photo_id = 'a'", nullptr},
      {"INSERT INTO sequence_items VALUES ('p1', 'b', 1, 't')", "sequence photo must be kept in project"},
      {"INSERT INTO sequence_items VALUES ('p1', 'c', 1, 't')", "sequence photo must be kept in project"},
      {"UPDATE sequence_items SET photo_id = 'b' WHERE photo_id = 'a'", "sequence photo must be kept in project"},
      {"UPDATE sequence_items SET position = 4 WHERE photo_id = 'a'", nullptr},
      // Rejecting a photo that is in the sequence is the writer's business, not a trigger's.
      {"UPDATE photo_decisions SET status = 'reject' WHERE photo_id = 'a'", nullptr},
      {"INSERT INTO comparison_events (id, project_id, left_photo_id, right_photo_id, created_at) "
       "VALUES ('ce2', 'p1', 'a', 'c', 't')",
       "comparison project mismatch"},
      // A photo compared with itself matches one photo, not two.
      {"INSERT INTO comparison_events (id, project_id, left_photo_id, right_photo_id, created_at) "
       "VALUES ('ce2', 'p1', 'a', 'a', 't')",
       "comparison project mismatch"},
      {"UPDATE photos SET project_id = 'p2' WHERE id = 'a'", "photo project is immutable"},
      {"UPDATE photos SET project_id = 'p1', filename = 'a2.jpg' WHERE id = 'a'", nullptr},
      {"INSERT INTO drafts (id, project_id, task_id, title, base_revision, state, summary, created_at, updated_at) "
       "VALUES ('d2', 'p1', 't2', 'Draft', 1, 'pending', '', 't', 't')",
       "draft task project mismatch"},
      {"INSERT INTO draft_items VALUES ('d1', 'c', 'keep', 1, 'why')", "draft photo project mismatch"},
      {"INSERT INTO draft_items VALUES ('d1', 'b', 'reject', 1, 'why')", nullptr},
      {"UPDATE drafts SET task_id = task_id", "draft owner immutable"},
      {"UPDATE drafts SET project_id = 'p1'", "draft owner immutable"},
      {"UPDATE drafts SET state = 'applied', revision = 2", nullptr},
      {"UPDATE draft_items SET draft_id = draft_id", "draft item owner immutable"},
      {"UPDATE draft_items SET photo_id = 'b'", "draft item owner immutable"},
      {"UPDATE draft_items SET rationale = 'better light'", nullptr},
      {"UPDATE agent_tasks SET target_count = target_count, state = 'stale' WHERE id = 't1'", nullptr},
      {"UPDATE agent_tasks SET target_count = 9 WHERE id = 't1'", "task target is immutable"},
      {"UPDATE agent_tasks SET canvas_target_count = 8 WHERE id = 't1'", "task target is immutable"},
  };
  // Runs through attempt, so each case sees the seeded rows and the order of the cases does not
  // matter.
  for (const auto& c : cases) {
    auto failure = attempt(c.sql);
    if (!c.text) {
      EXPECT_EQ(failure, std::nullopt) << c.sql << ": " << (failure ? failure->message : "");
      continue;
    }
    ASSERT_TRUE(failure) << c.sql;
    EXPECT_EQ(failure->extended_code, SQLITE_CONSTRAINT_TRIGGER) << c.sql;
    EXPECT_EQ(failure->message, c.text) << c.sql;
  }
}

// Follows one fresh board from revision 1. Node inserts and updates of position, size, visible or
// locked raise it; updates of z_order, content, rotation or asset_id and a deletion do not. Board
// b1 stays at 2, its start of 1 plus the seeded node n1.
TEST_F(SchemaTriggersTest, NodeWritesRaiseTheBoardRevision) {
  db.exec("INSERT INTO boards (id, project_id, title, created_at, updated_at) VALUES ('b3', 'p1', 'Walk', 't', 't')");
  // Read again from the database at every call; stoi throws on the empty text of a missing board,
  // which ends the test.
  auto revision = [&] { return std::stoi(db.value("SELECT revision FROM boards WHERE id = 'b3'")); };
  ASSERT_EQ(revision(), 1);
  db.exec(R"(INSERT INTO canvas_nodes (id, board_id, node_type, created_at, updated_at)
             VALUES ('x1', 'b3', 'photo', 't', 't'), ('x2', 'b3', 'sticky', 't', 't'), ('x3', 'b3', 'reference', 't', 't'))");
  // One statement, but three node rows: 1 + 3 = 4.
  EXPECT_EQ(revision(), 4);
  // The board was created with the text 't', so a date and time in this form shows that the node
  // writes also set updated_at.
  EXPECT_TRUE(std::regex_match(db.value("SELECT updated_at FROM boards WHERE id = 'b3'"),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  // Unlike the refusal tests, these statements stay applied and build on one another: the revision
  // goes from 4 to 6, 7, 8, 9 and 10, then stays there. 'x2' is deleted last because earlier cases
  // change it.
  struct Case {
    const char* sql;
    int raise;
  } cases[] = {
      {"UPDATE canvas_nodes SET x = x + 10 WHERE id IN ('x1', 'x2')", 2},  // one per node row
      {"UPDATE canvas_nodes SET y = y WHERE id = 'x1'", 1},                // even to the same value
      {"UPDATE canvas_nodes SET width = 300, height = 300 WHERE id = 'x3'", 1},
      {"UPDATE canvas_nodes SET visible = 0 WHERE id = 'x1'", 1},
      {"UPDATE canvas_nodes SET locked = 1 WHERE id = 'x1'", 1},
      {"UPDATE canvas_nodes SET z_order = 5 WHERE id = 'x1'", 0},
      {"UPDATE canvas_nodes SET content_json = '{}', rotation = 90, asset_id = NULL WHERE id = 'x2'", 0},
      {"DELETE FROM canvas_nodes WHERE id = 'x2'", 0},
  };
  for (const auto& c : cases) {
    // Measures the raise against the state just before the statement, so a case can be added
    // without recounting the others.
    int before = revision();
    db.exec(c.sql);
    EXPECT_EQ(revision() - before, c.raise) << c.sql;
  }
  // Other boards are not touched.
  EXPECT_EQ(db.value("SELECT revision FROM boards WHERE id = 'b1'"), "2");
}

}  // namespace
