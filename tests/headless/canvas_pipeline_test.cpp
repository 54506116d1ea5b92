// "canvas_execute" driven through halvesta-headless: receipts, replays and identity conflicts,
// the request checks, the gates, every action's rows and refusals, grouped undo and redo.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "harness_process.h"
#include "platform/paths.h"
#include "store/db.h"
#include "support/canvas_rows.h"
#include "support/project_fixture.h"
#include "support/temp_dir.h"

namespace canvas_pipeline_test {

using namespace halvesta;
using namespace halvesta::testing;
namespace fs = std::filesystem;

namespace {

// A fresh random id per call, so ids from separate calls do not collide.
std::string uuid() { return base::uuid_v4(); }

// One operation's JSON text with a fresh id (or the given one).
std::string op(const std::string& type, const std::string& data, const std::string& id = uuid()) {
  // The type, data and id are spliced in without escaping, so data must already be a valid JSON
  // object. The default id is evaluated on every call, which gives each operation its own opId
  // unless the caller names one.
  return R"({"opId":")" + id + R"(","action":{"type":")" + type + R"(","data":)" + data + "}}";
}

// A canvas_execute request under construction. Each new Request draws its own command id and key,
// while a copy keeps both; the tests rely on this to build replays and conflicts by copying a
// request and changing one field. The board has no default and must be set. A base of 0 suits
// CreateBoard, whose board does not exist yet.
struct Request {
  std::string command = uuid();
  std::string key = uuid();
  std::string project = "p";
  std::string board;
  std::int64_t base = 0;
  std::vector<std::string> ops;
  int schema = 3;

  // Writes the keys in one fixed order and escapes nothing. Operations are joined with a comma
  // from the second one on, so an empty list gives "operations":[].
  std::string text() const {
    std::string list;
    for (const std::string& o : ops) list += (list.empty() ? "" : ",") + o;
    return R"({"schemaVersion":)" + std::to_string(schema) + R"(,"commandId":")" + command + R"(","idempotencyKey":")" + key +
           R"(","projectId":")" + project + R"(","boardId":")" + board + R"(","baseRevision":)" +
           std::to_string(base) + R"(,"operations":[)" + list + "]}";
  }
};

// Runs each test against one database from two sides: the harness process executes the commands,
// and the fixture's own store seeds rows, reads back results and makes changes no command would
// make. Tests go through receipt() when a command must succeed and refusal() when it must not.
class CanvasPipeline : public ::testing::Test {
 protected:
  // Must name the folder the harness uses under the same home, or the seeded rows and the
  // harness's rows would sit in different databases.
  fs::path data_root() const { return home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen"; }

  // Runs before any harness exists, because the process starts only at the first call. Project p
  // owns the photo ph1 and its asset asset1, which PlacePhoto needs; project q has neither and
  // serves the archived-project check.
  void SetUp() override {
    fs::create_directories(data_root() / "cache");
    store = std::make_unique<store::Store>(store::Store::open(database_in(data_root())));
    store::Lease db = store->lease();
    for (const char* id : {"p", "q"}) {
      ProjectRow project;
      project.id = id;
      insert_project(db, project);
    }
    PhotoRow photo;
    photo.id = "ph1";
    photo.project_id = "p";
    insert_photo(db, photo);
    insert_asset(db, "asset1", "p", photo.content_sha256, {"ph1"});
  }

  // The reply as the harness wrote it, without the id: `"resolve":…` or `"reject":…`.
  std::string call(const std::string& args) {
    // Ids count up from 1 within a test, so a reply can be matched to its call.
    const std::int64_t id = ++next_id;
    harness().send(R"({"id":)" + std::to_string(id) + R"(,"cmd":"canvas_execute","args":)" + args + "}");
    const std::string prefix = R"({"id":)" + std::to_string(id) + ",";
    // Lines that do not carry this id are skipped. The prefix ends in a comma, so id 1 does not
    // match a line for id 10. The substring drops the prefix and the closing brace:
    // {"id":7,"resolve":null} has 23 characters, less 8 and 1, which leaves the 14 of
    // "resolve":null.
    while (const std::optional<std::string> line = harness().line())
      if (line->starts_with(prefix)) return line->substr(prefix.size(), line->size() - prefix.size() - 1);
    // Reached when the harness has no more lines. Fatal gtest assertions need a void function, so
    // this records a failure and returns an empty reply, which matches neither "resolve": nor
    // "reject":.
    ADD_FAILURE() << "no reply";
    return {};
  }
  std::string execute(const Request& r) { return call(R"({"request":)" + r.text() + "}"); }
  // For commands that must succeed: any other reply fails the test and prints itself, so callers
  // may ignore the result. The 10 is the length of "resolve": with its quotes and colon.
  json::Value receipt(const Request& r) {
    const std::string reply = execute(r);
    EXPECT_TRUE(reply.starts_with(R"("resolve":)")) << reply;
    return reply.starts_with(R"("resolve":)") ? json::parse(reply.substr(10)) : json::Value();
  }
  // The rejection's message, or the reply when it resolved.
  std::string refusal(const Request& r) {
    // A resolved reply is returned whole, so a comparison with the expected message fails and
    // shows what came back. The 9 is the length of "reject": with its quotes and colon.
    const std::string reply = execute(r);
    if (!reply.starts_with(R"("reject":)")) return reply;
    const json::Value error = json::parse(reply.substr(9));
    // Argument errors arrive as a plain string, other refusals as an object. For an object only
    // the code and message are kept, joined by a space; a test that needs further fields, such as
    // currentRevision, must compare the reply from execute().
    return error.is_string() ? error.get<std::string>()
                             : error["code"].get<std::string>() + " " + error["message"].get<std::string>();
  }

  // Starts the process on first use, after SetUp has seeded the database, and keeps it for the
  // rest of the test.
  HarnessProcess& harness() {
    if (!process) process = std::make_unique<HarnessProcess>(home.path());
    return *process;
  }

  // Reads the first column of the first row as an integer, so it also serves for single values
  // such as revision or visible. The query must yield a row.
  std::int64_t count(const std::string& sql) {
    store::Lease db = store->lease();
    store::Statement st = db.prepare(sql);
    st.require_row();
    return st.int64_at(0);
  }
  // Like count() but for text; an SQL NULL comes back as the word NULL.
  std::string text(const std::string& sql) {
    store::Lease db = store->lease();
    store::Statement st = db.prepare(sql);
    st.require_row();
    return st.is_null_at(0) ? "NULL" : st.text_at(0);
  }
  // Every row of the canvas tables, as text: a failed command must leave it unchanged.
  std::string dump() {
    // Selects every column, so a changed timestamp or revision shows up as well as an added row.
    // The rowid order keeps two dumps of the same data equal.
    std::string out;
    store::Lease db = store->lease();
    for (const char* table : {"boards", "canvas_nodes", "board_annotations", "canvas_op_log",
                              "canvas_command_events", "canvas_operation_ids"}) {
      store::Statement st = db.prepare(std::string("SELECT * FROM ") + table + " ORDER BY rowid");
      while (st.step()) {
        for (int c = 0; c < st.column_count(); ++c) {
          // SQLite converts numbers to text here and gives a null pointer for SQL NULL. The
          // pointer lasts only until the statement moves on, so the text is copied at once.
          const unsigned char* v = sqlite3_column_text(st.raw(), c);
          out += (v ? reinterpret_cast<const char*>(v) : "NULL") + std::string("|");
        }
        out += "\n";
      }
      // Written even for an empty table, so the position of each table's rows stays clear.
      out += "--\n";
    }
    return out;
  }

  // A new board of project p; its id.
  std::string board(const std::string& title = "Board") {
    // The base stays 0 and the new board ends at revision 1. Titles must differ within a project,
    // so a test that needs a second board has to pass its own title.
    Request r;
    r.board = uuid();
    r.ops = {op("CreateBoard", R"({"title":")" + title + R"("})")};
    receipt(r);
    return r.board;
  }
  // Reads the stored revision rather than a receipt's, so it shows what was committed.
  std::int64_t revision(const std::string& board_id) {
    return count("SELECT revision FROM boards WHERE id='" + board_id + "'");
  }
  // A request on the board at its current revision.
  Request on(const std::string& board_id, std::vector<std::string> ops) {
    // The revision is read when the request is built. Build it right before sending, since a
    // command that changes the board in between makes it stale.
    Request r;
    r.board = board_id;
    r.base = revision(board_id);
    r.ops = std::move(ops);
    return r;
  }
  // The id is sent as the opId and becomes the id of the new node's row, which lets tests find the
  // node later. Later checks depend on the 100 by 100 size and the content "t".
  std::string text_node(const std::string& board_id, const std::string& id, double x = 0, double y = 0) {
    return op("AddText",
              R"({"boardId":")" + board_id + R"(","nodeType":"text","x":)" + std::to_string(x) + R"(,"y":)" +
                  std::to_string(y) + R"(,"width":100,"height":100,"content":"t"})",
              id);
  }

  // Members are destroyed in reverse order, so the process goes first, then the store, and the
  // folder they both use goes last.
  TempDir home{"halvesta-headless-canvas-pipeline"};
  std::unique_ptr<store::Store> store;
  std::unique_ptr<HarnessProcess> process;
  std::int64_t next_id = 0;
};

TEST_F(CanvasPipeline, CreateBoardReceiptReplayAndIdentityConflicts) {
  Request create;
  create.board = uuid();
  const std::string op_id = uuid();
  // The padded title must be stored trimmed. The opId is kept because the replay needs the same
  // one and a later conflict reuses it.
  create.ops = {op("CreateBoard", R"({"title":"  Walk  "})", op_id)};
  const std::string reply = execute(create);
  // Compares raw text, which pins the order of the receipt's keys, and stops at created_at, the
  // first value that varies between runs.
  ASSERT_TRUE(reply.starts_with(R"("resolve":{"commandId":")" + create.command + R"(","projectId":"p","boardId":")" +
                                create.board + R"(","baseRevision":0,"revision":1,"changed":true,"results":[{)" +
                                R"("created_at":")"))
      << reply;
  const json::Value r = json::parse(reply.substr(10));
  EXPECT_EQ(r["results"][0]["title"], "Walk");
  EXPECT_EQ(r["results"][0]["state"], "draft");
  EXPECT_EQ(r["results"][0]["revision"], 1);
  EXPECT_TRUE(r["results"][0]["owning_task_id"].is_null());
  EXPECT_EQ(text("SELECT title FROM boards WHERE id='" + create.board + "'"), "Walk");
  EXPECT_EQ(revision(create.board), 1);

  // The same request with its keys in another order is a replay: the stored receipt, no new row.
  const std::string reordered = R"({"operations":[{"action":{"data":{"title":"  Walk  "},"type":"CreateBoard"},)"
                                R"("opId":")" + op_id + R"("}],"baseRevision":0,"boardId":")" + create.board +
                                R"(","projectId":"p","idempotencyKey":")" + create.key + R"(","commandId":")" +
                                create.command + R"(","schemaVersion":3})";
  // call() strips the harness id, so two replies can be compared whole. Equality includes
  // created_at, so the receipt must be the stored one and not a newly made one.
  EXPECT_EQ(call(R"({"request":)" + reordered + "}"), reply);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_command_events"), 1);

  // A number written 1 or 1.0 is the same request.
  Request place = on(create.board, {});
  // Fixed here because the opId is part of the request's content: a new one would make the
  // respelled request a different request.
  const std::string place_id = uuid();
  place.ops = {op("PlacePhoto", R"({"boardId":")" + create.board + R"(","assetId":"ph1","x":1,"y":2,"width":320,)"
                                R"("height":240})", place_id)};
  const std::string placed = execute(place);
  ASSERT_TRUE(placed.starts_with(R"("resolve":)")) << placed;
  Request respelled = place;
  respelled.ops = {op("PlacePhoto", R"({"height":240.0,"width":320.0,"y":2.0,"x":1.0,"assetId":"ph1","boardId":")" +
                                        create.board + R"("})", place_id)};
  // The copy still carries base revision 1 although the placement moved the board to 2, so a
  // replay is answered before the revision is compared.
  EXPECT_EQ(execute(respelled), placed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_command_events"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_nodes"), 1);

  // Taken after two stored commands; the refusals below must all leave it as it is.
  const std::string before = dump();
  const std::string conflict = "IDEMPOTENCY_CONFLICT 无法确认这次操作，请重新打开画布后重试";
  Request other = place;  // the same ids, other content
  other.ops = {op("PlacePhoto", R"({"boardId":")" + create.board + R"(","assetId":"ph1","x":5,"y":2,"width":320,)"
                                R"("height":240})", place_id)};
  // The base is stale here too, yet the answer is the identity conflict, so identities are checked
  // ahead of the revision.
  EXPECT_EQ(refusal(other), conflict);
  Request stored_key = on(create.board, {text_node(create.board, uuid())});
  stored_key.key = place.key;  // a stored key under a new command id
  EXPECT_EQ(refusal(stored_key), conflict);
  Request two_rows = stored_key;  // the command id of one command, the key of another
  two_rows.command = create.command;
  EXPECT_EQ(refusal(two_rows), conflict);
  Request reused_op = on(create.board, {text_node(create.board, op_id)});  // an earlier command's opId
  EXPECT_EQ(refusal(reused_op), conflict);
  Request existing = create;  // CreateBoard on a board id the project has
  existing.command = uuid();
  existing.key = uuid();
  // A title not yet in use, so the refusal comes from the board id and not from the title.
  existing.ops = {op("CreateBoard", R"({"title":"Other"})")};
  EXPECT_EQ(refusal(existing), conflict);
  Request same_title;
  same_title.board = uuid();
  // Trimmed, this equals the stored "Walk": titles are compared after trimming.
  same_title.ops = {op("CreateBoard", R"({"title":" Walk"})")};
  EXPECT_EQ(refusal(same_title), "CONFLICT 已有同名画布，请使用其他名称");
  EXPECT_EQ(dump(), before);
}

TEST_F(CanvasPipeline, RequestChecksComeFirstAndAuditNothing) {
  const std::string b = board();
  const std::string before = dump();
  // Each change spoils one thing in an otherwise valid request, so the expected message belongs to
  // that fault.
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    std::string expected;
  };
  // All cases can share this operation because none is stored, so its opId stays unused.
  const std::string add = text_node(b, uuid());
  const std::vector<Case> cases = {
      {"long key", [](Request& r) {
         r.key.clear();
         // Each character takes three bytes in UTF-8, so the key has 54 characters but 162 bytes.
         for (int i = 0; i < 54; ++i) r.key += "汉";
       }, "VALIDATION_ERROR 画布操作内容无效"},
      {"schema 2", [](Request& r) { r.schema = 2; }, "VALIDATION_ERROR 画布操作内容无效"},
      {"undo beside another", [&](Request& r) {
         r.ops = {op("Undo", R"({"boardId":")" + b + R"("})"), text_node(b, uuid())};
       }, "VALIDATION_ERROR 此操作须单独提交"},
      {"other board", [&](Request& r) { r.ops = {text_node(uuid(), uuid())}; }, "VALIDATION_ERROR 操作不属于当前画布"},
      {"bad command id", [](Request& r) { r.command = "not-a-uuid"; }, "VALIDATION_ERROR 画布操作标识无效"},
  };
  for (const Case& c : cases) {
    Request r = on(b, {add});
    c.change(r);
    EXPECT_EQ(refusal(r), c.expected) << c.name;
  }
  // A request that does not read is the command table's argument error.
  Request unreadable = on(b, {R"({"opId":")" + uuid() + R"(","action":{"type":"Undo"}})"});
  // This rejection is a plain string with no code, which refusal() returns unchanged.
  EXPECT_EQ(refusal(unreadable), "invalid args `request` for command `canvas_execute`: missing field `data`");
  EXPECT_EQ(dump(), before);
}

TEST_F(CanvasPipeline, EditingUndoAndRedoEndToEnd) {
  const std::string b = board();
  const std::string t1 = uuid(), t2 = uuid(), t3 = uuid(), t4 = uuid(), photo = uuid(), note = uuid();
  // Several changes raise the board revision by exactly one.
  Request add = on(b, {text_node(b, t1, 0, 0), text_node(b, t2, 200, 50), text_node(b, t3, 400, 0),
                       text_node(b, t4, 600, 0),
                       op("PlacePhoto", R"({"boardId":")" + b + R"(","assetId":"ph1","x":0,"y":500,"width":320,)"
                                        R"("height":240})", photo),
                       op("AddAnnotation", R"({"boardId":")" + b + R"(","x":5,"y":6,"body":"  看这里 "})", note)});
  // Results come in the order of the operations: 0 to 3 are the text nodes, 4 the photo, 5 the
  // comment.
  const json::Value added = receipt(add);
  EXPECT_EQ(added["revision"], 2);
  EXPECT_EQ(revision(b), 2);
  EXPECT_EQ(added["results"][4]["assetId"], "asset1");  // the photo's master asset
  // The four text nodes took the places below it.
  EXPECT_EQ(added["results"][4]["zOrder"], 5);
  EXPECT_EQ(added["results"][0]["contentJson"], R"({"text":"t"})");
  EXPECT_EQ(added["results"][5]["body"], "看这里");
  EXPECT_EQ(added["results"][5]["anchorType"], "board");
  // Gives 1 if the log has rows grouped under this command's id and 0 if it has none.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT command_group) FROM canvas_op_log WHERE command_group='" + add.command + "'"), 1);

  const auto data = [&](const std::string& rest) {
    // Puts the board id first and adds a comma only when more fields follow, so data("") is a
    // complete object for Undo and Redo.
    return R"({"boardId":")" + b + (rest.empty() ? R"("})" : R"(",)" + rest + "}");
  };
  // "MoveNodes" with a locked third node: the message names it and nothing moves.
  receipt(on(b, {op("SetNodeLocked", data(R"("nodeId":")" + t3 + R"(","locked":true)"))}));
  // Taken after the lock, because locking is a stored command that changes the tables itself.
  const std::string locked_state = dump();
  EXPECT_EQ(refusal(on(b, {op("MoveNodes", data(R"("nodeIds":[")" + t1 + R"(",")" + t2 + R"(",")" + t3 +
                                                R"("],"dx":10,"dy":10)"))})),
            "NOT_FOUND 节点 " + t3 + " 不存在、已锁定或不属于此项目");
  EXPECT_EQ(dump(), locked_state);
  receipt(on(b, {op("SetNodeLocked", data(R"("nodeId":")" + t3 + R"(","locked":false)"))}));

  // Resizing to the current size: [null], unchanged, revision kept, still audited.
  const std::int64_t rev = revision(b);
  const std::int64_t audited = count("SELECT COUNT(*) FROM canvas_command_events");
  // The node was created 100 by 100. A resize that does change something also returns null, so
  // "changed" is what tells the two apart.
  const json::Value same = receipt(on(b, {op("ResizeNode", data(R"("nodeId":")" + t1 + R"(","width":100,"height":100)"))}));
  EXPECT_EQ(same["results"], json::parse("[null]"));
  EXPECT_EQ(same["changed"], false);
  EXPECT_EQ(same["revision"], rev);
  EXPECT_EQ(revision(b), rev);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_command_events"), audited + 1);

  // One command resizes one node and moves three: undone as one group, then redone.
  const std::string positions_before = dump();
  const json::Value edit = receipt(on(b, {op("ResizeNode", data(R"("nodeId":")" + t4 + R"(","width":150,"height":90)")),
                                          op("MoveNodes", data(R"("nodeIds":[")" + t1 + R"(",")" + t2 + R"(",")" + t3 +
                                                               R"("],"dx":10,"dy":-5.5)"))}));
  EXPECT_EQ(edit["results"], json::parse("[null,null]"));
  EXPECT_EQ(edit["revision"], rev + 1);
  // From 200,50 moved by 10,-5.5. SQLite writes whole REAL values with a trailing .0.
  EXPECT_EQ(text("SELECT x||','||y FROM canvas_nodes WHERE id='" + t2 + "'"), "210.0,44.5");
  // Two operations leave two log rows, although the move touched three nodes. The edit's id was
  // not kept, so the newest event row supplies it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_op_log WHERE command_group=(SELECT command_id FROM "
                  "canvas_command_events ORDER BY rowid DESC LIMIT 1)"),
            2);
  // Undo is a command of its own: it takes back both log rows of the group and raises the revision
  // rather than restoring the old number.
  const json::Value undone = receipt(on(b, {op("Undo", data(""))}));
  EXPECT_EQ(undone["results"], json::parse("[true]"));
  EXPECT_EQ(undone["revision"], rev + 2);
  EXPECT_EQ(text("SELECT x||','||y||','||width FROM canvas_nodes WHERE id='" + t2 + "'"), "200.0,50.0,100.0");
  EXPECT_EQ(text("SELECT width||','||height FROM canvas_nodes WHERE id='" + t4 + "'"), "100.0,100.0");
  const json::Value redone = receipt(on(b, {op("Redo", data(""))}));
  EXPECT_EQ(redone["results"], json::parse("[true]"));
  EXPECT_EQ(text("SELECT x||','||y FROM canvas_nodes WHERE id='" + t2 + "'"), "210.0,44.5");
  EXPECT_EQ(text("SELECT width||','||height FROM canvas_nodes WHERE id='" + t4 + "'"), "150.0,90.0");

  // Undo, then a new edit ends the redo stack.
  receipt(on(b, {op("Undo", data(""))}));
  receipt(on(b, {op("DeleteNode", data(R"("nodeId":")" + photo + R"(")"))}));
  // Deletion hides the node and keeps its row; a second delete then reports it as not existing.
  EXPECT_EQ(count("SELECT visible FROM canvas_nodes WHERE id='" + photo + "'"), 0);
  // With nothing left to redo the command still resolves, with false as its result.
  EXPECT_EQ(receipt(on(b, {op("Redo", data(""))}))["results"], json::parse("[false]"));
  EXPECT_EQ(refusal(on(b, {op("DeleteNode", data(R"("nodeId":")" + photo + R"(")"))})), "NOT_FOUND 节点不存在");

  // An undo whose node was locked meanwhile is refused with nothing changed.
  receipt(on(b, {op("MoveNodes", data(R"("nodeIds":[")" + t1 + R"("],"dx":1,"dy":1)"))}));
  // Locked outside the log (as another writer would): the move can no longer be taken back.
  {
    // The braces release the lease before the harness is called again.
    store::Lease db = store->lease();
    db.exec("UPDATE canvas_nodes SET locked=1 WHERE id='" + t1 + "'");
  }
  const std::string locked_meanwhile = dump();
  EXPECT_EQ(refusal(on(b, {op("Undo", data(""))})), "CONFLICT 节点已变化或锁定，无法恢复此操作");
  EXPECT_EQ(dump(), locked_meanwhile);

  // Comments: resolve, resolve again (unchanged), reopen; another board's comment is refused.
  const std::string resolve = R"({"annotationId":")" + note + R"(","resolved":true})";
  EXPECT_EQ(receipt(on(b, {op("ResolveAnnotation", resolve)}))["changed"], true);
  EXPECT_EQ(receipt(on(b, {op("ResolveAnnotation", resolve)}))["changed"], false);
  const std::string b2 = board("Second");
  // Both boards belong to project p, so the refusal depends on the board alone.
  EXPECT_EQ(refusal(on(b2, {op("ResolveAnnotation", resolve)})), "NOT_FOUND 评论不属于此画布");
}

TEST_F(CanvasPipeline, EmptyLogUndoIsFalseAndAudited) {
  const std::string b = board();
  // The log holds nothing to undo, since creating a board is not an undoable step. The command
  // resolves with false and keeps revision 1, but its event row is still written.
  Request undo = on(b, {op("Undo", R"({"boardId":")" + b + R"("})")});
  const json::Value r = receipt(undo);
  EXPECT_EQ(r["results"], json::parse("[false]"));
  EXPECT_EQ(r["changed"], false);
  EXPECT_EQ(r["revision"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_command_events WHERE command_id='" + undo.command + "'"), 1);
}

TEST_F(CanvasPipeline, GatesRevisionAndSizeThroughTheHarness) {
  const std::string b = board();
  const std::string n = uuid();
  receipt(on(b, {text_node(b, n)}));
  // A stale base revision carries the current one.
  Request stale = on(b, {op("DeleteNode", R"({"boardId":")" + b + R"(","nodeId":")" + n + R"("})")});
  // Creating the board gave revision 1 and adding the node gave 2, so 1 is one behind.
  stale.base = 1;
  // Compared through execute(), because refusal() would drop currentRevision and retriable.
  EXPECT_EQ(execute(stale), R"("reject":{"code":"REVISION_CONFLICT","currentRevision":2,)"
                            R"("message":"画布已更新，请刷新后重新操作","retriable":true})");
  // A failing operation takes the earlier ones with it.
  const std::string before = dump();
  EXPECT_EQ(refusal(on(b, {text_node(b, uuid()), op("DeleteNode", R"({"boardId":")" + b + R"(","nodeId":"none"})")})),
            "NOT_FOUND 节点不存在");
  // Over 2 MiB of canonical request text.
  Request big = on(b, {});
  // The content alone is 300 × 7000 = 2,100,000 bytes, just over the 2,097,152 of 2 MiB.
  for (int i = 0; i < 300; ++i)
    big.ops.push_back(op("AddText", R"({"boardId":")" + b + R"(","nodeType":"text","x":0,"y":0,"width":1,)"
                                    R"("height":1,"content":")" + std::string(7000, 'x') + R"("})"));
  EXPECT_EQ(refusal(big), "VALIDATION_ERROR 本次画布操作过大，请分次完成");
  EXPECT_EQ(dump(), before);

  // A promotion in progress: refused, but a replay is answered.
  Request done = on(b, {op("DeleteNode", R"({"boardId":")" + b + R"(","nodeId":")" + n + R"("})")});
  // Stored before the promotion begins, so its receipt exists when the same request is sent again
  // below.
  const std::string answered = execute(done);
  {
    store::Lease db = store->lease();
    db.exec("INSERT INTO v2_promotions(id,project_id,initiated_by,state,from_revision,detail_json,created_at,"
            "updated_at) VALUES('pr','p','user','pending',1,'{}','2026-01-01T00:00:00Z','2026-01-01T00:00:00Z')");
  }
  EXPECT_EQ(refusal(on(b, {op("Undo", R"({"boardId":")" + b + R"("})")})),
            "AUTHORITY_MISMATCH 迁移中的项目暂停本地写入；共享项目由云端持有写入权威");
  // Answered from the stored receipt, although the project is closed to new commands and the node
  // is already deleted.
  EXPECT_EQ(execute(done), answered);
  {
    store::Lease db = store->lease();
    // Clears the promotion so that later requests on p reach the checks after this gate.
    db.exec("DELETE FROM v2_promotions");
    db.exec("UPDATE projects SET deleted_at='2026-01-01T00:00:00Z' WHERE id='q'");
  }
  Request archived;
  archived.project = "q";
  archived.board = uuid();
  archived.ops = {op("CreateBoard", R"({"title":"T"})")};
  EXPECT_EQ(refusal(archived), "NOT_FOUND 项目不存在或已归档");

  // Frozen boards and task drafts are read-only; a finished task's draft is adopted.
  const std::string not_editable = "PERMISSION_DENIED 此画布暂不可编辑，请先采纳草案或打开可编辑版本";
  {
    store::Lease db = store->lease();
    db.exec("UPDATE boards SET state='frozen' WHERE id='" + b + "'");
  }
  EXPECT_EQ(refusal(on(b, {op("Undo", R"({"boardId":")" + b + R"("})")})), not_editable);
  {
    store::Lease db = store->lease();
    db.exec("INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,"
            "target_count,state,reason,budget_json,usage_json,created_at,updated_at) VALUES('t1','p','goal',1,'[]',"
            "'[]',1,'review_ready','r','{}','{}','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
    // An ordinary new board is also a draft and can be edited, so it is the owning task that makes
    // this one read-only.
    db.exec("UPDATE boards SET state='draft', owning_task_id='t1' WHERE id='" + b + "'");
  }
  EXPECT_EQ(refusal(on(b, {text_node(b, uuid())})), not_editable);
  // The direct updates above did not touch the revision; adoption must raise it by one.
  const std::int64_t base = revision(b);
  const json::Value adopted = receipt(on(b, {op("AdoptBoard", R"({"boardId":")" + b + R"("})")}));
  EXPECT_EQ(adopted["revision"], base + 1);
  // Without COALESCE a NULL owner would make the whole concatenation NULL.
  EXPECT_EQ(text("SELECT state||','||COALESCE(owning_task_id,'none') FROM boards WHERE id='" + b + "'"),
            "official,none");
  // The board is now official and has no owning task, so it cannot be adopted a second time.
  EXPECT_EQ(refusal(on(b, {op("AdoptBoard", R"({"boardId":")" + b + R"("})")})),
            "CONFLICT 请等待选片任务完成后再采纳此画布");
}

}  // namespace

}  // namespace canvas_pipeline_test
