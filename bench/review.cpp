// Draft review through halvesta-headless, as the page calls it, on a data root written before the
// harness starts: a source board of 5,000 nodes (4,000 texts, 500 groups of six, 500 arrows
// between group members, 300 comments pinned on nodes) and its agent draft (5,000 copies with
// their origin rows) with 1,000 changes: 300 nodes hidden and taken out of their groups (their
// arrows kept, so a merge removes the arrows too), the 300 groups that lost them, 400 moved texts;
// and 2,000 review decisions recorded on the source board for the draft's revision.
// - BM_ComparisonThroughHarness: "canvas_comparison" of the draft;
// - BM_SimulateThroughHarness: "canvas_simulate_merge" of 300 changes (100 removals with their
//   group changes and structural choices, 100 moves);
// - BM_ApplyThroughHarness: "canvas_execute" with "ApplyEditorialChanges" of that preview, its
//   canvas "Undo" and a new preview between iterations (not timed).
// Medians are reported as counters ("median_ms").
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "canvas/canvas.h"
#include "canvas/canvas_commands.h"
#include "review/comparison.h"
#include "store/db.h"
#include "store/json_text.h"
#include "support/harness_client.h"

using namespace halvesta;
namespace fs = std::filesystem;

namespace {

// Both ids are spliced into SQL text below by plain concatenation, so they must stay free of
// quotes.
constexpr const char* kSource = "5e1f0c3a-2b4d-4e6f-8a9b-0c1d2e3f4a5b";
constexpr const char* kDraft = "6f2a1d4b-3c5e-4f70-9bac-1d2e3f4a5b6c";
constexpr const char* kNow = "2026-01-01T00:00:00+00:00";

// Takes its own copy to sort, so the caller's samples keep their order. With 15 samples it picks
// index 7, the true middle; an even count gives the upper of the two middle values, and no samples
// give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The prefix must stay one letter long: the seeding gets the index back with `substr(1)`, so "n42"
// gives 42.
std::string text_id(int i) { return "n" + std::to_string(i); }

// Runs one prepared statement again for each row; the reset comes first so that the new values can
// be bound. Positions 1 to 11 follow the question marks of the node INSERT in `seed`, where
// rotation, locked and both timestamps are literals, so a new placeholder there shifts the numbers
// here.
void insert(store::Statement& st, const canvas::CanvasNode& n) {
  st.reset();
  st.bind(1, n.id).bind(2, n.boardId).bind(3, n.nodeType).bind(4, n.x).bind(5, n.y).bind(6, n.width);
  st.bind(7, n.height).bind(8, n.zOrder).bind(9, n.contentJson).bind(10, n.childrenJson).bind(11, n.visible ? 1 : 0);
  st.run();
}

std::string list(std::vector<std::string> ids) {
  json::Value v = json::Value::array();
  for (std::string& id : ids) v.push_back(std::move(id));
  return store::encode(v);
}

// The selection of the timed merge, from the comparison of the seeded rows.
struct Seeded {
  // Change ids, not node ids, in the order the comparison gave them. `seed` leaves 300 removals,
  // 300 groups and exactly 100 moves.
  std::vector<std::string> removals, groups, moves;
};

// Works in two transactions on one lease: the first writes both boards and commits, the second
// compares them as they now stand and records decisions that name the resulting change ids. Throws
// if the comparison does not show the expected changes.
Seeded seed(store::Store& store) {
  store::Lease db = store.lease();
  {
    store::Transaction tx(db);
    db.exec(std::string("INSERT INTO projects(id,title,brief,revision,created_at,updated_at,tags_json) VALUES('p',"
                        "'Review','',1,'") + kNow + "','" + kNow + "','[]')");
    // The task goes in before the draft board and the draft link, which both name it.
    db.exec(std::string("INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,"
                        "target_count,state,reason,budget_json,usage_json,created_at,updated_at) VALUES('t','p','g',1,"
                        "'[]','[]',1,'review_ready','r','{}','{}','") + kNow + "','" + kNow + "')");
    db.exec(std::string("INSERT INTO boards(id,project_id,title,state,created_at,updated_at) VALUES('") + kSource +
            "','p','Source','official','" + kNow + "','" + kNow + "')");
    db.exec(std::string("INSERT INTO boards(id,project_id,title,state,owning_task_id,created_at,updated_at) VALUES('") +
            kDraft + "','p','Draft','draft','t','" + kNow + "','" + kNow + "')");
    db.exec(std::string("INSERT INTO board_draft_tasks(board_id,task_id,created_at) VALUES('") + kDraft + "','t','" +
            kNow + "')");
    store::Statement node = db.prepare(
        "INSERT INTO canvas_nodes(id,board_id,node_type,x,y,width,height,rotation,z_order,content_json,children_json,"
        "locked,visible,created_at,updated_at) VALUES(?,?,?,?,?,?,?,0,?,?,?,0,?,'2026-01-01T00:00:00+00:00',"
        "'2026-01-01T00:00:00+00:00')");
    // Positions in this vector matter: texts fill 0 to 3999, so the group loop can read its first
    // member as `nodes[g * 6]`.
    std::vector<canvas::CanvasNode> nodes;
    for (int i = 0; i < 4000; ++i) {
      canvas::CanvasNode n;
      n.id = text_id(i);
      n.nodeType = "text";
      // A grid 100 columns wide: text 250 falls in column 50 of row 2, so x is 12500 and y is 340.
      n.x = (i % 100) * 250.0;
      n.y = (i / 100) * 170.0;
      n.width = 200;
      n.height = 120;
      n.zOrder = i;
      n.contentJson = R"({"text":"第 )" + std::to_string(i) + R"( 张的说明"})";
      nodes.push_back(n);
    }
    // Group g holds texts 6g to 6g+5, so the 500 groups use n0 to n2999, and n3000 upwards belong
    // to no group.
    for (int g = 0; g < 500; ++g) {
      canvas::CanvasNode n;
      n.id = "g" + std::to_string(g);
      n.nodeType = "group";
      n.x = nodes[g * 6].x;
      n.y = nodes[g * 6].y;
      n.width = 1500;
      n.height = 120;
      n.zOrder = 4000 + g;
      std::vector<std::string> kids;
      for (int k = 0; k < 6; ++k) kids.push_back(text_id(g * 6 + k));
      n.childrenJson = list(kids);
      nodes.push_back(n);
    }
    for (int a = 0; a < 500; ++a) {
      canvas::CanvasNode n;
      n.id = "a" + std::to_string(a);
      n.nodeType = "arrow";
      n.width = 1;
      n.height = 1;
      n.zOrder = 4500 + a;
      // Arrow a joins the first two members of group a. The first one is what the draft hides for
      // groups 0 to 299, so those arrows lose an end when the removal is merged.
      n.childrenJson = list({text_id(a * 6), text_id(a * 6 + 1)});
      nodes.push_back(n);
    }
    // The board id is set on the vector's own nodes, not on copies, because the draft loop below
    // reads them again for the origin rows.
    for (canvas::CanvasNode& n : nodes) {
      n.boardId = kSource;
      n.createdAt = n.updatedAt = kNow;
      insert(node, n);
    }
    // The subselect takes the source board's revision after its nodes are written, so the draft
    // starts from the board as it stands here.
    db.exec(std::string("INSERT INTO board_draft_origins(board_id,task_id,source_board_id,source_revision,"
                        "snapshot_sha256,created_at) VALUES('") + kDraft + "','t','" + kSource +
            "',(SELECT revision FROM boards WHERE id='" + kSource + "'),'" + std::string(64, 'a') + "','" + kNow + "')");
    store::Statement origin = db.prepare(
        "INSERT INTO board_draft_node_origins(node_id,board_id,source_node_id,base_json) VALUES(?,?,?,?)");
    for (const canvas::CanvasNode& n : nodes) {
      // Only the copy is altered; `n` stays as the source has it and becomes the origin's base.
      // The differences between the two are what the comparison will find.
      canvas::CanvasNode copy = n;
      copy.id = "d-" + n.id;
      copy.boardId = kDraft;
      if (n.childrenJson) {
        // Groups and arrows both point at nodes of their own board, so each child id gets the "d-"
        // prefix its copy carries.
        std::vector<std::string> kids = json::get_strings(json::parse(*n.childrenJson));
        const bool group = n.nodeType == "group";
        // Arrows get -1 and keep both ends, even where one of them is hidden.
        const int g = group ? std::stoi(n.id.substr(1)) : -1;
        std::vector<std::string> out;
        // Group 3 loses n18 and keeps d-n19 to d-n23; groups from 300 on keep all six.
        for (std::size_t k = 0; k < kids.size(); ++k)
          if (!(group && g < 300 && k == 0)) out.push_back("d-" + kids[k]);  // the first member leaves
        copy.childrenJson = list(out);
      }
      const int index = n.nodeType == "text" ? std::stoi(n.id.substr(1)) : -1;
      // Hits 0, 6, 12 up to 1794: the first member of each of groups 0 to 299, the same nodes the
      // child lists above leave out. The two conditions have to change together.
      if (index >= 0 && index % 6 == 0 && index / 6 < 300) copy.visible = false;  // hidden
      // These 400 texts lie outside the groups and apart from the hidden ones, so each makes a
      // change of its own.
      if (index >= 3000 && index < 3400) copy.x += 30;                          // moved
      insert(node, copy);
      std::string base;
      canvas::append_json(base, n);
      origin.reset();
      origin.bind(1, copy.id).bind(2, kDraft).bind(3, n.id).bind(4, base).run();
    }
    // 300 comments pinned on nodes, a third on the removed ones.
    store::Statement note = db.prepare(
        "INSERT INTO board_annotations(id,board_id,anchor_type,node_id,nx,ny,body,created_at) VALUES(?,?,?,?,?,?,"
        "'意见','2026-01-01T00:00:00+00:00')");
    for (int i = 0; i < 300; ++i) {
      const bool normalized = i % 2 == 1;
      note.reset();
      note.bind(1, "c" + std::to_string(i)).bind(2, kSource).bind(3, normalized ? "normalized" : "node");
      // Every third comment goes on a hidden node, n0 to n594 in steps of six; the others go on
      // texts from n3501 up, which the draft neither hides nor moves.
      note.bind(4, text_id(i % 3 == 0 ? (i / 3) * 6 : 3500 + i));
      // Only the "normalized" anchors carry a point within the node; for "node" anchors both
      // coordinates are null.
      note.bind(5, normalized ? std::optional<double>(0.25) : std::nullopt);
      note.bind(6, normalized ? std::optional<double>(0.75) : std::nullopt).run();
    }
    tx.commit();
  }
  // The changes as the comparison names them; 2,000 decisions on the moved texts' changes.
  store::Transaction tx(db);
  const review::CanvasComparison c = review::comparison_tx(db, "p", kDraft);
  Seeded s;
  std::vector<std::string> later_moves;
  // The order of the tests matters: whatever is neither a removal nor a group counts as a move.
  // The first 100 moves are kept for the merge, the rest for the decisions, so the timed merge
  // selects no change that has a recorded decision.
  for (const review::CanvasChange& ch : c.changes) {
    if (ch.kind == "remove") s.removals.push_back(ch.id);
    else if (ch.nodeType == "group") s.groups.push_back(ch.id);
    else if (s.moves.size() < 100) s.moves.push_back(ch.id);
    else later_moves.push_back(ch.id);
  }
  // The moves need no check of their own, since `later_moves` fills only once `moves` holds 100.
  // Together this makes the 1,000 changes the benchmarks count on.
  if (s.removals.size() != 300 || s.groups.size() != 300 || later_moves.size() != 300)
    throw std::runtime_error("unexpected changes: " + std::to_string(c.changes.size()));
  store::Statement event = db.prepare(
      "INSERT INTO canvas_command_events(command_id,idempotency_key,project_id,board_id,actor,base_revision,revision,"
      "request_json,receipt_json,created_at) VALUES(?,?,'p',?,'human',1,1,?,'{}','2026-01-01T00:00:00+00:00')");
  // Decisions are written straight into the event table, not executed as commands. They cycle
  // through 300 changes, so the first 200 get seven each and the others six. As 300 divides by
  // both 2 and 3, a change gets the same decision, and the same field list or none, each time
  // round.
  for (int i = 0; i < 2000; ++i) {
    canvas::CanvasCommandRequest r;
    r.commandId = base::uuid_v4();
    r.idempotencyKey = base::uuid_v4();
    r.projectId = "p";
    r.boardId = kSource;
    r.baseRevision = 1;
    canvas::RecordEditorialDecision d{kDraft, c.draft.revision, {later_moves[i % 300]}, i % 2 ? "deferred" : "rejected",
                                      {}};
    if (i % 3 == 0) d.fieldsByChange = {{later_moves[i % 300], {"position"}}};
    r.operations.push_back({base::uuid_v4(), d});
    event.reset();
    event.bind(1, r.commandId).bind(2, r.idempotencyKey).bind(3, kSource).bind(4, store::encode(canvas::to_json(r)));
    event.run();
  }
  tx.commit();
  return s;
}

// Owns the data directory and the harness process working on it. The process id in the path keeps
// parallel runs apart.
struct HarnessFixture {
  HarnessFixture() : home(fs::temp_directory_path() / ("halvesta-bench-review-" + std::to_string(::getpid()))) {
    const fs::path data_root = bench::data_root_in(home);
    fs::create_directories(data_root / "cache");
    {
      // The store is closed and out of scope before the client is made, so the harness opens a
      // finished database.
      store::Store store = store::Store::open(data_root / store::kDatabaseFileName);
      seeded = seed(store);
      store.close();
    }
    client = std::make_unique<bench::HarnessClient>(home);
  }
  ~HarnessFixture() {
    // The client goes first so that the directory is not removed under it; the error code overload
    // keeps a failed removal from throwing out of the destructor.
    client.reset();
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }
  // 300 changes: 100 removals, the 100 group changes they need, 100 moves; the removals'
  // structural conflicts settled by confirming them.
  json::Value selection(std::int64_t draft_revision, std::int64_t target_revision) const {
    // Takes the first 100 of each list, so matching removals to their groups rests on the
    // comparison listing both in the same order. The check in `seed` ensures that the lists are
    // long enough.
    json::Value ids = json::Value::array(), structural = json::Value::array();
    for (int i = 0; i < 100; ++i) {
      ids.push_back(seeded.removals[i]);
      structural.push_back({{"changeId", seeded.removals[i]}, {"choice", "remove_proposed"}});
    }
    // Each removal needs its own group's change: take the groups the first 100 removals left.
    for (int i = 0; i < 100; ++i) ids.push_back(seeded.groups[i]);
    for (const std::string& m : seeded.moves) ids.push_back(m);
    return {{"draftId", kDraft},
            {"draftRevision", draft_revision},
            {"targetBoardId", kSource},
            {"expectedTargetRevision", target_revision},
            {"selectedChangeIds", ids},
            {"structuralResolutions", structural}};
  }
  fs::path home;
  Seeded seeded;
  std::unique_ptr<bench::HarnessClient> client;
};

// Built on the first call and shared by all benchmarks here, so the rows are seeded once. Each
// benchmark calls it before its loop, which keeps seeding out of the times, and must leave the
// boards as it found them for the next.
HarnessFixture& harness() {
  static HarnessFixture f;
  return f;
}

const json::Value kComparisonArgs = {{"projectId", "p"}, {"boardId", kDraft}};

// Returns the draft's revision first, then the source board's. It costs a whole comparison, so it
// belongs outside the measured calls.
std::pair<std::int64_t, std::int64_t> revisions(HarnessFixture& f) {
  const bench::TimedReply r = f.client->call("canvas_comparison", kComparisonArgs);
  const json::Value& v = r.value();
  return {v["draft"]["revision"].get<std::int64_t>(), v["currentSourceRevision"].get<std::int64_t>()};
}

// The same comparison in process, reply text included: the core's share of the harness figure.
void BM_ComparisonInProcess(benchmark::State& state) {
  HarnessFixture& f = harness();
  // A second opening of the database the harness already has open; the harness gets no call while
  // this loop runs.
  store::Store store = store::Store::open_pool(bench::data_root_in(f.home) / store::kDatabaseFileName);
  std::vector<double> times;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(review::canvas_comparison(store, "p", kDraft));
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  state.counters["median_ms"] = median(times);
  store.close();
}
BENCHMARK(BM_ComparisonInProcess)->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_ComparisonThroughHarness(benchmark::State& state) {
  HarnessFixture& f = harness();
  std::vector<double> times;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const bench::TimedReply r = f.client->call("canvas_comparison", kComparisonArgs);
    // The reply can be very long, so only its start goes into the error. The rest of the loop body
    // still runs after the skip.
    if (!r.ok()) state.SkipWithError(json::canonical(r.line).substr(0, 300).c_str());
    times.push_back(r.wall_ms);
    bytes = r.bytes;
  }
  state.counters["median_ms"] = median(times);
  state.counters["line_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ComparisonThroughHarness)->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_SimulateThroughHarness(benchmark::State& state) {
  HarnessFixture& f = harness();
  // Read once: simulating leaves both revisions alone, so the same arguments serve all iterations.
  const auto [draft, target] = revisions(f);
  const json::Value args = {{"projectId", "p"}, {"selection", f.selection(draft, target)}};
  std::vector<double> times;
  for (auto _ : state) {
    const bench::TimedReply r = f.client->call("canvas_simulate_merge", args);
    // A preview that answers but cannot be applied also fails the run. The value is read only when
    // the reply is ok.
    if (!r.ok() || !r.value()["canApply"].get<bool>())
      state.SkipWithError(json::canonical(r.line).substr(0, 600).c_str());
    times.push_back(r.wall_ms);
  }
  state.counters["median_ms"] = median(times);
}
BENCHMARK(BM_SimulateThroughHarness)->Iterations(15)->Unit(benchmark::kMillisecond);

// Wraps one action as a command on the source board. Each call makes new ids, so that a repeated
// apply or undo counts as a new command and not as a repeat of an earlier one.
json::Value command(std::int64_t base, json::Value action) {
  return {{"request",
           {{"schemaVersion", 3},
            {"commandId", base::uuid_v4()},
            {"idempotencyKey", base::uuid_v4()},
            {"projectId", "p"},
            {"boardId", kSource},
            {"baseRevision", base},
            {"operations", json::Value::array({{{"opId", base::uuid_v4()}, {"action", std::move(action)}}})}}}};
}

void BM_ApplyThroughHarness(benchmark::State& state) {
  HarnessFixture& f = harness();
  std::vector<double> times;
  for (auto _ : state) {
    state.PauseTiming();
    // Read again in each round, because the apply and undo of the round before wrote to the source
    // board.
    const auto [draft, target] = revisions(f);
    const json::Value selection = f.selection(draft, target);
    const bench::TimedReply preview =
        f.client->call("canvas_simulate_merge", {{"projectId", "p"}, {"selection", selection}});
    const std::string id = preview.value()["simulationId"];
    state.ResumeTiming();
    // The command names both the selection and the preview made from it, at the target revision
    // that preview saw. Building its JSON falls within the benchmark's own timer, while the
    // reported median uses the client's time for the call.
    const bench::TimedReply r = f.client->call(
        "canvas_execute",
        command(target, {{"type", "ApplyEditorialChanges"}, {"data", {{"selection", selection}, {"simulationId", id}}}}));
    if (!r.ok()) state.SkipWithError(json::canonical(r.line).substr(0, 600).c_str());
    times.push_back(r.wall_ms);
    state.PauseTiming();
    // The undo must name the revision the apply left behind, not `target`.
    const auto after = revisions(f).second;
    const bench::TimedReply undo =
        f.client->call("canvas_execute", command(after, {{"type", "Undo"}, {"data", {{"boardId", kSource}}}}));
    // Without a successful undo the next round would find its changes already merged, so a failure
    // here fails the run as well.
    if (!undo.ok()) state.SkipWithError(json::canonical(undo.line).substr(0, 600).c_str());
    state.ResumeTiming();
  }
  state.counters["median_ms"] = median(times);
}
BENCHMARK(BM_ApplyThroughHarness)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
