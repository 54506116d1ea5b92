// The review bridges at scale. Through halvesta-headless as the page calls it: "pub_review" of a
// publication with 60 threads of 100 comments (`BM_PubReview`). In process, on one store of 2,000
// photos of which 500 have an eligible cached observation: "search_photos" in a write transaction
// as the tool call holds it, the task's photo list included (`BM_SearchPhotos`), and the semantic
// prefetch of those 500 candidates with the on-device ranking (`BM_SemanticPrefetch`); a write
// transaction begun on another connection while the ranking runs tells whether the prefetch held
// the write lock (counter `writer_blocked`, 0 when never). `BM_SearchThroughHarness`: the two
// search tools called by conversations of halvesta-headless (local engine, scripted model) on a
// project of 2,000 photos whose first 500 in import order have an eligible observation (a
// conversation's scope is the first 501); each figure is the call's receipt `durationMs`: for
// "search_photos" its time in the call's write transaction, for "search_photos_semantic" the
// prefetch before that transaction and its time in it. No command reaches a tool but a model's
// round of a task, so this is as far as the command table reaches them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/store.h"
#include "base/uuid.h"
#include "bridges/photo_search.h"
#include "knowledge/semantic.h"
#include "knowledge/semantic_index.h"
#include "store/db.h"
#include "store/json_text.h"
#include "support/harness_client.h"
#include "tools/tools.h"

using namespace halvesta;
namespace fs = std::filesystem;
namespace ps = agent::photo_search;

namespace {

// Observed photos are spread by the stride kPhotos / kObserved = 4, so kObserved must divide into
// kPhotos at least once and stay at or below it; the checks in the benchmarks compare against
// kObserved too.
constexpr int kPhotos = 2000, kObserved = 500, kThreads = 60, kComments = 100;
// Used twice: bound as text into the seeded task row, and pasted unquoted into the
// StartConversation request, so it has to remain one valid JSON object.
constexpr const char* kBudget =
    R"({"maxModelTurns":8,"maxToolCalls":40,"maxDurationSeconds":600,"maxCloudImages":0,"maxCostMinorUsd":0,)"
    R"("maxContextTokens":32000,"maxTotalTokens":200000,"maxOutputTokens":4000})";
constexpr const char* kUsage =
    R"({"modelTurns":0,"toolCalls":0,"inputEstimate":0,"outputEstimate":0,"cloudImages":0,"costMinorUsd":0})";
// The seeding indexes this table with % 16, so it must keep at least sixteen entries; words added
// past the sixteenth would never be picked.
const char* const kWords[] = {"harbour", "boat", "street", "market", "bridge", "river", "window", "child",
                              "shadow", "rain", "neon", "bicycle", "tram", "dog", "stairs", "balcony"};

std::string photo_id(int i) { return "photo-" + std::to_string(i); }
// The one source of a photo's content hash: the photo row and its observation row both take it, so
// the two agree for the same index.
std::string hash_of(int i) { return store::fingerprint(json::Value(photo_id(i))); }

// Owns a uniquely named directory and the seeded database in it. The store opened for seeding is
// local to the constructor, so each benchmark, and each harness process, opens the file for
// itself.
struct Fixture {
  fs::path home = fs::temp_directory_path() / ("halvesta-bench-bridges-" + base::uuid_v4());
  fs::path database;
  // `leading`: the observed photos are the first 500 in import order rather than every fourth.
  explicit Fixture(bool leading = false) {
    // The same path rule the harness follows when HarnessClient sets its XDG_DATA_HOME to `home`;
    // seeding anywhere else would leave the harness with a different database.
    const fs::path root = bench::data_root_in(home);
    fs::create_directories(root / "cache");
    database = root / store::kDatabaseFileName;
    store::Store s = store::Store::open(database);
    store::Lease db = s.lease();
    // One transaction around more than 10,000 inserts, so the seeding pays for a single commit
    // instead of one for each row.
    store::Transaction tx(db);
    db.exec("INSERT INTO projects(id,title,created_at,updated_at) VALUES('p','P','t','t')");
    auto photo = db.prepare(
        "INSERT INTO photos(id,project_id,original_path,filename,file_size,content_sha256,width,height,thumbnail_path,"
        "preview_path,import_index,created_at) VALUES(?,'p',?,?,1,?,1,1,'','',?,'t')");
    auto decision = db.prepare("INSERT INTO photo_decisions(project_id,photo_id,status,rating,user_note,updated_at) "
                               "VALUES('p',?,'undecided',?,?,'t')");
    // Gathers all the photo ids while the rows are written; the list becomes the task's
    // allowed_ids_json below, so the in-process task may see the whole project.
    json::Value scope = json::Value::array();
    for (int i = 0; i < kPhotos; ++i) {
      photo.reset();
      photo.bind(1, photo_id(i)).bind(2, "/x/" + photo_id(i) + ".jpg").bind(3, photo_id(i) + ".jpg");
      // Import order counts from 1: photo-0 has import_index 1 and photo-1999 has 2000.
      photo.bind(4, hash_of(i)).bind(5, i + 1).run();
      decision.reset();
      // Ratings cycle through 0 to 5. Every ninth photo, 0, 9 … 1998, carries the note with
      // "harbour" in it, which makes 223 notes; the others have an empty one.
      decision.bind(1, photo_id(i)).bind(2, i % 6).bind(3, i % 9 == 0 ? "walk by the harbour" : "").run();
      scope.push_back(photo_id(i));
    }
    auto observation = db.prepare(
        "INSERT INTO photo_observations(photo_id,photo_hash,model_id,prompt_version,kind,observation_json,created_at) "
        "VALUES(?,?,'m','m3-vision-5-upload512-q75@" + std::string(64, 'e') + "','inspect_photos',?,'t')");
    for (int i = 0; i < kObserved; ++i) {
      // Spread, observation 499 belongs to photo-1996; leading, it belongs to photo-499. Either
      // way the photo ids are distinct.
      const int p = leading ? i : i * (kPhotos / kObserved);
      // Words are chosen by index so that runs are repeatable. For i = 20 the facts are "A bridge
      // seen from the boat", "Soft light on the rain" and "People near a dog". The pattern repeats
      // after 256, so observations 0 and 256 have the same facts under different photo ids.
      const json::Value entry = {{"photo_id", photo_id(p)},
                                 {"visible_facts",
                                  {"A " + std::string(kWords[i % 16]) + " seen from the " + kWords[(i / 16) % 16],
                                   "Soft light on the " + std::string(kWords[(i + 5) % 16]),
                                   "People near a " + std::string(kWords[(i + 9) % 16])}},
                                 {"interpretation", "a quiet scene"},
                                 {"uncertainty", "colours may be off"}};
      observation.reset();
      // Bound with the hash of photo p, not of i: in the spread layout the two differ for every
      // observation but the first.
      observation.bind(1, photo_id(p)).bind(2, hash_of(p)).bind(3, json::canonical(entry)).run();
    }
    // The in-process benchmarks load this task by its id "t". It is stored as running, with the
    // usage counts at zero and all 2,000 photos allowed.
    db.prepare("INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,"
               "target_count,state,reason,budget_json,usage_json,created_at,updated_at) VALUES('t','p','g',1,?,'[]',1,"
               "'running','r',?,?,'t','t')")
        .bind(1, json::canonical(scope))
        .bind(2, kBudget)
        .bind(3, kUsage)
        .run();
    db.exec("INSERT INTO publications(id,project_id,created_at,updated_at) VALUES('pub','p','t','t')");
    auto thread = db.prepare(
        "INSERT INTO comment_threads(id,project_id,anchor_json,state,created_at,updated_at) VALUES(?,'p',?,?,'t',?)");
    auto comment = db.prepare("INSERT INTO comments(thread_id,body,author,created_at) VALUES(?,?,'user:local-owner','t')");
    for (int t = 0; t < kThreads; ++t) {
      const std::string id = "thread-" + std::to_string(t);
      thread.reset();
      // Revisions cycle 1, 2, 3, so thread 4 is on revision 2. Every fourth thread is resolved: 15
      // of the 60, with 45 open. Minutes run from 10 to 59 and then start again at 10, which keeps
      // them at two digits and gives threads 50 to 59 the same times as threads 0 to 9.
      thread.bind(1, id)
          .bind(2, R"({"publication_id":"pub","revision":)" + std::to_string(t % 3 + 1) + R"(,"type":"publication"})")
          .bind(3, t % 4 == 0 ? "resolved" : "open")
          .bind(4, "2026-01-01T00:" + std::to_string(10 + t % 50) + ":00Z")
          .run();
      // 100 comments for each of 60 threads, 6,000 rows, with multi-byte text so that the reply's
      // size reflects more than ASCII.
      for (int c = 0; c < kComments; ++c) {
        comment.reset();
        comment.bind(1, id).bind(2, "第 " + std::to_string(c) + " 条：封面的留白再大一些，标题字距收紧。").run();
      }
    }
    tx.commit();
  }
  // Both fixtures are function statics, so this runs at process exit, after the local
  // HarnessClient of a benchmark has ended its process.
  ~Fixture() { fs::remove_all(home); }
};

// Built on the first call and then shared by BM_PubReview, BM_SearchPhotos and
// BM_SemanticPrefetch. They call it before their timing loops, so the seeding is in no figure, but
// a change one of them makes to the database is there for the next.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Sorts the caller's samples in place, so anything that depends on their order must be read first.
// Needs at least one sample. The median is the element at size / 2: the 3rd smallest of 5, the
// 11th smallest of 20.
void report(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

agent::ToolCall search_call(const std::string& name, const std::string& id, const std::string& query) {
  return {id, name, {{"project_id", "p"}, {"query", query}, {"limit", 100}}};
}

// The harness is started once, outside the loop. The figure is the client's wall time, from just
// before the request is written until the whole reply line is in, without the parsing.
void BM_PubReview(benchmark::State& state) {
  Fixture& f = fixture();
  bench::HarnessClient h(f.home);
  std::vector<double> ms;
  for (auto _ : state) {
    const bench::TimedReply r = h.call("pub_review", {{"projectId", "p"}, {"publicationId", "pub"}});
    // ok() is tested first because value() throws on a rejected call; a rejection then ends as a
    // skipped benchmark with the reply in its message.
    if (!r.ok() || r.value()["threads"].size() != kThreads) state.SkipWithError(r.line.dump().substr(0, 300).c_str());
    // Manual time is given in seconds, the samples are kept in milliseconds.
    state.SetIterationTime(r.wall_ms / 1000);
    ms.push_back(r.wall_ms);
    state.counters["reply_KiB"] = static_cast<double>(r.bytes) / 1024;
  }
  report(state, ms);
}

// Times the whole span a call would hold the database: taking the lease, opening the transaction,
// loading the task, listing its photos, searching and committing.
void BM_SearchPhotos(benchmark::State& state) {
  Fixture& f = fixture();
  store::Store s = store::Store::open_pool(f.database);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    store::Lease db = s.lease();
    store::Transaction tx(db);
    agent::Task task = agent::load(db, "t");
    const agent::ToolCall call = search_call("search_photos", "c", "Harbour");
    const json::Value r = ps::search(db, task, call, "Harbour", 100, agent::tools::photos(db, task), nullptr);
    // Proves that the search really went through the 500 cached observations; were the seeded rows
    // not accepted, the run would time an almost empty search.
    if (r["cache_coverage"]["examined"] != kObserved) state.SkipWithError(r.dump().substr(0, 300).c_str());
    // The reply holds at most the limit of 100 photos, so the remainder is added to get the full
    // number of matches: 100 returned and 40 remaining count as 140.
    state.counters["hits"] = static_cast<double>(r["photos"].size() + r["remaining"].get<std::uint64_t>());
    tx.commit();
    const double elapsed = since(start);
    state.SetIterationTime(elapsed / 1000);
    ms.push_back(elapsed);
  }
  report(state, ms);
}

// Installs its own ranking hook in the shared services and times ps::prepare, which calls it. The
// lock probe sits inside the hook, so its lease and empty transaction are part of the measured
// time.
void BM_SemanticPrefetch(benchmark::State& state) {
  Fixture& f = fixture();
  store::Store s = store::Store::open_pool(f.database);
  // The harness's start-up marks running tasks interrupted; this bench's task runs again.
  s.lease().exec("UPDATE agent_tasks SET state='running' WHERE id='t'");
  // Adds up over all iterations, so with one probe for each prefetch it can reach 5.
  int blocked = 0;
  ps::SemanticServices& services = ps::semantic_services();
  services.provider = agent::knowledge::semantic::kProvider;
  services.index_path = [](const store::Store& store, std::string_view project_id) {
    return agent::knowledge::semantic_index::path(store, project_id);
  };
  services.rank = [&](const std::string& query, std::vector<std::string> texts, std::vector<std::string> keys,
                      std::optional<fs::path> path, std::uint32_t budget_ms) {
    // Another writer while the ranking runs: it must not wait for the prefetch.
    try {
      store::Lease other = s.lease();
      // Without a busy timeout, a lock held elsewhere makes the probe fail at once and be counted;
      // with one, the probe could wait the lock out and hide it.
      other.exec("PRAGMA busy_timeout=0");
      store::Transaction write(other);
      write.commit();
    } catch (const std::exception&) {
      ++blocked;
    }
    auto ranking = agent::knowledge::semantic::rank_cached(query, std::move(texts), std::move(keys), path, budget_ms);
    ps::Ranked out;
    out.report = json::Value(agent::knowledge::semantic::to_json(ranking.report));
    out.scores = std::move(ranking.scores);
    out.vectors = std::move(ranking.vectors);
    return out;
  };
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Each iteration passes a new call id, sem-1, sem-2 and so on, with the same query.
    const auto prefetch = ps::prepare(s, "t", search_call("search_photos_semantic", "sem-" + std::to_string(++n), "a small boat seen from the harbour wall"));
    const double elapsed = since(start);
    // Only a missing prefetch or a wrong number of scores fails the run. A ranking that is not
    // "available" but still returns 500 scores passes, and shows as status_available 0; the
    // counter keeps the last iteration's value.
    if (!prefetch || prefetch->scores.size() != kObserved)
      state.SkipWithError(prefetch ? prefetch->report.dump().c_str() : "no prefetch");
    else
      state.counters["status_available"] = prefetch->report["status"] == "available";
    state.SetIterationTime(elapsed / 1000);
    ms.push_back(elapsed);
  }
  state.counters["writer_blocked"] = blocked;
  report(state, ms);
}

// First column of the first row as text, through a store opened for this one read. No row and a
// NULL both give an empty string, so callers must treat the two alike.
std::string scalar(const fs::path& database, const std::string& sql) {
  store::Store s = store::Store::open_pool(database);
  store::Lease db = s.lease();
  auto st = db.prepare(sql);
  return st.step() && !st.is_null_at(0) ? st.text_at(0) : std::string();
}

// Has a fixture of its own, with the observed photos leading, so that a conversation's scope
// covers them. Each iteration starts a conversation, waits in the database for its task to
// complete, and takes the durations from the stored receipts, so neither the polling nor the model
// rounds are in the figures.
void BM_SearchThroughHarness(benchmark::State& state) {
  static Fixture f(true);
  const fs::path script = f.home / "script.json";
  const json::Value calls = json::Value::array(
      {{{"callId", "keyword"}, {"name", "search_photos"}, {"args", {{"project_id", "p"}, {"query", "Harbour"}, {"limit", 100}}}},
       {{"callId", "semantic"},
        {"name", "search_photos_semantic"},
        {"args", {{"project_id", "p"}, {"query", "a small boat seen from the harbour wall"}, {"limit", 100}}}}});
  // Two scripted rounds: the first asks for both searches, the second ends the task with no
  // action, which lets it reach "completed".
  const json::Value rounds = json::Value::array({{{"outcome", {{"kind", "tool_calls"}, {"calls", calls}}}},
                                                 {{"outcome", {{"kind", "no_action"}, {"reason", "完"}}}}});
  // The temporary stream is closed at the end of the statement, so the script is whole on disk
  // before the harness starts.
  std::ofstream(script) << json::Value{{"*", rounds}}.dump();
  // Must come before the HarnessClient below, which copies this process's environment for its
  // child. The variables stay set, so harnesses started by later benchmarks inherit them too.
  setenv("CORVALEN_AI_ENGINE", "local", 1);
  setenv("CORVALEN_AI_SCRIPT", script.c_str(), 1);
  std::vector<double> keyword, semantic;
  std::string first_semantic;
  {
    bench::HarnessClient h(f.home);
    int n = 0;
    for (auto _ : state) {
      const bench::TimedReply started = h.call(
          "agent_request",
          json::parse(R"({"request":{"requestId":"r)" + std::to_string(++n) +
                      R"(","projectId":"p","command":{"type":"StartConversation","goal":"找港口的照片","selectedPhotoIds":[],)"
                      R"("focusPhotoIds":[],"targetCount":2,"sourceBoard":null,"budget":)" + std::string(kBudget) + "}}}"));
      // Two levels of failure: value() throws when the command is rejected, and this looks at the
      // "ok" inside a resolved answer.
      if (!started.value()["ok"].get<bool>()) throw std::runtime_error("no conversation: " + started.line.dump());
      const std::string task = started.value()["data"]["taskId"];
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      // Only "completed" ends the wait. A task that stops in another state is polled until the two
      // minutes are up and then reported with its state and reason.
      while (scalar(f.database, "SELECT state FROM agent_tasks WHERE id='" + task + "'") != "completed") {
        if (std::chrono::steady_clock::now() > until)
          throw std::runtime_error(scalar(f.database, "SELECT state||' '||reason FROM agent_tasks WHERE id='" + task + "'"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // A call without a stored result reads as an empty string, is parsed as {} and so fails the
      // "ok" test like a failed call.
      const auto receipt = [&](const char* call) {
        const std::string text = scalar(f.database, "SELECT result_json FROM tool_calls WHERE task_id='" + task +
                                                        "' AND call_id='" + call + "'");
        const json::Value r = json::parse(text.empty() ? "{}" : text);
        if (r.value("ok", false) != true) throw std::runtime_error(std::string(call) + " failed: " + text.substr(0, 300));
        return r;
      };
      const json::Value k = receipt("keyword"), m = receipt("semantic");
      // Both searches must have had all 500 observations before them, otherwise the two durations
      // would not be comparable.
      if (k["result"]["cache_coverage"]["examined"] != kObserved || m["result"]["semantic_retrieval"]["candidates"] != kObserved)
        throw std::runtime_error("not 500 observations: " + k["result"]["cache_coverage"].dump() + " " +
                                 m["result"]["semantic_retrieval"].dump());
      if (first_semantic.empty()) first_semantic = m["result"]["semantic_retrieval"].dump();
      keyword.push_back(k["durationMs"].get<double>());
      semantic.push_back(m["durationMs"].get<double>());
      // The benchmark's own time is the keyword search alone; the semantic search is reported
      // through counters.
      state.SetIterationTime(keyword.back() / 1000);
    }
  }
  std::vector<double> sorted = keyword;
  report(state, sorted);
  // Read before the sort below, while front() is still the first conversation's figure and not the
  // smallest.
  state.counters["semantic_first_ms"] = semantic.front();
  std::sort(semantic.begin(), semantic.end());
  state.counters["semantic_median_ms"] = semantic[semantic.size() / 2];
  state.counters["semantic_max_ms"] = semantic.back();
  state.SetLabel(first_semantic.substr(0, 200));
}

}  // namespace

// The fixed iteration counts keep the library from choosing its own, which would mean many more
// conversations. Registration order is run order, so this one runs first.
BENCHMARK(BM_SearchThroughHarness)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PubReview)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SearchPhotos)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SemanticPrefetch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
