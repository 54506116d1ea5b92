// The draft-evidence re-check: receipts it writes, the owed-draft rule, the scan's pages and the
// counts of a sweep, with a fake evaluation tool behind the dispatcher.
#include "agent/recheck.h"

#include <gtest/gtest.h>

#include <set>

#include "agent/receipts.h"
#include "agent/store.h"
#include "base/uuid.h"
#include "agent/fixture_rows.h"
#include "agent/agent_fixture.h"
#include "store/json_text.h"

namespace halvesta::agent::recheck {
namespace {

using json::Value;
using testing::AgentStoreTest;

// An evaluation tool that names the draft's current revision, or fails for the drafts listed.
struct FakeEvaluation {
  // Draft ids whose evaluation throws. Tests change the set between sweeps to let a failed draft
  // succeed later.
  std::set<std::string> failing;
  std::vector<std::string> calls;
  // The returned function captures this, so the FakeEvaluation has to outlive every Dispatch taken
  // from it. Changes to failing also take effect in functions handed out earlier.
  Dispatch dispatch() {
    return [this](store::Lease& db, const Task& task, const ToolCall& call) -> Value {
      EXPECT_EQ(call.name, "evaluate_draft");
      EXPECT_EQ(call.args["project_id"], task.projectId);
      const std::string draft = call.args["draft_id"].get<std::string>();
      // The draft is noted before the failure check, so calls lists attempts, including those that
      // throw.
      calls.push_back(draft);
      if (failing.count(draft)) throw AppError("NOT_FOUND", "草案不可评估");
      auto st = db.prepare("SELECT revision FROM drafts WHERE id=?");
      st.bind(1, draft);
      st.require_row();
      // The revision comes from the drafts row on the caller's lease, so a successful re-check
      // yields a receipt that matches the draft and it stops being owed.
      return testing::evaluation_value(draft, st.int64_at(0));
    };
  }
};

class RecheckTest : public AgentStoreTest {
 protected:
  // One task in each of two projects, so tests can tell a foreign draft from one of the project's
  // own.
  RecheckTest() {
    db_.add_task("proj-1", "t1", "review_ready", 4);
    db_.add_task("proj-2", "t2", "review_ready", 1);
  }
  // The defaults put a draft without photos under t1 in proj-1. Tests vary updated_at because the
  // scan order depends on it.
  void draft(const std::string& id, std::int64_t revision, const std::string& updated_at,
             const std::vector<std::string>& photos = {}, const std::string& task = "t1",
             const std::string& project = "proj-1") {
    testing::insert_draft(db_, id, project, task, revision, updated_at, photos);
  }
  // The text is stored as given, which lets tests plant failed, oddly typed or unparsable results.
  void receipt(const std::string& task, const std::string& call, const std::string& result_json) {
    testing::insert_receipt(db_, task, call, "evaluate_draft", result_json);
  }
  std::string receipts_dump() {
    return db_.scalar("SELECT COALESCE(group_concat(call_id || '=' || result_json, ';'), '') FROM tool_calls");
  }
  FakeEvaluation eval_;
};

TEST_F(RecheckTest, RecordStoresOneImmutableReceiptAndSummarisesTheEvaluation) {
  draft("d1", 2, "2026-01-02");
  // The values are odd on purpose to separate the summary from the receipt. In the summary a count
  // of -3 and an observed of 2.5 become 0, the absent omitted count becomes 0, and the revision
  // 3.0 passes through as it is.
  const Dispatch odd = [](store::Lease&, const Task&, const ToolCall& call) -> Value {
    return Value{{"mode", "structured_local_evaluation"}, {"draft_id", call.args["draft_id"]}, {"draft_revision", 3.0},
                 {"count", -3}, {"metrics", Value{{"observed", 2.5}, {"unobserved", 4}}}};
  };
  const Value summary = in_tx([&](store::Lease& db) { return record(db, odd, load(db, "t1"), "d1"); });
  EXPECT_EQ(json::canonical(summary),
            R"({"count":0,"draftId":"d1","draftRevision":3.0,"observed":0,"omitted":0,"unobserved":4})");

  store::Lease db = db_.store().lease();
  auto st = db.prepare("SELECT task_id,call_id,tool_name,fingerprint,result_json FROM tool_calls");
  ASSERT_TRUE(st.step());
  const std::string call_id = st.text_at(1);
  // rfind with position 0 is a prefix test. The prefix is 8 characters long, so substr(8) below
  // leaves just the UUID.
  ASSERT_EQ(call_id.rfind("recheck-", 0), 0u);
  EXPECT_TRUE(base::parse_uuid(call_id.substr(8)));
  EXPECT_EQ(st.text_at(0), "t1");
  EXPECT_EQ(st.text_at(2), "evaluate_draft");
  // The fingerprint covers the call id as well as the name and arguments, so two re-checks of the
  // same draft have different fingerprints.
  const Value call{{"args", Value{{"draft_id", "d1"}, {"project_id", "proj-1"}}}, {"callId", call_id},
                   {"name", "evaluate_draft"}};
  EXPECT_EQ(st.text_at(3), store::fingerprint(call));
  // The receipt keeps the tool's result untouched, with -3 and 2.5 still in it; the clamping
  // belongs to the summary alone.
  EXPECT_EQ(st.text_at(4), R"({"callId":")" + call_id +
                               R"(","ok":true,"result":{"count":-3,"draft_id":"d1","draft_revision":3.0,)"
                               R"("metrics":{"observed":2.5,"unobserved":4},"mode":"structured_local_evaluation"},)"
                               R"("error":null,"observationRefs":[],"durationMs":0,"billingEstimate":0})");
  EXPECT_FALSE(st.step());
}

TEST_F(RecheckTest, RunRefusesUnknownAndForeignDraftsAndLeavesNoReceiptOnFailure) {
  draft("d1", 1, "2026-01-02");
  draft("q", 1, "2026-01-02", {}, "t2", "proj-2");
  struct Case {
    std::string project, draft, code, message;
  };
  // The last two cases mirror each other: a draft that exists in another project is refused as
  // foreign, not reported as missing, whichever project asks.
  const Case cases[] = {
      {"proj-1", "missing", "NOT_FOUND", "方案已不在库里，请刷新后重试"},
      {"proj-1", "q", "PERMISSION_DENIED", "方案不属于这个项目"},
      {"proj-2", "d1", "PERMISSION_DENIED", "方案不属于这个项目"},
  };
  for (const Case& c : cases) {
    try {
      run(db_.store(), eval_.dispatch(), c.project, c.draft);
      ADD_FAILURE() << c.draft;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.message(), c.message);
      EXPECT_FALSE(e.retriable());
    }
  }
  EXPECT_TRUE(eval_.calls.empty());  // found before any evaluation

  // An error thrown by the tool reaches the caller with its own message and is not wrapped.
  eval_.failing = {"d1"};
  try {
    run(db_.store(), eval_.dispatch(), "proj-1", "d1");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "草案不可评估");
  }
  try {
    run(db_.store(), no_tools, "proj-1", "d1");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "PERMISSION_DENIED");
    EXPECT_EQ(e.message(), "未知工具");
  }
  // Five runs have been refused by now: three before evaluation, one by the failing tool and one
  // for want of a tool. None of them may leave a row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tool_calls"), 0);

  eval_.failing.clear();
  EXPECT_EQ(json::canonical(run(db_.store(), eval_.dispatch(), "proj-1", "d1")),
            R"({"count":1,"draftId":"d1","draftRevision":1,"observed":1,"omitted":0,"unobserved":0})");
  // The draft is already up to date, yet a direct run evaluates it again and writes a second
  // receipt with its own call id. The owed rule applies to sweeps, not to run.
  run(db_.store(), eval_.dispatch(), "proj-1", "d1");
  EXPECT_EQ(count("SELECT COUNT(DISTINCT call_id) FROM tool_calls WHERE call_id LIKE 'recheck-%'"), 2);
}

TEST_F(RecheckTest, ScanPagesOnTheUpdateTimeAndIdCursor) {
  // Two drafts share an update time: within it they come by id ascending.
  draft("a", 1, "2026-01-03", {"p1"});
  // c is inserted before b, so the expected "abcd" cannot come from insertion order.
  draft("c", 1, "2026-01-02", {"p2"});
  draft("b", 1, "2026-01-02", {"p1", "p2"});
  draft("d", 1, "2026-01-01", {"p3"});
  draft("e", 1, "2026-01-04", {}, "t2", "proj-2");
  auto ids = [](const std::vector<DraftRef>& refs) {
    std::string out;
    for (const DraftRef& r : refs) out += r.id;
    return out;
  };
  // With a page size of 1 the boundary falls between b and c, which share an update time. A cursor
  // on the time alone would skip or repeat one of them. Size 4 covers a last page that is exactly
  // full, and e stays out as a draft of proj-2.
  for (std::int64_t page : {1, 2, 3, 4, 2000}) EXPECT_EQ(ids(scan(db_.store(), "proj-1", std::nullopt, page)), "abcd");
  // b holds both p1 and p2 but has to come back once.
  EXPECT_EQ(ids(scan(db_.store(), "proj-1", std::vector<std::string>{"p1", "p2"}, 1)), "abc");
  EXPECT_EQ(ids(scan(db_.store(), "proj-1", std::vector<std::string>{"p3"}, 2000)), "d");
  EXPECT_EQ(scan(db_.store(), "proj-1", std::nullopt, 2)[0], (DraftRef{"a", 1}));

  // At most eight pages.
  for (int i = 0; i < 10; ++i) draft("x" + std::to_string(i), 1, "2025-12-01");
  // There are 14 drafts now, the four above and ten more. Eight pages of 1 stop at 8 drafts, while
  // eight pages of 2 could hold 16 and so return the full 14.
  EXPECT_EQ(scan(db_.store(), "proj-1", std::nullopt, 1).size(), 8u);
  EXPECT_EQ(scan(db_.store(), "proj-1", std::nullopt, 2).size(), 14u);
}

TEST_F(RecheckTest, ProjectRechecksDraftsWhoseNewestCountedEvaluationIsNotTheirRevision) {
  // The revision is spliced in as raw JSON, so a caller can write the integer 3, the float 3.0 or
  // the quoted string "3".
  const auto eval = [](const std::string& draft, const std::string& revision) {
    return R"({"callId":"c","ok":true,"result":{"mode":"structured_local_evaluation","draft_id":")" + draft +
           R"(","draft_revision":)" + revision + "}}";
  };
  draft("fresh", 3, "2026-01-09");
  // A receipt for exactly the current revision is what makes a draft not owed. Of the seven drafts
  // here, this one and "text" are in that position.
  receipt("t1", "f1", eval("fresh", "3"));
  draft("float", 3, "2026-01-08");  // 3.0 is not the integer 3
  receipt("t1", "g1", eval("float", "3.0"));
  draft("text", 3, "2026-01-07");  // a newer "3" does not hide an older 3
  receipt("t1", "h1", eval("text", "3"));
  receipt("t1", "h2", eval("text", R"("3")"));
  draft("behind", 4, "2026-01-06");
  // The current revision 4 was evaluated first and revision 3 afterwards. The newest counted
  // receipt decides, so the draft is owed although a matching one exists.
  receipt("t1", "i1", eval("behind", "4"));
  receipt("t1", "i2", eval("behind", "3"));
  draft("never", 1, "2026-01-05");
  draft("failed", 1, "2026-01-04");  // an evaluation that failed does not count
  receipt("t1", "j1", R"({"callId":"j1","ok":false,"result":{"mode":"structured_local_evaluation","draft_id":"failed","draft_revision":1}})");
  draft("broken", 1, "2026-01-03");
  receipt("t1", "k1", "not json");

  eval_.failing = {"never"};
  // The limit of 3 counts attempts, not successes. Five drafts are owed; two are re-checked and
  // one fails, and the failed one stays owed, so 5 - 2 = 3 remain.
  const Value first = project(db_.store(), eval_.dispatch(), "proj-1", 3);
  EXPECT_EQ(json::canonical(first),
            R"({"drafts":7,"draftsScanned":7,"recheckFailed":1,"recheckOwed":5,"recheckRemaining":3,"recheckedDrafts":2})");
  // Owed drafts are taken newest update first, and "fresh" and "text" are passed over without a
  // call.
  EXPECT_EQ(eval_.calls, (std::vector<std::string>{"float", "behind", "never"}));

  eval_.calls.clear();
  eval_.failing.clear();
  // The new receipts settled "float" and "behind". What is owed is the earlier failure plus the
  // two drafts the limit had cut off.
  const Value second = project(db_.store(), eval_.dispatch(), "proj-1", 200);
  EXPECT_EQ(json::canonical(second),
            R"({"drafts":7,"draftsScanned":7,"recheckFailed":0,"recheckOwed":3,"recheckRemaining":0,"recheckedDrafts":3})");
  EXPECT_EQ(eval_.calls, (std::vector<std::string>{"never", "failed", "broken"}));

  eval_.calls.clear();
  EXPECT_EQ(project(db_.store(), eval_.dispatch(), "proj-1", 200)["recheckOwed"], 0);
  EXPECT_TRUE(eval_.calls.empty());
}

TEST_F(RecheckTest, ReceiptsOfEveryTaskOfTheProjectCount) {
  db_.add_task("proj-1", "t3", "completed", 4);
  draft("d1", 2, "2026-01-02");
  // The draft belongs to t1 but the receipt hangs on t3. Looking up receipts through the draft's
  // own task would wrongly count it as owed.
  receipt("t3", "r1", R"({"ok":true,"result":{"mode":"structured_local_evaluation","draft_id":"d1","draft_revision":2}})");
  EXPECT_EQ(project(db_.store(), eval_.dispatch(), "proj-1", 200)["recheckOwed"], 0);
}

TEST_F(RecheckTest, DraftsCoveringPhotosAreAllOwed) {
  draft("d1", 1, "2026-01-02", {"p1"});
  draft("d2", 1, "2026-01-03", {"p2"});
  draft("d3", 1, "2026-01-04", {"p1", "p3"});
  // d1 has a receipt for its current revision, so the project sweep would skip it. The photo sweep
  // below must still count it.
  receipt("t1", "r1", R"({"ok":true,"result":{"mode":"structured_local_evaluation","draft_id":"d1","draft_revision":1}})");

  // An empty photo list matches no draft and is not read as "no filter". The drafts total still
  // reports the project's 3.
  const Value none = drafts_covering_page(db_.store(), eval_.dispatch(), "proj-1", {}, 200);
  EXPECT_EQ(json::canonical(none),
            R"({"drafts":3,"draftsScanned":0,"recheckFailed":0,"recheckOwed":0,"recheckRemaining":0,"recheckedDrafts":0})");
  EXPECT_TRUE(eval_.calls.empty());

  // d1 and d3 hold p1, so 2 are owed. The limit of 1 goes to d3, the later update, and leaves 1
  // remaining.
  const Value some = drafts_covering_page(db_.store(), eval_.dispatch(), "proj-1", {"p1"}, 1);
  EXPECT_EQ(json::canonical(some),
            R"({"drafts":3,"draftsScanned":2,"recheckFailed":0,"recheckOwed":2,"recheckRemaining":1,"recheckedDrafts":1})");
  EXPECT_EQ(eval_.calls, std::vector<std::string>{"d3"});
}

TEST_F(RecheckTest, UnknownProjectFailsBeforeAnyScanAndWithoutToolsEveryRecheckFails) {
  // Each lambda has its own type, so both are wrapped in std::function to share one initializer
  // list.
  for (const auto& call : {std::function<Value()>([&] { return project(db_.store(), eval_.dispatch(), "nope", 200); }),
                           std::function<Value()>([&] {
                             return drafts_covering_page(db_.store(), eval_.dispatch(), "nope", {"p1"}, 200);
                           })}) {
    try {
      call();
      ADD_FAILURE();
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "NOT_FOUND");
      EXPECT_EQ(e.message(), "项目不存在");
    }
  }
  // With nothing owed the dispatcher is not called, so a missing tool is no error here.
  EXPECT_EQ(json::canonical(project(db_.store(), no_tools, "proj-1", 200)),
            R"({"drafts":0,"draftsScanned":0,"recheckFailed":0,"recheckOwed":0,"recheckRemaining":0,"recheckedDrafts":0})");
  draft("d1", 1, "2026-01-02", {"p1"});
  const images::DraftRecheck images = for_images(no_tools);
  // A sweep counts a failed re-check and carries on, where a single run would throw the error to
  // its caller.
  EXPECT_EQ(json::canonical(images.project(db_.store(), "proj-1", 200)),
            R"({"drafts":1,"draftsScanned":1,"recheckFailed":1,"recheckOwed":1,"recheckRemaining":1,"recheckedDrafts":0})");
  EXPECT_EQ(images.photos(db_.store(), "proj-1", {"p1"}, 200, 2000)["recheckFailed"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tool_calls"), 0);
}

}  // namespace
}  // namespace halvesta::agent::recheck
