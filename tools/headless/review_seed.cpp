// halvesta-review-seed: a test helper, never part of the product, that writes agent drafts into a
// harness data root while the harness is stopped, for the browser tests of the draft review.
//
//   halvesta-review-seed draft DATA_ROOT [EXTRA]
//     In the demo project: a source board with two photos, and a review-ready task's draft of it
//     written as the board tools write it (the draft owned by the task, its board_draft_tasks and
//     board_draft_origins rows, each copy with its board_draft_node_origins row whose base_json is
//     the source node in the canvas writer's field order). On the draft one copy is moved, one
//     hidden, and a new text sits in a new group; EXTRA further new texts make a larger draft for
//     the benchmark. Prints {"projectId","sourceId","draftId",
//     "moved","hidden","added","group"} (node ids on the draft).
//
//   halvesta-review-seed child DATA_ROOT DRAFT_ID
//     A second task revising DRAFT_ID: its child draft, the draft_lineage step, and the frozen
//     review of the parent as delegation records it (the parent's comparison with its decisions
//     at this moment, the audit position of its discussion, the continuation naming both by
//     fingerprint). Prints {"taskId","childId"}.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "canvas/canvas.h"
#include "import/seed_demo.h"
#include "review/canvas_editorial_revision_context.h"
#include "review/comparison.h"
#include "review/merge.h"
#include "review/node_fields.h"
#include "store/db.h"
#include "store/json_text.h"

using namespace halvesta;

namespace {

constexpr const char* kAt = "2026-03-01T09:00:00+00:00";
const std::string kProject(import::kDemoProjectId);

canvas::CanvasNode make(const std::string& board, const std::string& type, double x, double y, double w, double h) {
  canvas::CanvasNode n;
  n.id = base::uuid_v4();
  n.boardId = board;
  n.nodeType = type;
  n.x = x;
  n.y = y;
  n.width = w;
  n.height = h;
  n.createdAt = kAt;
  n.updatedAt = kAt;
  return n;
}

void insert_board(store::Lease& db, const std::string& id, const std::string& title, const std::string& state,
                  const std::optional<std::string>& task) {
  db.prepare("INSERT INTO boards(id,project_id,title,state,created_at,updated_at,owning_task_id) VALUES(?,?,?,?,?,?,?)")
      .bind(1, id)
      .bind(2, kProject)
      .bind(3, title)
      .bind(4, state)
      .bind(5, kAt)
      .bind(6, kAt)
      .bind(7, task)
      .run();
}

// A review-ready task made on the project's current revision, so its drafts may be adopted.
std::string insert_task(store::Lease& db, const std::string& goal) {
  const std::string id = base::uuid_v4();
  db.prepare("INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,target_count,"
             "state,reason,budget_json,usage_json,created_at,updated_at) VALUES(?,?,?,(SELECT revision FROM projects "
             "WHERE id=?),'[]','[]',1,'review_ready','',?,'{}',?,?)")
      .bind(1, id)
      .bind(2, kProject)
      .bind(3, goal)
      .bind(4, kProject)
      .bind(5, std::string(R"({"maxModelTurns":8})"))
      .bind(6, kAt)
      .bind(7, kAt)
      .run();
  return id;
}

void own(store::Lease& db, const std::string& board, const std::string& task) {
  db.prepare("INSERT INTO board_draft_tasks(board_id,task_id,created_at) VALUES(?,?,?)")
      .bind(1, board)
      .bind(2, task)
      .bind(3, kAt)
      .run();
}

json::Ordered seed_draft(store::Lease& db, int extra) {
  std::vector<std::string> assets;
  {
    store::Statement st = db.prepare("SELECT id FROM source_assets WHERE project_id=? ORDER BY id LIMIT 2");
    st.bind(1, kProject);
    while (st.step()) assets.push_back(st.text_at(0));
  }
  if (assets.size() < 2) throw std::runtime_error("the demo project has fewer than two photos");

  const std::string source = base::uuid_v4();
  insert_board(db, source, "春日散步", "official", std::nullopt);
  std::vector<canvas::CanvasNode> originals;
  for (std::size_t i = 0; i < 2; ++i) {
    canvas::CanvasNode n = make(source, "photo", 400.0 * static_cast<double>(i), 0, 320, 213);
    n.assetId = assets[i];
    n.zOrder = static_cast<std::int64_t>(i) + 1;
    review::write_node(db, source, n.id, &n);
    originals.push_back(n);
  }

  const std::string task = insert_task(db, "重新编排春日散步");
  const std::string draft = base::uuid_v4();
  insert_board(db, draft, "春日散步 · AI 方案", "draft", task);
  own(db, draft, task);
  db.prepare("INSERT INTO board_draft_origins(board_id,task_id,source_board_id,source_revision,snapshot_sha256,created_at) "
             "VALUES(?,?,?,(SELECT revision FROM boards WHERE id=?),?,?)")
      .bind(1, draft)
      .bind(2, task)
      .bind(3, source)
      .bind(4, source)
      .bind(5, std::string(64, 'a'))
      .bind(6, kAt)
      .run();
  std::vector<std::string> copies;
  for (const canvas::CanvasNode& n : originals) {
    canvas::CanvasNode copy = n;
    copy.id = base::uuid_v4();
    copy.boardId = draft;
    review::write_node(db, draft, copy.id, &copy);
    std::string base;
    canvas::append_json(base, n);
    db.prepare("INSERT INTO board_draft_node_origins(node_id,board_id,source_node_id,base_json) VALUES(?,?,?,?)")
        .bind(1, copy.id)
        .bind(2, draft)
        .bind(3, n.id)
        .bind(4, base)
        .run();
    copies.push_back(copy.id);
  }
  db.prepare("UPDATE canvas_nodes SET x=x+160,y=y+240 WHERE id=?").bind(1, copies[0]).run();
  db.prepare("UPDATE canvas_nodes SET visible=0 WHERE id=?").bind(1, copies[1]).run();
  // The new text holds markup: stored texts come from a model and must show as text.
  canvas::CanvasNode added = make(draft, "text", 820, 40, 240, 80);
  added.contentJson = R"({"text":"<img src=x onerror=\"window.__injected=1\">晨光"})";
  added.zOrder = 4;
  canvas::CanvasNode group = make(draft, "group", 800, 0, 280, 160);
  group.contentJson = R"({"label":"新的开场"})";
  group.childrenJson = review::ids_text({added.id});
  group.zOrder = 3;
  review::write_node(db, draft, added.id, &added);
  review::write_node(db, draft, group.id, &group);
  for (int i = 0; i < extra; ++i) {
    canvas::CanvasNode more = make(draft, "text", 1200.0 + 260.0 * (i % 40), 120.0 * (i / 40), 240, 80);
    more.contentJson = R"({"text":"批注 )" + std::to_string(i + 1) + R"("})";
    more.zOrder = 5 + i;
    review::write_node(db, draft, more.id, &more);
  }

  json::Ordered out = json::ordered_object(7);
  out["projectId"] = kProject;
  out["sourceId"] = source;
  out["draftId"] = draft;
  out["moved"] = copies[0];
  out["hidden"] = copies[1];
  out["added"] = added.id;
  out["group"] = group.id;
  return out;
}

json::Ordered seed_child(store::Lease& db, const std::string& parent_id) {
  const review::CanvasComparison parent = review::comparison_tx(db, kProject, parent_id);
  review::FrozenRevisionContext frozen;
  frozen.parent = agent::DraftReference{"board", parent_id, parent.draft.revision};
  frozen.parentTitle = parent.draft.title;
  {
    store::Statement st = db.prepare("SELECT coalesce(max(rowid),0) FROM canvas_command_events");
    st.step();
    frozen.reviewCursor = st.int64_at(0);
  }
  for (const review::CanvasChange& c : parent.changes)
    frozen.decisions.push_back({c.id, c.nodeType, c.kind, c.decision, c.fieldDecisions});
  const std::string body = json::write(review::to_json(frozen));
  const json::Value reference = json::parse(json::write(agent::text(frozen.parent)));
  const std::string snapshot(64, 'b');

  const std::string task = insert_task(db, "继续修改春日散步");
  const std::string child = base::uuid_v4();
  insert_board(db, child, "春日散步 · 第二版", "draft", task);
  own(db, child, task);
  canvas::CanvasNode n = make(child, "text", 0, 0, 240, 80);
  n.contentJson = R"({"text":"第二版"})";
  review::write_node(db, child, n.id, &n);

  json::Value continuation = json::Value::object();
  continuation["reference"] = reference;
  continuation["reviewCursor"] = {{"cursor", frozen.reviewCursor}};
  continuation["reviewContextSha256"] = store::fingerprint(json::parse(body));
  continuation["snapshotSha256"] = snapshot;
  json::Value lineage = json::Value::object();
  lineage["childId"] = child;
  lineage["kind"] = "board";
  lineage["parent"] = reference;
  lineage["parentSnapshotSha256"] = snapshot;
  for (const auto& [kind, text] : {std::pair<std::string, std::string>{"creative_continuation", json::canonical(continuation)},
                                   {"creative_review_context", body}})
    db.prepare("INSERT INTO task_messages(task_id,kind,body,created_at) VALUES(?,?,?,?)")
        .bind(1, task)
        .bind(2, kind)
        .bind(3, text)
        .bind(4, kAt)
        .run();
  db.prepare("INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES(?,'draft_lineage',?,'',?)")
      .bind(1, task)
      .bind(2, json::canonical(lineage))
      .bind(3, kAt)
      .run();

  json::Ordered out = json::ordered_object(2);
  out["taskId"] = task;
  out["childId"] = child;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2 || (args[0] == "draft" && args.size() > 3) || (args[0] == "child" && args.size() != 3) ||
      (args[0] != "draft" && args[0] != "child")) {
    std::cerr << "usage: halvesta-review-seed draft DATA_ROOT [EXTRA] | child DATA_ROOT DRAFT_ID\n";
    return 2;
  }
  try {
    store::Store store = store::Store::open(std::filesystem::path(args[1]) / store::kDatabaseFileName);
    json::Ordered out;
    {
      store::Lease db = store.lease();
      store::Transaction tx(db, store::Transaction::Mode::Immediate);
      out = args[0] == "draft" ? seed_draft(db, args.size() == 3 ? std::stoi(args[2]) : 0) : seed_child(db, args[2]);
      tx.commit();
    }
    store.close();
    std::cout << json::write(out) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "halvesta-review-seed: " << e.what() << "\n";
    return 1;
  }
}
