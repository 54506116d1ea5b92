// The agent policy on a large grant: `task_scope::load` with full verification (the digest of the
// granted definitions recomputed, the detail permission read) for all 33 tools and 500 photos, and
// `validate_scope` of a call naming 500 photos. Medians of 200 calls, each in a read on the
// store's connection.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/store.h"
#include "base/uuid.h"
#include "policy/policy_gate.h"
#include "policy/task_scope.h"
#include "policy/tool_registry.h"
#include "store/db.h"
#include "store/json_text.h"

using namespace halvesta;
namespace fs = std::filesystem;

namespace {

// Both benchmarks run against one database that is built on first use: a project, 500 photos, a
// running task and its stored grant. The fixture also keeps the matching agent::Task in memory,
// since the measured calls take the task as an argument. `timed` leases the connection anew for
// each iteration, starts the clock after that and passes the call both the lease and the fixture.
// The samples are sorted at the end and the middle one is reported.
struct BigGrant {
  fs::path root = fs::temp_directory_path() / ("halvesta-bench-policy-" + base::uuid_v4());
  store::Store store;
  agent::Task task;
  std::vector<std::string> photos;

  // The comma expression creates the directory before Store::open needs it. It can use `root`
  // because members are initialised in declaration order, so `root` must stay declared above
  // `store`.
  BigGrant() : store((fs::create_directories(root), store::Store::open(root / store::kDatabaseFileName))) {
    for (int i = 0; i < 500; ++i) photos.push_back("photo-" + std::to_string(i));
    task.id = "t";
    task.projectId = "p";
    task.allowedPhotoIds = photos;
    task.targetCount = 10;
    task.providerId = "mock";
    store::Lease db = store.lease();
    store::Transaction tx(db);
    db.exec("INSERT INTO projects(id,title,created_at,updated_at) VALUES('p','P','t','t')");
    for (int i = 0; i < 500; ++i)
      db.prepare("INSERT INTO photos(id,project_id,import_index,original_path,filename,file_size,content_sha256,width,"
                 "height,thumbnail_path,preview_path,created_at) VALUES(?,'p',?,?,'a.jpg',1,?,10,10,'/t','/p','t')")
          .bind(1, photos[static_cast<std::size_t>(i)])
          .bind(2, i)
          .bind(3, "/o/" + std::to_string(i))
          .bind(4, "h" + std::to_string(i))
          .run();
    db.prepare("INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,target_count,"
               "state,reason,budget_json,usage_json,created_at,updated_at) VALUES('t','p','g',1,?,'[]',10,'running','r',"
               "'{}','{}','t','t')")
        .bind(1, store::encode(json::Value(photos)))
        .run();
    db.exec("INSERT INTO drafts(id,project_id,task_id,title,base_revision,state,summary,created_at,updated_at) "
            "VALUES('d1','p','t','D',1,'pending','s','t','t')");
    agent::policy::TaskGrant g = agent::policy::task_scope::defaults(task);
    // The default tool list is replaced by the name of each registered spec, so that the grant
    // covers the full registry.
    g.tools.clear();
    for (const json::Value& spec : agent::policy::ToolRegistry::model_specs_for()) g.tools.push_back(spec["name"]);
    g.detailPhotoIds = {photos[0], photos[1]};
    // The digest is computed from g.tools, so it has to follow the loop that fills the list; a
    // tool added after this line would leave the stored digest out of step with the grant.
    g.toolContractSha256 = store::fingerprint(agent::policy::ToolRegistry::model_specs_for_grant(g.tools));
    db.prepare("INSERT INTO agent_task_grants VALUES('t','p',?,NULL,'t')").bind(1, store::encode(text(g))).run();
    // The step names the same two photos as g.detailPhotoIds above, so grant and permission agree.
    agent::step(db, "t", "detail_inspection_permission",
                {{"photoIds", {photos[0], photos[1]}}, {"policy", "preview1400-high-v1"}}, "s");
    tx.commit();
  }
  ~BigGrant() {
    // The store is closed before its directory goes, and the error_code overload keeps a failed
    // removal from throwing out of the destructor.
    store.close();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

BigGrant& fixture() {
  static BigGrant f;
  return f;
}

template <class Call>
void timed(benchmark::State& state, Call&& call) {
  // Fetching the fixture before the loop keeps its construction out of the samples.
  BigGrant& f = fixture();
  std::vector<double> ms;
  for (auto _ : state) {
    store::Lease db = f.store.lease();
    const auto start = std::chrono::steady_clock::now();
    call(db, f);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // With 200 samples this is index 100, the upper of the two middle values.
  state.counters["median_ms"] = ms[ms.size() / 2];
}

void BM_TaskScopeLoad(benchmark::State& state) {
  timed(state, [](store::Lease& db, BigGrant& f) {
    benchmark::DoNotOptimize(agent::policy::task_scope::load(db, f.task));
  });
}

void BM_ValidateScope500Photos(benchmark::State& state) {
  // The arguments are built once, outside `timed`, so only the validation is measured.
  json::Value ordered = json::Value::array();
  for (const std::string& p : fixture().photos) ordered.push_back(p);
  const agent::ToolCall call{"call-1", "update_draft_sequence",
                             {{"project_id", "p"}, {"draft_id", "d1"}, {"expected_draft_revision", 1},
                              {"ordered_photo_ids", ordered}}};
  timed(state, [&](store::Lease& db, BigGrant& f) { agent::policy::PolicyGate::validate_scope(db, f.task, call); });
}

}  // namespace

BENCHMARK(BM_TaskScopeLoad)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateScope500Photos)->Iterations(200)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
