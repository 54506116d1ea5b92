// The agent task store on long tasks: a checkpoint of a task with 200 model and 1,000 tool steps
// (about 2.4 MB of step bodies) against a reference that reads those bodies and inserts them as one
// row, and the start-up recovery of 1,000 executing tasks (one per project, 50 steps each).
//
// Fixtures are written as the run loop leaves them: each model step a "tool_calls" decision, each
// tool step {"name","call","result"} with a photo list; the recovered tasks are running with an
// unanswered last round. Each measured call runs in a transaction rolled back afterwards, so the
// tables do not grow; recovery runs on a fresh copy of its database each time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/projection/checkpoint.h"
#include "agent/store.h"
#include "base/uuid.h"
#include "engine/recovery.h"
#include "platform/paths.h"
#include "store/db.h"
#include "support/harness_path.h"

using namespace halvesta;
namespace fs = std::filesystem;

namespace {

constexpr const char* kBudget =
    R"({"maxModelTurns":200,"maxToolCalls":1000,"maxDurationSeconds":7200,"maxCloudImages":0,"maxCostMinorUsd":0,)"
    R"("maxContextTokens":256000,"maxTotalTokens":2000000,"maxOutputTokens":16000})";
constexpr const char* kUsage =
    R"({"modelTurns":200,"toolCalls":1000,"inputEstimate":0,"outputEstimate":0,"cloudImages":0,"costMinorUsd":0})";

fs::path fresh_root() {
  const fs::path root = fs::temp_directory_path() / ("halvesta-bench-agent-" + base::uuid_v4());
  fs::create_directories(root);
  return root;
}

void add_task(store::Lease& db, const std::string& project, const std::string& task, const std::string& state) {
  db.prepare("INSERT INTO projects(id,title,created_at,updated_at) VALUES(?,'P','2026-01-01T00:00:00+00:00',"
             "'2026-01-01T00:00:00+00:00')")
      .bind(1, project)
      .run();
  db.prepare("INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,target_count,"
             "state,reason,budget_json,usage_json,created_at,updated_at) VALUES(?,?,'选出最好的照片',1,'[]','[]',10,?,"
             "'r',?,?,'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')")
      .bind(1, task)
      .bind(2, project)
      .bind(3, state)
      .bind(4, kBudget)
      .bind(5, kUsage)
      .run();
}

// A model decision and a tool step of about 2 kB each.
json::Value model_body(int i) {
  json::Value calls = json::Value::array();
  for (int c = 0; c < 8; ++c)
    calls.push_back({{"callId", "call-" + std::to_string(i) + "-" + std::to_string(c)},
                     {"name", "inspect_photos"},
                     {"args", {{"photo_ids", {"photo-a-" + std::to_string(c), "photo-b-" + std::to_string(c)}},
                               {"question", "比较这两张照片的构图、光线和情绪，哪一张更适合作为开篇？"}}}});
  return {{"kind", "tool_calls"}, {"calls", calls}};
}
json::Value tool_body(int i) {
  json::Value photos = json::Value::array();
  for (int p = 0; p < 20; ++p)
    photos.push_back({{"photo_id", "photo-" + std::to_string(i) + "-" + std::to_string(p)},
                      {"status", "keep"},
                      {"note", "前景清晰，背景略有杂乱"},
                      {"rating", p % 5}});
  return {{"name", "list_photos"},
          {"call", {{"callId", "call-" + std::to_string(i)}, {"name", "list_photos"}, {"args", json::Value::object()}}},
          {"result", {{"callId", "call-" + std::to_string(i)}, {"ok", true}, {"result", {{"photos", photos}}}}}};
}

struct LongTask {
  fs::path root = fresh_root();
  store::Store store = store::Store::open(root / store::kDatabaseFileName);
  std::size_t body_bytes = 0;

  LongTask() {
    store::Lease db = store.lease();
    store::Transaction tx(db);
    add_task(db, "p", "t", "running");
    for (int i = 0; i < 1200; ++i) {
      const bool model = i % 6 == 0;  // 200 model steps among 1,000 tool steps
      const json::Value body = model ? model_body(i) : tool_body(i);
      body_bytes += json::canonical(body).size();
      agent::step(db, "t", model ? "model" : "tool", body, "s");
      if (!model)
        db.prepare("INSERT INTO tool_calls VALUES('t',?,'list_photos','f','{}')").bind(1, "call-" + std::to_string(i)).run();
    }
    db.exec("CREATE TABLE reference_rows(body TEXT NOT NULL)");
    tx.commit();
  }
  ~LongTask() {
    store.close();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

LongTask& long_task() {
  static LongTask fixture;
  return fixture;
}

template <class Call>
void run_rolled_back(benchmark::State& state, Call&& call) {
  LongTask& f = long_task();
  std::vector<double> ms;
  for (auto _ : state) {
    store::Lease db = f.store.lease();
    store::Transaction tx(db);
    const auto start = std::chrono::steady_clock::now();
    call(db);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["bodies_MB"] = static_cast<double>(f.body_bytes) / 1e6;
}

void BM_Checkpoint(benchmark::State& state) {
  std::int64_t row_bytes = 0;
  run_rolled_back(state, [&](store::Lease& db) {
    agent::checkpoint(db, agent::load(db, "t"));
    auto st = db.prepare("SELECT length(CAST(context_json AS BLOB)) FROM agent_checkpoints ORDER BY id DESC LIMIT 1");
    st.require_row();
    row_bytes = st.int64_at(0);
  });
  state.counters["row_MB"] = static_cast<double>(row_bytes) / 1e6;
}

// The least a checkpoint must do: read the same bodies and insert them as one row.
void BM_ReadAndInsertBodies(benchmark::State& state) {
  run_rolled_back(state, [](store::Lease& db) {
    std::string row = "[";
    auto st = db.prepare("SELECT kind,body_json FROM agent_steps WHERE task_id='t' AND kind IN('model','tool') ORDER BY id");
    while (st.step()) {
      if (row.size() > 1) row += ',';
      row += st.text_at(1);
    }
    row += ']';
    db.prepare("INSERT INTO reference_rows VALUES(?)").bind(1, row).run();
  });
}

// 1,000 running tasks, one per project, each with 48 protocol steps, an attempt step and an
// unanswered reservation of its last round; written once into a seed database.
struct RecoverySeed {
  fs::path root = fresh_root();
  RecoverySeed();
  ~RecoverySeed() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const fs::path& recovery_seed() {
  static const RecoverySeed seed;
  return seed.root;
}

RecoverySeed::RecoverySeed() {
  {
    store::Store seed = store::Store::open(root / store::kDatabaseFileName);
    store::Lease db = seed.lease();
    store::Transaction tx(db);
    for (int t = 0; t < 1000; ++t) {
      const std::string id = "task-" + std::to_string(t);
      add_task(db, "project-" + std::to_string(t), id, "running");
      for (int s = 0; s < 48; ++s)
        agent::step(db, id, s % 2 ? "tool" : "model", s % 2 ? tool_body(s) : model_body(s), "s");
      agent::step(db, id, "model_attempt", {{"round", 200}, {"startedAt", "2026-01-01T00:00:00+00:00"}}, "发起一轮模型请求");
      db.prepare("INSERT INTO model_usage VALUES(?,'turn-200',100,0,0,0)").bind(1, id).run();
    }
    tx.commit();
    seed.close();
  }
}

void BM_RecoverThousandTasks(benchmark::State& state) {
  const fs::path& seed_root = recovery_seed();
  std::vector<double> seconds;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = fresh_root();
    fs::copy_file(seed_root / store::kDatabaseFileName, root / store::kDatabaseFileName);
    store::Store store = store::Store::open(root / store::kDatabaseFileName);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    agent::recover(store);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.PauseTiming();
    store.close();
    std::error_code ec;
    fs::remove_all(root, ec);
    state.ResumeTiming();
  }
  std::sort(seconds.begin(), seconds.end());
  state.counters["median_s"] = seconds[seconds.size() / 2];
}

// The harness's whole start (store, recovery, demo project, engine) and its end on empty input:
// with the 1,000 tasks in its data root (arg 1), or on a fresh data root (arg 0).
void BM_HarnessStart(benchmark::State& state) {
  const bool with_tasks = state.range(0) == 1;
  std::vector<double> seconds;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path home = fresh_root();
    const fs::path data = home / std::string(platform::kApplicationIdentifier) / "Corvalen";
    fs::create_directories(data);
    if (with_tasks) fs::copy_file(recovery_seed() / store::kDatabaseFileName, data / store::kDatabaseFileName);
    const std::string command = "XDG_DATA_HOME='" + home.string() + "' '" + std::string(bench::headless_path()) + "' </dev/null >/dev/null";
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.PauseTiming();
    if (status != 0) state.SkipWithError("the harness failed");
    std::error_code ec;
    fs::remove_all(home, ec);
    state.ResumeTiming();
  }
  std::sort(seconds.begin(), seconds.end());
  state.counters["median_s"] = seconds[seconds.size() / 2];
}

}  // namespace

BENCHMARK(BM_Checkpoint)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndInsertBodies)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecoverThousandTasks)->Iterations(1)->Repetitions(2)->Unit(benchmark::kSecond);
BENCHMARK(BM_HarnessStart)->Arg(0)->Arg(1)->Iterations(1)->Repetitions(2)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
