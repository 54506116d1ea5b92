// The parent snapshot of a board of 1,000 visible nodes (photos, texts and groups of ten), which
// both the fork and the continuation of an earlier draft take:
//   BM_ParentSnapshot1000: `parent_snapshot` in process, on one read transaction;
//   BM_ThroughHarness: a conversation of halvesta-headless (local engine, scripted model) started
//     with "StartConversation" continuing that board, whose first round forks it with
//     "fork_creative_draft". Figures: the start's reply time (the request's transaction with the
//     snapshot and the continuation record); the receipt `durationMs` of a fork with a blank title,
//     refused right after the snapshot, its hash and the continuation check (the time measured);
//     and that of the fork itself (the same plus the copy of 1,000 nodes with their origins). No command reaches the
//     snapshot but these two, so this is as far as the command table reaches it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/store.h"
#include "base/uuid.h"
#include "creative_context/parent_snapshot.h"
#include "store/db.h"
#include "store/json_text.h"
#include "support/board_fixture.h"
#include "support/harness_client.h"

using namespace halvesta;
namespace fs = std::filesystem;
using json::Value;

namespace {

constexpr int kNodes = bench::kBoardNodes;
constexpr int kPhotos = 100;

std::string photo(int i) { return bench::board_photo(i); }

std::vector<std::string> photos() {
  std::vector<std::string> out;
  for (int i = 0; i < kPhotos; ++i) out.push_back(photo(i));
  return out;
}

// Project "p" with 100 photos and a person's official board "pb" of 1,000 nodes.
void write_project(store::Lease& db) { bench::write_board_project(db, kPhotos, "official"); }

std::string scalar(const fs::path& database, const std::string& sql) {
  store::Store s = store::Store::open_pool(database);
  store::Lease db = s.lease();
  auto st = db.prepare(sql);
  return st.step() && !st.is_null_at(0) ? st.text_at(0) : std::string();
}

void BM_ParentSnapshot1000(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / ("halvesta-bench-fork-" + base::uuid_v4());
  fs::create_directories(root);
  {
    store::Store s = store::Store::open(root / store::kDatabaseFileName);
    store::Lease db = s.lease();
    {
      store::Transaction tx(db);
      write_project(db);
      db.prepare("INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,target_count,"
                 "state,reason,budget_json,usage_json,created_at,updated_at) VALUES('t','p','g',1,?,'[]',10,'running','r',?,?,"
                 "'t','t')")
          .bind(1, store::encode(Value(photos())))
          .bind(2, R"({"maxModelTurns":8,"maxToolCalls":40,"maxDurationSeconds":600,"maxCloudImages":0,"maxCostMinorUsd":0,)"
                   R"("maxContextTokens":32000,"maxTotalTokens":200000,"maxOutputTokens":4000})")
          .bind(3, R"({"modelTurns":0,"toolCalls":0,"inputEstimate":0,"outputEstimate":0,"cloudImages":0,"costMinorUsd":0})")
          .run();
      tx.commit();
    }
    const agent::Task task = agent::load(db, "t");
    auto rev = db.prepare("SELECT revision FROM boards WHERE id='pb'");
    rev.require_row();
    const agent::DraftReference ref{"board", "pb", rev.int64_at(0)};
    for (auto _ : state) {
      store::Transaction tx(db);
      const Value snapshot = agent::context::parent_snapshot(db, task, ref);
      if (snapshot["nodes"].size() != kNodes) state.SkipWithError("the snapshot does not hold 1,000 nodes");
      benchmark::DoNotOptimize(store::fingerprint(snapshot));
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

void BM_ThroughHarness(benchmark::State& state) {
  const fs::path home = fs::temp_directory_path() / ("halvesta-bench-fork-harness-" + base::uuid_v4());
  const fs::path root = bench::data_root_in(home);
  fs::create_directories(root / "cache");
  const fs::path database = root / store::kDatabaseFileName;
  {
    store::Store s = store::Store::open(database);
    store::Lease db = s.lease();
    store::Transaction tx(db);
    write_project(db);
    tx.commit();
  }
  const std::string revision = scalar(database, "SELECT revision||'' FROM boards WHERE id='pb'");
  const Value parent = {{"kind", "board"}, {"id", "pb"}, {"revision", std::stoll(revision)}};
  const fs::path script = home / "script.json";
  const Value rounds = Value::array(
      {{{"outcome",
         {{"kind", "tool_calls"},
          {"calls", Value::array({{{"callId", "snapshot"},
                                   {"name", "fork_creative_draft"},
                                   {"args", {{"project_id", "p"}, {"parent", parent}, {"title", " "}, {"reason", "重排"}}}},
                                  {{"callId", "fork"},
                                   {"name", "fork_creative_draft"},
                                   {"args", {{"project_id", "p"}, {"parent", parent}, {"title", "分支"}, {"reason", "重排"}}}}})}}}},
       {{"outcome", {{"kind", "no_action"}, {"reason", "完"}}}}});
  std::ofstream(script) << Value{{"*", rounds}}.dump();
  setenv("CORVALEN_AI_ENGINE", "local", 1);
  setenv("CORVALEN_AI_SCRIPT", script.c_str(), 1);
  const char* budget =
      R"({"maxModelTurns":20,"maxToolCalls":100,"maxDurationSeconds":3600,"maxCloudImages":0,"maxCostMinorUsd":0,)"
      R"("maxContextTokens":256000,"maxTotalTokens":2000000,"maxOutputTokens":16000})";
  double start_ms = 0, snapshot_ms = 0, fork_ms = 0;
  for (auto _ : state) {
    bench::HarnessClient h(home);
    const bench::TimedReply started = h.call(
        "agent_request",
        json::parse(R"({"request":{"requestId":"r1","projectId":"p","command":{"type":"StartConversation","goal":"重排",)"
                    R"("selectedPhotoIds":)" + store::encode(Value(photos())) +
                    R"(,"focusPhotoIds":[],"targetCount":10,"budget":)" + std::string(budget) +
                    R"(,"sourceBoard":null,"continuation":)" + store::encode(parent) + "}}}"));
    if (!started.value()["ok"].get<bool>()) throw std::runtime_error("the conversation did not start: " + started.line.dump());
    start_ms = started.wall_ms;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (scalar(database, "SELECT call_id FROM tool_calls WHERE call_id='fork'").empty()) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the fork was not made");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string r = scalar(database, "SELECT json_extract(result_json,'$.durationMs')||'|'||"
                                           "json_extract(result_json,'$.ok') FROM tool_calls WHERE call_id='fork'");
    if (r.size() < 2 || r.substr(r.size() - 2) != "|1")
      throw std::runtime_error("the fork failed: " + scalar(database, "SELECT result_json FROM tool_calls WHERE call_id='fork'"));
    fork_ms = std::stod(r.substr(0, r.find('|')));
    // The blank title is refused right after the snapshot, its hash and the continuation check,
    // before anything is written: that call's receipt times the snapshot alone.
    const std::string s = scalar(database, "SELECT json_extract(result_json,'$.durationMs')||'|'||"
                                           "json_extract(result_json,'$.error.message') FROM tool_calls WHERE call_id='snapshot'");
    if (s.find("|请为新方案命名") == std::string::npos) throw std::runtime_error("the snapshot call did not stop at its title: " + s);
    snapshot_ms = std::stod(s.substr(0, s.find('|')));
    state.SetIterationTime(snapshot_ms / 1000.0);
  }
  state.counters["start_continuing_1000_ms"] = start_ms;
  state.counters["snapshot_1000_ms"] = snapshot_ms;
  state.counters["fork_1000_ms"] = fork_ms;
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace

BENCHMARK(BM_ThroughHarness)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParentSnapshot1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
