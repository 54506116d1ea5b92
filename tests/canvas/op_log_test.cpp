// The operation log over a database fixture: appending ends the board's redo stack, undo and redo
// restore whole command groups in their order, and every failure leaves the caller's transaction
// to roll the whole group back.
#include "canvas/op_log.h"

#include <gtest/gtest.h>

#include "support/canvas_rows.h"
#include "support/errors.h"
#include "support/project_store.h"
#include "support/store_values.h"

namespace op_log_test {

using namespace halvesta;
using namespace halvesta::canvas;
using halvesta::testing::error_of;
namespace ht = halvesta::testing;

namespace {

// Two boards share one project, so a test can show that one board's history leaves the other's
// alone. Nodes start at x 10, y 20, visible and unlocked, and the expected positions below count
// from there.
class OpLog : public ::testing::Test {
 protected:
  void SetUp() override {
    s.add_project("p");
    store::Lease db = s.store().lease();
    ht::insert_board(db, {"b1", "p"});
    ht::insert_board(db, {"b2", "p"});
    for (const char* id : {"n1", "n2", "n3"}) ht::insert_node(db, {id, "b1"});
    ht::insert_node(db, {"m1", "b2"});
  }

  // One canvas command: its writes and log rows in one transaction, the rows stamped with the
  // command's id as their group the way the pipeline stamps them.
  void command(const std::string& group, const std::function<void(store::Lease&)>& body,
               const std::string& board = "b1") {
    store::Lease db = s.store().lease();
    store::Transaction tx(db);
    // The highest rowid before the body runs marks off the rows the body is about to log. COALESCE
    // gives 0 on an empty log, so every new row still counts as later.
    const std::int64_t before = std::stoll(ht::scalar(db, "SELECT COALESCE(MAX(rowid),0) FROM canvas_op_log"));
    body(db);
    // Only rows of the given board are stamped. A body that logs for b2 must therefore also pass
    // "b2" here, or its rows keep a NULL group and would be undone one at a time.
    db.prepare("UPDATE canvas_op_log SET command_group=? WHERE rowid>? AND board_id=?")
        .bind(1, group)
        .bind(2, before)
        .bind(3, board)
        .run();
    tx.commit();
  }
  // A move of nodes, written and logged.
  static void move(store::Lease& db, const std::vector<std::string>& ids, double dx, double dy,
                   const std::string& board = "b1") {
    // The nodes are written directly, without the visible and locked guards that a restore
    // applies, so the caller has to put them in a state the guards accept.
    for (const std::string& id : ids)
      db.prepare("UPDATE canvas_nodes SET x=x+?,y=y+? WHERE id=?").bind(1, dx).bind(2, dy).bind(3, id).run();
    // The entry stores the distance, not the old position: undo subtracts dx and dy, redo adds
    // them. That is why one value serves as both operation and undo data.
    const json::Value data = {{"nodeIds", ids}, {"dx", dx}, {"dy", dy}};
    log_canvas_op(db, "p", board, "move", data, data);
  }
  // Undo (or redo) in a committed transaction of its own.
  bool restore(bool redo, const std::string& board = "b1") {
    // If the restore throws, the commit is never reached and the transaction ends with everything
    // rolled back. A false result commits too, but with nothing changed.
    store::Lease db = s.store().lease();
    store::Transaction tx(db);
    const bool done = restore_history_group(db, board, redo);
    tx.commit();
    return done;
  }
  // Gives x, y, visible and locked as one text, such as "20.0,25.0,1,0". The id is pasted into the
  // SQL, so pass plain literals.
  std::string pos(const std::string& id) {
    return s.scalar("SELECT x||','||y||','||visible||','||locked FROM canvas_nodes WHERE id='" + id + "'");
  }
  // Two digits per log row, undone then redone, in rowid order across both boards. "00" is live,
  // "10" undone and open to redo, "01" redone and open to undo again, "11" undone and discarded by
  // a later entry.
  std::string flags() {
    return s.scalar("SELECT group_concat(undone||redone,' ') FROM (SELECT undone,redone FROM canvas_op_log "
                    "ORDER BY rowid)");
  }

  ht::ProjectStore s;
};

TEST_F(OpLog, EmptyLogHasNothingToUndoOrRedo) {
  const std::string before = pos("n1");
  EXPECT_FALSE(restore(false));
  EXPECT_FALSE(restore(true));
  EXPECT_EQ(pos("n1"), before);
}

TEST_F(OpLog, AppendWritesCompactSortedTextAndALiveUngroupedRow) {
  {
    // The entry is logged without command(), so nothing stamps a group on it.
    store::Lease db = s.store().lease();
    log_canvas_op(db, "p", "b1", "resize", json::parse(R"({"nodeId":"n1","before":{"width":1.0,"height":2.0},)"
                                                       R"("after":{"width":3.0,"height":4.0}})"),
                  json::parse(R"({"nodeId":"n1"})"));
  }
  // The keys were given as nodeId, before, after and come back sorted and without spaces. The tail
  // "00 1" reads as not undone, not redone, and command_group is NULL.
  EXPECT_EQ(s.scalar("SELECT op_data||' '||undo_data||' '||undone||redone||' '||(command_group IS NULL) FROM "
                     "canvas_op_log"),
            R"({"after":{"height":4.0,"width":3.0},"before":{"height":2.0,"width":1.0},"nodeId":"n1"} )"
            R"({"nodeId":"n1"} 00 1)");
  // The caller passes no id, so the append makes one itself; only its length is checked.
  EXPECT_EQ(s.scalar_int("SELECT length(id) FROM canvas_op_log"), 36);
}

// From 10,20 the two commands lead to 20,20 and then 20,25. The undos walk back through the same
// points, and the redos must start with g1, because g2's move was made on top of it.
TEST_F(OpLog, UndoTwiceThenRedoRestoresTheGroupUndoneLastFirst) {
  command("g1", [](store::Lease& db) { move(db, {"n1"}, 10, 0); });
  command("g2", [](store::Lease& db) { move(db, {"n1"}, 0, 5); });
  EXPECT_EQ(pos("n1"), "20.0,25.0,1,0");
  EXPECT_TRUE(restore(false));
  EXPECT_EQ(pos("n1"), "20.0,20.0,1,0");
  EXPECT_TRUE(restore(false));
  EXPECT_EQ(pos("n1"), "10.0,20.0,1,0");
  EXPECT_FALSE(restore(false));
  EXPECT_TRUE(restore(true));  // g1, the older one, undone last
  EXPECT_EQ(pos("n1"), "20.0,20.0,1,0");
  // g1 has been redone while g2 still waits on the redo stack.
  EXPECT_EQ(flags(), "01 10");
  EXPECT_TRUE(restore(true));
  EXPECT_EQ(pos("n1"), "20.0,25.0,1,0");
  EXPECT_FALSE(restore(true));
  // A redone group is undone again.
  EXPECT_TRUE(restore(false));
  EXPECT_EQ(pos("n1"), "20.0,20.0,1,0");
  // g2 went from "01" back to "10": undoing a redone row has to clear its redone flag as well as
  // set undone. Were both left set, the row would look discarded and could not be redone.
  EXPECT_EQ(flags(), "01 10");
}

// Boards b1 and b2 each hold one undone group when b1 gets a new entry. Only b1 may lose its redo.
TEST_F(OpLog, ANewEntryDiscardsOnlyThatBoardsRedoStack) {
  command("g1", [](store::Lease& db) { move(db, {"n1"}, 10, 0); });
  command("g2", [](store::Lease& db) { move(db, {"m1"}, 1, 1, "b2"); }, "b2");
  command("g3", [](store::Lease& db) { move(db, {"n2"}, 1, 0); });
  EXPECT_TRUE(restore(false));          // g3
  EXPECT_TRUE(restore(false, "b2"));    // g2
  command("g4", [](store::Lease& db) { move(db, {"n3"}, 0, 1); });
  // The rows are g1, g2, g3, g4. Appending g4 turned g3 from "10" into "11", which neither undo
  // nor redo picks up again.
  EXPECT_EQ(flags(), "00 10 11 00");    // g3 discarded, g2 still undone
  EXPECT_FALSE(restore(true));
  EXPECT_TRUE(restore(true, "b2"));
  EXPECT_EQ(pos("m1"), "11.0,21.0,1,0");
  // Undoing the new entry and then the one before skips the discarded row.
  EXPECT_TRUE(restore(false));
  // The first undo took g4, and this one must pass over g3 and take g1. Had g3 been undone a
  // second time, n2 would end at x 9 instead of 10.
  EXPECT_TRUE(restore(false));
  EXPECT_EQ(pos("n1"), "10.0,20.0,1,0");
  EXPECT_EQ(pos("n2"), "10.0,20.0,1,0");
}

TEST_F(OpLog, AGroupIsUndoneNewestFirstAndRedoneOldestFirst) {
  // The added node must be shown for the move: any other order fails its guard.
  s.exec("UPDATE canvas_nodes SET visible=0 WHERE id='n3'");
  // Three rows of different types share the group g1, so a single restore call has to handle all
  // of them.
  command("g1", [](store::Lease& db) {
    db.exec("UPDATE canvas_nodes SET visible=1 WHERE id='n3'");
    log_canvas_op(db, "p", "b1", "add_node", {{"nodeId", "n3"}, {"nodeType", "text"}}, {{"nodeId", "n3"}});
    // The move includes n3, which the add has just shown. On undo the move must be reversed before
    // the add hides n3 again; on redo the add must come first.
    move(db, {"n1", "n2", "n3"}, 5, 5);
    db.exec("UPDATE canvas_nodes SET width=30,height=40 WHERE id='n1'");
    const json::Value resize = json::parse(R"({"nodeId":"n1","before":{"width":100.0,"height":50.0},)"
                                           R"("after":{"width":30.0,"height":40.0}})");
    log_canvas_op(db, "p", "b1", "resize", resize, resize);
  });
  EXPECT_TRUE(restore(false));
  // n3 is both moved back and hidden, which proves that the move was undone while the node could
  // still be seen.
  EXPECT_EQ(pos("n3"), "10.0,20.0,0,0");
  EXPECT_EQ(pos("n1"), "10.0,20.0,1,0");
  EXPECT_EQ(s.scalar("SELECT width||'x'||height FROM canvas_nodes WHERE id='n1'"), "100.0x50.0");
  EXPECT_EQ(flags(), "10 10 10");
  EXPECT_TRUE(restore(true));
  EXPECT_EQ(pos("n3"), "15.0,25.0,1,0");
  EXPECT_EQ(s.scalar("SELECT width||'x'||height FROM canvas_nodes WHERE id='n1'"), "30.0x40.0");
  EXPECT_EQ(flags(), "01 01 01");
}

// The restore works row by row and can fail halfway, so it relies on its caller to drop the
// transaction. Here the newer row succeeds and the older one meets a locked node.
TEST_F(OpLog, AGuardThatChangesNoRowFailsAndTheGroupRollsBack) {
  command("g1", [](store::Lease& db) {
    move(db, {"n1"}, 10, 0);
    move(db, {"n2"}, 10, 0);
  });
  s.exec("UPDATE canvas_nodes SET locked=1 WHERE id='n1'");
  // Read after the lock is set, so that update cannot account for a difference found at the end.
  const std::string revision = s.scalar("SELECT revision FROM boards WHERE id='b1'");
  {
    store::Lease db = s.store().lease();
    store::Transaction tx(db);
    // n2's row is undone first, then n1's fails: the caller drops the transaction.
    const AppError e = error_of([&] { restore_history_group(db, "b1", false); });
    EXPECT_EQ(e.code(), "CONFLICT");
    EXPECT_EQ(e.message(), "节点已变化或锁定，无法恢复此操作");
  }
  // n2 had gone back to x 10 inside the transaction and is at 20 again after the rollback. The log
  // flags and the board's revision must return with it, or history and board would disagree.
  EXPECT_EQ(pos("n2"), "20.0,20.0,1,0");
  EXPECT_EQ(flags(), "00 00");
  EXPECT_EQ(s.scalar("SELECT revision FROM boards WHERE id='b1'"), revision);
}

TEST_F(OpLog, ARowWithoutGroupIsUndoneAlone) {
  {
    store::Lease db = s.store().lease();
    // Logged straight through the lease, so command_group stays NULL on both rows. Two NULLs must
    // not count as one shared group.
    move(db, {"n1"}, 1, 0);
    move(db, {"n2"}, 1, 0);
  }
  s.exec("UPDATE canvas_op_log SET created_at='2026-01-01T00:00:00+00:00'");
  EXPECT_TRUE(restore(false));
  // Both rows carry the same created_at, so time cannot order them. The row written later must
  // still be the one undone.
  EXPECT_EQ(flags(), "00 10");
  EXPECT_EQ(pos("n1"), "11.0,20.0,1,0");
}

// Each op type reversed and repeated by its guarded statement, and refused once the row moved on.
TEST_F(OpLog, EveryOpTypeUndoesRedoesAndRefusesAMovedOnRow) {
  {
    store::Lease db = s.store().lease();
    ht::insert_annotation(db, {"c1", "b1"});
  }
  // One case is a full round: undo, redo, then a change to the row that makes the next undo fail.
  struct Case {
    const char* op_type;
    const char* undo_data;
    const char* state;         // SQL: the state observed
    const char* after_undo;    // its value after undo
    const char* after_redo;    // and after redo
    const char* move_on;       // SQL making the next undo fail
  };
  // A node's state as one line, with visible and locked joined as two digits and "-" for NULL
  // content, so an unwanted change to another column shows up too.
  const char* node = "SELECT x||' '||y||' '||width||' '||height||' '||visible||locked||' '||COALESCE(content_json,'-') "
                     "FROM canvas_nodes WHERE id='n1'";
  const char* note = "SELECT visible||resolved FROM board_annotations WHERE id='c1'";
  // Each row starts in the state its operation left. For the move by 2,-3 that is 10,20, so undo
  // gives 8,23 and redo returns to 10,20. set_lock differs from the others: its redo runs on a
  // locked node, and it compares the flag with the recorded value instead of demanding an unlocked
  // row.
  const Case cases[] = {
      {"move", R"({"nodeIds":["n1"],"dx":2,"dy":-3})", node, "8.0 23.0 100.0 50.0 10 -", "10.0 20.0 100.0 50.0 10 -",
       "UPDATE canvas_nodes SET visible=0 WHERE id='n1'"},
      {"resize", R"({"nodeId":"n1","before":{"width":7,"height":8},"after":{"width":100,"height":50}})", node,
       "10.0 20.0 7.0 8.0 10 -", "10.0 20.0 100.0 50.0 10 -", "UPDATE canvas_nodes SET locked=1 WHERE id='n1'"},
      {"set_text", R"({"nodeId":"n1","before":"{\"t\":1}","after":"{\"t\":2}"})", node,
       "10.0 20.0 100.0 50.0 10 {\"t\":1}", "10.0 20.0 100.0 50.0 10 {\"t\":2}",
       "UPDATE canvas_nodes SET node_type='photo' WHERE id='n1'"},
      {"set_lock", R"({"nodeId":"n1","before":true,"after":false})", node, "10.0 20.0 100.0 50.0 11 -",
       "10.0 20.0 100.0 50.0 10 -", "UPDATE canvas_nodes SET locked=1 WHERE id='n1'"},
      {"add_node", R"({"nodeId":"n1"})", node, "10.0 20.0 100.0 50.0 00 -", "10.0 20.0 100.0 50.0 10 -",
       "UPDATE canvas_nodes SET locked=1 WHERE id='n1'"},
      {"delete_node", R"({"nodeId":"n1"})", node, "10.0 20.0 100.0 50.0 10 -", "10.0 20.0 100.0 50.0 00 -",
       "UPDATE canvas_nodes SET visible=1 WHERE id='n1'"},
      {"add_annotation", R"({"annotationId":"c1"})", note, "00", "10",
       "UPDATE board_annotations SET visible=0 WHERE id='c1'"},
      {"resolve_annotation", R"({"annotationId":"c1","before":false,"after":true})", note, "10", "11",
       "UPDATE board_annotations SET resolved=0 WHERE id='c1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op_type);
    // The previous case ended by spoiling its row, for example by locking it or changing its type,
    // so each case starts from a full reset.
    s.exec("UPDATE canvas_nodes SET x=10,y=20,width=100,height=50,visible=1,locked=0,node_type='text',"
           "content_json=NULL WHERE id='n1'");
    s.exec("UPDATE board_annotations SET visible=1,resolved=0 WHERE id='c1'");
    // The state the operation left behind.
    if (std::string(c.op_type) == "set_text") s.exec("UPDATE canvas_nodes SET content_json='{\"t\":2}'");
    // A deleted node is only hidden, and undoing the delete expects to find it hidden.
    if (std::string(c.op_type) == "delete_node") s.exec("UPDATE canvas_nodes SET visible=0 WHERE id='n1'");
    if (std::string(c.op_type) == "resolve_annotation") s.exec("UPDATE board_annotations SET resolved=1");
    // Without this, rows left by earlier cases would still be open to undo.
    s.exec("DELETE FROM canvas_op_log");
    // The body only logs; the effect of the operation was written above.
    command("g-" + std::string(c.op_type), [&](store::Lease& db) {
      const json::Value data = json::parse(c.undo_data);
      log_canvas_op(db, "p", "b1", c.op_type, data, data);
    });
    EXPECT_TRUE(restore(false));
    EXPECT_EQ(s.scalar(c.state), c.after_undo);
    EXPECT_TRUE(restore(true));
    EXPECT_EQ(s.scalar(c.state), c.after_redo);
    s.exec(c.move_on);
    // The lease and the open transaction end with this iteration, before the next case resets the
    // rows.
    store::Lease db = s.store().lease();
    store::Transaction tx(db);
    const AppError e = error_of([&] { restore_history_group(db, "b1", false); });
    EXPECT_EQ(e.code() + " " + e.message(), "CONFLICT 节点已变化或锁定，无法恢复此操作");
  }
}

// Bad stored data must end in a defined error and leave the row live, whatever part of it is
// wrong.
TEST_F(OpLog, MalformedRowsAndOpTypesWithoutARestoreRule) {
  struct Case {
    const char* op_type;
    const char* undo_data;
    const char* failure;
  };
  // Text that does not parse has its own message. A field of the wrong type, such as "2" for dx or
  // 0 for a boolean, ends in the same refusal as a row that moved on. A zero width breaks the
  // rectangle rule, and a merge is not supported while no restorer is set.
  const Case cases[] = {
      {"move", "{not json", "CONFLICT 无法恢复此操作"},
      {"move", R"({"nodeIds":["n1"],"dx":"2","dy":0})", "CONFLICT 节点已变化或锁定，无法恢复此操作"},
      {"move", R"({"nodeIds":[7],"dx":1,"dy":0})", "CONFLICT 节点已变化或锁定，无法恢复此操作"},
      {"set_lock", R"({"nodeId":"n1","before":0,"after":1})", "CONFLICT 节点已变化或锁定，无法恢复此操作"},
      {"add_node", "[]", "CONFLICT 节点已变化或锁定，无法恢复此操作"},
      {"resize", R"({"nodeId":"n1","before":{"width":0,"height":8},"after":{"width":1,"height":1}})",
       "VALIDATION_ERROR 节点位置须为有限数值，尺寸须大于零"},
      {"editorial_merge", R"({"patches":[]})", "NOT_IMPLEMENTED 此历史操作尚不支持恢复"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op_type) + " " + c.undo_data);
    s.exec("DELETE FROM canvas_op_log");
    {
      store::Lease db = s.store().lease();
      // Inserted by hand, since log_canvas_op takes a parsed value and could not store "{not
      // json". The columns left out give a row with no group that is not redone.
      db.prepare("INSERT INTO canvas_op_log(id,project_id,board_id,op_type,op_data,undo_data,undone,created_at) "
                 "VALUES('r1','p','b1',?,'{}',?,0,'t')")
          .bind(1, c.op_type)
          .bind(2, c.undo_data)
          .run();
      // Opened after the insert, so dropping it leaves the row in place for flags() to read.
      store::Transaction tx(db);
      const AppError e = error_of([&] { restore_history_group(db, "b1", false); });
      EXPECT_EQ(e.code() + " " + e.message(), c.failure);
    }
    EXPECT_EQ(flags(), "00");
  }
  store::Lease db = s.store().lease();
  // Called directly, with no log row, to show that an unknown type is refused by the function
  // itself.
  const AppError e = error_of([&] { apply_history(db, "b1", "rotate", json::Value::object(), false); });
  EXPECT_EQ(e.code() + " " + e.message(), "NOT_IMPLEMENTED 此历史操作尚不支持恢复");
}

// Once wired, an adopted merge's row goes whole to the review subsystem's restorer.
TEST_F(OpLog, AWiredMergeRestorerGetsTheRecordAndDirection) {
  // Notes each call before it may throw. The list is mutable because the interface method is
  // const.
  struct Recorder : MergeRestorer {
    void restore_merge(store::Lease&, std::string_view board, const json::Value& record, bool redo) const override {
      calls.push_back(std::string(board) + " " + json::canonical(record) + (redo ? " redo" : " undo"));
      if (record.contains("fail")) throw AppError("CONFLICT", "无法恢复这次采纳");
    }
    mutable std::vector<std::string> calls;
  } recorder;
  set_merge_restorer(&recorder);
  const json::Value record = json::parse(R"({"draftId":"d","patches":[]})");
  command("m1", [&](store::Lease& db) { log_canvas_op(db, "p", "b1", "editorial_merge", record, record); });
  EXPECT_TRUE(restore(false));
  EXPECT_TRUE(restore(true));
  // The record arrives whole, and only the direction differs between the two calls.
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{R"(b1 {"draftId":"d","patches":[]} undo)",
                                                      R"(b1 {"draftId":"d","patches":[]} redo)"}));
  // m2 is newer than the redone m1, so the next undo reaches it first.
  command("m2", [&](store::Lease& db) {
    log_canvas_op(db, "p", "b1", "editorial_merge", {{"fail", true}}, {{"fail", true}});
  });
  {
    store::Lease db = s.store().lease();
    store::Transaction tx(db);
    // The restorer's own error comes through unchanged and is not replaced by the general refusal.
    const AppError e = error_of([&] { restore_history_group(db, "b1", false); });
    EXPECT_EQ(e.code() + " " + e.message(), "CONFLICT 无法恢复这次采纳");
  }
  // The setting outlasts this test while the recorder is a local, so it must be cleared before the
  // recorder goes away. The test that expects merges to be unsupported also needs it unset.
  set_merge_restorer(nullptr);
}

}  // namespace

}  // namespace op_log_test
