// Preference memory at scale: one of 50 projects holds 10,000 evidence rows (notes naming one of
// 495 two-character terms, 20 or 21 each) and 495 learnt hypotheses, one per term; learning adds the
// five that the notes' shared words give, so the project holds 500 and later passes find nothing new
// (and a ranking, which takes at most 500 texts, ranks them all). Through halvesta-headless as the page calls it: "get_memory_projection" without a
// query and with one (`BM_Projection*`), and "execute_memory_command" switching one hypothesis's
// retrieval off and on again (`BM_MemoryCommand`, a changed request: two learning passes, the
// journal row and the search for tasks to pause). In process, on the same store:
// `retrievable_for_task` with the limit 3 for a task whose goal names a few terms, keyword search
// and the on-device ranking plugged as at start-up (`BM_RetrievableForTask`). Through halvesta-headless with the scripted
// model: a "StartTask" of that goal until the model's first request, whose context holds that
// retrieval (`BM_FirstRoundWithMemory`), and the same on a project without memory
// (`BM_FirstRoundWithoutMemory`); their difference is the retrieval as the engine runs it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "agent/store.h"
#include "base/text.h"
#include "base/uuid.h"
#include "knowledge/semantic.h"
#include "memory/memory.h"
#include "store/db.h"
#include "support/harness_client.h"

using namespace halvesta;
namespace fs = std::filesystem;

namespace {

constexpr int kProjects = 50, kTerms = 495, kEvidence = 10000;
constexpr const char* kBudget =
    R"({"maxModelTurns":8,"maxToolCalls":40,"maxDurationSeconds":600,"maxCloudImages":0,"maxCostMinorUsd":0,)"
    R"("maxContextTokens":32000,"maxTotalTokens":200000,"maxOutputTokens":4000})";
constexpr const char* kUsage =
    R"({"modelTurns":0,"toolCalls":0,"inputEstimate":0,"outputEstimate":0,"cloudImages":0,"costMinorUsd":0})";

// Term i: two distinct CJK characters.
std::string term(int i) {
  std::string out;
  base::append_utf8(out, char32_t(0x4E00 + i / 25 * 7));
  base::append_utf8(out, char32_t(0x5E00 + i % 25 * 11));
  return out;
}

struct Fixture {
  fs::path home = fs::temp_directory_path() / ("halvesta-bench-memory-" + base::uuid_v4());
  fs::path database;
  std::int64_t hypothesis = 0;
  Fixture() {
    const fs::path root = bench::data_root_in(home);
    fs::create_directories(root / "cache");
    database = root / store::kDatabaseFileName;
    store::Store s = store::Store::open(database);
    std::optional<store::Lease> lease(s.lease());
    store::Lease& db = *lease;
    store::Transaction tx(db);
    for (int p = 0; p < kProjects; ++p)
      db.prepare("INSERT INTO projects(id,title,created_at,updated_at) VALUES(?,'P','2026-01-01T00:00:00+00:00',"
                 "'2026-01-01T00:00:00+00:00')")
          .bind(1, p == 0 ? std::string("p") : "other-" + std::to_string(p))
          .run();
    auto ev = db.prepare(
        "INSERT INTO preference_evidence(project_id,photo_id,kind,detail_json,dedup_key,created_at) "
        "VALUES('p',NULL,'note',?,?,'2026-01-01T00:00:00+00:00')");
    for (int i = 0; i < kEvidence; ++i) {
      ev.reset();
      ev.bind(1, json::canonical(json::Value{{"note", "这张" + term(i % kTerms) + "，留"}, {"status", "keep"}}))
          .bind(2, "cmd-" + std::to_string(i))
          .run();
    }
    auto hy = db.prepare(
        "INSERT INTO preference_hypotheses(project_id,scope,statement,created_at,updated_at) "
        "VALUES('p','project_local',?,'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
    for (int i = 0; i < kTerms; ++i) {
      hy.reset();
      hy.bind(1, agent::memory::learnt_statement(term(i))).run();
    }
    hypothesis = db.last_insert_rowid();
    // Photos for the tasks the harness starts, in the project with memory and one without.
    auto ph = db.prepare(
        "INSERT INTO photos(id,project_id,import_index,original_path,filename,file_size,content_sha256,width,height,"
        "thumbnail_path,preview_path,created_at) VALUES(?,?,?,'/nowhere.jpg','f.jpg',1,?,10,10,'','',"
        "'2026-01-01T00:00:00+00:00')");
    for (const std::string project : {"p", "other-1"})
      for (int i = 0; i < 4; ++i) {
        ph.reset();
        ph.bind(1, project + "-ph" + std::to_string(i)).bind(2, project).bind(3, i).bind(4, std::string(64, 'a' + i)).run();
      }
    db.exec("INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,target_count,"
            "state,reason,budget_json,usage_json,created_at,updated_at) VALUES('t','p','" + term(3) + term(40) +
            "的照片 warm',1,'[]','[]',1,'completed','r','" + std::string(kBudget) + "','" + kUsage + "','t','t')");
    tx.commit();
    lease.reset();
    // One learning pass fills the lists and the index; every later pass finds nothing new.
    agent::memory::projection_for_query(s, "p", "");
  }
  ~Fixture() { fs::remove_all(home); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void report(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;  // skipped with its error
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
}

void projection(benchmark::State& state, const json::Value& args) {
  Fixture& f = fixture();
  bench::HarnessClient h(f.home);
  std::vector<double> ms;
  for (auto _ : state) {
    const bench::TimedReply r = h.call("get_memory_projection", args);
    if (!r.ok()) state.SkipWithError(r.line.dump().substr(0, 300).c_str());
    state.SetIterationTime(r.wall_ms / 1000);
    ms.push_back(r.wall_ms);
    state.counters["reply_MiB"] = static_cast<double>(r.bytes) / (1 << 20);
  }
  report(state, ms);
}

void BM_Projection(benchmark::State& state) { projection(state, {{"projectId", "p"}}); }
void BM_ProjectionQuery(benchmark::State& state) { projection(state, {{"projectId", "p"}, {"query", term(7) + "，暖"}}); }

void BM_MemoryCommand(benchmark::State& state) {
  Fixture& f = fixture();
  bench::HarnessClient h(f.home);
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    ++n;
    const json::Value request = json::Value::array(
        {"bench-" + base::uuid_v4(), "p", json::Value::array({"SetHypothesisEnabled", f.hypothesis, n % 2 == 0})});
    const bench::TimedReply r = h.call("execute_memory_command", {{"request", request}});
    if (!r.ok() || r.value()["ok"] != true) state.SkipWithError(r.line.dump().substr(0, 300).c_str());
    state.SetIterationTime(r.wall_ms / 1000);
    ms.push_back(r.wall_ms);
  }
  report(state, ms);
}

void BM_RetrievableForTask(benchmark::State& state) {
  Fixture& f = fixture();
  // The on-device ranking, plugged as the application's start-up plugs it.
  agent::memory::set_semantic_ranker([](std::string_view query, const std::vector<std::string>& texts,
                                        const std::vector<std::string>& keys, std::uint32_t budget_ms) {
    const agent::knowledge::semantic::SemanticRanking ranking =
        agent::knowledge::semantic::rank_cached(std::string(query), texts, keys, std::nullopt, budget_ms);
    std::map<std::string, std::optional<double>> scores;
    for (std::size_t i = 0; i < keys.size(); ++i)
      scores[keys[i]] = i < ranking.scores.size() ? ranking.scores[i] : std::nullopt;
    return scores;
  });
  store::Store s = store::Store::open_pool(f.database);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    store::Lease db = s.lease();
    store::Transaction tx(db, store::Transaction::Mode::Deferred);
    const agent::Task task = agent::load(db, "t");
    const json::Value r = agent::memory::retrievable_for_task(db, task, 3);
    if (r["hypotheses"].size() != 3) state.SkipWithError(r.dump().substr(0, 300).c_str());
    state.counters["semantic"] = r["hypotheses"][0]["retrieval_reason"] == "keyword_and_semantic_ranked";
    state.counters["result_KiB"] = static_cast<double>(r.dump().size()) / 1024;
    tx.commit();
    const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed / 1000);
    ms.push_back(elapsed);
  }
  report(state, ms);
}

// StartTask of the goal above on `project` until the scripted model logs its first request; each
// task answers at once and ends before the next starts.
void first_round(benchmark::State& state, const std::string& project) {
  Fixture& f = fixture();
  const fs::path script = f.home / "script.json", log = f.home / "rounds.jsonl";
  std::ofstream(script) << R"({"*":[{"outcome":{"kind":"no_action","reason":"完"}}]})";
  setenv("CORVALEN_AI_ENGINE", "local", 1);
  setenv("CORVALEN_AI_SCRIPT", script.c_str(), 1);
  setenv("CORVALEN_AI_SCRIPT_LOG", log.c_str(), 1);
  bench::HarnessClient h(f.home);
  store::Store s = store::Store::open_pool(f.database);
  auto lines = [&] {
    std::ifstream in(log);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  // Three terms of the goal fill the three places, so the learnt hypothesis that every note backs
  // (its 10,000 evidence references are 420 KiB) stays out of the context.
  const json::Value budget = json::parse(kBudget);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto before = lines();
    const auto start = std::chrono::steady_clock::now();
    const bench::TimedReply r = h.call(
        "agent_request",
        {{"request",
          {{"requestId", "bench-" + base::uuid_v4()},
           {"projectId", project},
           {"command",
            {{"type", "StartTask"}, {"goal", term(3) + term(40) + term(77) + "的照片 warm"}, {"selectedPhotoIds", json::Value::array()},
             {"targetCount", 1}, {"consentId", nullptr}, {"budget", budget}}}}}});
    if (!r.ok() || r.value()["ok"] != true) {
      state.SkipWithError(r.line.dump().substr(0, 300).c_str());
      break;
    }
    while (lines() == before && std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (lines() == before) {
      store::Lease db = s.lease();
      auto st = db.prepare("SELECT state||' '||reason FROM agent_tasks WHERE id=?");
      st.bind(1, r.value()["data"].value("taskId", ""));
      const std::string why = st.step() ? st.text_at(0) : std::string("no task");
      state.SkipWithError(("the task made no model request: " + why).c_str());
      break;
    }
    const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed / 1000);
    ms.push_back(elapsed);
    // The task ends before the next starts (one active task per project).
    const std::string task = r.value()["data"]["taskId"];
    for (int i = 0; i < 3000; ++i) {
      store::Lease db = s.lease();
      auto st = db.prepare("SELECT state FROM agent_tasks WHERE id=?");
      st.bind(1, task);
      st.require_row();
      const std::string at = st.text_at(0);
      if (at != "queued" && at != "planning" && at != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  report(state, ms);
}

void BM_FirstRoundWithMemory(benchmark::State& state) { first_round(state, "p"); }
void BM_FirstRoundWithoutMemory(benchmark::State& state) { first_round(state, "other-1"); }

}  // namespace

BENCHMARK(BM_Projection)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ProjectionQuery)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_MemoryCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RetrievableForTask)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_FirstRoundWithMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_FirstRoundWithoutMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_MAIN();
