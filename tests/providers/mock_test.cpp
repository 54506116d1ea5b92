// The scripted mock planner: its rules as one table of conversations and the next step each gives.
#include <gtest/gtest.h>

#include <chrono>

#include "providers/mock.h"
#include "support/errors.h"

namespace halvesta::agent::providers {
namespace {

using json::Value;

// Builds one tool result as the planner reads it: the payload sits at result.result and "ok"
// beside it. Passing std::nullopt leaves "ok" out altogether, which the script treats differently
// from false.
ProtocolMessage tool(const std::string& name, const std::string& payload, std::optional<bool> ok = true) {
  Value result = {{"callId", "c"}, {"result", json::parse(payload)}};
  if (ok) result["ok"] = *ok;
  return {"tool", {{"name", name}, {"result", result}}};
}

// The cases fill this with designated initializers, which C++20 requires in declaration order, so
// moving a field breaks their compilation. The defaults describe a plain selection goal with
// nothing selected, no answer and two photos wanted.
struct Conversation {
  std::string goal = "选片";
  bool selected = false;
  bool answered = false;
  std::uint32_t target = 2;
  std::vector<ProtocolMessage> protocol;
};

ModelTurnRequest request_of(const Conversation& c) {
  ModelTurnRequest r;
  r.task.id = "t1";
  r.task.projectId = "p1";
  r.task.goal = c.goal;
  // Appears again as base_project_revision in the drafts that draft_call expects, so the two
  // numbers must change together.
  r.task.baseRevision = 7;
  r.task.targetCount = c.target;
  // The script's choice depends on whether anything is selected: ordering words in the goal lead
  // to get_sequence with a selection, and to a candidate listing without one.
  if (c.selected) r.task.selectedPhotoIds = {"a"};
  if (c.answered) r.task.answer = "只调整顺序";
  // Call ids are the task id and the number of turns used plus one, so 4 gives the "t1-5" that
  // next_step insists on.
  r.task.usage.modelTurns = 4;
  r.protocol = c.protocol;
  return r;
}

// "name {canonical args}", "no_action reason" or "error CODE message".
std::string next_step(const ModelTurnRequest& r) {
  try {
    const ModelOutcome o = MockProvider::decide(r);
    if (const auto* n = std::get_if<NoActionOutcome>(&o)) return "no_action " + n->reason;
    const auto& calls = std::get<ToolCallsOutcome>(o).calls;
    // The script plans one call at a time. A wrong number of calls or a wrong call id becomes text
    // that equals no expected step, so every case checks both without stating them.
    if (calls.size() != 1) return "calls " + std::to_string(calls.size());
    if (calls[0].callId != "t1-5") return "call id " + calls[0].callId;
    return calls[0].name + " " + json::canonical(calls[0].args);
  } catch (const AppError& e) {
    // The word "retriable" is added only for errors marked so; the expected error texts lack it
    // and thereby also assert that the error is final.
    return "error " + e.code() + (e.retriable() ? " retriable " : " ") + e.message();
  }
}

// Expected steps are written with their arguments in any member order.
std::string normalized(const std::string& expected) {
  // The first space parts the tool name from its JSON arguments, so an expected call needs exactly
  // that shape.
  const std::size_t space = expected.find(' ');
  // These two kinds carry plain text after the first word and must leave before the parse below,
  // which would reject them.
  if (expected.rfind("no_action", 0) == 0 || expected.rfind("error", 0) == 0) return expected;
  return expected.substr(0, space) + " " + json::canonical(json::parse(expected.substr(space + 1)));
}

const std::string ctx = "get_project_context";
const std::string failed = "error MODEL_UNAVAILABLE Mock 工具调用失败；请查看实际错误并重新委托";
const std::string stuck = "error MODEL_UNAVAILABLE Mock 未能根据当前观察继续；没有固定流程回退";
const std::string nothing = "no_action 授权范围内没有可用候选，请人工补充或修改范围";
// Chosen when the context's high_rated_count is below the target, for example 2 against 3. A count
// that is absent, negative or not an integer, such as 9.0, is taken as 0.
const std::string list_call = R"(list_photos {"project_id":"p1","status":null,"limit":100,"cursor":null})";
// Chosen when enough photos are highly rated: a count of 3 meets a target of 3, and a missing
// count, read as 0, meets a target of 0.
const std::string search_call = R"(search_photos {"project_id":"p1","query":"rating:4","limit":100})";
// Three candidates against the default target of 2, so a draft from this listing also shows the
// cut to "a" and "b".
const std::string listed = R"({"photo_ids":["a","b","c"]})";

// Every photo is kept, and its zero-based position is its index in the list passed in. The order
// of photos is thus part of what a case checks, which is how the reversed plan B is told from plan
// A.
std::string draft_call(const std::string& title, const std::vector<std::string>& photos) {
  Value items = Value::array();
  for (std::size_t i = 0; i < photos.size(); ++i)
    items.push_back({{"photo_id", photos[i]},
                     {"proposed_action", "keep"},
                     {"position", static_cast<std::int64_t>(i)},
                     {"rationale", "Mock：依据授权候选与人工元数据；叙事作用未做视觉验证"}});
  const Value args = {{"project_id", "p1"},         {"base_project_revision", 7}, {"title", title},
                      {"items", items},             {"summary", "本地 Mock 编辑练习；保留人工最终决定"}};
  // Canonical form makes member order irrelevant. normalized() parses this text and writes it
  // again, which leaves it unchanged.
  return "create_selection_draft " + json::canonical(args);
}

TEST(MockProvider, TheScript) {
  const std::string plan_a = "方案 A · 人工线索", plan_b = "方案 B · 反向节奏";
  const std::string ask =
      R"(request_feedback {"project_id":"p1","question":"这次优先顺序还是扩大候选？","options":["只调整顺序","给出不同候选"]})";
  struct Case {
    const char* what;
    Conversation c;
    std::string expect;
  };
  // The table follows one conversation: context, an optional question, candidates, draft A, its
  // evaluation, draft B, its evaluation, finish. Reported groups insert a tidying step after an
  // evaluation. With candidates x, a, y, z, b and the group x, y, z, the first member stays and y
  // and z go, leaving x, a, b, which the target of 2 cuts to x, a. For the group c, b the photo c
  // stays, so a, b, c becomes a, c: the group picks the survivor, the candidates set the order.
  const Case cases[] = {
      {"empty conversation", {}, R"(get_project_context {"project_id":"p1"})"},
      {"model messages and nameless tool bodies are not results",
       {.protocol = {{"model", {{"calls", Value::array()}}}, {"tool", {{"name", 3}}}}},
       R"(get_project_context {"project_id":"p1"})"},
      {"last tool failed after successes", {.protocol = {tool(ctx, "{}"), tool("list_photos", listed, false)}}, failed},
      {"a failed nameless last tool still fails",
       {.protocol = {tool(ctx, "{}"), {"tool", {{"result", {{"ok", false}}}}}}},
       failed},
      {"ok absent goes on", {.target = 5, .protocol = {tool(ctx, "{}", std::nullopt)}}, list_call},
      {"ok not a boolean goes on",
       {.target = 5, .protocol = {{"tool", {{"name", ctx}, {"result", {{"ok", "false"}, {"result", Value::object()}}}}}}},
       list_call},
      {"ask first", {.goal = "先询问再排序", .selected = true, .protocol = {tool(ctx, "{}")}}, ask},
      {"goal that is exactly the word", {.goal = "先询问", .protocol = {tool(ctx, "{}")}}, ask},
      {"asked and answered: ordering",
       {.goal = "先询问再排序", .selected = true, .answered = true, .protocol = {tool(ctx, "{}"), tool("request_feedback", "{}")}},
       R"(get_sequence {"project_id":"p1"})"},
      {"answered before asking skips the question",
       {.goal = "先询问节奏", .selected = true, .answered = true, .protocol = {tool(ctx, "{}")}},
       R"(get_sequence {"project_id":"p1"})"},
      {"ordering words without a selection list by rating",
       {.goal = "先询问再排序", .answered = true, .target = 3,
        .protocol = {tool(ctx, R"({"high_rated_count":3})"), tool("request_feedback", "{}")}},
       search_call},
      {"high below target", {.target = 3, .protocol = {tool(ctx, R"({"high_rated_count":2})")}}, list_call},
      {"high absent, target 0", {.target = 0, .protocol = {tool(ctx, "{}")}}, search_call},
      {"high negative counts as 0", {.target = 1, .protocol = {tool(ctx, R"({"high_rated_count":-4})")}}, list_call},
      {"high not an integer counts as 0", {.target = 1, .protocol = {tool(ctx, R"({"high_rated_count":9.0})")}}, list_call},
      {"plan A: the first target candidates", {.protocol = {tool(ctx, "{}"), tool("list_photos", listed)}},
       draft_call(plan_a, {"a", "b"})},
      {"photos skip rejects and ids that are not text",
       {.target = 5,
        .protocol = {tool(ctx, "{}"),
                     tool("list_photos", R"({"photos":[{"photo_id":"a","status":"reject"},{"photo_id":"b","status":"keep"},
                                           {"photo_id":4},{"photo_id":"c"},{"photo_id":"d","status":1}]})")}},
       draft_call(plan_a, {"b", "c", "d"})},
      {"photo_ids win over photos; non-text ids skipped",
       {.protocol = {tool(ctx, "{}"), tool("search_photos", R"({"photo_ids":[1,"x"],"photos":[{"photo_id":"y"}]})")}},
       draft_call(plan_a, {"x"})},
      {"target 0 makes an empty draft", {.target = 0, .protocol = {tool(ctx, "{}"), tool("search_photos", listed)}},
       draft_call(plan_a, {})},
      {"no candidates", {.protocol = {tool(ctx, "{}"), tool("list_photos", R"({"photo_ids":[]})")}}, nothing},
      {"no candidate source", {.protocol = {tool(ctx, "{}"), tool("evaluate_draft", "{}")}}, nothing},
      {"evaluate the new draft",
       {.protocol = {tool(ctx, "{}"), tool("list_photos", listed), tool("create_selection_draft", R"({"draft_id":"d1"})")}},
       R"(evaluate_draft {"project_id":"p1","draft_id":"d1"})"},
      {"draft id absent is sent as null",
       {.protocol = {tool(ctx, "{}"), tool("list_photos", listed), tool("create_selection_draft", "{}")}},
       R"(evaluate_draft {"project_id":"p1","draft_id":null})"},
      {"a listing after a draft has no next step",
       {.protocol = {tool(ctx, "{}"), tool("list_photos", listed), tool("create_selection_draft", "{}"),
                     tool("list_photos", listed)}},
       stuck},
      {"plan B after a clean evaluation of plan A",
       {.target = 5,
        .protocol = {tool(ctx, "{}"), tool("list_photos", listed), tool("create_selection_draft", R"({"draft_id":"d1"})"),
                     tool("evaluate_draft", R"({"draft_id":"d1","identical_groups":[]})")}},
       draft_call(plan_b, {"c", "b", "a"})},
      {"finish with both drafts in creation order",
       {.protocol = {tool(ctx, "{}"), tool("list_photos", listed), tool("create_selection_draft", R"({"draft_id":"d1"})"),
                     tool("evaluate_draft", R"({"draft_id":"d1"})"), tool("create_selection_draft", "{}"),
                     tool("evaluate_draft", R"({"draft_id":"d2"})")}},
       R"(finish_task {"project_id":"p1","task_id":"t1","draft_ids":["d1",null],
           "summary":"两份本地 Mock 草案已核验；仅供交互审核，不代表视觉或审美理解"})"},
      {"a group keeps its first photo, order follows candidates, cut to target",
       {.target = 2,
        .protocol = {tool(ctx, "{}"), tool("list_photos", R"({"photo_ids":["x","a","y","z","b"]})"),
                     tool("create_selection_draft", R"({"draft_id":"d1","draft_revision":1})"),
                     tool("evaluate_draft", R"({"draft_id":"d1","identical_groups":[["x","y","z"]]})")}},
       R"(update_draft_sequence {"project_id":"p1","draft_id":"d1","expected_draft_revision":1,"ordered_photo_ids":["x","a"]})"},
      {"plan B tidied in candidate order with the revision of the latest matching result",
       {.target = 5,
        .protocol = {tool(ctx, "{}"), tool("list_photos", listed),
                     tool("create_selection_draft", R"({"draft_id":"d1","draft_revision":1})"),
                     tool("evaluate_draft", R"({"draft_id":"d1"})"),
                     tool("create_selection_draft", R"({"draft_id":"d2","draft_revision":1})"),
                     tool("evaluate_draft", R"({"draft_id":"d2","similar_adjacent":[{"photo_ids":["c","b"]}]})"),
                     tool("update_draft_sequence", R"({"draft_id":"d2","draft_revision":6})"),
                     tool("update_draft_sequence", R"({"draft_id":"d1","draft_revision":9})"),
                     tool("evaluate_draft", R"({"draft_id":"d2","human_hint_groups":[["c","b"]]})")}},
       R"(update_draft_sequence {"project_id":"p1","draft_id":"d2","expected_draft_revision":6,"ordered_photo_ids":["a","c"]})"},
      {"empty and non-text groups still count; bad photo_ids skipped; revision not an integer is 1",
       {.protocol = {tool(ctx, "{}"), tool("list_photos", listed),
                     tool("create_selection_draft", R"({"draft_id":"d1","draft_revision":"2"})"),
                     tool("evaluate_draft", R"({"draft_id":"d1","identical_groups":[[1]],"similar_adjacent":[{"photo_ids":"a"}]})")}},
       R"(update_draft_sequence {"project_id":"p1","draft_id":"d1","expected_draft_revision":1,"ordered_photo_ids":["a","b"]})"},
      {"revision past the signed 64-bit range is 1",
       {.protocol = {tool(ctx, "{}"), tool("list_photos", listed),
                     tool("create_selection_draft", R"({"draft_id":"d1","draft_revision":9223372036854775808})"),
                     tool("evaluate_draft", R"({"draft_id":"d1","human_hint_groups":[["b","a"]]})")}},
       R"(update_draft_sequence {"project_id":"p1","draft_id":"d1","expected_draft_revision":1,"ordered_photo_ids":["b","c"]})"},
      {"no result for the evaluated draft gives revision 1",
       {.protocol = {tool(ctx, "{}"), tool("list_photos", listed), tool("create_selection_draft", R"({"draft_revision":4})"),
                     tool("evaluate_draft", R"({"draft_id":"d9","identical_groups":[["a"]]})")}},
       R"(update_draft_sequence {"project_id":"p1","draft_id":"d9","expected_draft_revision":1,"ordered_photo_ids":["a","b"]})"},
      {"groups without a text draft id", {.protocol = {tool(ctx, "{}"), tool("list_photos", listed),
                                                      tool("create_selection_draft", "{}"),
                                                      tool("evaluate_draft", R"({"draft_id":5,"identical_groups":[["a","b"]]})")}},
       stuck},
  };
  // Both sides are canonical text, so a difference in spacing or member order can't fail a case;
  // the label tells which row did.
  for (const Case& c : cases) EXPECT_EQ(next_step(request_of(c.c)), normalized(c.expect)) << c.what;
}

TEST(MockProvider, CallIdsAndTheMeteredRound) {
  // An empty conversation always yields a call, get_project_context, so the call id can be read
  // without checking for other outcomes.
  ModelTurnRequest r = request_of({});
  r.task.usage.modelTurns = 0;
  EXPECT_EQ(std::get<ToolCallsOutcome>(MockProvider::decide(r)).calls.at(0).callId, "t1-1");
  r.task.usage.modelTurns = 2;
  EXPECT_EQ(std::get<ToolCallsOutcome>(MockProvider::decide(r)).calls.at(0).callId, "t1-3");
  // The largest 32-bit turn count. The expected 4294967296 holds only if the addition is done in a
  // wider type; in 32 bits it would wrap and give "t1-0".
  r.task.usage.modelTurns = 4294967295u;
  EXPECT_EQ(std::get<ToolCallsOutcome>(MockProvider::decide(r)).calls.at(0).callId, "t1-4294967296");

  const MockProvider mock;
  const auto started = std::chrono::steady_clock::now();
  const MeteredOutcome m = mock.generate_metered(r);
  // generate_metered holds its answer back for at least 250 ms, while decide() has no such wait
  // asserted. Only a lower bound is checked, so a slow machine can't fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
  // Comparing with decide() on the same request shows that the metered call adds the delay but
  // does not alter the plan.
  EXPECT_EQ(m.outcome, MockProvider::decide(r));
  // The mock reports no usage at all, rather than a usage of zero.
  EXPECT_FALSE(m.usage);
  const AppError e = testing::error_of([&] {
    // The last tool result has ok set to false, so the planner throws; the error must come out of
    // generate_metered as it is, not turned into an outcome.
    ModelTurnRequest bad = request_of({.protocol = {tool(ctx, "{}", false)}});
    mock.generate_metered(bad);
  });
  EXPECT_EQ(e.code(), "MODEL_UNAVAILABLE");
  EXPECT_FALSE(e.retriable());
}

}  // namespace
}  // namespace halvesta::agent::providers
