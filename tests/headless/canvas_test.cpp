// The board view's reads, the board snapshot and the photo tiles, driven through halvesta-headless
// over boards written into the store as the canvas pipeline writes them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness_process.h"
#include "images/image_pipeline.h"
#include "platform/image_codecs.h"
#include "platform/paths.h"
#include "store/db.h"
#include "support/canvas_rows.h"
#include "support/files.h"
#include "support/project_fixture.h"
#include "support/temp_dir.h"

namespace canvas_test {

using namespace halvesta;
using namespace halvesta::testing;
namespace fs = std::filesystem;

namespace {

// Runs the headless program as a separate process over a store this fixture fills first, then
// checks the replies line by line. Rows go in through the fixture's own `store`, under short
// leases, and the process opens the same data folder because both derive it from `home`. Requests
// go out through `call`, which pairs each reply with its id, and `resolved` parses the successful
// ones. One test covers boards, nodes, annotations, photo sources and the snapshot; the other
// covers photo tiles and the files they leave in the cache.
class CanvasCommands : public ::testing::Test {
 protected:
  // Must name the folder the harness uses when it is started on `home.path()`; otherwise the
  // process would not see the rows and cache files written here.
  fs::path data_root() const { return home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen"; }
  fs::path cache() const { return data_root() / "cache"; }

  // Creating the cache folder also creates the data root above it, which has to exist before the
  // store is opened in it. Project "q" is there so that the tests have rows that "p" must not be
  // given.
  void SetUp() override {
    fs::create_directories(cache());
    store = std::make_unique<store::Store>(store::Store::open(database_in(data_root())));
    store::Lease db = store->lease();
    for (const char* id : {"p", "q"}) {
      ProjectRow project;
      project.id = id;
      insert_project(db, project);
    }
  }
  // A photo of the project with its own asset; `original` is prepared into the cache when given.
  PhotoRow photo(const std::string& id, const std::string& project, const std::string& asset,
                 const fs::path& original = {}) {
    // Without an original the row keeps made-up paths, which is enough for the reads that only
    // report them. With one, the prepared files' real paths, hash and size replace them, as tile
    // rendering needs.
    PhotoRow r;
    r.id = id;
    r.project_id = project;
    r.import_index = ++imported;
    r.content_sha256 = std::string(64, id.back());
    r.thumbnail_path = "/cache/" + id + "-320.jpg";
    if (!original.empty()) {
      const images::PreparedPhoto prepared = images::prepare(original, cache());
      r.original_path = prepared.original_path.string();
      r.content_sha256 = prepared.content_sha256;
      r.width = prepared.width;
      r.height = prepared.height;
      r.thumbnail_path = prepared.thumbnail_path.string();
      r.preview_path = prepared.preview_path.string();
    }
    // Taken only now, so no lease is held while the photo is being prepared, and given back on
    // return.
    store::Lease db = store->lease();
    insert_photo(db, r);
    if (!asset.empty()) insert_asset(db, asset, project, r.content_sha256, {id});
    return r;
  }
  fs::path jpeg(const std::string& name, std::uint32_t w, std::uint32_t h) {
    platform::Image img;
    img.width = w;
    img.height = h;
    img.layout = platform::PixelLayout::Rgb;
    // Three bytes a pixel. The cast comes first so that the product is computed in `size_t` and
    // not in 32 bits.
    img.data.resize(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<std::uint8_t>(i * 7 % 251);
    const fs::path path = outside.path() / name;
    write_file(path, platform::encode_jpeg(img, 90));
    return path;
  }
  // The reply line as the harness wrote it (members in the order sent).
  std::string call(HarnessProcess& h, const std::string& cmd, const std::string& args) {
    // Replies are matched by id, and lines in between, such as events, are dropped. For id 3 the
    // line {"id":3,"resolve":[]} comes back as "resolve":[] because the prefix and the closing
    // brace are cut off. The comma in the prefix keeps id 1 from matching id 10. If the output
    // ends first, the test is marked failed and the result is empty.
    const std::int64_t id = ++next_id;
    h.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}");
    const std::string prefix = R"({"id":)" + std::to_string(id) + ",";
    while (const std::optional<std::string> line = h.line())
      if (line->starts_with(prefix)) return line->substr(prefix.size(), line->size() - prefix.size() - 1);
    ADD_FAILURE() << "no reply to " << cmd;
    return {};
  }
  // For replies that must succeed. The text `"resolve":` is 10 characters long, so `substr(10)`
  // leaves just the value; the tests cut replies from `call` the same way.
  json::Value resolved(HarnessProcess& h, const std::string& cmd, const std::string& args) {
    const std::string text = call(h, cmd, args);
    EXPECT_TRUE(text.starts_with(R"("resolve":)")) << text;
    return json::parse(text.substr(10));
  }

  TempDir home{"halvesta-headless-canvas"};
  TempDir outside{"halvesta-canvas-originals"};
  // Declared after the folders, so it is destroyed before them and the store is closed while its
  // folder is still managed by `home`.
  std::unique_ptr<store::Store> store;
  std::int64_t next_id = 0;
  std::int64_t imported = 0;
};

TEST_F(CanvasCommands, BoardReadsAndTheSnapshot) {
  photo("ph1", "p", "a1");
  PhotoRow second;
  {
    // A second photo of the same asset: each minimum taken on its own.
    store::Lease db = store->lease();
    // Chosen so that no single photo supplies the whole answer for a1: the thumbnail
    // "/cache/a-320.jpg" sorts before "/cache/ph1-320.jpg" and the height 2000 is the smaller one,
    // but the width 5000 is larger than the 4000 expected in the reply, which comes from ph1.
    second.id = "ph2";
    second.project_id = "p";
    second.import_index = 100;
    second.thumbnail_path = "/cache/a-320.jpg";
    second.width = 5000;
    second.height = 2000;
    insert_photo(db, second);
    db.exec("INSERT INTO asset_aliases VALUES('ph2','a1')");
  }
  photo("ph3", "p", "a2");
  photo("ph4", "q", "a3");
  {
    store::Lease db = store->lease();
    // Written before the boards because b-agent names t1 as its owning task.
    db.exec("INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,"
            "target_count,state,reason,budget_json,usage_json,created_at,updated_at) VALUES('t1','p','goal',1,'[]',"
            "'[]',1,'running','r','{}','{}','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
    // The boards go in out of time order, and b-tie2 before b-tie1 at the same time, so the
    // expected list shows that time decides first and insertion order breaks ties, not the id.
    insert_board(db, {"b-late", "p", "Late", "official", std::nullopt, "2026-03-01T10:00:00+00:00"});
    insert_board(db, {"b-tie2", "p", "Tie 2", "draft", std::nullopt, "2026-02-01T10:00:00+00:00"});
    insert_board(db, {"b-tie1", "p", "Tie 1", "frozen", std::nullopt, "2026-02-01T10:00:00+00:00"});
    insert_board(db, {"b-agent", "p", "Agent", "draft", "t1", "2026-01-01T10:00:00+00:00"});
    insert_board(db, {"b-q", "q", "Other", "draft", std::nullopt, "2026-01-01T10:00:00+00:00"});
    // Nodes of b-late: z-order ties in insertion order, a hidden node, three nodes of one asset.
    NodeRow n{"n-top", "b-late"};
    // Inserted first but with the highest z-order, so it has to come last in the reply.
    n.z_order = 5;
    n.content_json = R"({"text":"标题"})";
    insert_node(db, n);
    for (const char* id : {"n-photo1", "n-photo2", "n-photo3"}) {
      NodeRow p{id, "b-late", "photo"};
      p.z_order = 1;
      p.asset_id = "a1";
      insert_node(db, p);
    }
    NodeRow hidden{"n-hidden", "b-late", "photo"};
    hidden.asset_id = "a2";
    hidden.visible = false;
    insert_node(db, hidden);
    // Its asset belongs to project q. The node is still listed among the board's nodes, but it
    // must give no photo source.
    NodeRow foreign{"n-foreign", "b-late", "photo"};
    foreign.z_order = 2;
    foreign.asset_id = "a3";
    insert_node(db, foreign);
    // After the text come the resolved flag and the visible flag. c-late goes in first and must be
    // read last, c-tie2 stays ahead of c-tie1 by insertion order, and c-hidden, not visible, must
    // be left out.
    insert_annotation(db, {"c-late", "b-late", "later", false, true, "2026-03-02T00:00:00+00:00"});
    insert_annotation(db, {"c-tie2", "b-late", "tie", true, true, "2026-03-01T00:00:00+00:00"});
    insert_annotation(db, {"c-tie1", "b-late", "tie", false, true, "2026-03-01T00:00:00+00:00"});
    insert_annotation(db, {"c-hidden", "b-late", "undone", false, false, "2026-03-01T00:00:00+00:00"});
    // Sets a known time after the inserts above, whatever they did to the board's row.
    db.exec("UPDATE boards SET updated_at='2026-03-01T10:00:00+00:00' WHERE id='b-late'");
  }
  // Started once the rows are in place. The fixture's store stays open beside it, so the test can
  // still change a row later.
  HarnessProcess h(home.path());

  const std::string boards = call(h, "canvas_list_boards", R"({"projectId":"p"})");
  const json::Value list = json::parse(boards.substr(10));
  std::vector<std::string> ids;
  for (const json::Value& b : list) ids.push_back(b["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"b-agent", "b-tie2", "b-tie1", "b-late"}));
  // Compared as text, which fixes the order of the members as well as their values.
  EXPECT_EQ(call(h, "canvas_list_boards", R"({"projectId":"q"})"),
            R"("resolve":[{"id":"b-q","project_id":"q","title":"Other","state":"draft","owning_task_id":null,)"
            R"("revision":1,"created_at":"2026-01-01T10:00:00+00:00","updated_at":"2026-01-01T10:00:00+00:00"}])");
  EXPECT_EQ(list[0]["owning_task_id"], "t1");
  EXPECT_EQ(call(h, "canvas_list_boards", R"({"projectId":"nobody"})"), R"("resolve":[])");

  const std::string nodes = call(h, "canvas_get_nodes", R"({"boardId":"b-late"})");
  ids.clear();
  for (const json::Value& n : json::parse(nodes.substr(10))) ids.push_back(n["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"n-photo1", "n-photo2", "n-photo3", "n-foreign", "n-top"}));
  // `contentJson` is sent as a string that holds JSON, hence the escaped quotes, and coordinates
  // keep their decimal part, as in 10.0.
  EXPECT_NE(nodes.find(R"({"id":"n-top","boardId":"b-late","nodeType":"text","x":10.0,"y":20.0,"width":100.0,)"
                       R"("height":50.0,"rotation":0.0,"zOrder":5,"assetId":null,"renditionRef":null,)"
                       R"("contentJson":"{\"text\":\"标题\"}","styleJson":null,"childrenJson":null,"locked":false,)"
                       R"("visible":true,"createdAt":"2026-01-01T10:00:00+00:00","updatedAt":)"
                       R"("2026-01-01T10:00:00+00:00"})"),
            std::string::npos)
      << nodes;

  const json::Value notes = resolved(h, "canvas_get_annotations", R"({"boardId":"b-late"})");
  ids.clear();
  for (const json::Value& c : notes) ids.push_back(c["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"c-tie2", "c-tie1", "c-late"}));
  EXPECT_EQ(notes[0]["resolved"], true);

  // One element for a1 (three nodes, two photos: each minimum on its own); a2's only node is
  // hidden; a3 belongs to another project.
  EXPECT_EQ(call(h, "canvas_get_photo_sources", R"({"boardId":"b-late"})"),
            R"("resolve":[{"assetId":"a1","thumbnailPath":"/cache/a-320.jpg","width":4000,"height":2000}])");
  // A missing argument is rejected with a plain string, unlike a failure inside a command, which
  // is an object with code, message and retriable.
  EXPECT_EQ(call(h, "canvas_get_photo_sources", R"({"projectId":"p"})"),
            R"("reject":"command canvas_get_photo_sources missing required key boardId")");

  const std::string snapshot = call(h, "canvas_snapshot", R"({"projectId":"p","boardId":"b-late"})");
  // The compared text stops at the revision, whose value is checked further down.
  ASSERT_TRUE(snapshot.starts_with(R"("resolve":{"board":{"id":"b-late","project_id":"p","title":"Late",)"
                                   R"("state":"official","owning_task_id":null,"revision":)"))
      << snapshot;
  const json::Value snap = json::parse(snapshot.substr(10));
  std::vector<std::string> keys;
  // Parsed a second time because this form keeps the members in the order sent.
  const json::Ordered ordered = json::parse_ordered(snapshot.substr(10));
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"board", "nodes", "annotations", "photoSources"}));
  EXPECT_EQ(snap["nodes"], json::parse(nodes.substr(10)));
  EXPECT_EQ(snap["annotations"], notes);
  EXPECT_EQ(snap["photoSources"].size(), 1u);
  // A new board starts at 1, as b-q shows above, so 1 + 6 = 7. The hidden node counts too, while
  // the four annotations and the `updated_at` change do not.
  EXPECT_EQ(snap["board"]["revision"], 7);  // six node inserts through the triggers
  // b-q exists, but in project q. The answer is the same as for the unknown id below, so it does
  // not tell the two cases apart.
  EXPECT_EQ(call(h, "canvas_snapshot", R"({"projectId":"p","boardId":"b-q"})"),
            R"("reject":{"code":"NOT_FOUND","message":"画布不存在","retriable":false})");
  EXPECT_EQ(call(h, "canvas_snapshot", R"({"projectId":"p","boardId":"nope"})"),
            R"("reject":{"code":"NOT_FOUND","message":"画布不存在","retriable":false})");
  const std::string empty = call(h, "canvas_snapshot", R"({"projectId":"p","boardId":"b-tie1"})");
  EXPECT_TRUE(empty.ends_with(R"(,"nodes":[],"annotations":[],"photoSources":[]})")) << empty;

  // A row that cannot be mapped fails the read whole.
  {
    store::Lease db = store->lease();
    // The update itself goes through; the text in a number column only fails when the row is read.
    // One bad node must fail the snapshot as well, not just shorten its list.
    db.exec("UPDATE canvas_nodes SET x='left' WHERE id='n-top'");
  }
  const std::string prefix = R"("reject":{"code":"DATABASE","message":"本地数据库操作失败：)";
  EXPECT_TRUE(call(h, "canvas_get_nodes", R"({"boardId":"b-late"})").starts_with(prefix));
  EXPECT_TRUE(call(h, "canvas_snapshot", R"({"projectId":"p","boardId":"b-late"})").starts_with(prefix));
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST_F(CanvasCommands, PhotoTiles) {
  const PhotoRow wide = photo("ph1", "p", "a1", jpeg("wide.jpg", 1000, 600));
  const PhotoRow small = photo("ph2", "p", "a2", jpeg("small.jpg", 200, 100));
  photo("ph3", "q", "a3");
  HarnessProcess h(home.path());

  const fs::path dir = fs::path(wide.preview_path).parent_path();
  // The name holds the photo's content hash, then the level and the two tile coordinates, and the
  // file lies beside the preview.
  const fs::path tile = dir / ("v3." + wide.content_sha256 + ".1.1.1.jpg");
  // The size fits a level of 500 by 300, half the original's 1000 by 600, cut into tiles of 256:
  // the last one is 500 - 256 = 244 wide and 300 - 256 = 44 high.
  const std::string reply = R"("resolve":{"path":")" + tile.string() + R"(","width":244,"height":44})";
  const std::string args = R"({"projectId":"p","assetId":"a1","level":1,"x":1,"y":1})";
  EXPECT_EQ(call(h, "canvas_photo_tile", args), reply);
  ASSERT_TRUE(fs::is_regular_file(tile));
  const auto written = fs::last_write_time(tile);
  EXPECT_EQ(call(h, "canvas_photo_tile", args), reply);
  // An unchanged write time shows that the second request was answered from the existing file and
  // did not render it again.
  EXPECT_EQ(fs::last_write_time(tile), written);

  // A photo smaller than one tile gives a tile of its own size, without padding or enlarging, and
  // has no level 1.
  const json::Value whole = resolved(h, "canvas_photo_tile", R"({"projectId":"p","assetId":"a2","level":0,"x":0,"y":0})");
  EXPECT_EQ(whole["width"], 200);
  EXPECT_EQ(whole["height"], 100);
  EXPECT_EQ(call(h, "canvas_photo_tile", R"({"projectId":"p","assetId":"a2","level":1,"x":0,"y":0})"),
            R"("reject":{"code":"VALIDATION_ERROR","message":"层级 1 超出金字塔","retriable":false})");
  EXPECT_FALSE(fs::exists(dir / ("v3." + small.content_sha256 + ".1.0.0.jpg")));
  // An asset of another project and one that does not exist get the same answer.
  for (const char* other : {R"({"projectId":"p","assetId":"a3","level":0,"x":0,"y":0})",
                            R"({"projectId":"p","assetId":"zz","level":0,"x":0,"y":0})"})
    EXPECT_EQ(call(h, "canvas_photo_tile", other),
              R"("reject":{"code":"NOT_FOUND","message":"画布资产不属于此项目","retriable":false})");
  // 300 is above 255, the largest u8, so the argument is refused while it is being read, before
  // the pyramid's levels matter.
  EXPECT_EQ(call(h, "canvas_photo_tile", R"({"projectId":"p","assetId":"a1","level":300,"x":0,"y":0})"),
            R"("reject":"invalid args `level` for command `canvas_photo_tile`: invalid value: integer `300`, expected u8")");

  // A link planted at a tile's name is no tile: the tile is rendered in its place, and what the link
  // pointed to is neither answered nor touched.
  const fs::path secret = dir.parent_path() / "secret.txt";
  write_file(secret, "secret");
  const fs::path planted = dir / ("v3." + wide.content_sha256 + ".1.0.0.jpg");
  fs::create_symlink(secret, planted);
  EXPECT_EQ(call(h, "canvas_photo_tile", R"({"projectId":"p","assetId":"a1","level":1,"x":0,"y":0})"),
            R"("resolve":{"path":")" + planted.string() + R"(","width":256,"height":256})");
  // `symlink_status` looks at the name itself. Following the link would find a regular file even
  // if the link were still there.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(planted)));
  EXPECT_EQ(read_file(secret), "secret");

  // A tile file that is not a JPEG fails on every request and is left in place.
  const fs::path broken = dir / ("v3." + wide.content_sha256 + ".0.0.0.jpg");
  // This tile has not been requested before, so the planted file is the first thing found under
  // its name.
  write_file(broken, "not a jpeg");
  // The second round shows that the first failure did not remove or replace the file.
  for (int i = 0; i < 2; ++i) {
    const std::string r = call(h, "canvas_photo_tile", R"({"projectId":"p","assetId":"a1","level":0,"x":0,"y":0})");
    EXPECT_TRUE(r.starts_with(R"("reject":{"code":"DECODE")")) << r;
  }
  EXPECT_EQ(read_file(broken), "not a jpeg");
  // The harness ends when its input closes, and rejected requests do not change its exit code.
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0);
}

}  // namespace

}  // namespace canvas_test
