// The two starts that read the most at delegation, through halvesta-headless as the agent drawer
// sends them ("agent_request"):
// - BM_CanvasTaskFreeze1000: a "StartCanvasTask" naming a board of 1,000 visible nodes (100 groups
//   of 9 children each, so the closure runs) with about 1 KiB of text each, frozen whole; the
//   figure is the reply time, the freeze (query, closure, checks, baseline of about 1 MiB) being
//   most of it. `freeze_only_ms` is the freeze alone in process on the same database.
// - BM_ConversationHistory100: a "StartConversation" whose history gathering looks at 100 earlier
//   finished conversations: the 76 newest lie outside the new scope (context and task read, then
//   skipped), the 24 older ones give one message each.
// Each started task ends at its first round (the scripted model fails it), so the next start is not
// busy and adds no candidate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/uuid.h"
#include "engine/canvas_access.h"
#include "providers/conversation/tamsel_chat.h"
#include "store/db.h"
#include "store/json_text.h"
#include "support/harness_client.h"

using namespace halvesta;
namespace fs = std::filesystem;
using json::Value;

namespace {

constexpr const char* kBudget =
    R"({"maxModelTurns":8,"maxToolCalls":60,"maxDurationSeconds":600,"maxCloudImages":0,"maxCostMinorUsd":0,)"
    R"("maxContextTokens":32000,"maxTotalTokens":200000,"maxOutputTokens":4000})";
constexpr const char* kTime = "2026-01-01T00:00:00+00:00";

std::string scalar(const fs::path& database, const std::string& sql) {
  store::Store s = store::Store::open_pool(database);
  store::Lease db = s.lease();
  auto st = db.prepare(sql);
  return st.step() && !st.is_null_at(0) ? st.text_at(0) : std::string();
}

void write_project(store::Lease& db) {
  db.exec(std::string("INSERT INTO projects(id,title,created_at,updated_at) VALUES('p','P','") + kTime + "','" + kTime + "')");
  for (int i = 1; i <= 3; ++i)
    db.prepare("INSERT INTO photos(id,project_id,import_index,original_path,filename,file_size,content_sha256,width,height,"
               "thumbnail_path,preview_path,created_at) VALUES(?,'p',?,'/nonexistent/o.jpg','o.jpg',1,?,10,10,'','',?)")
        .bind(1, "ph" + std::to_string(i))
        .bind(2, i)
        .bind(3, std::string(64, 'a'))
        .bind(4, kTime)
        .run();
}

// The board written as the canvas pipeline leaves it: one revision after all its nodes.
void write_board(store::Lease& db) {
  db.exec(std::string("INSERT INTO boards(id,project_id,title,state,created_at,updated_at) VALUES('b','p','B','draft','") +
          kTime + "','" + kTime + "')");
  const std::string text = R"({"text":")" + std::string(900, 'x') + R"("})";
  auto st = db.prepare(
      "INSERT INTO canvas_nodes(id,board_id,node_type,x,y,width,height,rotation,z_order,content_json,children_json,locked,"
      "visible,created_at,updated_at) VALUES(?,'b',?,?,?,120,80,0,?,?,?,0,1,?,?)");
  for (int g = 0; g < 100; ++g) {
    Value children = Value::array();
    for (int c = 0; c < 9; ++c) children.push_back("n" + std::to_string(g * 10 + c + 1));
    for (int k = 0; k < 10; ++k) {
      const int i = g * 10 + k;
      st.reset();
      st.bind(1, "n" + std::to_string(i))
          .bind(2, k == 0 ? "group" : "text")
          .bind(3, static_cast<double>(i % 40) * 130)
          .bind(4, static_cast<double>(i / 40) * 90)
          .bind(5, i)
          .bind(6, text)
          .bind(7, k == 0 ? std::optional<std::string>(json::canonical(children)) : std::nullopt)
          .bind(8, kTime)
          .bind(9, kTime)
          .run();
    }
  }
}

// 100 finished conversations of the mock, newest last in time: the 76 newest name a photo outside
// the project's scope.
void write_conversations(store::Lease& db) {
  agent::tamsel_chat::ConversationContext context;
  context.recipient = store::fingerprint({{"provider", "mock"}});
  context.promptSha256 = agent::tamsel_chat::prompt_sha256();
  const std::string body = store::encode(agent::tamsel_chat::text(context));
  const std::string goal = std::string(120, 'g');
  for (int i = 0; i < 100; ++i) {
    const std::string id = "old" + std::to_string(100 + i);
    char created[40];
    std::snprintf(created, sizeof created, "2025-01-01T00:%02d:%02d+00:00", i / 60, i % 60);
    db.prepare("INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,target_count,"
               "state,reason,budget_json,usage_json,provider_id,created_at,updated_at) VALUES(?,'p',?,1,?,'[]',1,"
               "'completed','完',?,?,'mock',?,?)")
        .bind(1, id)
        .bind(2, goal)
        .bind(3, i < 24 ? R"(["ph1"])" : R"(["ph1","gone"])")
        .bind(4, kBudget)
        .bind(5, R"({"modelTurns":0,"toolCalls":0,"inputEstimate":0,"outputEstimate":0,"cloudImages":0,"costMinorUsd":0})")
        .bind(6, std::string(created))
        .bind(7, std::string(created))
        .run();
    for (const char* kind : {"user_goal", "conversation_context"})
      db.prepare("INSERT INTO task_messages(task_id,kind,body,created_at) VALUES(?,?,?,?)")
          .bind(1, id)
          .bind(2, kind)
          .bind(3, std::string(kind) == "user_goal" ? goal : body)
          .bind(4, std::string(created))
          .run();
  }
}

// Waits until no task of the project is still executing.
void wait_settled(const fs::path& database) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (scalar(database, "SELECT CAST(COUNT(*) AS TEXT) FROM agent_tasks WHERE state IN('queued','planning','running')") != "0") {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("a started task did not end");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct Root {
  fs::path home = fs::temp_directory_path() / ("halvesta-bench-canvas-tasks-" + base::uuid_v4());
  fs::path root = bench::data_root_in(home);
  fs::path database = root / store::kDatabaseFileName;
  Root() {
    fs::create_directories(root / "cache");
    std::ofstream(home / "script.json")
        << R"({"*": [{"error": {"code": "VALIDATION_ERROR", "message": "结束", "retriable": false}}]})";
    setenv("CORVALEN_AI_ENGINE", "local", 1);
    setenv("CORVALEN_AI_SCRIPT", (home / "script.json").c_str(), 1);
    unsetenv("CORVALEN_AI_SCRIPT_LOG");
  }
  ~Root() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

Value start(int serial, const std::string& command) {
  return json::parse(R"({"request":{"requestId":"r)" + std::to_string(serial) + R"(","projectId":"p","command":)" + command + "}}");
}

void BM_CanvasTaskFreeze1000(benchmark::State& state) {
  Root r;
  {
    store::Store s = store::Store::open(r.database);
    store::Lease db = s.lease();
    store::Transaction tx(db);
    write_project(db);
    write_board(db);
    tx.commit();
  }
  const std::string revision = scalar(r.database, "SELECT CAST(revision AS TEXT) FROM boards");
  const std::string command = R"({"type":"StartCanvasTask","goal":"排一版","selectedPhotoIds":[],"targetCount":10,)"
                              R"("consentId":null,"budget":)" + std::string(kBudget) +
                              R"(,"sourceBoard":{"boardId":"b","revision":)" + revision + R"(,"selectedNodeIds":[]}})";
  bench::HarnessClient h(r.home);
  int serial = 0;
  double cpu = 0;
  for (auto _ : state) {
    const bench::TimedReply reply = h.call("agent_request", start(++serial, command));
    if (!reply.ok() || !reply.value()["ok"].get<bool>()) throw std::runtime_error("the start failed: " + reply.line.dump());
    state.SetIterationTime(reply.wall_ms / 1000.0);
    cpu = reply.cpu_ms;
    state.PauseTiming();
    wait_settled(r.database);
    h.wait_quiet();
    state.ResumeTiming();
  }
  state.counters["cpu_ms"] = cpu;
  state.counters["baseline_kib"] =
      std::stod(scalar(r.database, "SELECT CAST(MAX(length(source_snapshot_json)) AS TEXT) FROM agent_task_grants")) / 1024;
  // The freeze alone, in process on the same database.
  store::Store s = store::Store::open_pool(r.database);
  store::Lease db = s.lease();
  agent::CanvasTaskSource source{"b", std::stoll(revision), {}};
  const auto begin = std::chrono::steady_clock::now();
  const agent::engine::canvas_access::Frozen frozen = agent::engine::canvas_access::freeze(db, "p", source);
  state.counters["freeze_only_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  state.counters["nodes"] = static_cast<double>(frozen.source.selectedNodeIds.size());
}

void BM_ConversationHistory100(benchmark::State& state) {
  Root r;
  {
    store::Store s = store::Store::open(r.database);
    store::Lease db = s.lease();
    store::Transaction tx(db);
    write_project(db);
    write_conversations(db);
    tx.commit();
  }
  const std::string command = R"({"type":"StartConversation","goal":"聊聊","selectedPhotoIds":[],"focusPhotoIds":[],)"
                              R"("targetCount":1,"budget":)" + std::string(kBudget) + R"(,"sourceBoard":null})";
  bench::HarnessClient h(r.home);
  int serial = 0;
  double cpu = 0;
  for (auto _ : state) {
    const bench::TimedReply reply = h.call("agent_request", start(++serial, command));
    if (!reply.ok() || !reply.value()["ok"].get<bool>()) throw std::runtime_error("the start failed: " + reply.line.dump());
    state.SetIterationTime(reply.wall_ms / 1000.0);
    cpu = reply.cpu_ms;
    state.PauseTiming();
    wait_settled(r.database);
    h.wait_quiet();
    state.ResumeTiming();
  }
  state.counters["cpu_ms"] = cpu;
  state.counters["history_messages"] = std::stod(scalar(
      r.database, "SELECT CAST(json_array_length(body,'$.history') AS TEXT) FROM task_messages WHERE kind='conversation_context' "
                  "ORDER BY id DESC LIMIT 1"));
}

}  // namespace

BENCHMARK(BM_CanvasTaskFreeze1000)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConversationHistory100)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
