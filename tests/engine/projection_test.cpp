// The agent projection: the account read before and after, the account filter on the hosted and
// the local engine, the candidates and their order, drafts with `stale`, and a whole projection
// failing for one task whose grant no longer matches it.
#include "engine/projection.h"

#include <gtest/gtest.h>

#include <atomic>

#include "agent/agent_fixture.h"
#include "agent/fixture_rows.h"
#include "fakes/fake_cloud.h"

namespace halvesta::agent::engine {
namespace {

using json::Value;
using testing::AgentStoreTest;

// A keyring whose login record names a different user from the `switch_after`-th read on.
class SwitchingCredentials : public cloud::CredentialStore {
 public:
  // Each call takes the next zero-based number, even one that then finds no record or throws, so a
  // test can count the lookups a projection makes.
  std::optional<std::string> read(const std::string&) override {
    const int n = reads++;
    if (signed_out) return std::nullopt;
    if (fail_from >= 0 && n >= fail_from) throw AppError("KEYCHAIN_ERROR", "无法读取登录钥匙串");
    // With switch_after at 1, read 0 yields u-1 and read 1 onwards yields u-2. A negative value
    // turns the switch off.
    const std::string user = switch_after >= 0 && n >= switch_after ? "u-2" : "u-1";
    return R"({"session":{"token":"t","user":{"id":")" + user + R"(","email":"e","name":"n"}}})";
  }
  void write(const std::string&, const std::string&) override {}
  void remove(const std::string&) override {}
  std::atomic<int> reads{0};
  // Both thresholds compare against the running count in reads, so a test sets reads back to 0
  // before relying on one.
  int switch_after = -1;
  int fail_from = -1;
  bool signed_out = false;
};

class ProjectionTest : public AgentStoreTest {
 protected:
  ProjectionTest() {
    // keys_ is declared further down but has a default initialiser, so it already exists when this
    // body runs and is shared with the CloudAuth. Tests steer the login by changing its fields.
    cloud_ = cloud::CloudAuth::create("http://127.0.0.1:9", "app.test", keys_);
  }
  // The account has three forms: nullopt writes no model_binding step, an empty string writes one
  // without an accountId, and any other text is stored as the accountId. Values are spliced
  // straight into the SQL, so they must not contain quotes.
  void task(const std::string& id, const std::string& created_at, const std::optional<std::string>& account) {
    db_.add_task("proj-1", id, "review_ready", 4);
    // The creation time is overwritten after the insert because the tests on order depend on it.
    db_.exec("UPDATE agent_tasks SET created_at='" + created_at + "' WHERE id='" + id + "'");
    if (account)
      db_.exec("INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES('" + id +
               "','model_binding','" +
               (account->empty() ? std::string(R"({"providerId":"openai","modelId":"m","endpointSha256":"e"})")
                                 : R"({"accountId":")" + *account +
                                       R"(","providerId":"openai","modelId":"m","endpointSha256":"e"})") +
               "','绑定','2026-01-01')");
  }
  // Keeps the projection's order, so comparing the result checks both which tasks are present and
  // how they are sorted.
  std::vector<std::string> ids(const AgentProjection& p) {
    std::vector<std::string> out;
    for (const TaskView& t : p.tasks) out.push_back(t.id);
    return out;
  }
  // Compares the code and the exact message. An exception of another type is not caught here and
  // fails the test through the framework.
  static void expect_error(const std::function<void()>& f, const std::string& code, const std::string& message) {
    try {
      f();
      ADD_FAILURE() << "no error";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), code);
      EXPECT_EQ(e.message(), message);
    }
  }
  std::shared_ptr<SwitchingCredentials> keys_ = std::make_shared<SwitchingCredentials>();
  std::shared_ptr<cloud::CloudAuth> cloud_;
};

TEST_F(ProjectionTest, TheAccountIsReadBeforeAndAfter) {
  task("a", "2026-01-01", "u-1");
  // Signed out on the hosted engine: empty, even for an unknown project, and without the database.
  keys_->signed_out = true;
  // For a signed-in viewer an unknown project is NOT_FOUND, so the same empty reply for "nope"
  // shows that the account is checked before the project is looked up.
  for (const std::string project : {"proj-1", "nope"}) {
    const AgentProjection p = get_agent_projection(db_.store(), *cloud_, false, project);
    EXPECT_EQ(json::write(text(p)), R"({"tasks":[],"drafts":[]})");
  }
  keys_->signed_out = false;
  EXPECT_EQ(ids(get_agent_projection(db_.store(), *cloud_, false, "proj-1")), std::vector<std::string>{"a"});

  // The calls above have already advanced the counter. Without the reset, the first read here
  // would be past the threshold and both reads would agree on u-2.
  keys_->reads = 0;
  keys_->switch_after = 1;  // the second read finds another account
  expect_error([&] { get_agent_projection(db_.store(), *cloud_, false, "proj-1"); }, "AUTH_REQUIRED",
               "账户已改变，请重新打开 Tamsel AI");
  // Exactly one read before and one after; a third would mean the account is also looked up
  // somewhere in between.
  EXPECT_EQ(keys_->reads, 2);
  // The same switch is provoked again because expect_error does not look at the retriable flag.
  try {
    keys_->reads = 0;
    get_agent_projection(db_.store(), *cloud_, false, "proj-1");
  } catch (const AppError& e) {
    EXPECT_FALSE(e.retriable());
  }

  keys_->reads = 0;
  // The account switch is turned off so that the failing keyring is the only possible cause of the
  // next error.
  keys_->switch_after = -1;
  keys_->fail_from = 1;  // the keyring fails on the second read: its error is the reply
  expect_error([&] { get_agent_projection(db_.store(), *cloud_, false, "proj-1"); }, "KEYCHAIN_ERROR",
               "无法读取登录钥匙串");
  keys_->reads = 0;
  keys_->fail_from = 0;  // and on the first
  expect_error([&] { get_agent_projection(db_.store(), *cloud_, false, "proj-1"); }, "KEYCHAIN_ERROR",
               "无法读取登录钥匙串");
  // The local engine counts an account that cannot be read as none.
  keys_->reads = 0;
  // fail_from is still 0, so reading the login throws here too. The list is empty because task a
  // is bound to u-1 and the viewer now counts as having no account.
  EXPECT_TRUE(get_agent_projection(db_.store(), *cloud_, true, "proj-1").tasks.empty());
}

TEST_F(ProjectionTest, TheAccountFilterOnBothEngines) {
  // Creation dates fall from 01-05 to 01-02, so the expected lists below read in the order of
  // these four lines.
  task("mine", "2026-01-05", "u-1");
  task("theirs", "2026-01-04", "u-2");
  task("unbound", "2026-01-03", std::nullopt);
  task("no-account", "2026-01-02", "");
  // The number after the photo ids is the project revision the draft is based on: 4 is current and
  // 3 is stale. The photos are given as p2, p1 to show that item order is kept, not sorted.
  testing::insert_draft(db_, "dm", "proj-1", "mine", 1, "2026-01-05", {"p2", "p1"}, 4, "2026-01-05");
  testing::insert_draft(db_, "dt", "proj-1", "theirs", 1, "2026-01-05", {}, 4, "2026-01-06");
  testing::insert_draft(db_, "du", "proj-1", "unbound", 1, "2026-01-05", {}, 3, "2026-01-07");

  const AgentProjection hosted = projection_filtered(db_.store(), "proj-1", Viewer{"u-1", false});
  // The hosted engine wants an exact account match, so tasks without a binding step or without an
  // accountId are hidden along with those of u-2.
  EXPECT_EQ(ids(hosted), std::vector<std::string>{"mine"});
  ASSERT_EQ(hosted.drafts.size(), 1u);
  EXPECT_EQ(hosted.drafts[0].id, "dm");
  EXPECT_FALSE(hosted.drafts[0].stale);
  ASSERT_EQ(hosted.drafts[0].items.size(), 2u);
  EXPECT_EQ(hosted.drafts[0].items[0].photo_id, "p2");

  // On the local engine a task bound to no account ran with the user's own key: it is theirs.
  const AgentProjection local = projection_filtered(db_.store(), "proj-1", Viewer{std::nullopt, true});
  EXPECT_EQ(ids(local), (std::vector<std::string>{"unbound", "no-account"}));
  // Drafts follow their tasks: dm and dt drop out because "mine" and "theirs" are not visible to a
  // viewer without an account.
  ASSERT_EQ(local.drafts.size(), 1u);
  EXPECT_TRUE(local.drafts[0].stale);  // based on revision 3, the project is at 4
  const AgentProjection local_signed_in = projection_filtered(db_.store(), "proj-1", Viewer{"u-1", true});
  EXPECT_EQ(ids(local_signed_in), (std::vector<std::string>{"mine", "unbound", "no-account"}));
  // These are du and dm; dt stays hidden with its u-2 task. du comes first and has the later final
  // date, 01-07 against 01-05.
  EXPECT_EQ(local_signed_in.drafts.size(), 2u);
  EXPECT_EQ(local_signed_in.drafts[0].id, "du");

  expect_error([&] { projection_filtered(db_.store(), "nope", Viewer{"u-1", false}); }, "NOT_FOUND", "项目不存在");
  // A project marked as deleted gets the same answer as one that never existed, even though its
  // tasks are still in the table.
  db_.exec("UPDATE projects SET deleted_at='2026-01-09' WHERE id='proj-1'");
  expect_error([&] { projection_filtered(db_.store(), "proj-1", Viewer{"u-1", true}); }, "NOT_FOUND", "项目不存在");
}

TEST_F(ProjectionTest, FiftyNewestCandidatesBeforeTheFilterAndTiesByInsertion) {
  for (int i = 0; i < 60; ++i) {
    char day[32];
    // Two digits keep text order equal to day order. For example, t56 and t57 both get day 29,
    // while t58 and t59 get day 30.
    std::snprintf(day, sizeof day, "2026-02-%02d", 1 + i / 2);  // pairs share a creation time
    task("t" + std::to_string(i), day, i % 6 == 5 ? "u-2" : "u-1");
  }
  const AgentProjection p = projection_filtered(db_.store(), "proj-1", Viewer{"u-1", false});
  // Candidates t59..t10; of them t11, t17, ..., t59 (every sixth) belong to u-2.
  ASSERT_EQ(p.tasks.size(), 41u);
  // t59 is the newest candidate but belongs to u-2 (59 % 6 is 5), so the list opens with t58.
  EXPECT_EQ(p.tasks.front().id, "t58");
  EXPECT_EQ(p.tasks[1].id, "t57");
  // t57 and t56 share a creation time, and the one inserted later comes first.
  EXPECT_EQ(p.tasks[2].id, "t56");
  // Filtering before the limit would find exactly 50 tasks of u-1 among the 60 and end at t0.
  // Ending at t10 shows that the limit is applied first.
  EXPECT_EQ(p.tasks.back().id, "t10");
}

TEST_F(ProjectionTest, OneTaskWhoseGrantNoLongerMatchesFailsTheWholeProjection) {
  task("good", "2026-01-02", "u-1");
  task("bad", "2026-01-01", "u-1");
  // Only "bad" gets this grant, and "good" is the newer task, yet the caller receives an error and
  // not a list with "good" in it.
  db_.exec(R"(INSERT INTO agent_task_grants(task_id,project_id,grant_json,created_at) VALUES('bad','proj-1',)"
           R"('{"version":1,"projectId":"proj-1","photoIds":[],"targetCount":9,"tools":[],"toolContractSha256":"x",)"
           R"("canvasPromptSha256":null,"canvas":false,"source":null,"sourceSha256":null}','2026-01-01'))");
  expect_error([&] { projection_filtered(db_.store(), "proj-1", Viewer{"u-1", false}); }, "RECOVERY_ERROR",
               "任务授权与当前范围不一致，请重新委托");
}

TEST_F(ProjectionTest, ATaskViewHasItsKeysInOrder) {
  task("a", "2026-01-01", "u-1");
  // at(0) throws on an empty list, so a task filtered out by mistake shows up as a test failure
  // and not as an invalid access.
  const json::Ordered v = text(projection_filtered(db_.store(), "proj-1", Viewer{"u-1", false}).tasks.at(0));
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // Comparing vectors makes the order of the keys part of the check, not just their presence.
  EXPECT_EQ(keys, halvesta::testing::task_view_keys());
  EXPECT_EQ(json::write(v["memoryTrace"]), R"({"events":[],"hasEarlierEvents":false})");
  EXPECT_EQ(v["steps"].size(), 1u);  // the binding step
}

TEST_F(ProjectionTest, ATaskViewListsWhatTheTaskConsulted) {
  task("a", "2026-01-01", "u-1");
  // Id 7 ties this row to the memory_id in the second receipt. The expected memoryStatus
  // "confirmed" comes from here, since the receipt carries no status.
  db_.exec("INSERT INTO preference_hypotheses(id,project_id,statement,status,created_at,updated_at) "
           "VALUES(7,'proj-1','偏暖','confirmed','2026-01-01','2026-01-01')");
  // The receipt's section and revision reappear in the first reference as its label, section and
  // version 4.
  halvesta::testing::insert_receipt(
      db_, "a", "c1", "read_creative_context",
      R"({"callId":"c1","ok":true,"result":{"section":"board","data":{"boardId":"b1","revision":4}},"error":null,)"
      R"("observationRefs":[],"durationMs":0,"billingEstimate":0})");
  // Origin, scope and source project are taken from the receipt. Its statement equals the stored
  // one, and the expected text version is "verified".
  halvesta::testing::insert_receipt(
      db_, "a", "m1", "retrieve_preferences",
      R"({"callId":"m1","ok":true,"result":{"hypotheses":[{"memory_id":7,"origin":"explicit","scope":"project_local",)"
      R"("source_project_id":"proj-1","statement":"偏暖"}]},"error":null,"observationRefs":[],"durationMs":0,)"
      R"("billingEstimate":0})");
  const json::Ordered v = text(projection_filtered(db_.store(), "proj-1", Viewer{"u-1", false}).tasks.at(0));
  // One retrieval receipt returned the memory, hence retrievals 1. The context reference precedes
  // the memory one, as their receipts were inserted.
  EXPECT_EQ(json::write(v["creativeReferences"]),
            R"([{"kind":"context","label":"board","section":"board","version":4,"visualEvidence":false},)"
            R"({"kind":"memory","label":"creative_memory","memoryDisabled":false,"memoryId":7,"memoryStatus":"confirmed",)"
            R"("memoryTextVersion":"verified","origin":"explicit","passage":"偏暖","retrievals":1,"rounds":0,)"
            R"("scope":"project_local","sourceProjectId":"proj-1","visualEvidence":false}])");
}

}  // namespace
}  // namespace halvesta::agent::engine
