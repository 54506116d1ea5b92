// The policy gate: the scope of one tool call, the budget of one more model round and the output
// size that round may ask for.
#include <gtest/gtest.h>

#include "agent/budget.h"
#include "agent/store.h"
#include "policy/policy_gate.h"
#include "policy/task_scope.h"
#include "policy/tool_registry.h"
#include "store/json_text.h"
#include "support/errors.h"
#include "support/project_store.h"

namespace halvesta::agent::policy {
namespace {

using testing::error_of;

// The budget is filled by position, so the order of the numbers matters. The cases below rely on
// 10 rounds, 40 steps, 600 seconds, 2 images, 32000 context tokens, 200000 tokens in total and
// 16000 output tokens.
Task budget_task(const std::string& provider = "openai") {
  Task t;
  t.id = "t1";
  t.projectId = "proj-1";
  t.providerId = provider;
  t.budget = {10, 40, 600, 2, 50, 32000, 200000, 16000};
  return t;
}

// All cases share one task, grant and set of drafts, and each call is built to break one rule, so
// the expected message shows which check stopped it.
TEST(PolicyGate, ValidateScopeChecksInOrder) {
  testing::ProjectStore db;
  db.add_project("proj-1");
  db.add_project("proj-2");
  db.add_photos("proj-1", {"p1", "p2", "p3"});
  db.add_photos("proj-2", {"q1"});
  db.add_task("proj-1", "t1", "running", 1);
  db.add_task("proj-2", "t2", "running", 1);
  // d1 is the only draft that t1 may change: d2 is discarded and d3 belongs to t2. Both of these
  // and the unknown id zz must get the same message, so the answer does not tell whether a draft
  // exists.
  db.exec("INSERT INTO drafts(id,project_id,task_id,title,base_revision,state,summary,created_at,updated_at) VALUES"
          "('d1','proj-1','t1','D',1,'pending','s','t','t'),('d2','proj-1','t1','D',1,'discarded','s','t','t'),"
          "('d3','proj-2','t2','D',1,'pending','s','t','t')");
  Task task = budget_task();
  // q1 is allowed here although it belongs to proj-2, so its refusal can only come from the
  // project check. p3 is the reverse: it is in the project but not in the task's scope.
  task.allowedPhotoIds = {"p1", "p2", "q1"};
  TaskGrant grant = task_scope::defaults(task);
  grant.tools.push_back("inspect_photo_detail");
  grant.detailPhotoIds = {"p1"};
  // The fingerprint covers the specs of the listed tools, so it must be taken after the extra tool
  // is added. Taken earlier, it would describe a different list.
  grant.toolContractSha256 = store::fingerprint(ToolRegistry::model_specs_for_grant(grant.tools));
  {
    // The inner block ends this lease before the loop below takes its own.
    store::Lease l = db.store().lease();
    l.prepare("INSERT INTO agent_task_grants VALUES('t1','proj-1',?,NULL,'t')").bind(1, store::encode(text(grant))).run();
    // The permission is recorded as a step as well as in the grant, and both name only p1. p2 is
    // within the task's scope, yet a detail inspection of it is refused.
    agent::step(l, "t1", "detail_inspection_permission", {{"photoIds", {"p1"}}, {"policy", "preview1400-high-v1"}}, "s");
  }
  const json::Value sequence = {{"project_id", "proj-1"}, {"draft_id", "d1"}, {"expected_draft_revision", 1},
                                {"ordered_photo_ids", {"p2", "p1"}}};
  // The arguments are taken by value, so the shared base object stays intact for the next case.
  const auto with = [](json::Value v, const char* key, json::Value value) {
    v[key] = std::move(value);
    return v;
  };
  // The photo ids sit inside the items, not in a top-level list. p1 is in scope and p3 is not, so
  // one item outside the scope is enough to refuse the whole draft.
  const json::Value selection = {{"project_id", "proj-1"}, {"title", "T"}, {"base_project_revision", 1}, {"summary", "S"},
                                 {"items", {{{"photo_id", "p1"}, {"proposed_action", "keep"}, {"position", 0}, {"rationale", ""}},
                                            {{"photo_id", "p3"}, {"proposed_action", "keep"}, {"position", 1}, {"rationale", ""}}}}};
  const json::Value bad_list = {{"project_id", "proj-1"}, {"status", "all"}, {"limit", 10}, {"cursor", nullptr}};
  struct Case {
    const char* what;
    std::string name;
    json::Value args;
    const char* code;  // null: accepted
    std::string message;
  };
  // The suggested arguments carry the task's own project id and a limit of 100, not the 10 from
  // the call, so the model can send them as they are. search_photos gets only the general schema
  // message.
  const std::string long_list =
      "list_photos 参数不合法；status 仅允许 keep/reject/undecided 或 JSON null。首个分页可用以下完整参数："
      R"({"cursor":null,"limit":100,"project_id":"proj-1","status":null})"
      "。null 不加引号，不能写成字符串。";
  const Case cases[] = {
      {"a sequence update in scope", "update_draft_sequence", sequence, nullptr, ""},
      {"list_photos with status all", "list_photos", bad_list, "VALIDATION_ERROR", long_list},
      {"search_photos with a bad limit", "search_photos", {{"project_id", "proj-1"}, {"query", "q"}, {"limit", 0}},
       "VALIDATION_ERROR", "工具参数不符合严格 schema"},
      {"a tool the grant does not list", "move_nodes",
       {{"project_id", "proj-1"}, {"board_id", "b"}, {"node_ids", {"n"}}, {"dx", 0}, {"dy", 0}, {"rationale", "r"}},
       "PERMISSION_DENIED", "此任务没有执行这项操作的授权，请重新选择任务目标"},
      {"another project", "update_draft_sequence", with(sequence, "project_id", "proj-2"), "PERMISSION_DENIED",
       "工具不能访问其他项目"},
      {"a detail photo without permission", "inspect_photo_detail", {{"project_id", "proj-1"}, {"photo_ids", {"p2"}}},
       "PERMISSION_DENIED", "这张照片没有本次精查许可"},
      {"the permitted detail photo", "inspect_photo_detail", {{"project_id", "proj-1"}, {"photo_ids", {"p1"}}}, nullptr, ""},
      {"an ordered photo outside the scope", "update_draft_sequence", with(sequence, "ordered_photo_ids", {"p1", "p3"}),
       "PERMISSION_DENIED", "照片不在此任务授权范围"},
      {"a photo of another project", "update_draft_sequence", with(sequence, "ordered_photo_ids", {"q1"}),
       "PERMISSION_DENIED", "照片不属于此项目"},
      {"selection items by photo_id", "create_selection_draft", selection, "PERMISSION_DENIED", "照片不在此任务授权范围"},
      {"the v2 alias is checked the same", "create_edit_proposal", selection, "PERMISSION_DENIED", "照片不在此任务授权范围"},
      {"a draft no longer pending", "update_draft_sequence", with(sequence, "draft_id", "d2"), "PERMISSION_DENIED",
       "草案不属于当前任务"},
      {"a draft of another task", "evaluate_draft", {{"project_id", "proj-1"}, {"draft_id", "d3"}}, "PERMISSION_DENIED",
       "草案不属于当前任务"},
      {"a draft of no one", "evaluate_draft", {{"project_id", "proj-1"}, {"draft_id", "zz"}}, "PERMISSION_DENIED",
       "草案不属于当前任务"},
  };
  for (const Case& c : cases) {
    store::Lease l = db.store().lease();
    const ToolCall call{"call-1", c.name, c.args};
    if (!c.code) {
      EXPECT_NO_THROW(PolicyGate::validate_scope(l, task, call)) << c.what;
      continue;
    }
    const AppError e = error_of([&] { PolicyGate::validate_scope(l, task, call); });
    EXPECT_EQ(e.code(), c.code) << c.what;
    EXPECT_EQ(e.message(), c.message) << c.what;
  }
  // This must come after the loop, since it shuts off the project that the cases use. The same
  // sequence call was accepted there, so the deletion alone causes the refusal.
  db.exec("UPDATE projects SET deleted_at='t' WHERE id='proj-1'");
  store::Lease l = db.store().lease();
  const AppError e = error_of([&] { PolicyGate::validate_scope(l, task, {"c", "update_draft_sequence", sequence}); });
  EXPECT_EQ(e.message(), "项目不可访问");
}

// Each row starts from a new budget_task and names the limit that must be reported, with its exact
// numbers.
TEST(PolicyGate, ModelBudgetReportsTheFirstLimitInOrder) {
  struct Case {
    const char* what;
    std::function<void(Task&)> change;
    std::uint32_t in;
    const char* kind;  // null: passes
    // The unit follows the kind: milliseconds for time, tokens for context and tokens, and US
    // cents for cost.
    std::uint64_t used, requested, limit;
  };
  // A limit is broken when used plus requested exceeds it. Time asks for 1 more, so 599999 + 1
  // passes and 600000 + 1 fails. Tokens ask for input plus the full output maximum: 5000 + 16000 =
  // 21000, and 180000 + 21000 is over 200000. Cost asks for 17 cents for 1000 + 16000 tokens, and
  // 20 + 17 is over 30. Images ask for 0, so 2 of 2 still passes.
  const Case cases[] = {
      {"within every limit", [](Task&) {}, 1000, nullptr, 0, 0, 0},
      {"elapsed at the limit", [](Task& t) { t.elapsedMs = 600000; }, 1000, "time", 600000, 1, 600000},
      {"one millisecond less", [](Task& t) { t.elapsedMs = 599999; }, 1000, nullptr, 0, 0, 0},
      {"rounds used up", [](Task& t) { t.usage.modelTurns = 10; }, 1000, "rounds", 10, 1, 10},
      {"time before rounds",
       [](Task& t) {
         // Time and rounds are both used up here, and only time may be reported.
         t.usage.modelTurns = 10;
         t.elapsedMs = 600000;
       },
       1000, "time", 600000, 1, 600000},
      {"steps used up", [](Task& t) { t.usage.toolCalls = 40; }, 1000, "steps", 40, 1, 40},
      {"context too large", [](Task&) {}, 32001, "context", 0, 32001, 32000},
      {"tokens", [](Task& t) { t.usage.inputEstimate = 180000; }, 5000, "tokens", 180000, 21000, 200000},
      {"images at the limit pass", [](Task& t) { t.usage.cloudImages = 2; }, 1000, nullptr, 0, 0, 0},
      {"images over the limit", [](Task& t) { t.usage.cloudImages = 3; }, 1000, "images", 3, 0, 2},
      {"cost under the ceiling", [](Task& t) { t.usage.costMinorUsd = 20; }, 1000, "cost", 20, 17, 30},
      {"an unpriced provider only fails when already over",
       [](Task& t) {
         // The reservation for this provider is 0, so cost can fail only through what is already
         // spent: 31 + 0 is over 30.
         t.providerId = "anthropic";
         t.usage.costMinorUsd = 31;
       },
       1000, "cost", 31, 0, 30},
      {"an unpriced provider at the ceiling passes",
       [](Task& t) {
         // 30 + 0 is not over 30, so a task exactly at the ceiling may go on.
         t.providerId = "anthropic";
         t.usage.costMinorUsd = 30;
       },
       1000, nullptr, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Task t = budget_task();
    c.change(t);
    if (!c.kind) {
      // The 30 is the cost ceiling given by the caller, and the cost rows expect it back as the
      // limit.
      EXPECT_NO_THROW(PolicyGate::model_budget(t, c.in, 30, false)) << c.what;
      continue;
    }
    const AppError e = error_of([&] { PolicyGate::model_budget(t, c.in, 30, false); });
    ASSERT_EQ(e.code(), "BUDGET_EXCEEDED") << c.what;
    const std::optional<budget::BudgetIssue> i = budget::issue(e);
    // An assertion that stops the test is needed here, because the lines below read through the
    // optional.
    ASSERT_TRUE(i) << c.what;
    EXPECT_EQ(budget::name(i->kind), c.kind) << c.what;
    EXPECT_EQ(i->used, c.used) << c.what;
    EXPECT_EQ(i->requested, c.requested) << c.what;
    EXPECT_EQ(i->limit, c.limit) << c.what;
    EXPECT_EQ(i->stage, "model") << c.what;
    // The caller must be able to tell that nothing was sent to the provider.
    EXPECT_TRUE(i->requestNotSent) << c.what;
  }
}

// The output size is cut to what the remaining cost allows, but never below 128 tokens; if even
// that does not fit, the call throws the cost issue.
TEST(PolicyGate, OutputLimit) {
  struct Case {
    const char* what;
    std::string provider;
    bool deepseek;
    std::uint32_t used, max_output, in;
    std::int64_t expected;  // -1: the "cost" stop
  };
  // On the default card one cent covers 1000 tokens. With 40 of 50 spent, 10 cents cover 10000
  // tokens, less 1000 of input leaves 9000. A maximum of 100 is raised to 128. On the per-million
  // card the last cent still covers 10000 input and 5833 output tokens, for which the default card
  // would ask 16 cents.
  const Case cases[] = {
      {"seventeen units fit", "openai", false, 0, 16000, 1000, 16000},
      {"ten units left", "openai", false, 40, 16000, 1000, 9000},
      {"an unpriced provider keeps its maximum", "anthropic", false, 50, 16000, 1000, 16000},
      {"a small maximum", "openai", false, 0, 100, 1000, 128},
      {"not even 128 tokens fit", "openai", false, 49, 16000, 1000, -1},
      {"the per-million card", "openai", true, 49, 16000, 10000, 5833},
  };
  for (const Case& c : cases) {
    Task t = budget_task(c.provider);
    t.usage.costMinorUsd = c.used;
    t.budget.maxOutputTokens = c.max_output;
    if (c.expected >= 0) {
      // The cast is reached only for values from 0 up; -1 would turn into a huge unsigned number.
      EXPECT_EQ(PolicyGate::output_limit(t, c.in, 50, c.deepseek), static_cast<std::uint32_t>(c.expected)) << c.what;
      continue;
    }
    const AppError e = error_of([&] { PolicyGate::output_limit(t, c.in, 50, c.deepseek); });
    const std::optional<budget::BudgetIssue> i = budget::issue(e);
    ASSERT_TRUE(i) << c.what;
    EXPECT_EQ(i->kind, budget::LimitKind::Cost);
    EXPECT_EQ(i->used, c.used);
    // 1000 input tokens plus the minimum of 128 make 1128, which rounds up to 2 cents, and 49 + 2
    // is over 50.
    EXPECT_EQ(i->requested, 2u);
    EXPECT_EQ(i->limit, 50u);
  }
}

}  // namespace
}  // namespace halvesta::agent::policy
