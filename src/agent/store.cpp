#include "agent/store.h"

namespace halvesta::agent {

void step(store::Lease& db, std::string_view task_id, std::string_view kind, const json::Value& body,
          std::string_view summary) {
  db.prepare("INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES(?,?,?,?,?)")
      .bind(1, task_id)
      .bind(2, kind)
      .bind(3, json::canonical(body))
      .bind(4, summary)
      .bind(5, store::timestamp())
      .run();
}

void transition(store::Lease& db, std::string_view task_id, std::string_view from, std::string_view to,
                std::string_view reason) {
  db.prepare("UPDATE agent_tasks SET state=?,reason=?,updated_at=? WHERE id=?")
      .bind(1, to)
      .bind(2, reason)
      .bind(3, store::timestamp())
      .bind(4, task_id)
      .run();
  step(db, task_id, "state", json::Value{{"from", from}, {"to", to}}, reason);
}

void mark_stale(store::Lease& db, std::string_view project_id, std::int64_t revision) {
  static constexpr std::string_view kReason = "正式项目已更新，草案需重新比较基线";
  std::vector<std::string> ids;
  {
    auto st = db.prepare("SELECT id FROM agent_tasks WHERE project_id=? AND state='review_ready' AND base_revision<>?");
    st.bind(1, project_id).bind(2, revision);
    while (st.step()) ids.push_back(st.text_at(0));
  }
  for (const std::string& id : ids) transition(db, id, "review_ready", "stale", kReason);
}

std::vector<DraftItem> items(store::Lease& db, std::string_view draft_id) {
  auto st = db.prepare("SELECT * FROM draft_items WHERE draft_id=? ORDER BY position");
  st.bind(1, draft_id);
  std::vector<DraftItem> out;
  while (st.step())
    out.push_back({st.text("photo_id"), st.text("proposed_action"), st.int64("position"), st.text("rationale")});
  return out;
}

bool owned_by_project(store::Lease& db, const char* table, std::string_view id, std::string_view project_id) {
  auto st = db.prepare(std::string("SELECT COUNT(*) FROM ") + table + " WHERE id=? AND project_id=?");
  st.bind(1, id).bind(2, project_id);
  st.require_row();
  return st.int64_at(0) == 1;
}

}  // namespace halvesta::agent
