// Draft boards: an empty draft and a copy of the frozen selection with its origin rows, photo
// placements and their z-order, the frozen source and own drafts as the model sees them, and the
// ownership rule every board tool and the canvas hand-in apply.
#include "board_fixture.h"

namespace board_drafts_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

namespace {

Value place_args(const std::string& board, Value placements) {
  return {{"project_id", "p"}, {"board_id", board}, {"placements", std::move(placements)}};
}
// The defaults are the 100 × 80 rectangle at 10, 20 that the stacking test reads back for its
// second placement.
Value at(const std::string& photo, double x = 10, double y = 20, double w = 100, double h = 80) {
  return {{"photo_id", photo}, {"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

}  // namespace

// Adds nothing to BoardTest. Tests that need a filled source board use FrozenSourceTest instead.
class BoardDraftTest : public BoardTest {};

// Without a source board in the grant, creating a draft writes the board and its task row, but no
// origins and no nodes. The revision starts at 1, the base for the revision sums in the other
// tests.
TEST_F(BoardDraftTest, WithoutASourceTheDraftIsEmptyAndOnlyItsTaskIsRecorded) {
  grant();
  Value out = call("create_board_draft", {{"project_id", "p"}, {"title", "  A  "}});
  const std::string id = out["board_id"];
  // The id is not known beforehand, so it is taken out before the rest is compared as one string.
  out.erase("board_id");
  EXPECT_EQ(out.dump(), R"({"owned_by_task":true,"state":"draft","title":"A"})");
  EXPECT_EQ(db_.scalar("SELECT project_id||'|'||title||'|'||state||'|'||owning_task_id||'|'||revision FROM boards WHERE id='" + id + "'"),
            "p|A|draft|t|1");
  EXPECT_EQ(db_.scalar("SELECT task_id FROM board_draft_tasks WHERE board_id='" + id + "'"), "t");
  // The three counts are added up, so a sum of 0 proves each of the tables empty.
  EXPECT_EQ(db_.scalar("SELECT (SELECT count(*) FROM board_draft_origins)+(SELECT count(*) FROM board_draft_node_origins)+"
                       "(SELECT count(*) FROM canvas_nodes)"),
            "0");
  // The origin rows stay as written.
  EXPECT_EQ(refusal("get_board", {{"project_id", "p"}, {"board_id", id}}), "answered");
  // The row already holds 't', so the update is refused even when it would change no value.
  EXPECT_THROW(db_.exec("UPDATE board_draft_tasks SET task_id='t'"), AppError);
}

// The limit of 200 counts characters, not bytes: 200 times 字 is 600 bytes in UTF-8 and passes,
// while 201 ASCII letters are refused.
TEST_F(BoardDraftTest, TitlesAreTrimmedAndCountedInCharacters) {
  grant();
  const std::string two_hundred(200, 'x');
  // U+3000, the ideographic space, is trimmed like the ASCII one, so the 202 characters sent come
  // down to 200. The trimmed title is what is stored, and what the conflict at the end of the test
  // runs into.
  EXPECT_EQ(call("create_board_draft", {{"project_id", "p"}, {"title", " " + two_hundred + "\u3000"}})["title"], two_hundred);
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "字";
  EXPECT_EQ(call("create_board_draft", {{"project_id", "p"}, {"title", wide}})["title"], wide);
  // A title that is not a string is replaced by the default one. An empty or blank string is
  // refused instead, as the loop below shows.
  EXPECT_EQ(call("create_board_draft", {{"project_id", "p"}, {"title", 7}})["title"], "Agent 草案");
  // Taken after the three drafts that succeed and compared again at the end, so a row left in
  // either table by a refused call would show.
  const std::string before = db_.scalar("SELECT count(*) FROM boards") + db_.scalar("SELECT count(*) FROM board_draft_tasks");
  for (const Value& title : {Value(std::string(201, 'x')), Value(" \t\n "), Value("")})
    EXPECT_EQ(refusal("create_board_draft", {{"project_id", "p"}, {"title", title}}), "VALIDATION_ERROR 标题须为 1–200 字符")
        << title.dump();
  // A title another board of the project has is refused in words the model can act on; nothing
  // stays behind.
  const std::string refused = refusal("create_board_draft", {{"project_id", "p"}, {"title", two_hundred}});
  EXPECT_EQ(refused, "CONFLICT 画布标题“" + two_hundred + "”已被使用，请换一个标题后再创建草案");
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM boards") + db_.scalar("SELECT count(*) FROM board_draft_tasks"), before);
}

// Starts each test with a person's official board pb: photo n1, locked text n2, text n3, and group
// g, which holds n1 and n2. No selection below includes n3, so it must not turn up in a copy.
class FrozenSourceTest : public BoardTest {
 protected:
  FrozenSourceTest() {
    board("pb", "p", "official", std::nullopt);
    node({.id = "n1", .board_id = "pb", .node_type = "photo", .x = 5, .y = 6, .width = 300, .height = 200, .rotation = 15,
          .z_order = 3, .asset_id = "as-a"});
    node({.id = "n2", .board_id = "pb", .node_type = "text", .z_order = 4, .content_json = R"({"text":"雨"})", .locked = true});
    node({.id = "n3", .board_id = "pb", .node_type = "text", .z_order = 5});
    node({.id = "g", .board_id = "pb", .node_type = "group", .x = 0, .y = 0, .width = 400, .height = 300, .z_order = 0});
    // The children are stored as source ids. A copy that kept them would point into the person's
    // board, so creating a draft has to translate them.
    db_.exec(R"(UPDATE canvas_nodes SET children_json='["n1","n2"]', style_json='{"tone":1}', rendition_ref='r1' WHERE id='g')");
  }
};

// Checks a whole copy: the origin row of the board, the fields of each node, the translated
// children, the stored base text, and that the source board itself is left as it was.
TEST_F(FrozenSourceTest, TheDraftCopiesTheFrozenSelectionWithOriginsAndFreshIds) {
  // The copy of n2 must come out visible all the same. In the list below each entry ends with
  // locked and visible, so n2 ends in 11 and the other two in 01.
  db_.exec("UPDATE canvas_nodes SET visible=0 WHERE id='n2'");
  grant("pb", {"g", "n1", "n2"});
  const std::int64_t source_revision = revision("pb");
  // Read before the copy and compared at the end of the test. It includes updated_at, so a write
  // that left the positions alone would show too.
  const std::string person_board = db_.scalar("SELECT group_concat(id||x||y||visible||updated_at) FROM canvas_nodes WHERE board_id='pb'");
  const std::string id = draft("副本");

  // A new board has revision 1 and each copied node adds one: 1 + 3 = 4. Filling in the group's
  // children adds nothing further.
  EXPECT_EQ(revision(id), 4);
  // The origin row carries the source revision at the time of the grant and the same digest as the
  // grant, which ties the draft to the exact snapshot the task received.
  EXPECT_EQ(db_.scalar("SELECT task_id||'|'||source_board_id||'|'||source_revision||'|'||snapshot_sha256 FROM board_draft_origins WHERE board_id='" + id + "'"),
            "t|pb|" + std::to_string(source_revision) + "|" +
                db_.scalar("SELECT json_extract(grant_json,'$.sourceSha256') FROM agent_task_grants"));
  // Each copy: a fresh id, the source's fields, visible, its children through the new ids.
  EXPECT_EQ(db_.scalar("SELECT group_concat(o.source_node_id||':'||n.node_type||' '||n.x||' '||n.y||' '||n.width||' '||n.height||' '||"
                       "n.rotation||' '||n.z_order||' '||ifnull(n.asset_id,'-')||' '||ifnull(n.content_json,'-')||' '||"
                       "ifnull(n.style_json,'-')||' '||ifnull(n.rendition_ref,'-')||' '||n.locked||n.visible, '; ') "
                       "FROM canvas_nodes n JOIN board_draft_node_origins o ON o.node_id=n.id WHERE n.board_id='" + id + "' ORDER BY n.rowid"),
            "g:group 0.0 0.0 400.0 300.0 0.0 0 - - {\"tone\":1} r1 01; "
            "n1:photo 5.0 6.0 300.0 200.0 15.0 3 as-a - - - 01; "
            "n2:text 10.0 20.0 100.0 50.0 0.0 4 - {\"text\":\"雨\"} - - 11");
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM canvas_nodes WHERE board_id='" + id + "' AND id IN ('g','n1','n2')"), "0");
  // The copied group lists the fresh ids of n1 and n2 in the order in which g listed the
  // originals.
  EXPECT_EQ(db_.scalar("SELECT children_json FROM canvas_nodes WHERE board_id='" + id + "' AND node_type='group'"),
            "[\"" + db_.scalar("SELECT node_id FROM board_draft_node_origins WHERE source_node_id='n1'") + "\",\"" +
                db_.scalar("SELECT node_id FROM board_draft_node_origins WHERE source_node_id='n2'") + "\"]");
  // base_json is the source node as copied, in the canvas module's own field order.
  store::Lease lease = db_.store().lease();
  auto source = lease.prepare("SELECT * FROM canvas_nodes WHERE id='n2'");
  source.require_row();
  // Built with the canvas module's own functions, so the comparison covers each field without
  // spelling them out here.
  const std::string expected = canvas::written_text([&](std::string& o) { canvas::append_json(o, canvas::node_from_row(source)); });
  EXPECT_EQ(halvesta::testing::scalar(lease, "SELECT base_json FROM board_draft_node_origins WHERE source_node_id='n2'"), expected);
  // A literal check beside the comparison above: the first 20 characters pin the start of the
  // field order, which a change in the shared writer would otherwise move on both sides at once.
  EXPECT_EQ(expected.substr(0, 20), R"({"id":"n2","boardId")");
  EXPECT_EQ(halvesta::testing::scalar(lease, "SELECT group_concat(id||x||y||visible||updated_at) FROM canvas_nodes WHERE board_id='pb'"), person_board);
}

// The source board is answered from the snapshot in the grant, while the task's draft is read as
// it stands now. After n1 moves to x = 999 the source still reports 5.0 and the old revision.
TEST_F(FrozenSourceTest, GetBoardShowsTheFrozenSourceAndEachCopysOrigin) {
  grant("pb", {"n1", "n2"});
  const std::int64_t frozen = revision("pb");
  const std::string id = draft();
  // The person edits the board after delegating.
  db_.exec("UPDATE canvas_nodes SET x=999 WHERE id='n1'");
  // If the edit had not raised the revision, the check for the frozen one below would prove
  // nothing.
  ASSERT_GT(revision("pb"), frozen);

  const Value source = call("get_board", {{"project_id", "p"}, {"board_id", "pb"}});
  EXPECT_EQ(source["source"], "task_baseline");
  EXPECT_EQ(source["revision"], frozen);
  EXPECT_EQ(source["node_count"], 2);
  EXPECT_EQ(source["nodes"][0].dump(),
            R"({"asset_id":"as-a","can_inspect":true,"children":null,"content":null,"height":200.0,"id":"n1","locked":false,)"
            R"("photo_id":"a","source_node_id":"n1","type":"photo","width":300.0,"x":5.0,"y":6.0,"z":3})");
  EXPECT_EQ(source["nodes"][1]["content"], R"({"text":"雨"})");
  EXPECT_EQ(source["nodes"][1]["source_node_id"], "n2");

  const Value own = call("get_board", {{"project_id", "p"}, {"board_id", id}});
  // The "source" member marks an answer taken from the snapshot, so a draft's answer must not have
  // it.
  EXPECT_FALSE(own.contains("source"));
  EXPECT_EQ(own["node_count"], 2);
  EXPECT_EQ(own["nodes"][0]["source_node_id"], "n1");
  EXPECT_EQ(own["nodes"][0]["photo_id"], "a");
  EXPECT_EQ(own["nodes"][1]["source_node_id"], "n2");
  EXPECT_NE(own["nodes"][0]["id"], "n1");
  // Placed nodes have no origin; the source cannot be written.
  call("place_photos_on_board", place_args(id, {at("b")}));
  // The placed photo is at index 2 because nodes are listed by z_order and it was stacked above
  // both copies, which have 3 and 4.
  EXPECT_EQ(call("get_board", {{"project_id", "p"}, {"board_id", id}})["nodes"][2]["source_node_id"], nullptr);
  // The grant makes pb readable, but it is not the task's own draft, so placing on it is refused.
  EXPECT_EQ(refusal("place_photos_on_board", place_args("pb", {at("b")})), "PERMISSION_DENIED 只能编辑当前任务拥有的画布草案");
}

// g lists n1 and n2 while the selection holds only g and n1, so one child has no copy to point to.
// The whole creation fails rather than yielding a group with a missing member.
TEST_F(FrozenSourceTest, AGroupWhoseChildIsOutsideTheSelectionLeavesNothing) {
  grant("pb", {"g", "n1"});
  EXPECT_EQ(refusal("create_board_draft", {{"project_id", "p"}, {"title", "D"}}), "PERMISSION_DENIED 节点关联不完整");
  // Four counts joined as text, not a number: one board, which is pb, and no row in the three
  // draft tables.
  EXPECT_EQ(db_.scalar("SELECT (SELECT count(*) FROM boards)||(SELECT count(*) FROM board_draft_tasks)||"
                       "(SELECT count(*) FROM board_draft_origins)||(SELECT count(*) FROM board_draft_node_origins)"),
            "1000");
}

// Drafting the same selection twice gives each draft its own copy of n1 and its own origin row.
// Each ends at revision 2: 1 for the board and 1 for the node.
TEST_F(FrozenSourceTest, TwoDraftsAreIndependentCopies) {
  grant("pb", {"n1"});
  const std::string one = draft("一"), two = draft("二");
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM board_draft_origins"), "2");
  EXPECT_EQ(db_.scalar("SELECT count(DISTINCT node_id)||'/'||count(DISTINCT board_id) FROM board_draft_node_origins"), "2/2");
  EXPECT_EQ(revision(one), 2);
  EXPECT_EQ(revision(two), 2);
}

// The snapshot is compared with its digest both when a draft is made from it and when it is read,
// so either call reports the mismatch.
TEST_F(FrozenSourceTest, AStoredSnapshotThatNoLongerMatchesItsDigestIsRefused) {
  grant("pb", {"n1"});
  // Dropped so that the next statement can change a stored grant row.
  db_.exec("DROP TRIGGER agent_grants_no_update");
  // Moves n1 from x 5.0 to 6.0 in the snapshot text while the digest in the grant stays the same,
  // so the two disagree.
  db_.exec("UPDATE agent_task_grants SET source_snapshot_json=replace(source_snapshot_json,'\"x\":5.0','\"x\":6.0')");
  EXPECT_EQ(refusal("create_board_draft", {{"project_id", "p"}, {"title", "D"}}), "RECOVERY_ERROR 画布来源记录不一致，请重新委托");
  EXPECT_EQ(refusal("get_board", {{"project_id", "p"}, {"board_id", "pb"}}), "RECOVERY_ERROR 画布来源记录不一致，请重新委托");
}

// New nodes go one above the highest z_order on the board, and hidden nodes count too. An empty
// board starts at 1. On the other board a hidden node has 7 and a visible one 2, so three
// placements get 8, 9 and 10.
TEST_F(BoardDraftTest, PlacementsStackAboveTheHighestNodeOnePerPlacement) {
  grant();
  const std::string empty = draft("空"), used = draft("用");
  call("place_photos_on_board", place_args(empty, {at("a"), at("b"), at("c")}));
  EXPECT_EQ(db_.scalar("SELECT group_concat(z_order) FROM canvas_nodes WHERE board_id='" + empty + "'"), "1,2,3");
  node({.id = "hidden", .board_id = used, .z_order = 7, .visible = false});
  node({.id = "low", .board_id = used, .z_order = 2});
  // Photo a is placed twice and gets two nodes. The third placement names only its photo and takes
  // the defaults, position 0, 0 and size 220 × 160.
  const Value out = call("place_photos_on_board", place_args(used, {at("a", -50, 3.5), at("a"), {{"photo_id", "b"}}}));
  EXPECT_EQ(out["placed_count"], 3);
  EXPECT_EQ(out["nodes"][0]["photo_id"], "a");
  EXPECT_EQ(out["nodes"][0]["x"], -50.0);
  EXPECT_EQ(out["nodes"][0]["y"], 3.5);
  EXPECT_NE(out["nodes"][0]["node_id"], out["nodes"][1]["node_id"]);
  // Each entry reads type, x, y, width, height, z_order, visible. The one ending in "7 0" is the
  // hidden node on which the placements were stacked.
  EXPECT_EQ(geometry(used),
            "text 10.0 20.0 100.0 50.0 2 1, text 10.0 20.0 100.0 50.0 7 0, photo -50.0 3.5 100.0 80.0 8 1, "
            "photo 10.0 20.0 100.0 80.0 9 1, photo 0.0 0.0 220.0 160.0 10 1");
  EXPECT_EQ(db_.scalar("SELECT group_concat(asset_id||rotation) FROM canvas_nodes WHERE board_id='" + used + "' AND node_type='photo'"),
            "as-a0.0,as-a0.0,as-b0.0");
  // 1 for the board, 2 for the nodes inserted directly and 3 for the placements; the repeated
  // photo counts twice.
  EXPECT_EQ(revision(used), 6);
}

// All cases but the last begin with a placement that is valid by itself, so finding no node
// afterwards shows that a later refusal takes the earlier placements with it.
TEST_F(BoardDraftTest, APlacementRefusalWritesNoNode) {
  scope({"a", "b", "e"});
  grant();
  const std::string id = draft();
  // e stays in the scope but no longer leads to an asset, which is why its refusal is NOT_FOUND
  // and not PERMISSION_DENIED.
  db_.exec("DELETE FROM asset_aliases WHERE photo_id='e'");
  // A placement without a photo_id is answered like a photo that cannot be found. A width of 0 and
  // an x of 2e9 share one message: 2e9 is finite but beyond the accepted range.
  const struct {
    Value placements;
    const char* refusal;
  } cases[] = {
      {{at("a"), at("b"), at("c")}, "PERMISSION_DENIED 照片 c 不在任务授权范围内"},
      {{at("a"), at("z")}, "PERMISSION_DENIED 照片 z 不在任务授权范围内"},
      {{at("a"), at("e")}, "NOT_FOUND 照片不属于当前项目"},
      {{at("a"), {{"x", 1}}}, "NOT_FOUND 照片不属于当前项目"},
      {{at("a"), at("b", 0, 0, 0, 10)}, "VALIDATION_ERROR 节点位置须为有限数值，尺寸须大于零"},
      {{at("a", 2e9)}, "VALIDATION_ERROR 节点位置须为有限数值，尺寸须大于零"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal("place_photos_on_board", place_args(id, c.placements)), c.refusal) << c.placements.dump();
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM canvas_nodes"), "0");
  EXPECT_EQ(revision(id), 1);
  // An empty list is a success that places nothing, not an error.
  EXPECT_EQ(call("place_photos_on_board", place_args(id, Value::array()))["placed_count"], 0);
  // A photo id that names an asset of the project directly finds it too.
  EXPECT_EQ(refusal("place_photos_on_board", place_args(id, {at("as-a")})), "PERMISSION_DENIED 照片 as-a 不在任务授权范围内");
}

// A photo node shows a photo id, and can be inspected, only if its asset leads to a photo in the
// task's scope. The test also covers values that JSON cannot carry or parse, which must not make
// the call fail.
TEST_F(BoardDraftTest, TheModelSeesPhotosOnlyInsideTheTask) {
  grant();
  const std::string id = draft();
  store::Lease lease = db_.store().lease();
  // An asset that stands for several photos shows the smallest id of the scope.
  lease.exec("DELETE FROM asset_aliases WHERE photo_id IN ('c','d','f','z')");
  // The photos are given as f, c, d, so an answer of c shows that the smallest id was chosen
  // rather than the first one inserted.
  insert_asset(lease, "as-shared", "p", std::string(64, '1'), {"f", "c", "d"});
  // Reached only through z, which lies outside the scope. The node is still listed, but with a
  // null photo_id and can_inspect false.
  insert_asset(lease, "as-foreign", "p", std::string(64, '2'), {});
  lease.exec("INSERT INTO asset_aliases(photo_id,asset_id) VALUES('z','as-foreign')");
  for (const char* asset : {"as-shared", "as-foreign"})
    insert_node(lease, {.id = std::string("node-") + asset, .board_id = id, .node_type = "photo", .asset_id = std::string(asset)});
  // The broken JSON must come back as the plain text it is.
  insert_node(lease, {.id = "node-text", .board_id = id, .content_json = "{not parsed", .locked = true});
  // SQLite reads 1e999 as infinity, which JSON has no number for, so x is expected to be null.
  lease.exec("UPDATE canvas_nodes SET children_json='[\"x\"]', x=1e999 WHERE id='node-text'");
  // Loads the task and runs the tool in one transaction on the lease already held. Nothing is
  // written, so there is no commit.
  const Value out = [&] {
    store::Transaction tx(lease);
    agent::Task task = agent::load(lease, "t");
    return agent::tools::execute(lease, task, {"c", "get_board", {{"project_id", "p"}, {"board_id", id}}});
  }();
  EXPECT_EQ(out["nodes"][0]["photo_id"], "c");
  EXPECT_EQ(out["nodes"][0]["can_inspect"], true);
  EXPECT_EQ(out["nodes"][1]["photo_id"], nullptr);
  EXPECT_EQ(out["nodes"][1]["can_inspect"], false);
  EXPECT_EQ(out["nodes"][2]["x"], nullptr);
  EXPECT_EQ(out["nodes"][2]["content"], "{not parsed");
  EXPECT_EQ(out["nodes"][2]["children"], R"(["x"])");
  EXPECT_EQ(out["nodes"][2]["locked"], true);
}

// The limit counts visible nodes only: 1000 of them plus a hidden one are answered in full. One
// more visible node gets the call refused, not a shortened list.
TEST_F(BoardDraftTest, GetBoardShowsAtMostAThousandVisibleNodes) {
  grant();
  const std::string id = draft();
  {
    store::Lease lease = db_.store().lease();
    store::Transaction tx(lease);
    // z_order falls as i rises, so the listing reverses the order of insertion: n999 with z_order
    // 1 comes first and n0 with 1000 last.
    for (int i = 0; i < 1000; ++i) insert_node(lease, {.id = "n" + std::to_string(i), .board_id = id, .z_order = 1000 - i});
    insert_node(lease, {.id = "hidden", .board_id = id, .visible = false});
    tx.commit();
  }
  const Value out = call("get_board", {{"project_id", "p"}, {"board_id", id}});
  EXPECT_EQ(out["node_count"], 1000);
  EXPECT_EQ(out["nodes"][0]["id"], "n999");
  EXPECT_EQ(out["nodes"][999]["id"], "n0");
  node({.id = "one-more", .board_id = id});
  EXPECT_EQ(refusal("get_board", {{"project_id", "p"}, {"board_id", id}}), "VALIDATION_ERROR 请把方案拆分成较小的创作范围");
}

// Runs each tool against boards that fail the ownership rule in different ways and expects the
// same refusal, then runs the same calls on the task's own draft to show that the arguments were
// good.
TEST_F(BoardDraftTest, EveryBoardToolKeepsToTheTasksOwnDrafts) {
  db_.add_task("p", "other", "paused", 3);
  grant();
  const std::string mine = draft();
  node({.id = "m1", .board_id = mine});
  node({.id = "m2", .board_id = mine});
  // theirs belongs to another task, person is official and has no owner, frozen is the task's but
  // not a draft, elsewhere is the task's draft in project q, and cleared is a draft without an
  // owner. The loop adds two ids for which no board is made here.
  board("theirs", "p", "draft", "other");
  board("person", "p", "official", std::nullopt);
  board("frozen", "p", "frozen", "t");
  board("elsewhere", "q", "draft", "t");
  board("cleared", "p", "draft", std::nullopt);
  // extra is taken by value, so adding the ids does not alter the argument list shared by all the
  // boards.
  auto on = [](const std::string& board, Value extra) {
    extra["project_id"] = "p";
    extra["board_id"] = board;
    return extra;
  };
  // The arguments are complete enough to succeed on mine, so a refusal can only come from the
  // board. remove_nodes has to stay last: it hides m1, which the entries before it use.
  const std::vector<std::pair<std::string, Value>> tools = {
      {"place_photos_on_board", {{"placements", {at("a")}}}},
      {"get_board", Value::object()},
      {"group_nodes", {{"node_ids", {"m1"}}, {"label", "l"}}},
      {"move_nodes", {{"node_ids", {"m1"}}, {"dx", 1}, {"dy", 1}, {"rationale", "r"}}},
      {"create_connector", {{"from_node_id", "m1"}, {"to_node_id", "m2"}, {"rationale", "r"}}},
      {"add_editorial_note", {{"text", "t"}, {"x", 0}, {"y", 0}, {"photo_ids", Value::array()}, {"rationale", "r"}}},
      {"remove_nodes", {{"node_ids", {"m1"}}, {"rationale", "r"}}},
  };
  const std::string before = db_.dump() + geometry(mine);
  for (const char* other : {"theirs", "person", "frozen", "elsewhere", "cleared", "unknown", ""}) {
    for (const auto& [tool, extra] : tools)
      EXPECT_EQ(refusal(tool, on(other, extra)), "PERMISSION_DENIED 只能编辑当前任务拥有的画布草案") << tool << " on " << other;
    // The task's own draft comes first in board_ids, so this shows that one wrong board refuses
    // the whole finish.
    EXPECT_EQ(refusal("finish_canvas_task", {{"project_id", "p"}, {"task_id", "t"}, {"board_ids", {mine, other}}, {"summary", "s"}}),
              "PERMISSION_DENIED 只能编辑当前任务拥有的画布草案")
        << other;
  }
  EXPECT_EQ(db_.dump() + geometry(mine), before);
  for (const auto& [tool, extra] : tools) EXPECT_EQ(refusal(tool, on(mine, extra)), "answered") << tool;
  EXPECT_EQ(call("finish_canvas_task", {{"project_id", "p"}, {"task_id", "t"}, {"board_ids", {mine}}, {"summary", "好了"}}).dump(),
            R"({"board_ids":[")" + mine + R"("],"formal_state_unchanged":true})");
  EXPECT_EQ(db_.scalar("SELECT state FROM agent_tasks WHERE id='t'"), "review_ready");
  // Once the board is no longer the task's, nothing of the task reaches it.
  db_.exec("UPDATE agent_tasks SET state='running' WHERE id='t'");
  // board_draft_tasks still names t after this, as the last check shows, yet the board is out of
  // reach: access goes by owning_task_id, and the other row is a record of who made the draft.
  db_.exec("UPDATE boards SET owning_task_id=NULL WHERE id='" + mine + "'");
  EXPECT_EQ(refusal("get_board", on(mine, Value::object())), "PERMISSION_DENIED 只能编辑当前任务拥有的画布草案");
  EXPECT_EQ(db_.scalar("SELECT task_id FROM board_draft_tasks WHERE board_id='" + mine + "'"), "t");
}

// Calls execute_canvas_tool directly. move_nodes is a working tool when it comes through the usual
// path, but this function does not run it and must say so instead of ignoring it.
TEST_F(BoardDraftTest, AnUnknownCanvasToolNameIsRefused) {
  grant();
  store::Lease lease = db_.store().lease();
  store::Transaction tx(lease);
  const agent::Task task = agent::load(lease, "t");
  try {
    agent::canvas_edit::execute_canvas_tool(lease, task, "move_nodes", Value::object());
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code() + " " + e.message(), "PERMISSION_DENIED 未知画布工具 move_nodes");
  }
}

}  // namespace board_drafts_test
