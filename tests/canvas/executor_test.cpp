// The canvas pipeline and executor over a database fixture: the gates in their order, every
// action's rows and refusals, rollback of the whole command on any failure (injected database
// faults included), the size cap, adoption and the editorial hand-off.
#include "canvas/canvas_executor.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "canvas/canvas_commands.h"
#include "support/canvas_rows.h"
#include "support/errors.h"
#include "support/project_fixture.h"
#include "support/project_store.h"
#include "store/json_text.h"

namespace executor_test {

using namespace halvesta;
using namespace halvesta::canvas;
using halvesta::testing::error_of;
namespace ht = halvesta::testing;

namespace {

std::string uuid() { return base::uuid_v4(); }

// Fixture with two projects so that scope and ownership can be crossed: p holds photo ph1 with its
// asset1, q holds an asset with no photo. The board under test is made through the executor itself
// and not by SQL, so it already has its own audit rows before a test starts.
class Executor : public ::testing::Test {
 protected:
  // The projects come first because the photo, the assets and the board all name one. The lease
  // sits in its own block so that it is given back before create() goes to the store for its own.
  void SetUp() override {
    s.add_project("p");
    s.add_project("q");
    {
      store::Lease db = s.store().lease();
      ht::PhotoRow photo;
      photo.id = "ph1";
      photo.project_id = "p";
      ht::insert_photo(db, photo);
      ht::insert_asset(db, "asset1", "p", photo.content_sha256, {"ph1"});
      ht::insert_asset(db, "assetq", "q", std::string(64, 'q'), {});
    }
    board = create("Board");
  }

  // Builds a command with fresh ids on each call, so a replay has to reuse the same request
  // object; building it again makes a new command. With no base given, the board's revision is
  // read here, at build time, so a command run between building and running makes the request
  // stale. An explicit 0 is kept as 0, since the test is whether a base was given and not its
  // value.
  CanvasCommandRequest request(const std::string& board_id, std::vector<CanvasAction> actions,
                               std::optional<std::int64_t> base = std::nullopt, const std::string& project = "p") {
    CanvasCommandRequest r;
    r.commandId = uuid();
    r.idempotencyKey = uuid();
    r.projectId = project;
    r.boardId = board_id;
    r.baseRevision = base ? *base : revision(board_id);
    for (CanvasAction& a : actions) r.operations.push_back({uuid(), std::move(a)});
    return r;
  }
  // The caller's project is copied from the request, so the scope gate passes on this path even
  // when a test asks for project q. Tests of that gate call execute_canvas directly.
  CanvasReceipt run(const CanvasCommandRequest& r) { return execute_canvas(s.store(), {r.projectId, true}, r); }
  CanvasReceipt run(std::vector<CanvasAction> actions) { return run(request(board, std::move(actions))); }
  // The refusal as "CODE message"; the canvas tables must be as they were.
  std::string refused(const CanvasCommandRequest& r) {
    // The whole text of the tables is compared rather than row counts, so a row changed in place,
    // or a log row left behind by a half-done command, shows up as well. Each later test that uses
    // refused() gets this rollback check without asking for it.
    const std::string before = dump();
    const AppError e = error_of([&] { run(r); });
    EXPECT_EQ(dump(), before) << e.message();
    return e.code() + " " + e.message();
  }
  std::string refused(std::vector<CanvasAction> actions) { return refused(request(board, std::move(actions))); }

  // The caller picks the board's id: the new uuid goes in as the request's board, and 0 is the
  // base a board that does not exist yet must be created from.
  std::string create(const std::string& title) {
    const std::string id = uuid();
    run(request(id, {CreateBoardCommand{title}}, 0));
    return id;
  }
  // A board that does not exist reads as 0 instead of failing, which matches the base that its
  // creation needs.
  std::int64_t revision(const std::string& board_id) {
    store::Lease db = s.store().lease();
    store::Statement st = db.prepare("SELECT revision FROM boards WHERE id=?");
    st.bind(1, board_id);
    return st.step() ? st.int64_at(0) : 0;
  }
  // A text node at (x, y), 100 × 100; its id.
  std::string text(double x = 0, double y = 0) {
    const CanvasReceipt r = run({AddTextNodeCommand{board, "text", x, y, 100, 100, "t", {}}});
    return r.results[0]["id"];
  }
  std::string scalar(const std::string& sql) { return s.scalar(sql); }
  // Writes the six canvas tables as text, columns split by a bar and tables by a dashed line.
  // Rowid order keeps two dumps comparable. Projects, tasks and promotions are not covered, so a
  // change there would not be noticed by refused().
  std::string dump() {
    std::string out;
    store::Lease db = s.store().lease();
    for (const char* table : {"boards", "canvas_nodes", "board_annotations", "canvas_op_log", "canvas_command_events",
                              "canvas_operation_ids"}) {
      store::Statement st = db.prepare(std::string("SELECT * FROM ") + table + " ORDER BY rowid");
      while (st.step()) {
        for (int c = 0; c < st.column_count(); ++c) {
          // SQLite gives a null pointer for an SQL NULL, which must not reach the string. The text
          // it returns is only valid until the next step, so it is copied into the output at once.
          const unsigned char* v = sqlite3_column_text(st.raw(), c);
          out += (v ? reinterpret_cast<const char*>(v) : "NULL") + std::string("|");
        }
        out += '\n';
      }
      out += "--\n";
    }
    return out;
  }

  ht::ProjectStore s;
  std::string board;
};

// Walks one board through the gates by changing its state with SQL between commands. Where two
// gates could refuse the same request, the expected text tells which one comes first.
TEST_F(Executor, GatesInOrder) {
  const std::string n = text();
  const std::string stale = "REVISION_CONFLICT 画布已更新，请刷新后重新操作";
  // Scope.
  CanvasCommandRequest r = request(board, {DeleteNodeCommand{board, n}});
  // The request itself is sound and names project p; only the caller differs. First the caller
  // belongs to q, then to the right project but with its permission flag off.
  EXPECT_EQ(error_of([&] { execute_canvas(s.store(), {"q", true}, r); }).message(), "没有修改此画布的权限");
  EXPECT_EQ(error_of([&] { execute_canvas(s.store(), {"p", false}, r); }).code(), "PERMISSION_DENIED");
  // Validation before anything.
  EXPECT_EQ(refused(request(board, {UndoCanvasCommand{board}, UndoCanvasCommand{board}})),
            "VALIDATION_ERROR 此操作须单独提交");
  // A stale revision carries the current one and is retriable.
  const AppError conflict = error_of([&] { run(request(board, {DeleteNodeCommand{board, n}}, 1)); });
  EXPECT_EQ(conflict.code() + " " + conflict.message(), stale);
  EXPECT_EQ(conflict.current_revision(), std::optional<std::int64_t>(revision(board)));
  EXPECT_TRUE(conflict.retriable());
  // CreateBoard must start from 0.
  EXPECT_EQ(refused(request(uuid(), {CreateBoardCommand{"New"}}, 3)), stale);
  // Missing board, board of another project.
  EXPECT_EQ(refused(request(uuid(), {UndoCanvasCommand{}}, 0)), "VALIDATION_ERROR 操作不属于当前画布");
  const std::string missing = uuid();
  EXPECT_EQ(refused(request(missing, {UndoCanvasCommand{missing}}, 0)), "NOT_FOUND 画布不存在");
  // The caller is q as well, so the scope gate passes. A board of another project is then reported
  // in the same words as one that does not exist.
  EXPECT_EQ(refused(request(board, {UndoCanvasCommand{board}}, std::nullopt, "q")), "NOT_FOUND 画布不存在");

  // A promotion in progress refuses new commands, but a replay is still answered.
  const CanvasCommandRequest done = request(board, {DeleteNodeCommand{board, n}});
  const CanvasReceipt receipt = run(done);
  s.exec("INSERT INTO v2_promotions(id,project_id,initiated_by,state,from_revision,detail_json,created_at,updated_at) "
         "VALUES('pr','p','user','uploading',1,'{}','2026-01-01T00:00:00Z','2026-01-01T00:00:00Z')");
  // The base is read fresh, so the revision cannot be the reason for this refusal; only the
  // promotion row can.
  EXPECT_EQ(refused(request(board, {UndoCanvasCommand{board}})),
            "AUTHORITY_MISMATCH 迁移中的项目暂停本地写入；共享项目由云端持有写入权威");
  // Both receipts are compared as encoded text, so a replay has to give the same fields, numbers
  // and results as the first run, not just succeed.
  EXPECT_EQ(store::encode(to_json(run(done))), store::encode(to_json(receipt)));
  s.exec("DELETE FROM v2_promotions");

  // Archived project.
  s.exec("UPDATE projects SET deleted_at='2026-01-01T00:00:00Z' WHERE id='p'");
  EXPECT_EQ(refused(request(board, {UndoCanvasCommand{board}})), "NOT_FOUND 项目不存在或已归档");
  EXPECT_EQ(store::encode(to_json(run(done))), store::encode(to_json(receipt)));
  s.exec("UPDATE projects SET deleted_at=NULL WHERE id='p'");

  // Frozen boards refuse everything; task drafts everything but adoption and discussion.
  const std::string not_editable = "PERMISSION_DENIED 此画布暂不可编辑，请先采纳草案或打开可编辑版本";
  // State is changed behind the executor's back. request() reads the revision after this update,
  // so the refusals below come from the state even if the update itself moves the revision.
  s.exec("UPDATE boards SET state='frozen' WHERE id='" + board + "'");
  EXPECT_EQ(refused(request(board, {UndoCanvasCommand{board}})), not_editable);
  EXPECT_EQ(refused(request(board, {AddEditorialComment{board, 1, {}, {}, "b"}})), not_editable);
  s.exec("UPDATE boards SET state='draft' WHERE id='" + board + "'");
  // The board becomes a task's draft in two parts, state and owner. The same discussion comment
  // that a frozen board refused above gets past the gate on this one.
  s.add_task("p", "t1", "running", 1);
  s.exec("UPDATE boards SET owning_task_id='t1' WHERE id='" + board + "'");
  EXPECT_EQ(refused(request(board, {UndoCanvasCommand{board}})), not_editable);
  EXPECT_EQ(refused(request(board, {AddTextNodeCommand{board, "text", 0, 0, 1, 1, "", {}}})), not_editable);
  // Discussion passes the gate and reaches the editorial hand-off, which is not wired.
  EXPECT_EQ(refused(request(board, {AddEditorialComment{board, 1, {}, {}, "b"}})),
            "NOT_IMPLEMENTED 此审稿操作尚不可用");
}

// Adoption asks for four things at once: an owning task, that task finished, the project still at
// the task's revision, and the board in state draft. The reply is the same for each missing one,
// so the steps break them one at a time and repair each before the next.
TEST_F(Executor, AdoptionNeedsAFinishedTaskOnTheCurrentRevision) {
  const std::string wait = "CONFLICT 请等待选片任务完成后再采纳此画布";
  EXPECT_EQ(refused({AdoptBoardDraftCommand{board}}), wait);  // no task owns it
  s.add_task("p", "t1", "running", 1);
  s.exec("UPDATE boards SET owning_task_id='t1' WHERE id='" + board + "'");
  EXPECT_EQ(refused({AdoptBoardDraftCommand{board}}), wait);
  // From here the task counts as finished, which leaves the project's revision and the board's
  // state as the only reasons for the next two refusals.
  s.exec("UPDATE agent_tasks SET state='review_ready' WHERE id='t1'");
  s.exec("UPDATE projects SET revision=2 WHERE id='p'");
  EXPECT_EQ(refused({AdoptBoardDraftCommand{board}}), wait);  // the project moved on
  s.exec("UPDATE projects SET revision=1 WHERE id='p'");
  s.exec("UPDATE boards SET state='official' WHERE id='" + board + "'");
  EXPECT_EQ(refused({AdoptBoardDraftCommand{board}}), wait);  // not a draft
  s.exec("UPDATE boards SET state='draft' WHERE id='" + board + "'");
  // Both finished states must allow adoption. The owner is set again in each round because the
  // adoption in the round before cleared it.
  for (const char* state : {"review_ready", "completed"}) {
    SCOPED_TRACE(state);
    s.exec(std::string("UPDATE agent_tasks SET state='") + state + "' WHERE id='t1'");
    s.exec("UPDATE boards SET owning_task_id='t1', state='draft' WHERE id='" + board + "'");
    const std::int64_t base = revision(board);
    const CanvasReceipt r = run({AdoptBoardDraftCommand{board}});
    EXPECT_EQ(r.revision, base + 1);
    EXPECT_EQ(r.results, std::vector<json::Value>{nullptr});
    EXPECT_EQ(scalar("SELECT state||','||COALESCE(owning_task_id,'none') FROM boards WHERE id='" + board + "'"),
              "official,none");
    // Undo with nothing to take back is not an error: it succeeds and answers false. An adoption
    // that had been logged would be undone here and answer true.
    EXPECT_EQ(run({UndoCanvasCommand{board}}).results[0], false);  // adoption is not logged
  }
  // Adopted: a second adoption is refused by the gate.
  EXPECT_EQ(refused({AdoptBoardDraftCommand{board}}), wait);
}

// Without an implementation set, the action is refused; with one set, the executor hands over the
// operation but keeps the revision and the audit row in its own hands.
TEST_F(Executor, EditorialActionsGoToTheWiredImplementation) {
  EXPECT_EQ(refused({RecordEditorialDecision{board, 1, {"c"}, "pending", {}}}), "NOT_IMPLEMENTED 此审稿操作尚不可用");
  struct Fake : EditorialActions {
    OperationResult apply(store::Lease&, const CanvasCommandRequest& request,
                          const CanvasOperation& operation) const override {
      ++calls;
      EXPECT_EQ(request.operations.size(), 1u);
      EXPECT_EQ(tag_of(operation.action), "RecordEditorialDecision");
      // A null result that reports no change. The revision must then stay where it was, while the
      // command is still audited, as the last two checks confirm.
      return {nullptr, false};
    }
    // Mutable because apply() is const in the interface and still has to count its calls.
    mutable int calls = 0;
  } fake;
  // The pointer is set for the whole process and not for this store, and it points at a local. It
  // is set back to null right after the run, before the fake goes out of scope and before another
  // test can reach it.
  set_editorial_actions(&fake);
  const std::int64_t base = revision(board);
  const CanvasReceipt r = run({RecordEditorialDecision{board, 1, {"c"}, "pending", {}}});
  set_editorial_actions(nullptr);
  EXPECT_EQ(fake.calls, 1);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.revision, base);
  EXPECT_EQ(s.scalar_int("SELECT COUNT(*) FROM canvas_command_events WHERE command_id='" + r.commandId + "'"), 1);
}

TEST_F(Executor, FailingOperationUndoesTheEarlierOnesAndSizeIsCapped) {
  // The first two nodes are valid and the third fails on its capital letter, since type names are
  // matched exactly. refused() then shows that the rows of the first two are gone too.
  EXPECT_EQ(refused({AddTextNodeCommand{board, "text", 0, 0, 10, 10, "a", {}},
                     AddTextNodeCommand{board, "sticky", 0, 0, 10, 10, "b", {}},
                     AddTextNodeCommand{board, "Text", 0, 0, 10, 10, "c", {}}}),
            "VALIDATION_ERROR 节点类型须为 text/sticky/shape");
  // Over 2 MiB of canonical text; nothing is audited.
  std::vector<CanvasAction> big;
  // 300 texts of 7000 bytes make 2,100,000 bytes, just over the 2,097,152 of 2 MiB. Each text is
  // also over the 5000 characters allowed for a node, so the size reply shows that the cap is
  // checked before the single actions.
  for (int i = 0; i < 300; ++i) big.push_back(AddTextNodeCommand{board, "text", 0, 0, 10, 10, std::string(7000, 'x'), {}});
  EXPECT_EQ(refused(big), "VALIDATION_ERROR 本次画布操作过大，请分次完成");
}

// Makes one write fail in each round, from the first node row to the operation ids at the end.
// ABORT in SQLite takes back only the failing statement, so the earlier writes of the command are
// gone only if the executor rolls back its whole transaction.
TEST_F(Executor, DatabaseFaultAtEveryStepLeavesTheStoreAsItWas) {
  const std::string n = text();
  struct Fault {
    const char* name;
    const char* trigger;
  };
  // The revision entry has a condition on updated_at so that it fires on a write whose time
  // contains a T and lets other revision updates pass. Without it, the fault could strike earlier
  // than the step it is named after.
  const std::vector<Fault> faults = {
      {"node insert", "BEFORE INSERT ON canvas_nodes"},
      {"log row", "BEFORE INSERT ON canvas_op_log"},
      {"revision", "BEFORE UPDATE OF revision ON boards WHEN NEW.updated_at LIKE '%T%'"},  // not a trigger's bump
      {"grouping", "BEFORE UPDATE OF command_group ON canvas_op_log"},
      {"audit row", "BEFORE INSERT ON canvas_command_events"},
      {"identities", "BEFORE INSERT ON canvas_operation_ids"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    s.exec(std::string("CREATE TRIGGER injected ") + f.trigger + " BEGIN SELECT RAISE(ABORT,'injected'); END");
    // A move alone would insert no node and the first trigger would never fire; together the two
    // actions reach each table in the list. The request is built after the trigger is in place,
    // with new ids and the current revision.
    const std::string reply =
        refused({MoveNodesCommand{board, {n}, 5, 5}, AddTextNodeCommand{board, "text", 0, 0, 10, 10, "x", {}}});
    // Only the two ends of the message are fixed: the executor's prefix and the text raised by the
    // trigger. What the database library puts between them is left open.
    EXPECT_TRUE(reply.starts_with("DATABASE 本地数据库操作失败：") && reply.ends_with("injected")) << reply;
    s.exec("DROP TRIGGER injected");
  }
}

// One row of the refusal table. The action is built by a function because the ids of the board and
// the node are known only while the test runs.
struct Refusal {
  const char* name;
  std::function<CanvasAction(const std::string& board, const std::string& node)> action;
  std::string expected;
};

TEST_F(Executor, ActionRefusals) {
  // The three nodes stand at x 500, 1000 and 0. The first two positions matter for the moves past
  // the edge: 1000 + 999999001 is 1000000001, one over the limit of 1000000000.
  const std::string locked = text(500, 0), hidden = text(1000, 0), node = text();
  run({SetNodeLockedCommand{board, locked, true}});
  run({DeleteNodeCommand{board, hidden}});
  const std::string other = create("Other board");
  const std::string rect = "VALIDATION_ERROR 节点位置须为有限数值，尺寸须大于零";
  const std::string ink = "VALIDATION_ERROR 笔迹的位置、压力或线宽无效";
  const double nan = std::nan("");
  const std::string unwritable = "VALIDATION_ERROR a non-finite number cannot be written as JSON";
  const std::vector<InkPoint> point = {{1, 2, {}}};
  // Many cases break two rules at once to fix which reply wins. A wrong type beats a zero width, a
  // wrong reference kind beats a blank title, and a move out of range beats a locked or hidden
  // node. The texts must match exactly, so changing the order of checks in an action changes the
  // result here. Lambdas that capture by reference use the locals above, which live until the loop
  // below is done.
  const std::vector<Refusal> cases = {
      {"title blank", [](auto&, auto&) { return CreateBoardCommand{" \t "}; }, "VALIDATION_ERROR 画布标题须为 1–200 字符"},
      {"photo rectangle", [](auto& b, auto&) { return PlacePhotoNodeCommand{b, "ph1", 0, 0, 0, 10}; }, rect},
      {"photo of another project", [](auto& b, auto&) { return PlacePhotoNodeCommand{b, "assetq", 0, 0, 1, 1}; },
       "NOT_FOUND 资产不存在"},
      {"photo unknown", [](auto& b, auto&) { return PlacePhotoNodeCommand{b, "nothing", 0, 0, 1, 1}; },
       "NOT_FOUND 资产不存在"},
      {"text type before rectangle", [](auto& b, auto&) { return AddTextNodeCommand{b, "chapter", 0, 0, 0, 1, "", {}}; },
       "VALIDATION_ERROR 节点类型须为 text/sticky/shape"},
      {"text 5001", [](auto& b, auto&) { return AddTextNodeCommand{b, "text", 0, 0, 1, 1, std::string(5001, 'a'), {}}; },
       "VALIDATION_ERROR 内容不超过 5000 字符"},
      {"reference kind before title",
       [](auto& b, auto&) { return AddReferenceNodeCommand{b, 0, 0, 1, 1, "web", " ", {}, {}, {}, {}, {}}; },
       "VALIDATION_ERROR 参考类型须为 link/note"},
      {"link in capitals",
       [](auto& b, auto&) { return AddReferenceNodeCommand{b, 0, 0, 1, 1, "link", "T", "HTTPS://x", {}, {}, {}, {}}; },
       "VALIDATION_ERROR 链接参考必须携带 https URL"},
      {"link plain http",
       [](auto& b, auto&) { return AddReferenceNodeCommand{b, 0, 0, 1, 1, "link", "T", "http://x.y", {}, {}, {}, {}}; },
       "VALIDATION_ERROR 链接参考必须携带 https URL"},
      {"link without url",
       [](auto& b, auto&) { return AddReferenceNodeCommand{b, 0, 0, 1, 1, "link", "T", {}, {}, {}, {}, {}}; },
       "VALIDATION_ERROR 链接参考必须携带 https URL"},
      {"link 2001 bytes",
       [](auto& b, auto&) {
         // The prefix has 8 bytes, so 8 + 1993 gives 2001, one over the limit, with nothing else
         // wrong in the link.
         return AddReferenceNodeCommand{b, 0, 0, 1, 1, "link", "T", "https://" + std::string(1993, 'a'), {}, {}, {}, {}};
       },
       "VALIDATION_ERROR 链接参考必须携带 https URL"},
      {"reference title 201 as sent",
       [](auto& b, auto&) {
         // 1 + 199 + 1 is 201 characters as sent but only 199 once trimmed. The refusal shows that
         // a reference title is measured with its blanks, unlike a board title.
         return AddReferenceNodeCommand{b, 0, 0, 1, 1, "note", " " + std::string(199, 'a') + " ", {}, {}, {}, {}, {}};
       },
       "VALIDATION_ERROR 参考标题 1-200 字符"},
      {"reference rectangle",
       [](auto& b, auto&) { return AddReferenceNodeCommand{b, 0, 0, 1, -1, "note", "T", {}, {}, {}, {}, {}}; }, rect},
      {"arrow to hidden", [&](auto& b, auto& n) { return AddArrowCommand{b, n, hidden, {}}; },
       "NOT_FOUND 节点 " + hidden + " 不存在"},
      {"arrow both missing", [](auto& b, auto&) { return AddArrowCommand{b, "x1", "x2", {}}; }, "NOT_FOUND 节点 x1 不存在"},
      {"arrow to another board's node", [&](auto& b, auto&) { return AddArrowCommand{b, "n-other", node, {}}; },
       "NOT_FOUND 节点 n-other 不存在"},
      {"ink no points", [](auto& b, auto&) { return AddInkCommand{b, 0, 0, 1, 1, {}, {}, 0.0}; },
       "VALIDATION_ERROR 笔迹须为 1–10000 个点"},
      {"ink 10001 points",
       [](auto& b, auto&) { return AddInkCommand{b, 0, 0, 1, 1, std::vector<InkPoint>(10001), {}, {}}; },
       "VALIDATION_ERROR 笔迹须为 1–10000 个点"},
      {"ink negative width", [&](auto& b, auto&) { return AddInkCommand{b, 0, 0, -1, 1, point, {}, {}}; }, ink},
      {"ink stroke 0.05", [&](auto& b, auto&) { return AddInkCommand{b, 0, 0, 1, 1, point, {}, 0.05}; }, ink},
      {"ink stroke 1000.5", [&](auto& b, auto&) { return AddInkCommand{b, 0, 0, 1, 1, point, {}, 1000.5}; }, ink},
      {"ink pressure 1.01",
       [](auto& b, auto&) { return AddInkCommand{b, 0, 0, 1, 1, {{0, 0, 1.01}}, {}, {}}; }, ink},
      {"ink point far", [](auto& b, auto&) { return AddInkCommand{b, 0, 0, 1, 1, {{1000000001, 0, {}}}, {}, {}}; }, ink},
      {"group 101", [](auto& b, auto&) {
         // None of these 101 ids exists. The reply is about the count, so the number of members is
         // checked before they are looked up.
         std::vector<std::string> ids;
         for (int i = 0; i < 101; ++i) ids.push_back("g" + std::to_string(i));
         return GroupNodesCommand{b, ids, "L"};
       }, "VALIDATION_ERROR 分组须包含 1–100 个不重复的节点"},
      {"group label blank", [](auto& b, auto& n) { return GroupNodesCommand{b, {n}, "  "}; },
       "VALIDATION_ERROR 分组标签须为 1–50 字符"},
      {"group label 51", [](auto& b, auto& n) { return GroupNodesCommand{b, {n}, std::string(51, 'l')}; },
       "VALIDATION_ERROR 分组标签须为 1–50 字符"},
      {"group locked member", [&](auto& b, auto& n) { return GroupNodesCommand{b, {n, locked}, "L"}; },
       "NOT_FOUND 节点 " + locked + " 不存在或已锁定"},
      {"move locked past the edge", [&](auto& b, auto&) { return MoveNodesCommand{b, {locked}, 1000000000, 0}; },
       "VALIDATION_ERROR 节点位置超出画布范围"},
      {"move hidden past the edge", [&](auto& b, auto&) { return MoveNodesCommand{b, {hidden}, 999999001, 0}; },
       "VALIDATION_ERROR 节点位置超出画布范围"},
      {"move locked", [&](auto& b, auto& n) { return MoveNodesCommand{b, {n, locked}, 1, 1}; },
       "NOT_FOUND 节点 " + locked + " 不存在、已锁定或不属于此项目"},
      {"resize 0", [](auto& b, auto& n) { return ResizeNodesCommand{b, n, 0, 100}; }, rect},
      {"resize 2e9", [](auto& b, auto& n) { return ResizeNodesCommand{b, n, 2e9, 100}; }, rect},
      // Built in memory only (JSON has no NaN): refused when the request is checked.
      {"resize nan", [&](auto& b, auto& n) { return ResizeNodesCommand{b, n, nan, 100}; }, unwritable},
      {"resize 19.9", [](auto& b, auto& n) { return ResizeNodesCommand{b, n, 19.9, 100}; },
       "VALIDATION_ERROR 尺寸须在 20–10000 之间"},
      {"resize 10000.5", [](auto& b, auto& n) { return ResizeNodesCommand{b, n, 100, 10000.5}; },
       "VALIDATION_ERROR 尺寸须在 20–10000 之间"},
      {"resize locked", [&](auto& b, auto&) { return ResizeNodesCommand{b, locked, 50, 50}; },
       "NOT_FOUND 节点不存在或已锁定"},
      {"text blank", [](auto& b, auto& n) { return SetNodeTextCommand{b, n, " \n "}; }, "VALIDATION_ERROR 内容不能为空"},
      {"text 5001 with blanks",
       [](auto& b, auto& n) { return SetNodeTextCommand{b, n, " " + std::string(4999, 'a') + " "}; },
       "VALIDATION_ERROR 内容不超过 5000 字符"},
      {"text of a photo", [](auto& b, auto&) { return SetNodeTextCommand{b, "photo-node", "t"}; },
       "NOT_FOUND 节点不存在、已锁定或不是文字节点"},
      {"text of locked", [&](auto& b, auto&) { return SetNodeTextCommand{b, locked, "t"}; },
       "NOT_FOUND 节点不存在、已锁定或不是文字节点"},
      {"lock hidden", [&](auto& b, auto&) { return SetNodeLockedCommand{b, hidden, true}; }, "NOT_FOUND 节点不存在"},
      {"delete locked", [&](auto& b, auto&) { return DeleteNodeCommand{b, locked}; }, "NOT_FOUND 节点不存在"},
      {"delete hidden", [&](auto& b, auto&) { return DeleteNodeCommand{b, hidden}; }, "NOT_FOUND 节点不存在"},
      {"comment nan", [&](auto& b, auto&) { return AddAnnotationCommand{b, nan, 0, "c"}; }, unwritable},
      {"comment 1.5e9", [](auto& b, auto&) { return AddAnnotationCommand{b, 0, 1.5e9, "c"}; },
       "VALIDATION_ERROR 评论位置无效"},
      {"comment 2001", [](auto& b, auto&) { return AddAnnotationCommand{b, 0, 0, " " + std::string(2001, 'c')}; },
       "VALIDATION_ERROR 评论须为 1–2000 字符"},
      {"resolve unknown", [](auto&, auto&) { return ResolveAnnotationCommand{"nothing", true}; },
       "NOT_FOUND 评论不属于此画布"},
  };
  {
    // These rows are inserted directly because the cases need fixed ids to name: a photo node on
    // the board, and a node on another board of the same project.
    store::Lease db = s.store().lease();
    ht::insert_node(db, {"photo-node", board, "photo"});
    ht::insert_node(db, {"n-other", other});
  }
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    CanvasAction action = c.action(board, node);
    // Asked before the action is moved into the request, since its content cannot be relied on
    // afterwards. Creating a board needs an unused id and base 0; the other cases run on the
    // fixture's board at its current revision. As refused() checks that nothing was written, the
    // cases do not affect each other.
    const bool creates = std::holds_alternative<CreateBoardCommand>(action);
    const std::string target = creates ? uuid() : board;
    EXPECT_EQ(refused(request(target, {std::move(action)}, creates ? 0 : revision(board))), c.expected);
  }
  // A comment of another board of the project.
  const CanvasReceipt note = run(request(other, {AddAnnotationCommand{other, 0, 0, "c"}}));
  EXPECT_EQ(refused({ResolveAnnotationCommand{note.results[0]["id"], true}}), "NOT_FOUND 评论不属于此画布");
}

TEST_F(Executor, CreationRowsAndTexts) {
  // The character takes three bytes in UTF-8, so this title is 200 characters but 600 bytes. It is
  // accepted with blanks around it, which shows that the limit counts characters and applies after
  // trimming; one more character is refused.
  std::string han200;
  for (int i = 0; i < 200; ++i) han200 += "汉";
  const std::string titled = create("  " + han200 + "  ");
  EXPECT_EQ(scalar("SELECT title FROM boards WHERE id='" + titled + "'"), han200);
  EXPECT_EQ(refused(request(uuid(), {CreateBoardCommand{han200 + "汉"}}, 0)), "VALIDATION_ERROR 画布标题须为 1–200 字符");

  const std::string first = text();
  EXPECT_EQ(scalar("SELECT z_order FROM canvas_nodes WHERE id='" + first + "'"), "1");
  // Deleting only hides the node: its row stays and still counts for the stacking order, so the
  // next node gets 2 and not 1 again.
  run({DeleteNodeCommand{board, first}});
  // Five nodes in one command cover the lenient side of the rules: an empty text, a reference
  // title with blanks, a link of nothing but its prefix, ink with a box of size zero, and a photo
  // named by its photo id instead of its asset id.
  const CanvasReceipt added = run({AddTextNodeCommand{board, "sticky", 0, 0, 10, 10, "", {}},
                                   AddReferenceNodeCommand{board, 0, 0, 10, 10, "note", " T ", {}, {}, "A", {}, {}},
                                   AddReferenceNodeCommand{board, 0, 0, 10, 10, "link", "L", "https://", {}, {}, {}, {}},
                                   AddInkCommand{board, 5, 5, 0, 0, {{1, 2, {}}, {3, 4, 0.5}}, {}, {}},
                                   PlacePhotoNodeCommand{board, "ph1", 0, 0, 320, 240}});
  EXPECT_TRUE(added.changed);
  // Reads one column of the node made by the given operation. SQL NULL comes back as the word
  // NULL, so a missing value can be told from an empty one.
  const auto column = [&](std::size_t i, const char* col) {
    return scalar(std::string("SELECT COALESCE(") + col + ",'NULL') FROM canvas_nodes WHERE id='" +
                  added.results[i]["id"].get<std::string>() + "'");
  };
  EXPECT_EQ(added.results[0]["zOrder"], 2);  // above the hidden node
  EXPECT_EQ(added.results[1]["zOrder"], 3);
  EXPECT_EQ(column(0, "content_json"), R"({"text":""})");
  EXPECT_EQ(column(0, "style_json"), "NULL");
  // Optional reference fields that were not given are written as null and the title keeps its
  // blanks. An ink point is different: its missing pressure is left out of the JSON altogether, as
  // the check on node 3 shows.
  EXPECT_EQ(column(1, "content_json"),
            R"({"author":"A","content":null,"kind":"note","license":null,"source":null,"title":" T ","url":null})");
  EXPECT_EQ(added.results[1]["contentJson"], column(1, "content_json"));  // read back
  EXPECT_EQ(column(3, "content_json"), R"({"points":[{"x":1.0,"y":2.0},{"pressure":0.5,"x":3.0,"y":4.0}]})");
  // Neither colour nor width was sent, so these are the defaults, written into the row when the
  // node is made and not filled in on reading.
  EXPECT_EQ(column(3, "style_json"), R"({"color":"#ff6b6b","strokeWidth":2.0})");
  // The node was placed with ph1, and the row holds the asset that photo belongs to.
  EXPECT_EQ(column(4, "asset_id"), "asset1");
  EXPECT_EQ(added.results[4]["assetId"], "asset1");
  EXPECT_EQ(s.scalar_int("SELECT COUNT(*) FROM canvas_op_log WHERE op_type='add_node' AND command_group='" +
                         added.commandId + "'"),
            5);
  // Each result is the record as a JSON value: keys sorted.
  EXPECT_EQ(added.results[0].begin().key(), "assetId");

  // Arrows: to itself and to a locked node; stored at 0, 0, 0, 0 with their two ends.
  const std::string a = text(0, 0), b = text(200, 50);
  run({SetNodeLockedCommand{board, b, true}});
  const CanvasReceipt arrows = run({AddArrowCommand{board, a, a, {}}, AddArrowCommand{board, a, b, "#fff"}});
  const std::string arrow = arrows.results[1]["id"];
  EXPECT_EQ(scalar("SELECT x||','||y||','||width||','||height||' '||children_json||' '||style_json FROM canvas_nodes "
                   "WHERE id='" + arrow + "'"),
            "0.0,0.0,0.0,0.0 [\"" + a + "\",\"" + b + "\"] {\"color\":\"#fff\"}");
  // An arrow may point at a locked node, but a group may not take one as a member, so b has to be
  // unlocked first.
  run({SetNodeLockedCommand{board, b, false}});

  // Groups: the box over the members, arrows left out; arrows alone have no box.
  const CanvasReceipt group = run({GroupNodesCommand{board, {a, b, arrow}, "  Pair "}});
  EXPECT_EQ(scalar("SELECT x||','||y||','||width||','||height||' '||content_json FROM canvas_nodes WHERE id='" +
                   group.results[0]["id"].get<std::string>() + "'"),
            "0.0,0.0,300.0,150.0 {\"label\":\"Pair\"}");
  // The arrow exists and is not locked, so the refusal can only come from the box: its stored
  // 0,0,0,0 is not taken for a rectangle of size zero.
  EXPECT_EQ(refused({GroupNodesCommand{board, {arrow}, "Arrows"}}), "VALIDATION_ERROR 无法计算分组包围盒");
}

TEST_F(Executor, EditingRowsAndUnchangedCases) {
  // 999999990 + 10 is exactly 1000000000, which is still allowed. The limit applies to the node's
  // position, as its right edge is already 100 beyond that.
  const std::string n = text(999999990, 0);
  run({MoveNodesCommand{board, {n}, 10, 0}});  // ends exactly at 1e9
  EXPECT_EQ(refused({MoveNodesCommand{board, {n}, 1, 0}}), "VALIDATION_ERROR 节点位置超出画布范围");
  const std::int64_t base = revision(board);
  // A move by nothing still counts as a change and raises the revision, unlike setting the same
  // text, lock or size again further down.
  const CanvasReceipt still = run({MoveNodesCommand{board, {n}, 0, 0}});  // still a move
  EXPECT_TRUE(still.changed);
  EXPECT_EQ(still.revision, base + 1);

  const std::string t = text();
  EXPECT_TRUE(run({SetNodeTextCommand{board, t, " new words "}}).changed);
  EXPECT_EQ(scalar("SELECT content_json FROM canvas_nodes WHERE id='" + t + "'"), R"({"text":" new words "})");
  EXPECT_FALSE(run({SetNodeTextCommand{board, t, " new words "}}).changed);
  // The visible text stays the same, but the stored JSON now has a second key. Setting the text
  // again counts as a change, so the comparison is made on the stored content and not on the text
  // alone.
  s.exec("UPDATE canvas_nodes SET content_json='{\"extra\":1,\"text\":\" new words \"}' WHERE id='" + t + "'");
  EXPECT_TRUE(run({SetNodeTextCommand{board, t, " new words "}}).changed);  // rewritten to the one key
  // The log keeps the old and new content as JSON text inside JSON, which explains the doubled
  // escapes. The extra key is still there in the old value, so the log holds the exact content
  // that was replaced.
  EXPECT_EQ(scalar("SELECT op_data FROM canvas_op_log WHERE op_type='set_text' ORDER BY rowid DESC LIMIT 1"),
            "{\"after\":\"{\\\"text\\\":\\\" new words \\\"}\",\"before\":\"{\\\"extra\\\":1,\\\"text\\\":\\\" new "
            "words \\\"}\",\"nodeId\":\"" + t + "\"}");

  EXPECT_FALSE(run({SetNodeLockedCommand{board, t, false}}).changed);
  EXPECT_TRUE(run({SetNodeLockedCommand{board, t, true}}).changed);
  EXPECT_EQ(refused({DeleteNodeCommand{board, t}}), "NOT_FOUND 节点不存在");
  run({SetNodeLockedCommand{board, t, false}});
  EXPECT_TRUE(run({DeleteNodeCommand{board, t}}).changed);

  const std::string r = text();
  // Both limits are inclusive: 20 is the smallest side and 10000 the largest.
  EXPECT_TRUE(run({ResizeNodesCommand{board, r, 20, 10000}}).changed);
  EXPECT_EQ(scalar("SELECT op_data FROM canvas_op_log ORDER BY rowid DESC LIMIT 1"),
            R"({"after":{"height":10000.0,"width":20.0},"before":{"height":100.0,"width":100.0},"nodeId":")" + r +
                R"("})");
  // Counted before the repeat to show that an operation without effect leaves no log row, and so
  // nothing for a later undo to take back.
  const std::int64_t rows = s.scalar_int("SELECT COUNT(*) FROM canvas_op_log");
  const CanvasReceipt same = run({ResizeNodesCommand{board, r, 20, 10000}});
  EXPECT_FALSE(same.changed);
  EXPECT_EQ(s.scalar_int("SELECT COUNT(*) FROM canvas_op_log"), rows);

  // Both coordinates lie exactly on the limits and are accepted. The body is trimmed, while a text
  // node above kept its blanks.
  const CanvasReceipt note = run({AddAnnotationCommand{board, 1e9, -1e9, "  look  "}});
  const json::Value& a = note.results[0];
  // The time and the id differ on each run, so they are taken from the result itself. The rest is
  // fixed text, which pins the sorted keys, the nulls and the decimal form of the coordinates.
  EXPECT_EQ(store::encode(a), R"({"anchorType":"board","author":"","boardId":")" + board +
                                  R"(","body":"look","createdAt":)" + store::encode(a["createdAt"]) + R"(,"id":")" +
                                  a["id"].get<std::string>() +
                                  R"(","nodeId":null,"nx":null,"ny":null,"resolved":false,"x":1000000000.0,"y":-1000000000.0})");
  const std::string id = a["id"];
  EXPECT_TRUE(run({ResolveAnnotationCommand{id, true}}).changed);
  EXPECT_FALSE(run({ResolveAnnotationCommand{id, true}}).changed);
  EXPECT_TRUE(run({ResolveAnnotationCommand{id, false}}).changed);
  EXPECT_EQ(scalar("SELECT op_data FROM canvas_op_log ORDER BY rowid DESC LIMIT 1"),
            R"({"after":false,"annotationId":")" + id + R"(","before":true})");
  // Undo hides the comment; it can no longer be resolved.
  run({UndoCanvasCommand{board}});
  run({UndoCanvasCommand{board}});
  run({UndoCanvasCommand{board}});
  EXPECT_EQ(refused({ResolveAnnotationCommand{id, true}}), "NOT_FOUND 评论不属于此画布");
}

TEST_F(Executor, ReplayAnswersFromTheStoredReceipt) {
  // A stored row for a request never run here: its receipt text is what a replay answers.
  const auto stored = [&](const CanvasCommandRequest& r, const std::string& receipt) {
    store::Lease db = s.store().lease();
    db.prepare("INSERT INTO canvas_command_events(command_id,idempotency_key,project_id,board_id,actor,base_revision,"
               "revision,request_json,receipt_json,created_at) VALUES(?,?,'p',?,'human',1,1,?,?,'2026-01-01T00:00:00Z')")
        .bind(1, r.commandId)
        .bind(2, r.idempotencyKey)
        .bind(3, board)
        .bind(4, store::encode(to_json(r)))
        .bind(5, receipt)
        .run();
  };
  // The ids in this receipt are not those of the request, so an answer that contains them can only
  // come from the stored row. The keys b before a and the number 1.0 show that results come back
  // without sorting or reformatting.
  const std::string exact = R"({"commandId":"c","projectId":"p","boardId":"b","baseRevision":1,"revision":1,)"
                            R"("changed":false,"results":[{"b":1.0,"a":2}]})";
  const CanvasCommandRequest one = request(board, {UndoCanvasCommand{board}});
  stored(one, exact);
  EXPECT_EQ(canvas_execute(s.store(), one), exact);
  const CanvasCommandRequest extra = request(board, {UndoCanvasCommand{board}});
  // The unknown key is dropped and the rest comes back in the usual order: a stored receipt is
  // read into its known fields and written again, not passed on as it is.
  stored(extra, R"({"extra":true,"commandId":"c","projectId":"p","boardId":"b","baseRevision":1,"revision":1,)"
                R"("changed":false,"results":[]})");
  EXPECT_EQ(canvas_execute(s.store(), extra), R"({"commandId":"c","projectId":"p","boardId":"b","baseRevision":1,)"
                                              R"("revision":1,"changed":false,"results":[]})");
  const CanvasCommandRequest broken = request(board, {UndoCanvasCommand{board}});
  // The stored text is 17 characters long, and the error points at column 17, the closing brace,
  // where the object ends without its next required field. A receipt that cannot be read is
  // reported as an error and the command is not run again in its place.
  stored(broken, R"({"commandId":"c"})");
  const AppError e = error_of([&] { canvas_execute(s.store(), broken); });
  EXPECT_EQ(e.code(), "VALIDATION_ERROR");
  EXPECT_EQ(e.message(), "missing field `projectId` at line 1, column 17.");
}

}  // namespace

}  // namespace executor_test
