// The agent's tools through halvesta-headless with the scripted model: the model asks for exact
// tool calls and the receipts in `tool_calls` hold what each one answered.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "harness_process.h"
#include "platform/paths.h"
#include "store/db.h"
#include "support/project_fixture.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"

namespace agent_tools_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

namespace {

constexpr const char* kAgentToolsBudget =
    R"({"maxModelTurns":8,"maxToolCalls":60,"maxDurationSeconds":600,"maxCloudImages":0,"maxCostMinorUsd":0,)"
    R"("maxContextTokens":32000,"maxTotalTokens":200000,"maxOutputTokens":4000})";

// A test writes batches of tool calls with script(), runs them through a harness process, and
// reads what each call answered with result(). The model side is fixed in advance, so what is
// tested is how the tools handle their arguments and what they write to the database.
class HeadlessAgentTools : public ::testing::Test {
 protected:
  HeadlessAgentTools() {
    std::filesystem::create_directories(database().parent_path() / "cache");
    store::Store s = store::Store::open(database());
    store::Lease db = s.lease();
    ProjectRow project;
    project.id = "p";
    project.brief = "安静的街头";
    insert_project(db, project);
    // The expected values below rest on these rows: ph3 has rating 5 and ph5 has 4, ph2 alone is
    // marked keep, and ph1 and ph3 share one content hash.
    const int ratings[] = {0, 0, 5, 0, 4, 0};
    for (int i = 1; i <= 6; ++i) {
      PhotoRow photo;
      photo.id = "ph" + std::to_string(i);
      photo.project_id = "p";
      photo.import_index = i;
      photo.filename = photo.id + ".jpg";
      photo.rating = ratings[i - 1];
      photo.status = i == 2 ? "keep" : "undecided";
      // Both forms are 64 characters long. The second ends in the photo's own number, so ph2, ph4,
      // ph5 and ph6 differ from each other and from the shared hash.
      photo.content_sha256 = i == 1 || i == 3 ? std::string(64, '1') : std::string(63, 'c') + std::to_string(i);
      insert_photo(db, photo);
    }
  }
  std::filesystem::path database() const {
    return database_in(home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen");
  }
  // Each round is one batch of calls {callId, name, args}, then the run ends without an action.
  void script(const std::vector<Value>& batches) {
    // Two batches make three rounds, the last one being no_action. An empty batch still takes up a
    // round, which a test can use to skip one that the task has already been through.
    Value rounds = Value::array();
    for (const Value& calls : batches) rounds.push_back({{"outcome", {{"kind", "tool_calls"}, {"calls", calls}}}});
    rounds.push_back({{"outcome", {{"kind", "no_action"}, {"reason", "完"}}}});
    std::ofstream(home.path() / "script.json") << Value{{"*", rounds}}.dump();
  }
  std::string scalar(const std::string& sql) {
    store::Store s = store::Store::open(database());
    store::Lease db = s.lease();
    auto st = db.prepare(sql);
    // A query without a row gives "none" here instead of an error, and result() relies on that to
    // tell a call that was not run from one that failed.
    if (!st.step()) return "none";
    if (st.is_null_at(0)) return "NULL";
    return sqlite3_column_type(st.raw(), 0) == SQLITE_INTEGER ? std::to_string(st.int64_at(0)) : st.text_at(0);
  }
  // The receipt of a call: its result, or "CODE message" of its error.
  Value result(const std::string& call_id) {
    // Only the first matching row is read, so a call id must not be used twice within a test, not
    // even in a later run.
    const std::string text = scalar("SELECT result_json FROM tool_calls WHERE call_id='" + call_id + "'");
    if (text == "none") return "not run";
    const Value r = json::parse(text);
    return r["ok"].get<bool>() ? r["result"] : Value(r["error"]["code"].get<std::string>() + " " + r["error"]["message"].get<std::string>());
  }
  std::vector<std::string> run(const std::vector<std::string>& lines) {
    env_.emplace(ScopedEnv::Vars{{"CORVALEN_AI_ENGINE", "local"},
                                 {"CORVALEN_AI_SCRIPT", (home.path() / "script.json").string()},
                                 {"CORVALEN_AI_SCRIPT_LOG", std::nullopt}});
    HarnessProcess h(home.path());
    for (const std::string& l : lines) h.send(l);
    h.close_input();
    std::vector<std::string> out = h.rest();
    EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
    return out;
  }
  // Returns the task's id once the process has ended, so the receipts can be read straight away.
  std::string start() {
    const std::vector<std::string> out = run({R"({"id":1,"cmd":"agent_request","args":{"request":{"requestId":"r1","projectId":"p",)"
                                              R"("command":{"type":"StartTask","goal":"挑选","selectedPhotoIds":[],"targetCount":2,)"
                                              R"("consentId":null,"budget":)" + std::string(kAgentToolsBudget) + "}}}}"});
    return replies_by_id(out).at(1)["resolve"]["data"]["taskId"];
  }
  // Puts the project into the arguments, so every call built here is within the task's scope and
  // can fail only for its other arguments.
  static Value call(const std::string& id, const std::string& name, Value args) {
    args["project_id"] = "p";
    return {{"callId", id}, {"name", name}, {"args", std::move(args)}};
  }
  // The cursor is a JSON value because its type matters: nullptr becomes JSON null, which asks for
  // the first page, while the string "null" is refused.
  static Value page(Value cursor, int limit = 2, Value status = nullptr) {
    return {{"status", std::move(status)}, {"limit", limit}, {"cursor", std::move(cursor)}};
  }
  TempDir home{"halvesta-agent-tools"};
  std::optional<ScopedEnv> env_;  // set by `run`, until the test ends
};

std::vector<std::string> ids(const Value& photos) {
  std::vector<std::string> out;
  for (const Value& p : photos) out.push_back(p["photo_id"]);
  return out;
}

}  // namespace

// One batch holds seven good calls and six with a bad cursor. The task still completes, so a
// refused cursor is reported in that call's receipt and doesn't stop the calls or the round after
// it.
TEST_F(HeadlessAgentTools, ReadingTheProject) {
  Value calls = {call("ctx", "get_project_context", Value::object()),
                 call("null", "list_photos", page(nullptr)),
                 call("zero", "list_photos", page("0")),
                 call("plus3", "list_photos", page("+3")),
                 call("three", "list_photos", page("3")),
                 call("kept", "list_photos", page(nullptr, 10, "keep")),
                 call("seq", "get_sequence", Value::object())};
  // The last entry is 2 to the power of 64, one more than an unsigned 64-bit number can hold, so
  // overflow must be refused and not wrapped round to 0. A leading plus sign is accepted, as the
  // "+3" call shows.
  const char* bad[] = {"", "null", "-1", "1.0", " 1", "18446744073709551616"};
  for (std::size_t i = 0; i < std::size(bad); ++i) calls.push_back(call("bad" + std::to_string(i), "list_photos", page(bad[i])));
  script({calls});
  start();
  EXPECT_EQ(scalar("SELECT state FROM agent_tasks"), "completed");
  const Value ctx = result("ctx");
  EXPECT_EQ(ctx["brief"], "安静的街头");
  EXPECT_EQ(ctx["scope_count"], 6);
  EXPECT_EQ(ctx["high_rated_count"], 2);
  EXPECT_EQ(ctx["revision"], 1);
  // Higher ratings come first and equal ones keep their import order: ph3 with 5, ph5 with 4, then
  // the four photos rated 0. The pages of list_photos are cut from this same order.
  EXPECT_EQ(ids(ctx["human_facts"]), (std::vector<std::string>{"ph3", "ph5", "ph1", "ph2", "ph4", "ph6"}));
  EXPECT_EQ(ids(result("null")["photos"]), (std::vector<std::string>{"ph3", "ph5"}));
  // Six photos less the two on this page leave four.
  EXPECT_EQ(result("null")["remaining"], 4);
  EXPECT_EQ(result("zero"), result("null"));
  EXPECT_EQ(result("plus3"), result("three"));
  // The cursor is an offset in photos, not a page number: 3 skips ph3, ph5 and ph1, so the page
  // starts at ph2.
  EXPECT_EQ(ids(result("three")["photos"]), (std::vector<std::string>{"ph2", "ph4"}));
  EXPECT_EQ(result("kept").dump(), R"({"mock":true,"photos":[{"name":"ph2.jpg","note":"","photo_id":"ph2","rating":0,"status":"keep"}],"remaining":0})");
  EXPECT_EQ(result("seq").dump(), R"({"base_revision":1,"photo_ids":[]})");
  const std::string message = std::string("VALIDATION_ERROR ") +
                              "分页 cursor 不合法：首个分页请传 JSON null（不加引号）或字符串 \"0\"；续页为十进制偏移字符串，如 \"100\"；空串和字符串 \"null\" 均不合法。";
  for (std::size_t i = 0; i < std::size(bad); ++i) EXPECT_EQ(result("bad" + std::to_string(i)), message) << bad[i];
  // OFFSET 1 skips the step of the context call and picks the one of the first list_photos call,
  // which returned two photos.
  EXPECT_EQ(scalar("SELECT summary FROM agent_steps WHERE kind='tool' ORDER BY id LIMIT 1 OFFSET 1"), "检索了 2 张授权照片的人工元数据");
}

// The first run makes a draft and stops at a question. The project is then edited, and the second
// run answers, revises the draft and hands it in, so the task ends as stale although the hand-in
// itself succeeds.
TEST_F(HeadlessAgentTools, DraftsQuestionsAndAStaleHandIn) {
  auto item = [](const char* photo, int position) {
    return Value{{"photo_id", photo}, {"proposed_action", "reject"}, {"position", position}, {"rationale", "重复"}};
  };
  auto create = [&](Value items, int base) {
    return Value{{"title", "候选"}, {"base_project_revision", base}, {"summary", "两张"}, {"items", std::move(items)}};
  };
  // The positions 0, 2, 1 have no gap as a set, yet the draft is refused, so each position has to
  // match the item's place in the list. The second call names base revision 2 while the task began
  // at 1.
  script({{call("gap", "create_selection_draft", create({item("ph1", 0), item("ph3", 2), item("ph4", 1)}, 1)),
           call("later", "create_selection_draft", create({item("ph1", 0)}, 2)),
           call("made", "create_selection_draft", create({item("ph1", 0), item("ph3", 1)}, 1)),
           call("ask", "request_feedback", {{"question", "要保留重复的吗？"}, {"options", {"要", "不要"}}}),
           call("after", "get_sequence", Value::object())}});
  const std::string task = start();
  EXPECT_EQ(result("gap"), "VALIDATION_ERROR 草案位置须连续且照片不得重复");
  EXPECT_EQ(result("later"), "REVISION_CONFLICT 草案必须使用任务原始基线");
  const Value made = result("made");
  const std::string draft = made["draft_id"];
  EXPECT_EQ(made, (Value{{"count", 2}, {"draft_id", draft}, {"draft_revision", 1}, {"title", "候选"}}));
  EXPECT_EQ(result("ask").dump(), R"({"options":["要","不要"],"question":"要保留重复的吗？"})");
  // The question ends the batch at once, so the call listed after it leaves no receipt.
  EXPECT_EQ(result("after"), "not run");
  EXPECT_EQ(scalar("SELECT state||'|'||reason||'|'||question FROM agent_tasks"), "needs_input|等待人工答复|要保留重复的吗？");
  EXPECT_EQ(scalar("SELECT group_concat(body) FROM task_messages WHERE kind='clarification_question'"), "要保留重复的吗？");

  // A formal edit while the task waits; the answer resumes it.
  {
    store::Store s = store::Store::open(database());
    store::Lease db = s.lease();
    // Moves the project from revision 1 to 2. The draft keeps base 1, and that difference is what
    // makes the finished task stale below.
    db.exec("UPDATE projects SET revision=revision+1 WHERE id='p'");
  }
  auto update = [&](int expected, Value order) {
    return Value{{"draft_id", draft}, {"expected_draft_revision", expected}, {"ordered_photo_ids", std::move(order)}};
  };
  auto finish = [&](Value drafts, const std::string& id) {
    return Value{{"task_id", id}, {"draft_ids", std::move(drafts)}, {"summary", "交稿"}};
  };
  // The first round was the batch that asked.
  script({Value::array(),
          {call("u1", "update_draft_sequence", update(1, {"ph3", "ph1"})),
           call("u1again", "update_draft_sequence", update(1, {"ph1"})),
           call("u2", "update_draft_sequence", update(2, {"ph3", "ph1", "ph4"})),
           call("empty", "update_draft_sequence", update(3, Value::array())),
           call("eval", "evaluate_draft", {{"draft_id", draft}}),
           call("none", "finish_task", finish(Value::array(), task)),
           call("other", "finish_task", finish({draft}, "another-task")),
           call("done", "finish_task", finish({draft}, task))}});
  run({R"({"id":2,"cmd":"agent_request","args":{"request":{"requestId":"r2","projectId":"p","command":{"type":"SubmitFeedback","taskId":")" +
       task + R"(","answer":"不要"}}}})"});
  EXPECT_EQ(result("u1"), (Value{{"count", 2}, {"draft_id", draft}, {"draft_revision", 2}}));
  // The first update already raised the draft to revision 2, so one that still expects 1 is
  // refused and its shorter order is not applied. The next update expects 2 and brings the draft
  // to 3.
  EXPECT_EQ(result("u1again"), "REVISION_CONFLICT 草案已更新");
  EXPECT_EQ(result("u2")["draft_revision"], 3);
  // Photos already in the draft keep their action and rationale when the order changes. The newly
  // added ph4 has neither, so it gets keep and a standard rationale.
  EXPECT_EQ(scalar("SELECT group_concat(photo_id||':'||proposed_action||':'||rationale) FROM (SELECT * FROM draft_items ORDER BY position)"),
            "ph3:reject:重复,ph1:reject:重复,ph4:keep:Mock：按已授权元数据修订候选");
  EXPECT_EQ(result("empty"), "VALIDATION_ERROR 草案不能空");
  const Value eval = result("eval");
  EXPECT_EQ(eval["valid"], true);
  EXPECT_EQ(eval["count"], 3);
  EXPECT_EQ(eval["draft_revision"], 3);
  EXPECT_EQ(eval["identical_groups"].dump(), R"([["ph1","ph3"]])");
  // The mix counts the photos' own status, not the draft's proposals: ph1, ph3 and ph4 are all
  // undecided, although the draft proposes to reject two of them.
  EXPECT_EQ(eval["metrics"]["status_mix"].dump(), R"({"keep":0,"reject":0,"undecided":3})");
  EXPECT_EQ(eval["metrics"]["rated"], 1);
  // The average covers rated photos only. Just ph3 has a rating, so it is 5.0 and not 5 divided by
  // 3.
  EXPECT_EQ(eval["metrics"]["avg_rating"].dump(), "5.0");
  EXPECT_EQ(eval["mode"], "structured_local_evaluation");
  EXPECT_EQ(result("none"), "VALIDATION_ERROR 完成必须引用真实草案");
  EXPECT_EQ(result("other"), "PERMISSION_DENIED 不能结束其他任务");
  EXPECT_EQ(result("done").dump(), R"({"draft_ids":[")" + draft + R"("],"formal_state_unchanged":true})");
  EXPECT_EQ(scalar("SELECT state||'|'||reason||'|'||final_ids_json FROM agent_tasks"),
            "stale|正式编辑已更新，请重新比较草案基线|[\"" + draft + "\"]");
  // Four receipts from the first batch, where the call after the question has none, and eight from
  // the second. Refused calls count as well.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tool_calls"), "12");
}

// The draft is made without an evaluation, so the first recheck has to create its evidence. The
// later steps raise the draft's revision by hand to show when a project-wide recheck has work to
// do.
TEST_F(HeadlessAgentTools, DraftEvidenceIsCheckedAgain) {
  {
    store::Store s = store::Store::open(database());
    store::Lease db = s.lease();
    ProjectRow other;
    // The second project exists so that a draft can be asked for under the wrong project; it gets
    // no photos or tasks.
    other.id = "q";
    insert_project(db, other);
  }
  script({{call("made", "create_selection_draft",
                {{"title", "候选"}, {"base_project_revision", 1}, {"summary", "两张"},
                 {"items", {{{"photo_id", "ph1"}, {"proposed_action", "keep"}, {"position", 0}, {"rationale", ""}},
                            {{"photo_id", "ph2"}, {"proposed_action", "keep"}, {"position", 1}, {"rationale", ""}}}}})}});
  start();
  const std::string draft = result("made")["draft_id"];
  const ScopedEnv engine{{"CORVALEN_AI_ENGINE", "local"}};
  HarnessProcess h(home.path());
  int id = 0;
  // Sends one command and keeps the events that arrived before its reply. The list is cleared on
  // each call, so an event check speaks for the latest command alone.
  auto send = [&](const std::string& cmd, Value args, std::vector<std::string>* events) {
    h.send(Value{{"id", ++id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    std::vector<std::string> others;
    Value reply = h.reply_to(id, &others);
    events->clear();
    for (const std::string& o : others)
      if (json::parse(o).contains("event")) events->push_back(json::parse(o)["event"]);
    return reply;
  };
  const std::vector<std::string> both = {"draft:updated", "agent:task:updated"};
  std::vector<std::string> events;
  const Value one = send("recheck_draft_evidence", {{"projectId", "p"}, {"draftId", draft}}, &events);
  EXPECT_EQ(one["resolve"].dump(),
            R"({"count":2,"draftId":")" + draft + R"(","draftRevision":1,"observed":0,"omitted":0,"unobserved":2})");
  EXPECT_EQ(events, both);
  // A recheck leaves the same kind of receipt as the model's own evaluate_draft call and is told
  // apart by the recheck- prefix of its call id.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tool_calls WHERE call_id LIKE 'recheck-%' AND tool_name='evaluate_draft'"), "1");
  EXPECT_EQ(send("recheck_draft_evidence", {{"projectId", "p"}, {"draftId", "gone"}}, &events)["reject"]["message"],
            "方案已不在库里，请刷新后重试");
  EXPECT_EQ(send("recheck_draft_evidence", {{"projectId", "q"}, {"draftId", draft}}, &events)["reject"]["message"],
            "方案不属于这个项目");
  // This covers the refusal just above it: a draft from another project is turned down without an
  // event being sent.
  EXPECT_EQ(events, std::vector<std::string>{});

  // Nothing is owed while the newest evaluation is of the draft's revision.
  const Value none = send("recheck_project_draft_evidence", {{"projectId", "p"}}, &events);
  EXPECT_EQ(none["resolve"]["recheckedDrafts"], 0);
  EXPECT_EQ(events, std::vector<std::string>{});
  {
    store::Store s = store::Store::open(database());
    store::Lease db = s.lease();
    // The newest evaluation is of revision 1, so raising the draft to 2 makes one recheck owed.
    // The command after this does it, and the same command sent again finds nothing left to do.
    db.exec("UPDATE drafts SET revision=2,updated_at='2030-01-01T00:00:00+00:00'");
  }
  const Value owed = send("recheck_project_draft_evidence", {{"projectId", "p"}}, &events);
  EXPECT_EQ(owed["resolve"].dump(),
            R"({"drafts":1,"draftsScanned":1,"recheckFailed":0,"recheckOwed":1,"recheckRemaining":0,"recheckedDrafts":1})");
  EXPECT_EQ(events, both);
  EXPECT_EQ(send("recheck_project_draft_evidence", {{"projectId", "p"}}, &events)["resolve"]["recheckedDrafts"], 0);
  EXPECT_EQ(events, std::vector<std::string>{});
  // The projection shows the draft's evidence from its newest evaluation, of revision 2.
  const Value projection = send("get_agent_projection", {{"projectId", "p"}}, &events)["resolve"];
  ASSERT_EQ(projection["tasks"].size(), 1u) << projection.dump();
  const Value& evidence = projection["tasks"][0]["draftEvidence"];
  ASSERT_EQ(evidence.size(), 1u) << projection.dump();
  EXPECT_EQ(evidence[0]["draftId"], draft);
  EXPECT_EQ(evidence[0]["draftRevision"], 2);
  EXPECT_EQ(evidence[0]["count"], 2);
  EXPECT_EQ(evidence[0]["unobserved"], 2);
  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

}  // namespace agent_tools_test
