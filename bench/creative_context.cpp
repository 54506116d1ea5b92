// The creative context reader as a conversation task of halvesta-headless runs it (local engine,
// scripted model): one round reads "boards" of a project of 2,000 boards (its first page, and its
// last, for which every board is tested) and a "visual_overview" page of 30 photos whose stored
// observations are checked against 1400-pixel previews. Each figure is the call's receipt
// `durationMs`, the time the reader held the task's transaction; no command reaches a tool but a
// model's round of a task, so this is as far as the command table reaches it.
// The harness starts afresh each iteration, so every preview is re-encoded (no digest kept).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/uuid.h"
#include "platform/image_codecs.h"
#include "store/db.h"
#include "store/json_text.h"
#include "support/harness_client.h"
#include "vision/observations/upload_compress.h"

using namespace halvesta;
namespace fs = std::filesystem;
using json::Value;

namespace {

// The last-page read starts at kBoards - 10 = 1990, so it can list at most ten boards.
constexpr int kBoards = 2000;
// Equal to the `limit` of 30 that `read` asks for, so a single overview page can hold every photo;
// the check on the verified count relies on this.
constexpr int kPhotos = 30;

std::string photo(int i) { return "photo-" + std::to_string(i); }

// Makes a JPEG from a computed pattern. The seed shifts the red channel, so the 30 previews differ
// in their pixels.
std::string preview_jpeg(int seed) {
  platform::Image image;
  image.width = 1400;
  image.height = 933;
  // Three bytes a pixel with no row padding: 1400 * 933 * 3 = 3,918,600 bytes. The index below
  // assumes the same layout.
  image.data.resize(std::size_t{image.width} * image.height * 3);
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; ++x) {
      std::uint8_t* p = &image.data[(std::size_t{y} * image.width + x) * 3];
      // The cast wraps modulo 256: at x = 1399 the ramp gives 254, and seed 29 makes 283, stored
      // as 27.
      p[0] = static_cast<std::uint8_t>(x * 255 / image.width + seed);
      p[1] = static_cast<std::uint8_t>(y * 255 / image.height);
      p[2] = static_cast<std::uint8_t>((x ^ y) & 0xff);
    }
  return platform::encode_jpeg(image, 88);
}

// Project "p": 30 photos with previews, master assets and one verified-able observation each, and
// 2,000 boards of four nodes (two photo nodes of in-scope assets, a text and a hidden photo).
void write_project(store::Lease& db, const fs::path& previews) {
  db.exec("INSERT INTO projects(id,title,created_at,updated_at) VALUES('p','P','t','t')");
  fs::create_directories(previews);
  for (int i = 0; i < kPhotos; ++i) {
    const fs::path preview = previews / (photo(i) + ".jpg");
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before `compress_profile` reads it below.
    std::ofstream(preview, std::ios::binary) << preview_jpeg(i);
    // Derived from the photo's id, not from the preview's bytes. The photo, its asset and its
    // observation all store this same value, so it must stay one variable.
    const std::string content = store::fingerprint(Value(photo(i)));
    db.prepare("INSERT INTO photos(id,project_id,import_index,original_path,filename,file_size,content_sha256,width,"
               "height,thumbnail_path,preview_path,created_at) VALUES(?,'p',?,?,'a.jpg',1,?,1400,933,'/t',?,'t')")
        .bind(1, photo(i))
        .bind(2, i)
        .bind(3, "/o/" + std::to_string(i))
        .bind(4, content)
        .bind(5, preview.string())
        .run();
    db.prepare("INSERT INTO source_assets(id,project_id,content_sha256,original_locator,file_size,width,height,created_at) "
               "VALUES(?,'p',?,'[]',1,1,1,'t')")
        .bind(1, "asset-" + std::to_string(i))
        .bind(2, content)
        .run();
    // Board nodes name assets, not photos; this row ties asset-i back to photo-i.
    db.prepare("INSERT INTO asset_aliases(photo_id,asset_id) VALUES(?,?)").bind(1, photo(i)).bind(2, "asset-" + std::to_string(i)).run();
    const Value observation = {{"photo_id", photo(i)},
                               {"visible_facts", {"湖边的长椅", "逆光", "第 " + std::to_string(i % 5) + " 组人物"}},
                               {"interpretation", "安静的傍晚"},
                               {"uncertainty", "远处细节不清"}};
    // `preview_sha256` takes the digest of the compressed profile, not of the preview file itself.
    // It is computed from the file just written, so changing a preview afterwards would leave the
    // row stale.
    db.prepare("INSERT INTO photo_observations(photo_id,photo_hash,model_id,prompt_version,kind,observation_json,"
               "preview_sha256,created_at) VALUES(?,?,'m','m3-vision-5-upload512-q75@e','inspect_photos',?,?,'t')")
        .bind(1, photo(i))
        .bind(2, content)
        .bind(3, json::canonical(observation))
        .bind(4, agent::compress_profile(preview, false).sha256)
        .run();
  }
  // Both statements are prepared once and reset before each row, as they serve 2,000 board and
  // 8,000 node inserts.
  auto board = db.prepare("INSERT INTO boards(id,project_id,title,state,created_at,updated_at) VALUES(?,'p',?,'official','t',?)");
  auto node = db.prepare(
      "INSERT INTO canvas_nodes(id,board_id,node_type,z_order,asset_id,content_json,visible,created_at,updated_at) "
      "VALUES(?,?,?,?,?,?,?,'t','t')");
  for (int b = 0; b < kBoards; ++b) {
    const std::string id = "board-" + std::to_string(b);
    board.reset();
    // Seconds run from 10 to 59, so they always have two digits. They repeat every 50 boards
    // (board 0 and board 50 both get :10), which leaves 40 boards sharing each `updated_at`.
    board.bind(1, id).bind(2, id).bind(3, "2026-01-01T00:00:" + std::to_string(10 + b % 50)).run();
    for (int n = 0; n < 4; ++n) {
      node.reset();
      node.bind(1, id + "-n" + std::to_string(n)).bind(2, id).bind(3, n == 2 ? "text" : "photo").bind(4, n);
      // Neighbouring boards overlap in their assets, and the index wraps: board 29 gets asset-29,
      // asset-0 and, for its hidden node, asset-2. The text node names no asset.
      node.bind(5, n == 2 ? std::optional<std::string>() : std::optional<std::string>("asset-" + std::to_string((b + n) % kPhotos)));
      node.bind(6, n == 2 ? std::optional<std::string>(R"({"text":"说明"})") : std::nullopt);
      node.bind(7, n == 3 ? 0 : 1).run();
    }
  }
}

// Returns the first column of the first row. No row and a NULL both come back as an empty string,
// which the polling below takes as "not there yet".
std::string scalar(const fs::path& database, const std::string& sql) {
  store::Store s = store::Store::open_pool(database);
  store::Lease db = s.lease();
  auto st = db.prepare(sql);
  return st.step() && !st.is_null_at(0) ? st.text_at(0) : std::string();
}

// Builds one scripted tool call. `id` becomes the `call_id` by which the receipt is looked up
// later, so it must be unique within the task.
Value read(const std::string& id, const std::string& section, int offset = 0) {
  return {{"callId", id},
          {"name", "read_creative_context"},
          {"args", {{"project_id", "p"}, {"section", section}, {"object_id", nullptr}, {"offset", offset}, {"limit", 30}}}};
}

void BM_ThroughHarness(benchmark::State& state) {
  const fs::path home = fs::temp_directory_path() / ("halvesta-bench-creative-" + base::uuid_v4());
  const fs::path root = bench::data_root_in(home);
  fs::create_directories(root / "cache");
  const fs::path database = root / store::kDatabaseFileName;
  {
    store::Store s = store::Store::open(database);
    store::Lease db = s.lease();
    // One transaction covers the whole fixture. The enclosing block then closes the store before a
    // harness opens the same home.
    store::Transaction tx(db);
    write_project(db, home / "previews");
    tx.commit();
  }
  const fs::path script = home / "script.json";
  // The overview comes last in the first round because the wait below polls for its receipt alone.
  // The second round ends the conversation.
  const Value rounds = Value::array({{{"outcome", {{"kind", "tool_calls"}, {"calls", {read("boards", "boards"), read("last", "boards", kBoards - 10), read("overview", "visual_overview")}}}}},
                                     {{"outcome", {{"kind", "no_action"}, {"reason", "完"}}}}});
  std::ofstream(script) << Value{{"*", rounds}}.dump();
  // Both variables are set before the client is constructed; the final 1 replaces any value
  // already in the environment.
  setenv("CORVALEN_AI_ENGINE", "local", 1);
  setenv("CORVALEN_AI_SCRIPT", script.c_str(), 1);
  // Well above what the script uses (two rounds, three calls), and its 600 seconds outlast the
  // three-minute wait below.
  const char* budget =
      R"({"maxModelTurns":8,"maxToolCalls":40,"maxDurationSeconds":600,"maxCloudImages":0,"maxCostMinorUsd":0,)"
      R"("maxContextTokens":256000,"maxTotalTokens":2000000,"maxOutputTokens":16000})";
  double boards_ms = 0, last_ms = 0, overview_ms = 0;
  int run = 0;
  for (auto _ : state) {
    bench::HarnessClient h(home);
    const std::string request_id = "r" + std::to_string(++run);
    const bench::TimedReply started = h.call(
        "agent_request",
        json::parse(R"({"request":{"requestId":")" + request_id + R"(","projectId":"p","command":{"type":"StartConversation",)"
                    R"("goal":"看看以前的画布","selectedPhotoIds":[],"focusPhotoIds":[],"targetCount":2,"sourceBoard":null,)"
                    R"("budget":)" + std::string(budget) + "}}}"));
    if (!started.value()["ok"].get<bool>()) throw std::runtime_error("the conversation did not start: " + started.line.dump());
    const std::string task = started.value()["data"]["taskId"];
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    // Gives "duration|ok|message", such as "12.5|1|" for a success. In SQL, joining with NULL
    // yields NULL, so `coalesce` keeps a missing error message from blanking the whole receipt.
    auto receipt = [&](const char* id) {
      return scalar(database, "SELECT json_extract(result_json,'$.durationMs')||'|'||json_extract(result_json,'$.ok')||'|'||"
                              "coalesce(json_extract(result_json,'$.error.message'),'') FROM tool_calls WHERE task_id='" +
                                  task + "' AND call_id='" + id + "'");
    };
    // The start's reply does not wait for the reads, hence the polling. The 20 ms step does not
    // blur the figures, which come from the receipts.
    while (receipt("overview").empty()) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the reads were not made");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Also catches a missing receipt of the two earlier reads: an empty string lacks "|1|" and
    // throws.
    auto duration = [&](const char* id) {
      const std::string r = receipt(id);
      if (r.find("|1|") == std::string::npos) throw std::runtime_error(std::string("the read failed: ") + id + " " + r);
      return std::stod(r.substr(0, r.find('|')));
    };
    boards_ms = duration("boards");
    last_ms = duration("last");
    overview_ms = duration("overview");
    // Appending '' turns the number into text. If the path is missing the result is empty, and the
    // comparison below fails.
    const std::string verified = scalar(
        database, "SELECT json_extract(result_json,'$.result.data.coverage.pagePixelVersions.verified')||'' FROM tool_calls "
                  "WHERE task_id='" + task + "' AND call_id='overview'");
    if (verified != std::to_string(kPhotos)) throw std::runtime_error("not every photo was verified: " + verified);
    const std::string listed = scalar(
        database, "SELECT json_array_length(result_json,'$.result.data.items')||'' FROM tool_calls WHERE task_id='" + task +
                      "' AND call_id='boards'");
    if (listed != "30") throw std::runtime_error("the boards page is not full: " + listed);
    // In seconds, and without the last page, which is reported only as a counter: 40 ms of boards
    // and 60 ms of overview give 0.1.
    state.SetIterationTime((boards_ms + overview_ms) / 1000.0);
  }
  state.counters["boards_2000_ms"] = boards_ms;
  state.counters["boards_2000_last_page_ms"] = last_ms;
  state.counters["visual_overview_30_verified_ms"] = overview_ms;
  // With an error code, a failed clean-up does not throw and the figures still stand.
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace

// Each repetition calls the function again, so it writes a new home and project. Manual time keeps
// that set-up and the harness's start out of the result.
BENCHMARK(BM_ThroughHarness)->Iterations(1)->Repetitions(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
