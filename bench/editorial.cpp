// The editorial reads through halvesta-headless (JSON lines), as the page calls them, on a data
// root written before the harness starts:
// - BM_DiscussionPages: "canvas_editorial_discussion" of a draft revision holding 2,000 messages
//   in 5,000 events (2,000 comments, a third of them replies, and 3,000 resolutions): the first
//   page, then every later page of 30 with the first page's cursor; the slowest and the median;
// - BM_HistoryPages: "canvas_editorial_history" of a board whose operation log holds 10,000 rows
//   (5,000 adopted merges, each with a 3-node record, 1,000 of them reverted, and 4,000 moves):
//   the newest page, then pages further back by `before`;
// - BM_RevertPreview: "canvas_simulate_revert" of a merge of 300 nodes on a board of 5,000 visible
//   nodes, none touched since, so the whole projection and both node lists are computed.
// Each reply is timed from its call's line to its reply line.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "canvas/canvas.h"
#include "canvas/canvas_commands.h"
#include "review/merge.h"
#include "store/db.h"
#include "store/json_text.h"
#include "support/harness_client.h"

using namespace halvesta;
namespace fs = std::filesystem;

namespace {

// Takes a copy because it sorts. For an even count it returns the upper of the two middle values,
// so 1, 2, 3, 4 gives 3; an empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

constexpr const char* kNow = "2026-01-02T10:00:00+00:00";

// Stores one command as an event row holding its full request. The caller chooses the command id
// and the operation id, because later rows refer back to them; the idempotency key is new each
// time.
void record(store::Statement& insert, const std::string& board, canvas::CanvasAction action,
            const std::string& command, const std::string& op_id) {
  canvas::CanvasCommandRequest r;
  r.commandId = command;
  r.idempotencyKey = base::uuid_v4();
  r.projectId = "p";
  r.boardId = board;
  r.baseRevision = 1;
  r.operations.push_back({op_id, std::move(action)});
  // The statement is reused for thousands of rows and must be reset before it can be bound again.
  insert.reset();
  insert.bind(1, r.commandId).bind(2, r.idempotencyKey).bind(3, board).bind(4, store::encode(canvas::to_json(r)));
  insert.run();
}

// Writes a node of board "b" as JSON text. The number sets both x and zOrder, so 7 gives x 7.5 and
// zOrder 7, and two calls with different numbers give two states of a node. The content is JSON
// inside a JSON string, hence the escaped quotes.
std::string node(const std::string& id, const char* type, int i) {
  return R"({"id":")" + id + R"(","boardId":"b","nodeType":")" + type + R"(","x":)" + std::to_string(i) +
         R"(.5,"y":20.25,"width":240.5,"height":160.25,"rotation":0.0,"zOrder":)" + std::to_string(i) +
         R"(,"assetId":null,"renditionRef":null,"contentJson":"{\"text\":\"说明\"}","styleJson":null,)"
         R"("childrenJson":null,"locked":false,"visible":true,"createdAt":"2026-01-01T00:00:00+00:00",)"
         R"("updatedAt":"2026-01-01T00:00:00+00:00"})";
}

// Fills the whole store in one transaction. The project, task and boards come first, since the
// later rows name their ids.
void seed(store::Store& store) {
  store::Lease db = store.lease();
  store::Transaction tx(db);
  db.exec("INSERT INTO projects(id,title,brief,revision,created_at,updated_at,tags_json) VALUES('p','Board','',1,"
          "'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00','[]')");
  db.exec("INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,target_count,"
          "state,reason,budget_json,usage_json,created_at,updated_at) VALUES('t','p','goal',1,'[]','[]',1,"
          "'review_ready','r','{}','{}','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
  db.exec("INSERT INTO boards(id,project_id,title,state,created_at,updated_at) VALUES('b','p','Board','official',"
          "'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
  // The draft board belongs to the task above and carries the discussion. The official board "b"
  // carries the history.
  db.exec("INSERT INTO boards(id,project_id,title,state,owning_task_id,created_at,updated_at) VALUES('d','p','Draft',"
          "'draft','t','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
  db.exec("INSERT INTO board_draft_tasks(board_id,task_id,created_at) VALUES('d','t','2026-01-01T00:00:00+00:00')");
  // Shared by all the recorded commands, with four values bound in record(). All rows have the
  // same creation time, so time alone cannot order them.
  store::Statement event = db.prepare(
      "INSERT INTO canvas_command_events(command_id,idempotency_key,project_id,board_id,actor,base_revision,"
      "revision,request_json,receipt_json,created_at) VALUES(?,?,'p',?,'human',1,1,?,'{}','2026-01-02T10:00:00+00:00')");

  // The discussion: 2,000 comments (every third a reply to the thread before it) and 3,000
  // resolutions interleaved.
  std::vector<std::string> roots;
  int resolutions = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string op = base::uuid_v4();
    // Comments 2, 5, 8 and so on are replies, 666 of the 2,000. The first two comments open
    // threads, so roots is not empty when the first reply takes its last element.
    const bool reply = i % 3 == 2;
    canvas::AddEditorialComment c{"d", 1, std::nullopt, reply ? std::optional(roots.back()) : std::nullopt,
                                  "第 " + std::to_string(i) + " 条意见：这一组的节奏还可以再松一些，开头那张的光线偏硬。"};
    record(event, "d", c, base::uuid_v4(), op);
    // The operation id is kept as the thread's id, which replies and resolutions then name. This
    // has to come before the loop below, which divides by the size of roots.
    if (!reply) roots.push_back(op);
    // Keeps three resolutions for two comments: one after the first comment, three after the
    // second, 3,000 after the last. They cycle over the threads opened so far, and alternate
    // between resolving and reopening by even and odd number.
    for (; resolutions < (i + 1) * 3 / 2; ++resolutions)
      record(event, "d", canvas::ResolveEditorialThread{"d", 1, roots[resolutions % roots.size()], resolutions % 2 == 0},
             base::uuid_v4(), base::uuid_v4());
  }

  // The history: 5,000 merges, every fifth reverted, and 4,000 moves between them.
  store::Statement log = db.prepare(
      "INSERT INTO canvas_op_log(id,project_id,board_id,op_type,op_data,undo_data,undone,created_at,command_group) "
      "VALUES(?,'p','b',?,?,?,0,'2026-01-02T10:00:00+00:00',?)");
  // Writes the same data as the operation and as its undo. The command given here becomes the
  // row's group, which ties it to the event with that command id.
  const auto add_log = [&](const char* type, const std::string& data, const std::string& command) {
    log.reset();
    log.bind(1, base::uuid_v4()).bind(2, type).bind(3, data).bind(4, data).bind(5, command).run();
  };
  // Each pass writes two log rows, a merge followed by its revert or by a move, so 5,000 passes
  // give the 10,000 rows.
  for (int i = 0; i < 5000; ++i) {
    const std::string merge = base::uuid_v4();
    canvas::ApplyEditorialChanges apply;
    apply.selection = {"d", 1, "b", 1, {"c" + std::to_string(i)}, {}, {}, {}};
    apply.simulationId = std::string(64, 'a');
    // The merge id is used for the event here and for the log row below; the two must match for
    // the row to lead back to its command.
    record(event, "b", apply, merge, base::uuid_v4());
    std::string patches;
    // Each of the three nodes goes from number i to i + 1, which shifts x and zOrder by one. The
    // first also changes its type from text to photo, so a record holds two kinds of change.
    for (int k = 0; k < 3; ++k) {
      const std::string id = "n" + std::to_string(i) + "-" + std::to_string(k);
      patches += (k ? "," : "") + std::string(R"({"id":")") + id + R"(","before":)" + node(id, "text", i) +
                 R"(,"after":)" + node(id, k == 0 ? "photo" : "text", i + 1) + "}";
    }
    add_log("editorial_merge",
            R"({"draftId":"d","draftRevision":1,"changes":["c)" + std::to_string(i) + R"("],"patches":[)" + patches +
                R"(],"annotationPatches":[]})",
            merge);
    // Passes 4, 9, 14 and so on are reverted, 1,000 in all. The reverting row has a command id of
    // its own, names the merge in revertsCommandId and carries no patches.
    if (i % 5 == 4) {
      const std::string reverting = base::uuid_v4();
      record(event, "b", canvas::RevertEditorialChanges{merge, std::string(64, 'b')}, reverting, base::uuid_v4());
      add_log("editorial_merge",
              R"({"draftId":"d","draftRevision":1,"changes":[],"revertsCommandId":")" + merge +
                  R"(","patches":[],"annotationPatches":[]})",
              reverting);
    } else {
      // A move gets a fresh group id, and no event is recorded for it.
      add_log("move", R"({"nodeIds":["n"],"dx":1.0,"dy":1.0})", base::uuid_v4());
    }
  }
  // The revert: board "r" of 5,000 text nodes; the merge moved the first 300 of them.
  db.exec("INSERT INTO boards(id,project_id,title,state,created_at,updated_at) VALUES('r','p','Revert','official',"
          "'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
  json::Value patches = json::Value::array();
  for (int i = 0; i < 5000; ++i) {
    canvas::CanvasNode n;
    // Starting at 100000 keeps the ids equally long, so they sort as text in number order.
    n.id = "r-" + std::to_string(100000 + i);
    n.boardId = "r";
    n.nodeType = "text";
    // Places the nodes in 100 columns and 50 rows, with a gap of 10 between neighbours. Node 250
    // is in column 50 of row 2, at x 12525 + 40 and y 340.5. The extra 40 is the shift made by the
    // merge, for the first three rows only.
    n.x = (i % 100) * 250.5 + (i < 300 ? 40 : 0);
    n.y = (i / 100) * 170.25;
    n.width = 240.5;
    n.height = 160.25;
    n.zOrder = i;
    n.contentJson = R"({"text":"第 )" + std::to_string(i) + R"( 张的说明"})";
    n.createdAt = n.updatedAt = "2026-01-01T00:00:00+00:00";
    // The board stores the state after the merge. It has to equal the "after" side of the patches,
    // since that is what shows the nodes as untouched since.
    review::write_node(db, "r", n.id, &n);
    if (i < 300) {
      // The earlier state is a copy with only x set back by 40, so position is the one difference
      // to undo.
      canvas::CanvasNode before = n;
      before.x -= 40;
      patches.push_back(json::Value{{"id", n.id}, {"before", canvas::to_value(before)}, {"after", canvas::to_value(n)}});
    }
  }
  canvas::ApplyEditorialChanges apply;
  apply.selection = {"d", 1, "r", 1, {"c"}, {}, {}, {}};
  apply.simulationId = std::string(64, 'a');
  // This command id is also the log row's group and the id that the preview benchmark asks to
  // revert.
  record(event, "r", apply, "revert-merge", base::uuid_v4());
  json::Value data{{"draftId", "d"}, {"draftRevision", 1}, {"changes", {"c"}}, {"patches", patches},
                   {"annotationPatches", json::Value::array()}};
  {
    store::Statement st = db.prepare(
        "INSERT INTO canvas_op_log(id,project_id,board_id,op_type,op_data,undo_data,undone,created_at,command_group) "
        "VALUES(?,'p','r','editorial_merge',?,?,0,'2026-01-02T10:00:00+00:00','revert-merge')");
    st.bind(1, base::uuid_v4()).bind(2, store::encode(data)).bind(3, store::encode(data)).run();
  }
  tx.commit();
}

// Owns the data directory and the running harness for the whole program.
struct HarnessFixture {
  HarnessFixture() : home(fs::temp_directory_path() / ("halvesta-bench-editorial-" + std::to_string(::getpid()))) {
    const fs::path data_root = bench::data_root_in(home);
    fs::create_directories(data_root / "cache");
    {
      // The store is seeded and closed before the client starts, so the harness opens a complete
      // database that this process no longer holds.
      store::Store store = store::Store::open(data_root / store::kDatabaseFileName);
      seed(store);
      store.close();
    }
    client = std::make_unique<bench::HarnessClient>(home);
  }
  ~HarnessFixture() {
    // The client must go first, so that the directory is not removed under a running harness.
    client.reset();
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }
  fs::path home;
  std::unique_ptr<bench::HarnessClient> client;
};

// The fixture is built on first use and then shared, so the seeding is done once and falls outside
// the timed loops. It is destroyed when the program ends.
HarnessFixture& harness() {
  static HarnessFixture f;
  return f;
}

void BM_DiscussionPages(benchmark::State& state) {
  HarnessFixture& f = harness();
  std::vector<double> times, cpu;
  for (auto _ : state) {
    // Built anew in each iteration, so each one starts without cursor or offset, at the first
    // page.
    json::Value args{{"projectId", "p"}, {"draftId", "d"}, {"revision", 1}};
    bench::TimedReply r = f.client->call("canvas_editorial_discussion", args);
    // The totals must match the seed, 2,000 comments and 2,000 + 3,000 events. Otherwise the times
    // would be for a different amount of work, and the run is marked as failed with the start of
    // the reply.
    if (!r.ok() || r.value()["totalMessages"] != 2000 || r.value()["eventCount"] != 5000) {
      state.SkipWithError(json::canonical(r.line).substr(0, 300).c_str());
      break;
    }
    times.push_back(r.wall_ms);
    cpu.push_back(r.cpu_ms);
    args["cursor"] = r.value()["cursor"];
    // Follows the offset given by each reply until it is null. The cursor stays that of the first
    // page, so all pages belong to the same reading.
    for (json::Value next = r.value()["nextOffset"]; !next.is_null(); next = r.value()["nextOffset"]) {
      args["offset"] = next;
      r = f.client->call("canvas_editorial_discussion", args);
      if (!r.ok()) {
        state.SkipWithError(json::canonical(r.line).substr(0, 300).c_str());
        return;
      }
      times.push_back(r.wall_ms);
      cpu.push_back(r.cpu_ms);
    }
  }
  // Counts the pages of both iterations together, as the list is not cleared between them.
  state.counters["pages"] = static_cast<double>(times.size());
  // The harness's own CPU time per page: what is left of a page when the machine is shared.
  state.counters["cpu_median_ms"] = median(cpu);
  state.counters["cpu_max_ms"] = cpu.empty() ? 0 : *std::max_element(cpu.begin(), cpu.end());
  state.counters["median_ms"] = median(times);
  // The list is empty when the first call fails and leaves the loop, and max_element would then
  // return an end that must not be read.
  state.counters["max_ms"] = times.empty() ? 0 : *std::max_element(times.begin(), times.end());
}
BENCHMARK(BM_DiscussionPages)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_HistoryPages(benchmark::State& state) {
  HarnessFixture& f = harness();
  std::vector<double> times;
  for (auto _ : state) {
    json::Value args{{"projectId", "p"}, {"boardId", "b"}};
    // Ten pages of 100 entries reach 1,000 entries back. With ten iterations the median and
    // maximum are taken over 100 replies.
    for (int page = 0; page < 10; ++page) {
      const bench::TimedReply r = f.client->call("canvas_editorial_history", args);
      // A shorter page counts as an error. The check also guarantees that the last entry read
      // below exists.
      if (!r.ok() || r.value().size() != 100) {
        state.SkipWithError(json::canonical(r.line).substr(0, 300).c_str());
        return;
      }
      times.push_back(r.wall_ms);
      // The last entry's cursor becomes the limit of the next page, so the pages follow one
      // another backwards.
      args["before"] = r.value().back()["cursor"];
    }
  }
  state.counters["median_ms"] = median(times);
  state.counters["max_ms"] = times.empty() ? 0 : *std::max_element(times.begin(), times.end());
}
BENCHMARK(BM_HistoryPages)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_RevertPreview(benchmark::State& state) {
  HarnessFixture& f = harness();
  std::vector<double> times, cpu;
  const json::Value args{{"projectId", "p"}, {"boardId", "r"}, {"commandId", "revert-merge"}};
  for (auto _ : state) {
    const bench::TimedReply r = f.client->call("canvas_simulate_revert", args);
    // The revert only moves nodes and adds or removes none, so the merged board must still have
    // all 5,000. A refused revert would be a different path and is not timed.
    if (!r.ok() || r.value()["canApply"] != true || r.value()["mergedNodes"].size() != 5000) {
      state.SkipWithError(json::canonical(r.line).substr(0, 300).c_str());
      return;
    }
    times.push_back(r.wall_ms);
    cpu.push_back(r.cpu_ms);
  }
  state.counters["median_ms"] = median(times);
  state.counters["cpu_median_ms"] = median(cpu);
  state.counters["cpu_max_ms"] = cpu.empty() ? 0 : *std::max_element(cpu.begin(), cpu.end());
  state.counters["max_ms"] = times.empty() ? 0 : *std::max_element(times.begin(), times.end());
}
// The same simulation is asked for ten times with the same arguments, so the spread between median
// and maximum comes from the runs and not from the input.
BENCHMARK(BM_RevertPreview)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
