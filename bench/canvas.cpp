// The board view through the command table, as the page calls it:
// - BM_Snapshot: "canvas_snapshot" of a board of 5,000 visible nodes (1,000 photo nodes over 500
//   assets) and 1,000 comments, reply text included;
// - BM_ExistingTile: "canvas_photo_tile" of a tile already in the cache;
// - BM_ViewOf24MP: the 24 level-0 tiles that fill a 1440 × 960 view of a 24-megapixel JPEG, asked
//   at once, with a "canvas_snapshot" of the same board asked while they render. Each iteration
//   uses an original of new content (one more byte after its end), so no tile and no decoded level
//   is reused. It reports the time until the last tile answered, the snapshot's answer time, and
//   the process's peak resident memory during the view (reset before it);
// - BM_SnapshotThroughHarness, BM_ViewThroughHarness: the snapshot and the view through
//   halvesta-headless (JSON lines), timed from the call's line to its reply line.
//
// - the canvas command pipeline, "canvas_execute" on a board of 5,000 nodes whose operation log
//   holds 10,000 rows, with 10,000 audited commands: BM_MoveOneNode (a one-node "MoveNodes"),
//   BM_AddText300 (300 "AddText" in one command), BM_Move300AndUndo (a "MoveNodes" of 300 nodes,
//   then its "Undo"), BM_Replay2MiB (a request of about 2 MiB sent again, answered from the
//   audit row). Each reports the process's peak resident memory above its level before the call.
//
// Medians are reported as counters ("median_ms"); run with --benchmark_filter to pick one.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/uuid.h"
#include "platform/image_codecs.h"
#include "platform/queued_dialogs.h"
#include "shell/backend.h"
#include "shell/commands.h"
#include "store/db.h"
#include "support/harness_client.h"
#include "support/application_main.h"

using namespace halvesta;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Canvas commands are run on seeded boards and timed, either in this process through a
// shell::CommandTable or in a headless process through a client. The in-process benchmarks share
// one Fixture; Pipeline adds a second, heavily logged board to its store and carries the revision
// from each receipt into the next request. HarnessFixture writes a separate database before its
// process starts. Memory figures come from /proc: the high-water mark is reset before the measured
// work and read after it.
struct NoEvents : platform::EventSink {
  void emit(std::string_view, const json::Value&) override {}
  void channel(std::string_view, std::uint64_t, const json::Value&) override {}
};
struct NoBrowser : platform::BrowserOpener {
  bool open(const std::string&) override { return true; }
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The vector is taken by value, so sorting leaves the caller's samples in order. An even count
// gives the upper middle value, index 25 of 50, and an empty one gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Resident-memory high-water mark of the process in MiB; reset by `reset_peak`.
double peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The prefix "VmHWM:" is six characters long; std::stod skips the blanks after it and stops at
  // the unit. The kernel reports kB, so 204800 becomes 200 MiB. If the line is not found, the
  // result is 0.
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}
// On Linux, writing 5 to clear_refs sets the high-water mark back to the current resident size. It
// does so for the whole process, so memory held by other threads counts in the next reading too.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Project "p": 500 photos, each with its own asset; board "b" with 1,000 photo nodes (two per
// asset), 4,000 text nodes and 1,000 comments, written as the canvas pipeline writes them.
void seed_board(store::Store& store) {
  // Everything is written in one transaction through prepared statements that are reset before
  // each new row. Both the in-process fixture and the harness fixture use this, so the same
  // snapshot arguments fit either database.
  store::Lease db = store.lease();
  store::Transaction tx(db);
  db.exec("INSERT INTO projects(id,title,brief,revision,created_at,updated_at,tags_json) VALUES('p','Board','',1,"
          "'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00','[]')");
  db.exec("INSERT INTO boards(id,project_id,title,state,created_at,updated_at) VALUES('b','p','Board','draft',"
          "'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
  store::Statement photo = db.prepare(
      "INSERT INTO photos(id,project_id,import_index,original_path,filename,file_size,content_sha256,width,height,"
      "thumbnail_path,preview_path,created_at) VALUES(?1,'p',?2,'/originals/'||?1||'.jpg',?1||'.jpg',1000,?3,6000,"
      "4000,'/cache/'||?3||'-320.jpg','/cache/'||?3||'-1400.jpg','2026-01-01T00:00:00+00:00')");
  store::Statement asset = db.prepare(
      "INSERT INTO source_assets(id,project_id,content_sha256,original_locator,file_size,width,height,created_at) "
      "VALUES(?1,'p',?2,'[]',1000,6000,4000,'2026-01-01T00:00:00+00:00')");
  store::Statement alias = db.prepare("INSERT INTO asset_aliases(photo_id,asset_id) VALUES(?,?)");
  for (int i = 0; i < 500; ++i) {
    const std::string id = "ph" + std::to_string(i);
    // The digest is taken from the id and no image file is written, so these photos serve
    // snapshots only. Photos whose tiles are rendered come from `add_big_photo`. Photo and asset
    // share the digest, as both describe the same content.
    const std::string digest = base::sha256_hex(id);
    photo.reset();
    photo.bind(1, id).bind(2, i + 1).bind(3, digest).run();
    asset.reset();
    asset.bind(1, "a" + std::to_string(i)).bind(2, digest).run();
    alias.reset();
    alias.bind(1, id).bind(2, "a" + std::to_string(i)).run();
  }
  store::Statement node = db.prepare(
      "INSERT INTO canvas_nodes(id,board_id,node_type,x,y,width,height,rotation,z_order,asset_id,content_json,"
      "style_json,created_at,updated_at) VALUES(?,'b',?,?,?,240.5,160.25,0,?,?,?,?,'2026-01-01T00:00:00+00:00',"
      "'2026-01-01T00:00:00+00:00')");
  for (int i = 0; i < 5000; ++i) {
    // Every fifth node shows a photo, 1,000 of the 5,000. The asset index (i / 5) % 500 wraps
    // once, so nodes 0 and 2500 both show "a0".
    const bool is_photo = i % 5 == 0;
    node.reset();
    // Adding i to a twelve-digit base keeps the last group at twelve digits, so each id has the
    // length of a UUID.
    node.bind(1, "0f5e2b7c-1d3a-4c8e-9b6f-" + std::to_string(100000000000 + i))
        .bind(2, is_photo ? "photo" : "text")
        .bind(3, (i % 100) * 250.5)
        .bind(4, (i / 100) * 170.25)
        .bind(5, i)
        .bind(6, is_photo ? std::optional<std::string>("a" + std::to_string((i / 5) % 500)) : std::nullopt)
        .bind(7, is_photo ? std::optional<std::string>() : std::optional<std::string>(
                                                               R"({"text":"第 )" + std::to_string(i) + R"( 张的说明"})"))
        .bind(8, is_photo ? std::optional<std::string>() : std::optional<std::string>(R"({"fontSize":14})"))
        .run();
  }
  store::Statement note = db.prepare(
      "INSERT INTO board_annotations(id,board_id,anchor_type,x,y,author,body,resolved,created_at) "
      "VALUES(?,'b','board',?,?,'ana',?,?,?)");
  // Every seventh comment is resolved, 143 in all. The seconds are 10 + i % 50, which stays
  // between 10 and 59 and so needs no zero padding.
  for (int i = 0; i < 1000; ++i) {
    note.reset();
    note.bind(1, "c" + std::to_string(i))
        .bind(2, i * 3.5)
        .bind(3, i * 1.25)
        .bind(4, "这一组的第 " + std::to_string(i) + " 条意见")
        .bind(5, i % 7 == 0 ? 1 : 0)
        .bind(6, "2026-01-02T00:00:" + std::to_string(10 + i % 50) + "+00:00")
        .run();
  }
  tx.commit();
}
struct Fixture {

  Fixture() : root(fs::temp_directory_path() / ("halvesta-bench-canvas-" + std::to_string(::getpid()))) {
    fs::create_directories(root / "cache");
    // The store starts as a local because the engine is built from it. It is then moved into the
    // backend, and later code must go through backend->store.
    store::Store store = store::Store::open(root / store::kDatabaseFileName);
    auto cloud = cloud::CloudAuth::create(cloud::kOfficialOrigin, "app.corvalen.halvesta.studio");
    agent::engine::AgentEngine engine = agent::engine::AgentEngine::hosted(store, cloud);
    backend = std::make_unique<shell::Backend>(
        shell::Backend{std::move(cloud), std::move(engine), std::move(store), root / "cache"});
    // The table is built over the backend, `app` and `runtime`. The latter two are members with
    // default initialisers and so are ready before the constructor body runs, although they are
    // declared further down.
    table = std::make_unique<shell::CommandTable>(*backend, app, runtime);
    seed_board(backend->store);
  }
  ~Fixture() {
    // The table goes first because it works on the backend; the store is closed next, and only
    // then is its directory removed.
    table.reset();
    backend->store.close();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // Starts one call; its reply (and the time it came) arrives in the future.
  struct Timed {
    shell::CommandReply reply;
    // Stamped in the callback when the reply arrives, so a reply that waits in its future while
    // others are collected keeps its true time.
    Clock::time_point at;
  };
  // The promise sits in a shared_ptr because the callback outlives this function and may have to
  // be copied, which a promise itself does not allow.
  std::future<Timed> start(const std::string& name, const json::Value& args) {
    auto done = std::make_shared<std::promise<Timed>>();
    std::future<Timed> f = done->get_future();
    table->dispatch(name, args, [done](shell::CommandReply r) { done->set_value({std::move(r), Clock::now()}); });
    return f;
  }
  shell::CommandReply call(const std::string& name, const json::Value& args) { return start(name, args).get().reply; }

  fs::path root;
  std::unique_ptr<shell::Backend> backend;
  NoEvents events;
  platform::QueuedDialogs dialogs;
  NoBrowser browser;
  platform::AssetScope assets;
  // Built from the four members above it, so it has to stay declared after them.
  shell::AppHandle app{events, dialogs, browser, assets};
  base::WorkerPool runtime{base::default_worker_count()};
  std::unique_ptr<shell::CommandTable> table;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

const json::Value kSnapshotArgs = {{"projectId", "p"}, {"boardId", "b"}};

void BM_Snapshot(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<double> times;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto t = Clock::now();
    // The sample covers dispatching, the command itself and handing the reply back to this thread.
    const shell::CommandReply r = f.call("canvas_snapshot", kSnapshotArgs);
    times.push_back(ms_since(t));
    if (!r.ok) state.SkipWithError(r.json_text().c_str());
    bytes = r.text.size();
  }
  state.counters["median_ms"] = median(times);
  state.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_Snapshot)->Iterations(50)->Unit(benchmark::kMillisecond);

// A 24-megapixel JPEG of a smooth pattern (quality 90), written once.
const std::string& big_jpeg() {
  // The picture is encoded on first use only. Its raw form is 6000 × 4000 × 3 = 72,000,000 bytes,
  // which are released once the lambda returns the JPEG.
  static const std::string bytes = [] {
    platform::Image img;
    img.width = 6000;
    img.height = 4000;
    img.layout = platform::PixelLayout::Rgb;
    img.data.resize(static_cast<std::size_t>(img.width) * img.height * 3);
    for (std::uint32_t y = 0; y < img.height; ++y)
      for (std::uint32_t x = 0; x < img.width; ++x) {
        std::uint8_t* p = &img.data[(static_cast<std::size_t>(y) * img.width + x) * 3];
        // The divisors keep the first two channels within a byte: 5999 / 24 and 3999 / 16 are both
        // 249. The third channel repeats every 256 pixels along either axis.
        p[0] = static_cast<std::uint8_t>(x / 24);
        p[1] = static_cast<std::uint8_t>(y / 16);
        p[2] = static_cast<std::uint8_t>((x + y) % 256);
      }
    return platform::encode_jpeg(img, 90);
  }();
  return bytes;
}

// A photo of "p" with asset `asset` whose original (in `folder`) is the big JPEG plus `extra`
// trailing bytes; its previews would be in `cache`.
void add_big_photo(store::Store& store, const fs::path& folder, const fs::path& cache, const std::string& asset,
                   int extra) {
  // Import indexes start at 1001, above the 1 to 500 that `seed_board` uses in the same project.
  static int imported = 1000;
  const fs::path original = folder / (asset + ".jpg");
  std::string bytes = big_jpeg();
  // Bytes after the end of the JPEG change its digest but not its picture. Each photo in a
  // database therefore needs its own `extra`: the tile benchmark uses 1, the in-process views 2
  // and up, the harness views 101 to 103.
  bytes.append(static_cast<std::size_t>(extra), '\0');
  std::ofstream(original, std::ios::binary) << bytes;
  // The digest covers the padded bytes, exactly what was written to the file, and also names the
  // two preview paths.
  const std::string digest = base::sha256_hex(bytes);
  store::Lease db = store.lease();
  db.prepare("INSERT INTO photos(id,project_id,import_index,original_path,filename,file_size,content_sha256,width,"
             "height,thumbnail_path,preview_path,created_at) VALUES(?1,'p',?6,?2,'big.jpg',1,?3,6000,4000,?4,?5,"
             "'2026-01-01T00:00:00+00:00')")
      .bind(6, ++imported)
      .bind(1, "photo-" + asset)
      .bind(2, original.string())
      .bind(3, digest)
      .bind(4, (cache / (digest + "-320.jpg")).string())
      .bind(5, (cache / (digest + "-1400.jpg")).string())
      .run();
  db.prepare("INSERT INTO source_assets(id,project_id,content_sha256,original_locator,file_size,width,height,"
             "created_at) VALUES(?,'p',?,'[]',1,6000,4000,'2026-01-01T00:00:00+00:00')")
      .bind(1, asset)
      .bind(2, digest)
      .run();
  db.prepare("INSERT INTO asset_aliases(photo_id,asset_id) VALUES(?,?)").bind(1, "photo-" + asset).bind(2, asset).run();
}
void add_big_photo(Fixture& f, const std::string& asset, int extra) {
  add_big_photo(f.backend->store, f.root, f.root / "cache", asset, extra);
}

json::Value tile_args(const std::string& asset, int level, int x, int y) {
  return {{"projectId", "p"}, {"assetId", asset}, {"level", level}, {"x", x}, {"y", y}};
}

void BM_ExistingTile(benchmark::State& state) {
  Fixture& f = fixture();
  add_big_photo(f, "tile-asset", 1);
  const json::Value args = tile_args("tile-asset", 3, 1, 1);
  // This first call renders the tile and puts it into the cache, so the loop measures only calls
  // that find it there.
  if (!f.call("canvas_photo_tile", args).ok) state.SkipWithError("first render failed");
  std::vector<double> times;
  for (auto _ : state) {
    const auto t = Clock::now();
    const shell::CommandReply r = f.call("canvas_photo_tile", args);
    times.push_back(ms_since(t));
    if (!r.ok) state.SkipWithError(r.json_text().c_str());
  }
  state.counters["median_ms"] = median(times);
}
BENCHMARK(BM_ExistingTile)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_ViewOf24MP(benchmark::State& state) {
  Fixture& f = fixture();
  int serial = 0;
  std::vector<double> all, snapshot, peak;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string asset = "view-" + std::to_string(++serial);
    // Writing and hashing the new original takes place while the timer is paused. The serial
    // number starts at 1, so the padding is 2, 3 and 4 bytes over the three iterations.
    add_big_photo(f, asset, 1 + serial);
    // Reset after the photo is prepared, so that the temporary copy of the JPEG does not set the
    // peak. The figure is the absolute peak of the process, not the rise above an earlier level.
    reset_peak();
    state.ResumeTiming();
    const auto t = Clock::now();
    // Four rows of six columns are requested without waiting for any reply, which makes the 24
    // tiles compete for the workers.
    std::vector<std::future<Fixture::Timed>> tiles;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 6; ++x) tiles.push_back(f.start("canvas_photo_tile", tile_args(asset, 0, x, y)));
    // The snapshot has its own start time, so queueing the tiles is not charged to it.
    const auto asked = Clock::now();
    std::future<Fixture::Timed> snap = f.start("canvas_snapshot", kSnapshotArgs);
    Clock::time_point last = t;
    for (auto& tile : tiles) {
      Fixture::Timed r = tile.get();
      if (!r.reply.ok) state.SkipWithError(r.reply.json_text().c_str());
      // Futures are collected in the order of asking, but replies can come in another order, so
      // the view's end is the latest stamp rather than the last one read.
      last = std::max(last, r.at);
    }
    const Fixture::Timed s = snap.get();
    all.push_back(std::chrono::duration<double, std::milli>(last - t).count());
    snapshot.push_back(std::chrono::duration<double, std::milli>(s.at - asked).count());
    peak.push_back(peak_mib());
  }
  state.counters["all_tiles_ms"] = median(all);
  state.counters["snapshot_ms"] = median(snapshot);
  state.counters["peak_MiB"] = *std::max_element(peak.begin(), peak.end());
}
BENCHMARK(BM_ViewOf24MP)->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- the canvas command pipeline ------------------------------------------------------------

double rss_mib() {
  // Reads the current resident size rather than the peak; otherwise it is parsed like `peak_mib`,
  // kB divided by 1024.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Board "pipe" of project "p": 5,000 text nodes, 10,000 logged moves grouped under 10,000 audited
// commands (one operation id each), written as the pipeline writes them. Node i is "pipe-<i>".
struct Pipeline {
  Fixture& f;
  // The base for the next request. It has to follow the board's stored revision, so commands that
  // change the board go through `execute`, which updates it.
  std::int64_t revision = 1;

  explicit Pipeline(Fixture& fixture) : f(fixture) {
    store::Lease db = f.backend->store.lease();
    store::Transaction tx(db);
    db.exec("INSERT INTO boards(id,project_id,title,state,created_at,updated_at) VALUES('" + board() +
            "','p','Pipeline','draft','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
    store::Statement node = db.prepare(
        "INSERT INTO canvas_nodes(id,board_id,node_type,x,y,width,height,rotation,z_order,content_json,created_at,"
        "updated_at) VALUES(?,?,'text',?,?,200,100,0,?,?,'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
    for (int i = 0; i < 5000; ++i) {
      node.reset();
      node.bind(1, "pipe-" + std::to_string(i)).bind(2, board()).bind(3, (i % 100) * 250.0).bind(4, (i / 100) * 150.0);
      node.bind(5, i + 1).bind(6, R"({"text":"第 )" + std::to_string(i) + R"( 条"})").run();
    }
    // One id serves as both command id and idempotency key. Entry i goes from revision i + 1 to i
    // + 2, so the last one, i = 9999, ends at 10001.
    store::Statement event = db.prepare(
        "INSERT INTO canvas_command_events(command_id,idempotency_key,project_id,board_id,actor,base_revision,"
        "revision,request_json,receipt_json,created_at) VALUES(?1,?1,'p',?2,'human',?3,?3+1,?4,?5,"
        "'2026-01-01T00:00:00+00:00')");
    store::Statement op_id = db.prepare("INSERT INTO canvas_operation_ids(op_id,command_id) VALUES(?,?)");
    store::Statement log = db.prepare(
        "INSERT INTO canvas_op_log(id,project_id,board_id,op_type,op_data,undo_data,undone,created_at,command_group) "
        "VALUES(?1,'p',?2,'move',?3,?3,0,'2026-01-01T00:00:00+00:00',?4)");
    for (int i = 0; i < 10000; ++i) {
      const std::string command = base::uuid_v4(), op = base::uuid_v4();
      // The index wraps at 5,000, so each node appears in two logged moves. The same text is bound
      // as both the operation and its undo data.
      const std::string data = R"({"dx":1.0,"dy":1.0,"nodeIds":["pipe-)" + std::to_string(i % 5000) + R"("]})";
      event.reset();
      event.bind(1, command).bind(2, board()).bind(3, i + 1);
      event.bind(4, R"({"schemaVersion":3,"commandId":")" + command + R"(","operations":[{"opId":")" + op + R"("}]})");
      event.bind(5, R"({"commandId":")" + command + R"(","results":[null]})").run();
      op_id.reset();
      op_id.bind(1, op).bind(2, command).run();
      log.reset();
      log.bind(1, base::uuid_v4()).bind(2, board()).bind(3, data).bind(4, command);
      log.run();
    }
    // Member and row are both set to the revision where the log ends; if they differed, the first
    // request would carry a base that is not the board's.
    revision = 10001;
    db.exec("UPDATE boards SET revision=10001 WHERE id='" + board() + "'");
    tx.commit();
  }
  static std::string board() { return "7d3f0a52-9c1e-4b6a-8f2d-5e4c3b2a1f00"; }

  // Each request gets fresh command, idempotency and operation ids, so the pipeline sees a new
  // command. The base revision is read at this moment, so a request must be built after the
  // previous command has been executed.
  json::Value request(std::vector<json::Value> actions) const {
    json::Value r = {{"schemaVersion", 3},       {"commandId", base::uuid_v4()}, {"idempotencyKey", base::uuid_v4()},
                     {"projectId", "p"},         {"boardId", board()},           {"baseRevision", revision},
                     {"operations", json::Value::array()}};
    for (json::Value& a : actions) r["operations"].push_back({{"opId", base::uuid_v4()}, {"action", std::move(a)}});
    return r;
  }
  static json::Value action(const char* type, json::Value data) {
    data["boardId"] = board();
    return {{"type", type}, {"data", std::move(data)}};
  }
  // Names `count` consecutive nodes from `first`; first + count must not exceed 5,000, the number
  // of nodes seeded.
  static json::Value move(int first, int count) {
    json::Value ids = json::Value::array();
    for (int i = 0; i < count; ++i) ids.push_back("pipe-" + std::to_string(first + i));
    return action("MoveNodes", {{"nodeIds", ids}, {"dx", 1.5}, {"dy", -0.5}});
  }
  // Runs one command; its receipt's revision becomes the next base.
  shell::CommandReply execute(const json::Value& request, benchmark::State& state) {
    // A rejected command marks the benchmark as failed and leaves `revision` as it was, since
    // there is no new receipt to read.
    shell::CommandReply r = f.call("canvas_execute", {{"request", request}});
    if (!r.ok) {
      state.SkipWithError(r.json_text().c_str());
      return r;
    }
    revision = json::parse(r.json_text())["revision"].get<std::int64_t>();
    return r;
  }
};

Pipeline& pipeline() {
  // The shared fixture is complete before this object is, so at exit it is destroyed after it and
  // the reference `f` stays valid.
  static Pipeline p(fixture());
  return p;
}

// Runs `body` once per iteration; its median and the peak memory it held above the level before.
template <typename Body>
void timed(benchmark::State& state, Body body, const char* counter = "median_ms") {
  std::vector<double> times;
  double held = 0;
  for (auto _ : state) {
    // The resident size is read and the peak reset before the clock starts, so neither file access
    // is in the sample. The difference taken after the call is what the process held on top; the
    // largest value over the iterations is reported, not a median.
    const double before = rss_mib();
    reset_peak();
    const auto t = Clock::now();
    body();
    times.push_back(ms_since(t));
    held = std::max(held, peak_mib() - before);
  }
  state.counters[counter] = median(times);
  state.counters["held_MiB"] = held;
}

void BM_MoveOneNode(benchmark::State& state) {
  Pipeline& p = pipeline();
  int i = 0;
  // Building the request is part of the timed body here. Each iteration moves another node,
  // beginning with "pipe-0".
  timed(state, [&] { p.execute(p.request({Pipeline::move(i++ % 5000, 1)}), state); });
}
BENCHMARK(BM_MoveOneNode)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_AddText300(benchmark::State& state) {
  Pipeline& p = pipeline();
  std::vector<json::Value> adds;
  for (int i = 0; i < 300; ++i)
    adds.push_back(Pipeline::action("AddText", {{"nodeType", "sticky"}, {"x", i * 10.0}, {"y", 5.0}, {"width", 120},
                                                {"height", 80}, {"content", "新的便签 " + std::to_string(i)}}));
  // The actions are copied into a new request each time, with new ids, so each successful command
  // adds 300 more notes. The board therefore grows by up to 3,000 nodes over the ten iterations.
  timed(state, [&] { p.execute(p.request(adds), state); });
}
BENCHMARK(BM_AddText300)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_Move300AndUndo(benchmark::State& state) {
  Pipeline& p = pipeline();
  std::vector<double> moves, undos;
  double held = 0;
  int round = 0;
  for (auto _ : state) {
    const double before = rss_mib();
    reset_peak();
    // The remainder is at most 4699, so the highest node named is 4699 + 299 = 4998, which exists.
    // Ten rounds start at 0, 300 and so on up to 2700. This request is built before the clock
    // starts.
    const json::Value move = p.request({Pipeline::move((round++ * 300) % 4700, 300)});
    auto t = Clock::now();
    p.execute(move, state);
    moves.push_back(ms_since(t));
    // The undo can be built only now, because the move has just advanced the revision that it must
    // name as its base.
    const json::Value undo = p.request({Pipeline::action("Undo", json::Value::object())});
    t = Clock::now();
    const shell::CommandReply r = p.execute(undo, state);
    undos.push_back(ms_since(t));
    // A successful reply alone does not prove that anything was undone, so the receipt is searched
    // for a single true result.
    if (r.ok && r.json_text().find("[true]") == std::string::npos) state.SkipWithError("the undo took nothing back");
    held = std::max(held, peak_mib() - before);
  }
  state.counters["move_ms"] = median(moves);
  state.counters["undo_ms"] = median(undos);
  state.counters["held_MiB"] = held;
}
BENCHMARK(BM_Move300AndUndo)->Iterations(10)->Unit(benchmark::kMillisecond);

// Sends the request without Pipeline::execute, so reading the old receipt does not touch
// p.revision.
shell::CommandReply f_call_replay(Pipeline& p, const json::Value& request) {
  return p.f.call("canvas_execute", {{"request", request}});
}

void BM_Replay2MiB(benchmark::State& state) {
  Pipeline& p = pipeline();
  std::string content;
  // The character takes three bytes in UTF-8, so each text is 6,750 bytes. Three hundred of them
  // make 2,025,000 bytes, about 1.93 MiB before the surrounding JSON.
  for (int i = 0; i < 2250; ++i) content += "字";
  std::vector<json::Value> adds;
  for (int i = 0; i < 300; ++i)
    adds.push_back(Pipeline::action("AddText", {{"nodeType", "text"}, {"x", 0.5}, {"y", 0.5}, {"width", 100},
                                                {"height", 100}, {"content", content}}));
  // Built once, so each resend carries the same command id, idempotency key and base revision.
  const json::Value request = p.request(adds);
  state.counters["request_MiB"] = static_cast<double>(request.dump().size()) / 1048576.0;
  // This first run applies the command and leaves the audit row behind; it goes through `execute`
  // so that the revision stays right for later benchmarks.
  p.execute(request, state);
  timed(state, [&] {
    const shell::CommandReply r = f_call_replay(p, request);
    if (!r.ok) state.SkipWithError(r.json_text().c_str());
  });
}
BENCHMARK(BM_Replay2MiB)->Iterations(20)->Unit(benchmark::kMillisecond);

// The same board through halvesta-headless, as the page's bridge calls it: a data root holding
// the board and the view's photos, written before the harness starts.
constexpr int kHarnessViews = 3;

// Holds the second database and the process that serves it. The board and the photos for all views
// are written up front, so the benchmarks need not write to the database while the harness has it
// open.
struct HarnessFixture {
  HarnessFixture() : home(fs::temp_directory_path() / ("halvesta-bench-canvas-harness-" + std::to_string(::getpid()))) {
    const fs::path data_root = bench::data_root_in(home);
    fs::create_directories(data_root / "cache");
    {
      store::Store store = store::Store::open(data_root / store::kDatabaseFileName);
      seed_board(store);
      for (int i = 1; i <= kHarnessViews; ++i)
        add_big_photo(store, home, data_root / "cache", "harness-view-" + std::to_string(i), 100 + i);
      // Closed here so that the seeding store is finished with the file before the client starts
      // the harness on it.
      store.close();
    }
    client = std::make_unique<bench::HarnessClient>(home);
  }
  ~HarnessFixture() {
    // The client is destroyed before its home directory is removed, since its process works on
    // files in there.
    client.reset();
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }
  fs::path home;
  std::unique_ptr<bench::HarnessClient> client;
};

HarnessFixture& harness() {
  static HarnessFixture f;
  return f;
}

void BM_SnapshotThroughHarness(benchmark::State& state) {
  HarnessFixture& f = harness();
  std::vector<double> times;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const bench::TimedReply r = f.client->call("canvas_snapshot", kSnapshotArgs);
    // The client's own measurement is used, so no clock is needed around the call.
    times.push_back(r.wall_ms);
    if (!r.ok()) state.SkipWithError(json::canonical(r.line).substr(0, 300).c_str());
    bytes = r.bytes;
  }
  state.counters["median_ms"] = median(times);
  state.counters["line_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_SnapshotThroughHarness)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_ViewThroughHarness(benchmark::State& state) {
  HarnessFixture& f = harness();
  int serial = 0;
  std::vector<double> all, snapshot;
  for (auto _ : state) {
    // Each view uses up one prepared photo, since asking for the same one again would be answered
    // from the cache. With three photos, a fourth pass stops here instead of naming an asset that
    // does not exist.
    if (serial == kHarnessViews) {
      state.SkipWithError("no fresh photo left for another view");
      break;
    }
    const std::string asset = "harness-view-" + std::to_string(++serial);
    std::vector<std::int64_t> tiles;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 6; ++x) tiles.push_back(f.client->start("canvas_photo_tile", tile_args(asset, 0, x, y)));
    const std::int64_t snap = f.client->start("canvas_snapshot", kSnapshotArgs);
    // The tiles were sent microseconds apart: the slowest one's time is the view's.
    double last = 0;
    // Replies are claimed by id, so the order in which they arrive does not matter.
    for (std::int64_t id : tiles) {
      const bench::TimedReply r = f.client->wait(id);
      if (!r.ok()) state.SkipWithError(json::canonical(r.line).substr(0, 300).c_str());
      last = std::max(last, r.wall_ms);
    }
    const bench::TimedReply s = f.client->wait(snap);
    if (!s.ok()) state.SkipWithError("the snapshot was rejected");
    all.push_back(last);
    snapshot.push_back(s.wall_ms);
  }
  state.counters["all_tiles_ms"] = median(all);
  state.counters["snapshot_ms"] = median(snapshot);
}
// The iteration count is the same constant that sets how many photos are prepared, so the two
// change together.
BENCHMARK(BM_ViewThroughHarness)->Iterations(kHarnessViews)->Unit(benchmark::kMillisecond);

}  // namespace

// The heap settings of the application's and the harness's start, under which commands run.
int main(int argc, char** argv) { return halvesta::bench::run_under_application_heap(argc, argv); }
