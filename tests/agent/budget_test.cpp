// Budget stops: the kinds and their messages, the error and its issue, the checks before an image
// request and the persisted stop.
#include <gtest/gtest.h>

#include "agent/budget.h"
#include "agent/store.h"
#include "agent_fixture.h"
#include "support/errors.h"

namespace halvesta::agent::budget {
namespace {

using testing::error_of;

// Checks how a budget stop is built, raised and stored. `vision_task` supplies a task with room
// under each limit, among them 40 tool calls, 600 seconds, 50 cost units and 16000 output tokens,
// and the vision tests push one value at a time against it. The stops come back as errors, and
// `issue` decodes the structured part from their details. The last test lets `record_budget_stop`
// write such errors to a store and reads the rows back.
Task vision_task() {
  Task t;
  t.budget = {10, 40, 600, 4, 50, 32000, 200000, 16000};
  return t;
}

TEST(Budget, KindsMessagesAndTheError) {
  const std::pair<LimitKind, const char*> kinds[] = {
      {LimitKind::Images, "images"}, {LimitKind::Cost, "cost"},       {LimitKind::Steps, "steps"},
      {LimitKind::Time, "time"},     {LimitKind::Rounds, "rounds"},   {LimitKind::Context, "context"},
      {LimitKind::Tokens, "tokens"}};
  // `name` and `parse_kind` have to be inverses, because the kind is stored as text and read back.
  for (const auto& [kind, text] : kinds) {
    EXPECT_EQ(name(kind), text);
    EXPECT_EQ(parse_kind(text), kind);
  }
  // Kinds are matched with their exact case.
  EXPECT_FALSE(parse_kind("Time"));
  EXPECT_EQ(message(LimitKind::Rounds), message(LimitKind::Steps));
  EXPECT_EQ(message(LimitKind::Context), message(LimitKind::Tokens));
  EXPECT_EQ(message(LimitKind::Time), "这次分析已达到等待时间。已保留进度，可以延长时间后继续。");

  // The numbers are used, requested and limit, in that order. requestNotSent is not passed but
  // comes out true.
  const AppError e = exceeded(LimitKind::Rounds, 10, 1, 10, "model");
  EXPECT_EQ(e.code(), "BUDGET_EXCEEDED");
  EXPECT_EQ(e.message(), "这次分析需要更多步骤。已保留进度，可以继续分析。");
  EXPECT_FALSE(e.retriable());
  EXPECT_EQ(json::canonical(*e.details()),
            R"({"budgetIssue":{"kind":"rounds","limit":10,"requestNotSent":true,"requested":1,"stage":"model","used":10}})");
  // Decoding the details must give back the very issue the error was built from.
  EXPECT_EQ(issue(e), (BudgetIssue{LimitKind::Rounds, 10, 1, 10, "model", true}));

  // Other errors and unreadable issues carry none; unknown members are ignored.
  EXPECT_FALSE(issue(AppError("DATABASE", "x")));
  EXPECT_FALSE(issue(AppError("BUDGET_EXCEEDED", "x").with_details({{"other", 1}})));
  // Work on copies, so that the details of `e` stay intact for the next variation.
  json::Value broken = *e.details();
  broken["budgetIssue"]["kind"] = "hours";
  EXPECT_FALSE(issue(AppError("BUDGET_EXCEEDED", "x").with_details(broken)));
  broken = *e.details();
  // A missing member makes the whole issue unreadable; it is not filled with a default.
  broken["budgetIssue"].erase("stage");
  EXPECT_FALSE(issue(AppError("BUDGET_EXCEEDED", "x").with_details(broken)));
  json::Value extra = *e.details();
  extra["budgetIssue"]["note"] = "n";
  EXPECT_TRUE(issue(AppError("BUDGET_EXCEEDED", "x").with_details(extra)));
}

TEST(Budget, VisionLimitsInOrder) {
  struct Case {
    const char* what;
    std::function<void(Task&)> change;
    std::uint32_t images, cost, cap;
    const char* kind;  // null: passes
    std::uint64_t used, requested, limit;
  };
  // A request passes while used plus requested stays within the limit: 39 + 1 calls fit 40, but 40
  // + 1 do not. Time is compared in milliseconds, so 600 seconds become 600000. Cost 45 + 6 = 51
  // exceeds 50, while a request of 11 against a cap of 10 reports that cap as the limit, not the
  // budget's 50.
  const Case cases[] = {
      {"within", [](Task&) {}, 1, 1, kNoCostCap, nullptr, 0, 0, 0},
      {"elapsed at the limit", [](Task& t) { t.elapsedMs = 600000; }, 1, 1, kNoCostCap, "time", 600000, 1, 600000},
      {"one millisecond less", [](Task& t) { t.elapsedMs = 599999; }, 1, 1, kNoCostCap, nullptr, 0, 0, 0},
      {"one call left", [](Task& t) { t.usage.toolCalls = 39; }, 1, 1, kNoCostCap, nullptr, 0, 0, 0},
      {"calls used up", [](Task& t) { t.usage.toolCalls = 40; }, 1, 1, kNoCostCap, "steps", 40, 1, 40},
      {"no cloud images at all", [](Task& t) { t.budget.maxCloudImages = 0; }, 1, 0, kNoCostCap, "images", 0, 1, 0},
      {"zero images pass a zero limit", [](Task& t) { t.budget.maxCloudImages = 0; }, 0, 0, kNoCostCap, nullptr, 0, 0, 0},
      {"over the cost budget", [](Task& t) { t.usage.costMinorUsd = 45; }, 1, 6, kNoCostCap, "cost", 45, 6, 50},
      {"a lower per-request cap", [](Task&) {}, 1, 11, 10, "cost", 0, 11, 10},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh task, so changes do not add up.
    Task t = vision_task();
    c.change(t);
    if (!c.kind) {
      EXPECT_NO_THROW(vision_limits(t, c.images, c.cost, c.cap)) << c.what;
      continue;
    }
    const std::optional<BudgetIssue> i = issue(error_of([&] { vision_limits(t, c.images, c.cost, c.cap); }));
    ASSERT_TRUE(i) << c.what;
    EXPECT_EQ(i->kind, *parse_kind(c.kind)) << c.what;
    EXPECT_EQ(i->used, c.used) << c.what;
    EXPECT_EQ(i->requested, c.requested) << c.what;
    EXPECT_EQ(i->limit, c.limit) << c.what;
    EXPECT_EQ(i->stage, "vision") << c.what;
  }
}

TEST(Budget, VisionOutputLimit) {
  Task t = vision_task();
  // One image: searched between 384 and 896; everything fits.
  EXPECT_EQ(vision_output_limit(t, 1, 1000, kNoCostCap, false), 896u);
  t.budget.maxOutputTokens = 128;
  // An output budget below the search range wins over its lower end of 384.
  EXPECT_EQ(vision_output_limit(t, 1, 1000, kNoCostCap, false), 128u);
  t.budget.maxOutputTokens = 16000;
  t.usage.costMinorUsd = 44;  // six units left: four images cost at least ⌈2152 / 1000⌉ + 4 = 7
  const std::optional<BudgetIssue> i = issue(error_of([&] { vision_output_limit(t, 4, 1000, kNoCostCap, false); }));
  ASSERT_TRUE(i);
  EXPECT_EQ(i->kind, LimitKind::Cost);
  // The stop reports the cheapest possible request: 44 + 7 = 51 is already over 50.
  EXPECT_EQ(i->requested, 7u);
  EXPECT_EQ(i->limit, 50u);
  EXPECT_EQ(i->stage, "vision");
  t.usage.costMinorUsd = 46;  // four units left for one image: ⌈(1000 + out) / 1000⌉ + 1 ≤ 4 → out ≤ 2000, capped at 896
  EXPECT_EQ(vision_output_limit(t, 1, 1000, kNoCostCap, false), 896u);
  // Here the cap minus the cost used leaves 49 − 46 = 3 units, and ⌈(1500 + 500) / 1000⌉ + 1 = 3
  // just fits; one token more would cost 4.
  EXPECT_EQ(vision_output_limit(t, 1, 1500, 49, false), 500u);  // three units under the cap of 49
  // The per-million card: one unit buys up to (1e10 − 3e9) / 1.2e6 = 5833 tokens, capped at 896.
  EXPECT_EQ(vision_output_limit(t, 1, 10000, 47, true), 896u);
}

// Takes its store, clock and transactions from the shared fixture.
class BudgetStop : public testing::AgentStoreTest {};

TEST_F(BudgetStop, RecordsTheIssueAndPausesTheTask) {
  db_.add_task("proj-1", "t1", "running", 4);
  db_.add_task("proj-2", "t2", "running", 1);
  in_tx([&](store::Lease& db) {
    Task task = load(db, "t1");
    record_budget_stop(db, task, exceeded(LimitKind::Steps, 40, 1, 40, "tool"));
    // The passed task value is changed along with the stored row.
    EXPECT_EQ(task.state, "paused");
    Task plain = load(db, "t2");
    // An error without an issue still pauses the task, with its message as the reason, but leaves
    // no budget_limit step.
    record_budget_stop(db, plain, AppError("MODEL_UNAVAILABLE", "模型暂不可用"));
    return 0;
  });
  // The message serves as both the stored reason and the step's summary.
  EXPECT_EQ(db_.scalar("SELECT body_json || '|' || summary FROM agent_steps WHERE task_id='t1' AND kind='budget_limit'"),
            R"({"issue":{"kind":"steps","limit":40,"requestNotSent":true,"requested":1,"stage":"tool","used":40},)"
            R"("reason":"这次分析需要更多步骤。已保留进度，可以继续分析。"}|这次分析需要更多步骤。已保留进度，可以继续分析。)");
  EXPECT_EQ(db_.scalar("SELECT state || '|' || reason FROM agent_tasks WHERE id='t2'"), "paused|模型暂不可用");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_steps WHERE task_id='t2' AND kind='budget_limit'"), 0);
  // One state step for each of the two stops.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_steps WHERE kind='state'"), 2);
  // A task no longer running cannot be stopped: nothing of the stop remains.
  const AppError e = error_of([&] {
    // t1 is already paused, so the stop throws and the transaction rolls back, which is why the
    // count below stays at 1.
    in_tx([&](store::Lease& db) {
      Task task = load(db, "t1");
      record_budget_stop(db, task, exceeded(LimitKind::Steps, 40, 1, 40, "tool"));
      return 0;
    });
  });
  EXPECT_EQ(e.code(), "INVALID_TRANSITION");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_steps WHERE kind='budget_limit'"), 1);
}

}  // namespace
}  // namespace halvesta::agent::budget
