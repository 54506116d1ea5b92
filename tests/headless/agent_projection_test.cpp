// "get_agent_projection" through halvesta-headless on the local engine, with tasks made by
// "agent_request" and the scripted model, and later rows written as their writers write them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/fixture_rows.h"
#include "harness_process.h"
#include "platform/paths.h"
#include "store/db.h"
#include "support/project_fixture.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"

namespace agent_projection_test {

using namespace halvesta;
using namespace halvesta::testing;

namespace {

// Runs the real headless program against a temporary data root and compares the JSON it returns
// for a project's tasks and drafts. The fixture stores one project with three photos, and tasks
// are then started through the program itself, each in a harness run of its own. Further rows go
// in by SQL afterwards, because they carry the task ids those runs returned. A last harness run
// asks for the projections. The data root and the environment variables are shared by all of these
// runs.
constexpr const char* kAgentProjectionBudget =
    R"({"maxModelTurns":8,"maxToolCalls":40,"maxDurationSeconds":600,"maxCloudImages":0,"maxCostMinorUsd":0,)"
    R"("maxContextTokens":32000,"maxTotalTokens":200000,"maxOutputTokens":4000})";

class HeadlessAgentProjection : public ::testing::Test {
 protected:
  // The project row goes in before its photos, which name it as their owner. Creating "cache" also
  // creates the directory of the database, which SQLite would not make by itself.
  HeadlessAgentProjection() {
    std::filesystem::create_directories(database().parent_path() / "cache");
    store::Store s = store::Store::open(database());
    store::Lease db = s.lease();
    ProjectRow project;
    project.id = "p";
    insert_project(db, project);
    for (int i = 1; i <= 3; ++i) {
      PhotoRow photo;
      photo.id = "ph" + std::to_string(i);
      photo.project_id = "p";
      photo.import_index = i;
      insert_photo(db, photo);
    }
    // With this scripted answer the test expects its second task to be "completed", and the only
    // drafts it expects are the ones it inserts.
    std::ofstream(home.path() / "script.json") << R"({"*": [{"outcome": {"kind": "no_action", "reason": "无需改动"}}]})";
    // Filled once the script is on disk, and before the first harness starts.
    env_.emplace(ScopedEnv::Vars{{"CORVALEN_AI_ENGINE", "local"},
                                 {"CORVALEN_AI_SCRIPT", (home.path() / "script.json").string()}});
  }
  std::filesystem::path database() const {
    return database_in(home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen");
  }
  // Opens the store for this one call. Both locals are gone on return, the lease before the store,
  // so the connection is not held while a harness runs.
  void exec(const std::string& sql) {
    store::Store s = store::Store::open(database());
    store::Lease db = s.lease();
    db.exec(sql);
  }
  // One harness run that starts a task; its id.
  std::string start_task(const std::string& request_id, const std::string& goal) {
    // The request id and goal are pasted into the JSON as they are, so they must not need
    // escaping. The process has ended before the function returns, which lets the caller open the
    // database next. EXPECT is used because gtest's ASSERT macros need a function that returns
    // void.
    HarnessProcess h(home.path());
    h.send(R"({"id":1,"cmd":"agent_request","args":{"request":{"requestId":")" + request_id +
           R"(","projectId":"p","command":{"type":"StartTask","goal":")" + goal +
           R"(","selectedPhotoIds":[],"targetCount":2,"consentId":null,"budget":)" + kAgentProjectionBudget + "}}}}");
    const json::Value reply = h.reply_to(1);
    h.close_input();
    h.rest();
    EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
    return reply["resolve"]["data"]["taskId"].get<std::string>();
  }
  // The reply lines of projection calls, members in the order written.
  std::vector<json::Ordered> projections(const std::vector<std::string>& projects) {
    // One process answers every call. Requests go out one at a time, so the first line that has an
    // "id" is taken as the reply without comparing its number; lines without one are skipped. If
    // the output ends early nothing is added, so callers must check the size before indexing.
    HarnessProcess h(home.path());
    std::vector<json::Ordered> out;
    for (std::size_t i = 0; i < projects.size(); ++i) {
      h.send(R"({"id":)" + std::to_string(i + 1) + R"(,"cmd":"get_agent_projection","args":{"projectId":")" +
             projects[i] + R"("}})");
      while (const std::optional<std::string> line = h.line()) {
        const json::Ordered v = json::parse_ordered(*line);
        if (v.contains("id")) {
          out.push_back(v);
          break;
        }
      }
    }
    h.close_input();
    h.rest();
    EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
    return out;
  }
  TempDir home{"halvesta-agent-projection"};
  std::optional<ScopedEnv> env_;  // the engine and script the harnesses inherit
};

TEST_F(HeadlessAgentProjection, TasksAndDraftsOfTheLocalUser) {
  // The order of these starts matters: the projection is expected to list the second task before
  // the first.
  const std::string first = start_task("r1", "第一");
  const std::string second = start_task("r2", "第二");
  const std::string other = start_task("r3", "别人的");
  // The third task is bound to a cloud account: never shown to the local user, nor its drafts.
  exec("INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES('" + other +
       R"(','model_binding','{"accountId":"u-9","endpointSha256":"e","modelId":"m","providerId":"openai"}','绑定',)"
       "'2026-12-01T00:00:00Z')");
  // The inserts name no columns and depend on the table's column order. "d-old" has base revision
  // 0 and "d-new" base revision 1, which is what separates stale from current below. "d-other" has
  // the latest time, so it would show up first if it were not filtered out. The items put ph3
  // before ph1, so sorting by photo id would fail the test.
  exec("INSERT INTO drafts VALUES('d-old','p','" + first +
       "','旧方案',0,1,'pending','摘要','2026-12-01T00:00:01Z','2026-12-01T00:00:01Z');"
       "INSERT INTO drafts VALUES('d-new','p','" + second +
       "','新方案',1,2,'pending','摘要','2026-12-01T00:00:02Z','2026-12-01T00:00:02Z');"
       "INSERT INTO drafts VALUES('d-other','p','" + other +
       "','他人方案',1,1,'pending','摘要','2026-12-01T00:00:03Z','2026-12-01T00:00:03Z');"
       "INSERT INTO draft_items VALUES('d-new','ph3','keep',0,'先'),('d-new','ph1','reject',1,'后');");
  // An evaluation of the new draft and a knowledge search, as the tool wrapper stores their results.
  exec("INSERT INTO tool_calls VALUES('" + second +
       R"(','e1','evaluate_draft','fp','{"callId":"e1","ok":true,"result":{"count":2,"draft_id":"d-new",)"
       R"("draft_revision":2,"item_facts":[],"metrics":{"cross_contract_adjacent_pairs":0,"evidence_contracts":)"
       R"({"current_detail_tier":0,"current_page_tier":0,"other_prompt_version":0,"other_tool":0},"observed":0,)"
       R"("unobserved":2},"mode":"structured_local_evaluation","omitted_visual_evidence":[]},"error":null,)"
       R"("observationRefs":[],"durationMs":1,"billingEstimate":0}');)"
       "INSERT INTO tool_calls VALUES('" + second +
       R"(','k1','search_photography_knowledge','fp','{"callId":"k1","ok":true,"result":{"query":"光",)"
       R"("results":[],"cloudAvailable":false},"error":null,"observationRefs":[],"durationMs":1,"billingEstimate":0}'))");

  // The unknown project comes first, so the second reply also shows that a rejected call leaves
  // the process able to answer.
  const std::vector<json::Ordered> replies = projections({"nope", "p"});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["reject"]["code"], "NOT_FOUND");
  EXPECT_EQ(replies[0]["reject"]["message"], "项目不存在");
  const json::Ordered& p = replies[1]["resolve"];
  ASSERT_EQ(p["tasks"].size(), 2u) << json::write(p);
  EXPECT_EQ(p["tasks"][0]["id"], second);
  EXPECT_EQ(p["tasks"][1]["id"], first);
  // Collected in the order written, so the comparison covers the order of the members as well as
  // their names.
  std::vector<std::string> keys;
  for (auto it = p["tasks"][0].begin(); it != p["tasks"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, halvesta::testing::task_view_keys());
  const json::Ordered& task = p["tasks"][0];
  EXPECT_EQ(task["state"], "completed");
  EXPECT_EQ(task["goal"], "第二");
  // The whole step log, oldest first, as the agent run wrote it.
  {
    // Compared with the table itself: an equal count means no step was left out, and the smallest
    // id in first place means oldest first.
    store::Store s = store::Store::open(database());
    store::Lease db = s.lease();
    auto st = db.prepare("SELECT COUNT(*), MIN(id) FROM agent_steps WHERE task_id=?");
    st.bind(1, second);
    st.require_row();
    ASSERT_EQ(task["steps"].size(), static_cast<std::size_t>(st.int64_at(0)));
    EXPECT_EQ(task["steps"][0]["id"], st.int64_at(1));
  }
  // Position 0 means that "id" is the first member written.
  EXPECT_EQ(json::write(task["steps"][0]).find(R"({"id":)"), 0u);
  ASSERT_FALSE(task["messages"].empty());
  EXPECT_EQ(task["messages"][0]["role"], "user");
  EXPECT_EQ(task["messages"][0]["content"], "第二");

  // These values come from the stored evaluate_draft result: count 2 and unobserved 2 are carried
  // over, and its empty item_facts goes with an empty perPhoto.
  EXPECT_EQ(json::write(task["draftEvidence"]),
            R"([{"count":2,"crossContractPairs":0,"detailTier":0,"draftId":"d-new","draftRevision":2,"observed":0,)"
            R"("omitted":0,"otherTool":0,"otherVersion":0,"pageTier":0,"perPhoto":[],"scanned":0,"unobserved":2}])");
  // The stored search has no results and cloudAvailable false, which must read as "unavailable".
  ASSERT_EQ(task["knowledgeSearches"].size(), 1u);
  EXPECT_EQ(task["knowledgeSearches"][0]["outcome"], "unavailable");
  // The first task has a draft but made no evaluation call, so its evidence is empty.
  EXPECT_TRUE(p["tasks"][1]["draftEvidence"].empty());

  ASSERT_EQ(p["drafts"].size(), 2u);
  EXPECT_EQ(json::write(p["drafts"][0]),
            R"({"id":"d-new","projectId":"p","taskId":")" + second +
                R"(","title":"新方案","baseRevision":1,"revision":2,"state":"pending","stale":false,"summary":"摘要",)"
                R"("items":[{"photo_id":"ph3","proposed_action":"keep","position":0,"rationale":"先"},)"
                R"({"photo_id":"ph1","proposed_action":"reject","position":1,"rationale":"后"}],)"
                R"("createdAt":"2026-12-01T00:00:02Z","adoption":null})");
  EXPECT_EQ(p["drafts"][1]["id"], "d-old");
  EXPECT_EQ(p["drafts"][1]["stale"], true);
}

}  // namespace

}  // namespace agent_projection_test
