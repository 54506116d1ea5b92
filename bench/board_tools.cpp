// The board tools of a canvas task on large boards, each call as the engine runs it: inside one
// "BEGIN IMMEDIATE" transaction with the savepoint "tool_effect", through the tool dispatcher.
//   BM_CreateBoardDraft1000: "create_board_draft" copying a frozen selection of 1,000 nodes
//     (rolled back after each call, so every call copies the same selection);
//   BM_GetBoard1000: "get_board" of a draft of 1,000 visible nodes;
//   BM_Place300On1000: "place_photos_on_board" with 300 placements on that draft (rolled back).
// No command of the command table reaches a tool call but a model's round of an agent task; the
// figure of a call through the harness is its receipt's `durationMs` (bench_board_tools_harness
// where the harness can start canvas tasks).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/policy/canvas_instructions.h"
#include "agent/policy/task_scope.h"
#include "agent/policy/tool_registry.h"
#include "agent/store.h"
#include "agent/tools/tools.h"
#include "base/uuid.h"
#include "canvas/canvas.h"
#include "store/db.h"
#include "store/json_text.h"

using namespace halvesta;
namespace fs = std::filesystem;
using json::Value;

namespace {

constexpr int kNodes = 1000;
constexpr int kPhotos = 300;

std::string photo(int i) { return "photo-" + std::to_string(i); }

// Project "p" with 300 photos, each with its master asset; a person's board "pb" of 1,000 nodes
// (photos, texts, and groups of ten) frozen whole into the grant of the running canvas task "t".
struct Fixture {
  fs::path root = fs::temp_directory_path() / ("halvesta-bench-boards-" + base::uuid_v4());
  store::Store store;
  std::string draft;

  Fixture() : store((fs::create_directories(root), store::Store::open(root / store::kDatabaseFileName))) {
    std::vector<std::string> photos;
    for (int i = 0; i < kPhotos; ++i) photos.push_back(photo(i));
    store::Lease db = store.lease();
    {
      store::Transaction tx(db);
      db.exec("INSERT INTO projects(id,title,created_at,updated_at) VALUES('p','P','t','t')");
      for (int i = 0; i < kPhotos; ++i) {
        db.prepare("INSERT INTO photos(id,project_id,import_index,original_path,filename,file_size,content_sha256,width,"
                   "height,thumbnail_path,preview_path,created_at) VALUES(?,'p',?,?,'a.jpg',1,?,10,10,'/t','/p','t')")
            .bind(1, photo(i))
            .bind(2, i)
            .bind(3, "/o/" + std::to_string(i))
            .bind(4, store::fingerprint(Value(photo(i))))
            .run();
        db.prepare("INSERT INTO source_assets(id,project_id,content_sha256,original_locator,file_size,width,height,created_at) "
                   "VALUES(?,'p',?,'[]',1,1,1,'t')")
            .bind(1, "asset-" + std::to_string(i))
            .bind(2, store::fingerprint(Value(photo(i))))
            .run();
        db.prepare("INSERT INTO asset_aliases(photo_id,asset_id) VALUES(?,?)").bind(1, photo(i)).bind(2, "asset-" + std::to_string(i)).run();
      }
      db.prepare("INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,target_count,"
                 "state,reason,budget_json,usage_json,created_at,updated_at) VALUES('t','p','g',1,?,'[]',10,'running','r',"
                 "'{}','{}','t','t')")
          .bind(1, store::encode(Value(photos)))
          .run();
      db.exec("INSERT INTO boards(id,project_id,title,state,created_at,updated_at) VALUES('pb','p','Person','official','t','t')");
      auto node = db.prepare(
          "INSERT INTO canvas_nodes(id,board_id,node_type,x,y,width,height,z_order,asset_id,content_json,children_json,"
          "created_at,updated_at) VALUES(?,'pb',?,?,?,200,150,?,?,?,?,'t','t')");
      for (int i = 0; i < kNodes; ++i) {
        const bool group = i % 10 == 9;
        const bool has_photo = !group && i % 2 == 0;
        Value children = Value::array();
        for (int k = i - 9; group && k < i; ++k) children.push_back("n" + std::to_string(k));
        node.reset();
        node.bind(1, "n" + std::to_string(i)).bind(2, group ? "group" : has_photo ? "photo" : "text");
        node.bind(3, static_cast<double>(i % 40) * 220).bind(4, static_cast<double>(i / 40) * 170).bind(5, i);
        node.bind(6, has_photo ? std::optional<std::string>("asset-" + std::to_string(i % kPhotos)) : std::nullopt);
        node.bind(7, has_photo ? std::optional<std::string>() : std::optional<std::string>(R"({"text":"说明文字"})"));
        node.bind(8, group ? std::optional<std::string>(store::encode(children)) : std::nullopt);
        node.run();
      }
      agent::Task task = agent::load(db, "t");
      agent::policy::TaskGrant g = agent::policy::task_scope::defaults(task);
      g.tools.insert(g.tools.end(), agent::policy::kCanvasTools.begin(), agent::policy::kCanvasTools.end());
      g.toolContractSha256 = agent::policy::ToolRegistry::grant_digest(g.tools);
      g.canvas = true;
      g.canvasPromptSha256 = agent::policy::canvas_instructions::sha256();
      agent::policy::BoardBaseline b;
      auto board = db.prepare("SELECT * FROM boards WHERE id='pb'");
      board.require_row();
      b.board = canvas::to_value(canvas::board_from_row(board));
      b.nodes = Value::array();
      auto nodes = db.prepare("SELECT * FROM canvas_nodes WHERE board_id='pb' ORDER BY rowid");
      std::vector<std::string> selected;
      for (const canvas::CanvasNode& n : canvas::nodes_from(nodes)) {
        b.nodes.push_back(canvas::to_value(n));
        selected.push_back(n.id);
      }
      g.source = agent::CanvasTaskSource{"pb", b.board["revision"].get<std::int64_t>(), selected};
      g.sourceSha256 = store::fingerprint(Value(agent::policy::text(b)));
      db.prepare("INSERT INTO agent_task_grants VALUES('t','p',?,?,'t')")
          .bind(1, store::encode(agent::policy::text(g)))
          .bind(2, store::encode(agent::policy::text(b)))
          .run();
      tx.commit();
    }
    // The draft the reads and placements use: the copy of the whole selection, kept.
    draft = call(db, "create_board_draft", {{"project_id", "p"}, {"title", "草案"}}, true)["board_id"];
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // One tool call as the engine makes it; committed only when `keep`.
  static Value call(store::Lease& db, const std::string& name, Value args, bool keep = false) {
    store::Transaction tx(db);
    db.exec("SAVEPOINT tool_effect");
    agent::Task task = agent::load(db, "t");
    Value out = agent::tools::execute(db, task, {"call-" + base::uuid_v4(), name, std::move(args)});
    db.exec("RELEASE tool_effect");
    if (keep) tx.commit();
    return out;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CreateBoardDraft1000(benchmark::State& state) {
  Fixture& f = fixture();
  store::Lease db = f.store.lease();
  for (auto _ : state) {
    const Value out = Fixture::call(db, "create_board_draft", {{"project_id", "p"}, {"title", "副本"}});
    benchmark::DoNotOptimize(out);
  }
}

void BM_GetBoard1000(benchmark::State& state) {
  Fixture& f = fixture();
  store::Lease db = f.store.lease();
  for (auto _ : state) {
    const Value out = Fixture::call(db, "get_board", {{"project_id", "p"}, {"board_id", f.draft}});
    if (out["node_count"] != kNodes) state.SkipWithError("the draft does not show 1,000 nodes");
  }
}

void BM_Place300On1000(benchmark::State& state) {
  Fixture& f = fixture();
  Value placements = Value::array();
  for (int i = 0; i < 300; ++i)
    placements.push_back({{"photo_id", photo(i)}, {"x", i * 10.0}, {"y", 9000.0}, {"width", 200}, {"height", 150}});
  store::Lease db = f.store.lease();
  for (auto _ : state) {
    const Value out =
        Fixture::call(db, "place_photos_on_board", {{"project_id", "p"}, {"board_id", f.draft}, {"placements", placements}});
    if (out["placed_count"] != 300) state.SkipWithError("not every photo was placed");
  }
}

}  // namespace

BENCHMARK(BM_CreateBoardDraft1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GetBoard1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Place300On1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
