#pragma once
// A data home for halvesta-headless runs of the local engine with the scripted model: the store's
// path, one-value reads of it, a run of request lines that ends when its input ends, and a count of
// every row an agent start writes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "harness_process.h"
#include "platform/paths.h"
#include "store/db.h"
#include "support/project_fixture.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"

namespace halvesta::testing {

class ScriptedHarness : public ::testing::Test {
 protected:
  explicit ScriptedHarness(const char* name) : home(name) {
    std::filesystem::create_directories(database().parent_path() / "cache");
  }
  std::filesystem::path database() const {
    return database_in(home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen");
  }
  // The first value of the first row as text ("none" without a row, "NULL" for null).
  std::string scalar(const std::string& sql) {
    store::Store s = store::Store::open(database());
    store::Lease db = s.lease();
    auto st = db.prepare(sql);
    if (!st.step()) return "none";
    if (st.is_null_at(0)) return "NULL";
    return sqlite3_column_type(st.raw(), 0) == SQLITE_INTEGER ? std::to_string(st.int64_at(0)) : st.text_at(0);
  }
  // The replies by id of one harness run of `lines` under `script`; every round is logged.
  std::map<std::int64_t, json::Value> run(const std::vector<std::string>& lines, const std::string& script) {
    std::ofstream(home.path() / "script.json") << script;
    const ScopedEnv env{{"CORVALEN_AI_ENGINE", "local"},
                        {"CORVALEN_AI_SCRIPT", (home.path() / "script.json").string()},
                        {"CORVALEN_AI_SCRIPT_LOG", (home.path() / "log.jsonl").string()}};
    HarnessProcess h(home.path());
    for (const std::string& l : lines) h.send(l);
    h.close_input();
    std::map<std::int64_t, json::Value> out = replies_by_id(h.rest());
    EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
    return out;
  }
  // The counts of every table an agent start writes.
  std::string written() {
    return scalar(
        "SELECT (SELECT COUNT(*) FROM agent_tasks)||'|'||(SELECT COUNT(*) FROM agent_task_grants)||'|'||"
        "(SELECT COUNT(*) FROM agent_steps)||'|'||(SELECT COUNT(*) FROM task_messages)||'|'||"
        "(SELECT COUNT(*) FROM agent_checkpoints)||'|'||(SELECT COUNT(*) FROM agent_request_receipts)");
  }
  TempDir home;
};

}  // namespace halvesta::testing
