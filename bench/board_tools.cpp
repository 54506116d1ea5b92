// The board tools of a canvas task on large boards, each call as the engine runs it: inside one
// "BEGIN IMMEDIATE" transaction with the savepoint "tool_effect", through the tool dispatcher.
//   BM_CreateBoardDraft1000: "create_board_draft" copying a frozen selection of 1,000 nodes
//     (rolled back after each call, so every call copies the same selection);
//   BM_GetBoard1000: "get_board" of a draft of 1,000 visible nodes;
//   BM_Place300On1000: "place_photos_on_board" with 300 placements on that draft (rolled back).
//   BM_ThroughHarness: the same three calls made by a canvas task of halvesta-headless (local engine,
//     scripted model) started with "StartCanvasTask" on that board; each figure is the call's
//     receipt `durationMs`, the time the tool held the store's write lock. No command reaches a
//     tool but a model's round of a task, so this is as far as the command table reaches them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/store.h"
#include "base/uuid.h"
#include "canvas/canvas.h"
#include "policy/canvas_instructions.h"
#include "policy/task_scope.h"
#include "policy/tool_registry.h"
#include "store/db.h"
#include "store/json_text.h"
#include "support/board_fixture.h"
#include "support/harness_client.h"
#include "tools/tools.h"

using namespace halvesta;
namespace fs = std::filesystem;
using json::Value;

namespace {

// Three board tools are timed in two ways: called directly on a store in this process, and called
// by a task inside a headless process that follows a scripted model. The direct benchmarks share
// one Fixture, which freezes a board into a grant and keeps one draft copied from it; its `call`
// discards its effects unless told to keep them. The harness benchmark has its own home directory
// and database, follows the task by polling that database through `scalar`, and takes its figures
// from the stored receipts.
constexpr int kNodes = bench::kBoardNodes;
// The placement loops count to a literal 300 and name photo(i), so a smaller value here would make
// them name photos the project does not hold.
constexpr int kPhotos = 300;

std::string photo(int i) { return bench::board_photo(i); }

// Project "p" with 300 photos and a person's draft board "pb" of 1,000 nodes.
void write_project(store::Lease& db) { bench::write_board_project(db, kPhotos, "draft"); }

// That project with the running canvas task "t" whose grant froze the whole board.
struct Fixture {
  fs::path root = fs::temp_directory_path() / ("halvesta-bench-boards-" + base::uuid_v4());
  store::Store store;
  std::string draft;

  // The directory must exist before the store opens in it, hence the comma expression; `root` is
  // declared first and so already has its value.
  Fixture() : store((fs::create_directories(root), store::Store::open(root / store::kDatabaseFileName))) {
    std::vector<std::string> photos;
    for (int i = 0; i < kPhotos; ++i) photos.push_back(photo(i));
    store::Lease db = store.lease();
    {
      // The enclosing block ends this transaction before `call` opens another one on the same
      // lease.
      store::Transaction tx(db);
      write_project(db);
      db.prepare("INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,target_count,"
                 "state,reason,budget_json,usage_json,created_at,updated_at) VALUES('t','p','g',1,?,'[]',10,'running','r',?,?,"
                 "'t','t')")
          .bind(1, store::encode(Value(photos)))
          .bind(2, R"({"maxModelTurns":8,"maxToolCalls":40,"maxDurationSeconds":600,"maxCloudImages":0,"maxCostMinorUsd":0,)"
                   R"("maxContextTokens":32000,"maxTotalTokens":200000,"maxOutputTokens":4000})")
          .bind(3, R"({"modelTurns":0,"toolCalls":0,"inputEstimate":0,"outputEstimate":0,"cloudImages":0,"costMinorUsd":0})")
          .run();
      // The task is read back from the row just written, so the grant defaults derive from what
      // the store holds.
      agent::Task task = agent::load(db, "t");
      agent::policy::TaskGrant g = agent::policy::task_scope::defaults(task);
      // The canvas tools are appended before the digest on the next line is taken, because that
      // digest covers the whole list.
      g.tools.insert(g.tools.end(), agent::policy::kCanvasTools.begin(), agent::policy::kCanvasTools.end());
      g.toolContractSha256 = agent::policy::ToolRegistry::grant_digest(g.tools);
      g.canvas = true;
      g.canvasPromptSha256 = agent::policy::canvas_instructions::sha256();
      agent::policy::BoardBaseline b;
      auto board = db.prepare("SELECT * FROM boards WHERE id='pb'");
      board.require_row();
      b.board = canvas::to_value(canvas::board_from_row(board));
      b.nodes = Value::array();
      // The explicit order keeps the node list, and with it the fingerprint below, from depending
      // on how the query happens to be run.
      auto nodes = db.prepare("SELECT * FROM canvas_nodes WHERE board_id='pb' ORDER BY rowid");
      std::vector<std::string> selected;
      for (const canvas::CanvasNode& n : canvas::nodes_from(nodes)) {
        b.nodes.push_back(canvas::to_value(n));
        selected.push_back(n.id);
      }
      // The revision comes from the captured baseline, so the grant's source and the frozen board
      // cannot disagree.
      g.source = agent::CanvasTaskSource{"pb", b.board["revision"].get<std::int64_t>(), selected};
      // The digest and the stored baseline column are both made from text(b), so `b` must not
      // change between here and the insert.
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
    // Without `keep` this transaction is left uncommitted, and its end undoes the call even though
    // the savepoint was released: inside an outer transaction, RELEASE only merges the savepoint
    // into it. Callers in a loop therefore start from the same board each time. The task load and
    // the rollback fall within the caller's measured iteration.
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
  // One lease serves the whole loop, so acquiring a connection is not part of the figure.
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
    // The count is checked so that a truncated view cannot pass as a fast one.
    if (out["node_count"] != kNodes) state.SkipWithError("the draft does not show 1,000 nodes");
  }
}

void BM_Place300On1000(benchmark::State& state) {
  Fixture& f = fixture();
  Value placements = Value::array();
  // Photo i lands at x = 10·i, so the last one is at 2990. The rollback lets each iteration place
  // the same 300 photos again.
  for (int i = 0; i < 300; ++i)
    placements.push_back({{"photo_id", photo(i)}, {"x", i * 10.0}, {"y", 9000.0}, {"width", 200}, {"height", 150}});
  store::Lease db = f.store.lease();
  for (auto _ : state) {
    const Value out =
        Fixture::call(db, "place_photos_on_board", {{"project_id", "p"}, {"board_id", f.draft}, {"placements", placements}});
    if (out["placed_count"] != 300) state.SkipWithError("not every photo was placed");
  }
}

// Runs a query on a store opened just for it and returns the first column as text. No row and a
// NULL both give an empty string, which the polling code reads as "not there yet".
std::string scalar(const fs::path& database, const std::string& sql) {
  store::Store s = store::Store::open_pool(database);
  store::Lease db = s.lease();
  auto st = db.prepare(sql);
  return st.step() && !st.is_null_at(0) ? st.text_at(0) : std::string();
}

void wait_for_state(const fs::path& database, const std::string& state) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  // The query has no WHERE clause and so relies on the database holding a single task. The state
  // is compared before the deadline is checked, so a task that arrives during the last sleep still
  // counts.
  while (scalar(database, "SELECT state FROM agent_tasks") != state) {
    if (std::chrono::steady_clock::now() > until)
      throw std::runtime_error("the task did not reach " + state + ": " + scalar(database, "SELECT state||' '||reason FROM agent_tasks"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Value round(const Value& calls) {
  return {{"outcome", {{"kind", "tool_calls"}, {"calls", calls}}},
          {"usage", {{"inputTokens", 1000}, {"outputTokens", 500}, {"totalTokens", 1500}, {"modelId", "m"}}}};
}
// `args` is taken by value, so adding the project id leaves the caller's object unchanged.
Value tool(const std::string& id, const std::string& name, Value args) {
  args["project_id"] = "p";
  return {{"callId", id}, {"name", name}, {"args", std::move(args)}};
}

// The work takes two rounds because the draft's id is known only after the copy. The first round
// copies the board and asks a question, which parks the task; the script is then rewritten with
// the new id, and the answer resumes the task.
void BM_ThroughHarness(benchmark::State& state) {
  const fs::path home = fs::temp_directory_path() / ("halvesta-bench-boards-harness-" + base::uuid_v4());
  const fs::path root = bench::data_root_in(home);
  fs::create_directories(root / "cache");
  const fs::path database = root / store::kDatabaseFileName;
  {
    // The block closes this store before the harness opens the same file.
    store::Store s = store::Store::open(database);
    store::Lease db = s.lease();
    store::Transaction tx(db);
    write_project(db);
    tx.commit();
  }
  const fs::path script = home / "script.json";
  const Value first = Value::array({round(Value::array({tool("copy", "create_board_draft", {{"title", "副本"}}),
                                                       tool("ask", "request_feedback", {{"question", "继续？"}, {"options", Value::array()}})}))});
  // The temporary stream is destroyed at the end of the statement, so the script is flushed and
  // closed before anything reads it.
  std::ofstream(script) << Value{{"*", first}}.dump();
  // The variables are set before the client is created, so that the process it starts can inherit
  // them.
  setenv("CORVALEN_AI_ENGINE", "local", 1);
  setenv("CORVALEN_AI_SCRIPT", script.c_str(), 1);
  const char* budget =
      R"({"maxModelTurns":20,"maxToolCalls":100,"maxDurationSeconds":3600,"maxCloudImages":0,"maxCostMinorUsd":0,)"
      R"("maxContextTokens":256000,"maxTotalTokens":2000000,"maxOutputTokens":16000})";
  double create_ms = 0, get_ms = 0, place_ms = 0;
  for (auto _ : state) {
    bench::HarnessClient h(home);
    // Appending '' turns the integer into text for `scalar`; the digits are then spliced into the
    // request as a JSON number.
    const std::string revision = scalar(database, "SELECT revision||'' FROM boards WHERE id='pb'");
    const bench::TimedReply started = h.call(
        "agent_request",
        json::parse(R"({"request":{"requestId":"r1","projectId":"p","command":{"type":"StartCanvasTask","goal":"排版",)"
                    R"("selectedPhotoIds":[],"targetCount":10,"consentId":null,"budget":)" + std::string(budget) +
                    R"(,"sourceBoard":{"boardId":"pb","revision":)" + revision + R"(,"selectedNodeIds":[]}}}})"));
    if (!started.value()["ok"].get<bool>()) throw std::runtime_error("the canvas task did not start: " + started.line.dump());
    const std::string task = started.value()["data"]["taskId"];
    // The question comes after the copy in the same round, so reaching this state means that the
    // draft can be looked up.
    wait_for_state(database, "needs_input");
    const std::string draft = scalar(database, "SELECT board_id FROM board_draft_origins");
    Value placements = Value::array();
    for (int i = 0; i < 300; ++i)
      placements.push_back({{"photo_id", photo(i)}, {"x", i * 10.0}, {"y", 9000.0}, {"width", 200}, {"height", 150}});
    // The round already played stays in front, which keeps the new ones in second and third place.
    Value rounds = first;
    rounds.push_back(round(Value::array({tool("get", "get_board", {{"board_id", draft}}),
                                         tool("place", "place_photos_on_board", {{"board_id", draft}, {"placements", placements}})})));
    rounds.push_back({{"outcome", {{"kind", "no_action"}, {"reason", "完"}}}});
    // The new script has to be on disk before the answer below resumes the task.
    std::ofstream(script) << Value{{"*", rounds}}.dump();
    h.call("agent_request", json::parse(R"({"request":{"requestId":"r2","projectId":"p","command":{"type":"SubmitFeedback","taskId":")" +
                                        task + R"(","answer":"继续"}}})"));
    // The receipts are in before the next round (whose context, holding 1,000 node views, the
    // task's budget may refuse).
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (scalar(database, "SELECT call_id FROM tool_calls WHERE call_id='place'").empty()) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the placements were not made");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The query joins duration and success into one string such as "41.7|1", where json_extract
    // gives true as 1. The suffix "|1" is checked and the part before the bar is parsed. If either
    // field is missing, the concatenation is NULL, `scalar` returns an empty string and the call
    // throws.
    auto duration = [&](const char* id) {
      const std::string r = scalar(database, std::string("SELECT json_extract(result_json,'$.durationMs')||'|'||"
                                                         "json_extract(result_json,'$.ok') FROM tool_calls WHERE call_id='") + id + "'");
      if (r.size() < 2 || r.substr(r.size() - 2) != "|1") throw std::runtime_error(std::string("the call failed: ") + id);
      return std::stod(r.substr(0, r.find('|')));
    };
    create_ms = duration("copy");
    get_ms = duration("get");
    place_ms = duration("place");
    // Manual time is given in seconds, hence the division. It carries the placement only; the
    // other two calls appear just as counters.
    state.SetIterationTime(place_ms / 1000.0);
  }
  state.counters["create_board_draft_1000_ms"] = create_ms;
  state.counters["get_board_1000_ms"] = get_ms;
  state.counters["place_300_on_1000_ms"] = place_ms;
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace

// The database, the script and the request ids are prepared for a single pass; a second one would
// already find a receipt for "place".
BENCHMARK(BM_ThroughHarness)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateBoardDraft1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GetBoard1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Place300On1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
