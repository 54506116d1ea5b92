#pragma once
// A migrated store with project "p" (revision 3) holding photos a..f, project "q" holding photo z,
// and the running task "t" of "p" delegated at revision 3 with every photo of "p" in its scope.
// Calls go through the tool dispatcher inside one transaction, committed when the tool answers and
// rolled back when it fails, as the engine's savepoint does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/store.h"
#include "support/project_store.h"
#include "tools/tools.h"

namespace halvesta::testing {

class ToolTest : public ::testing::Test {
 protected:
  ToolTest() {
    db_.add_project("p", 3);
    db_.add_project("q");
    db_.add_photos("p", {"a", "b", "c", "d", "e", "f"});
    db_.add_photos("q", {"z"});
    // Each photo its own content.
    db_.exec("UPDATE photos SET content_sha256=lower(substr(hex(id)||printf('%064d',0),1,64))");
    db_.add_task("p", "t", "running", 3);
    scope({"a", "b", "c", "d", "e", "f"});
  }
  ~ToolTest() override { agent::tools::branches() = {}; }

  void scope(const std::vector<std::string>& ids) {
    db_.exec("UPDATE agent_tasks SET allowed_ids_json='" + json::Value(ids).dump() + "' WHERE id='t'");
  }
  void rate(const std::string& photo, int rating, const std::string& note = "", const std::string& status = "undecided") {
    store::Lease db = db_.store().lease();
    db.prepare("UPDATE photo_decisions SET rating=?,user_note=?,status=? WHERE photo_id=?")
        .bind(1, rating)
        .bind(2, note)
        .bind(3, status)
        .bind(4, photo)
        .run();
  }

  // The tool's answer; its writes committed.
  json::Value call(const std::string& name, json::Value args, const std::string& task_id = "t") {
    store::Lease db = db_.store().lease();
    store::Transaction tx(db);
    agent::Task task = agent::load(db, task_id);
    json::Value out = agent::tools::execute(db, task, {"c1", name, std::move(args)});
    tx.commit();
    return out;
  }
  // "CODE message" of a failing call (rolled back), or "answered".
  std::string refusal(const std::string& name, json::Value args) {
    try {
      call(name, std::move(args));
    } catch (const AppError& e) {
      return e.code() + " " + e.message();
    }
    return "answered";
  }

  ProjectStore db_;
};

}  // namespace halvesta::testing
