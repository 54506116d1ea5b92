// Agent tasks run through halvesta-headless with the scripted model: the start, the rounds and
// their rows, a question answered, a crash, and retries of a failed model call.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "harness_process.h"
#include "platform/paths.h"
#include "store/db.h"
#include "store/json_text.h"
#include "support/process.h"
#include "support/project_fixture.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"

namespace agent_run_test {

using namespace halvesta;
using namespace halvesta::testing;

namespace {

// This text is spliced into the request as it stands, and several tests find a member such as
// "maxModelTurns":8 in it by exact match and swap its value. Changing a number, the member order
// or the spacing here breaks those replacements.
constexpr const char* kAgentRunBudget =
    R"({"maxModelTurns":8,"maxToolCalls":40,"maxDurationSeconds":600,"maxCloudImages":0,"maxCostMinorUsd":0,)"
    R"("maxContextTokens":32000,"maxTotalTokens":200000,"maxOutputTokens":4000})";

// Seeds a database in a temporary home, lets halvesta-headless processes run agent tasks on it,
// and then reads the resulting rows straight from that database. The home lasts for the whole
// test, so tasks, receipts and usage left by one process are still there for the next one.
class HeadlessAgentRun : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so home already exists when database() is
  // called. The store and its lease end with the constructor, before a test starts a harness
  // process. Project p gets photos ph1 to ph3 with import indexes 1 to 3.
  HeadlessAgentRun() {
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
  }
  // The harness is given the home directory alone, so this path has to match the place where the
  // process keeps its data. Otherwise the seeded project and the rows that the tests read would
  // lie in a different database from the one it uses.
  std::filesystem::path database() const {
    return database_in(home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen");
  }
  // Opening the stream truncates an earlier script, and the temporary closes at the end of the
  // statement, so the text is complete on disk before a harness starts. The top-level keys are
  // task goals, or "*" for a goal without its own key, each with its list of rounds.
  void script(const std::string& text) { std::ofstream(home.path() / "script.json") << text; }
  // A round's `"heldUntil"` member naming the file release() makes: its answer waits for the test.
  std::string held() const { return R"("heldUntil": ")" + (home.path() / "released").string() + R"(")"; }
  // The file stays until the test ends, so a held round that starts after this call finds it
  // already there and has nothing left to wait for.
  void release() const { std::ofstream(home.path() / "released") << "go"; }
  // The harness inherits the script from this process.
  void use_script() {
    // emplace() destroys an earlier ScopedEnv before it builds the new one, which lets run() call
    // this again for every process of a test.
    env_.emplace(ScopedEnv::Vars{{"CORVALEN_AI_ENGINE", "local"},
                                 {"CORVALEN_AI_SCRIPT", (home.path() / "script.json").string()},
                                 {"CORVALEN_AI_SCRIPT_LOG", (home.path() / "log.jsonl").string()}});
  }
  // Reads the first column of the first row as text: integers in decimal, SQL NULL as "NULL". A
  // query without a row is an error here. In SQLite a || chain with one NULL part is NULL as a
  // whole, so a missing reason turns "state|reason" into plain "NULL".
  std::string scalar(const std::string& sql) {
    store::Store s = store::Store::open(database());
    store::Lease db = s.lease();
    auto st = db.prepare(sql);
    st.require_row();
    if (st.is_null_at(0)) return "NULL";
    return sqlite3_column_type(st.raw(), 0) == SQLITE_INTEGER ? std::to_string(st.int64_at(0)) : st.text_at(0);
  }
  // The replies of one harness run of `lines`, which ends when its input ends.
  std::vector<std::string> run(const std::vector<std::string>& lines) {
    // The environment has to be set before the process is constructed, because a child takes its
    // copy when it is started.
    use_script();
    HarnessProcess h(home.path());
    for (const std::string& l : lines) h.send(l);
    h.close_input();
    std::vector<std::string> out = h.rest();
    // A function that returns a value can't use the ASSERT macros, so a bad exit is recorded here
    // and the replies are still handed back.
    EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
    return out;
  }
  // The parts are joined without JSON escaping, so request_id and goal must hold no quotes or
  // backslashes. The four closing braces end command, request, args and the line itself; the
  // budget brings its own. An empty selectedPhotoIds leaves all three photos in scope.
  static std::string start(int id, const std::string& request_id, const std::string& goal) {
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":"agent_request","args":{"request":{"requestId":")" + request_id +
           R"(","projectId":"p","command":{"type":"StartTask","goal":")" + goal +
           R"(","selectedPhotoIds":[],"targetCount":2,"consentId":null,"budget":)" + kAgentRunBudget + "}}}}";
  }
  // Declared before env_, so it is destroyed after it: the variables that point into this
  // directory are dropped first.
  TempDir home{"halvesta-agent-run"};
  std::optional<ScopedEnv> env_;  // set by `use_script`, until the test ends
};

}  // namespace

// The three scripted rounds are spread over two processes. The first run stops at the question
// after round two, and the second run sends the answer and gets round three, so the place in the
// script follows the task and not the process. The blanks around the goal are trimmed before it is
// stored.
TEST_F(HeadlessAgentRun, AQuestionThenTheAnswerThenTheEnd) {
  script(R"({"选两张": [
    {"outcome": {"kind": "tool_calls", "calls": [{"callId": "c1", "name": "list_photos", "args": {"project_id": "p"}}]}},
    {"outcome": {"kind": "needs_input", "question": "要彩色还是黑白？"}},
    {"outcome": {"kind": "no_action", "reason": "按答复无需改动"}, "usage": {"inputTokens": 10, "outputTokens": 5, "totalTokens": 15, "modelId": "m"}}
  ]})");
  std::vector<std::string> out = run({start(1, "r1", "  选两张  ")});
  const std::map<std::int64_t, json::Value> replies = replies_by_id(out);
  ASSERT_TRUE(replies.at(1)["resolve"]["ok"].get<bool>()) << replies.at(1).dump();
  const std::string task = replies.at(1)["resolve"]["data"]["taskId"];
  EXPECT_EQ(scalar("SELECT state||'|'||question||'|'||goal FROM agent_tasks"), "needs_input|要彩色还是黑白？|选两张");
  // Read in groups: queued, planning and running are the three early state rows, then come round
  // one with its tool step, round two without one, and the move to needs_input. The inner ORDER BY
  // is what gives group_concat its order.
  EXPECT_EQ(scalar("SELECT group_concat(kind, ',') FROM (SELECT kind FROM agent_steps ORDER BY id)"),
            "state,author_memory_binding,state,state,model_attempt,model,tool,model_attempt,model,state");
  EXPECT_EQ(scalar("SELECT body_json FROM agent_steps WHERE kind='state' ORDER BY id LIMIT 1"),
            R"({"modelId":"pending-first-turn","promptVersion":"m2-mock-2","providerId":"mock","to":"queued"})");
  // Without reported usage a round's output is the byte length of the outcome's text.
  const std::string first = R"({"kind":"tool_calls","calls":[{"callId":"c1","name":"list_photos","args":{"project_id":"p"}}]})";
  // The size is in UTF-8 bytes, not characters: the eight characters of the question take 24
  // bytes, and with the 36 bytes of JSON around them the second round is charged 60.
  const std::string second = R"({"kind":"needs_input","question":"要彩色还是黑白？"})";
  EXPECT_EQ(scalar("SELECT group_concat(request_id||':'||output_estimate, ',') FROM model_usage"),
            "turn-1:" + std::to_string(first.size()) + ",turn-2:" + std::to_string(second.size()));
  // This list_photos call carries only project_id, and its receipt says ok=false, which
  // json_extract returns as 0. Round two still ran, so a failed call of this kind doesn't end the
  // task.
  EXPECT_EQ(scalar("SELECT json_extract(result_json,'$.ok') FROM tool_calls"), "0");
  EXPECT_EQ(scalar("SELECT json_array_length(json_extract(grant_json,'$.tools')) FROM agent_task_grants"), "15");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_request_receipts"), "1");

  out = run({R"({"id":2,"cmd":"agent_request","args":{"request":{"requestId":"r2","projectId":"p","command":{"type":"SubmitFeedback","taskId":")" +
             task + R"(","answer":" 彩色 "}}}})"});
  // The question is cleared once it is answered, so it needs IFNULL; without it the NULL would
  // swallow the whole row. The task keeps the trimmed answer, while the message checked next keeps
  // the text with its blanks.
  EXPECT_EQ(scalar("SELECT state||'|'||answer||'|'||IFNULL(question,'none') FROM agent_tasks"), "completed|彩色|none");
  EXPECT_EQ(scalar("SELECT body FROM task_messages WHERE kind='clarification_answer'"), " 彩色 ");
  EXPECT_EQ(scalar("SELECT body_json FROM agent_steps WHERE kind='model_usage_reported'"),
            R"({"inputTokens":10,"modelId":"m","outputTokens":5,"totalTokens":15})");
}

// Four goals share one script, and each goal has its own list of rounds, so the runs don't use up
// each other's replies. The queries name a goal as soon as the table holds more than one task.
TEST_F(HeadlessAgentRun, ACrashAndRetriedFailures) {
  script(R"({"crash": [{"crash": true}],
             "retry": [{"error": {"code": "DATABASE", "message": "忙", "retriable": true}},
                       {"error": {"code": "DATABASE", "message": "忙", "retriable": true}},
                       {"error": {"code": "DATABASE", "message": "忙", "retriable": true}}],
             "flagged": [{"error": {"code": "MODEL_UNAVAILABLE", "message": "模型服务返回 503 Service Unavailable", "retriable": true}},
                         {"outcome": {"kind": "no_action", "reason": "好了"}}],
             "unflagged": [{"error": {"code": "DATABASE", "message": "坏", "retriable": false}},
                           {"outcome": {"kind": "no_action", "reason": "不该到这里"}}]})");
  // run() also expects exit code 0, so the scripted crash must fail the task without taking the
  // harness process down with it.
  run({start(1, "r1", "crash")});
  EXPECT_EQ(scalar("SELECT state||'|'||reason FROM agent_tasks"),
            "failed|AI_RESULT_UNKNOWN：分析意外中断，已保留进度；请先查看用量，避免重复提交");
  run({start(2, "r2", "retry")});
  EXPECT_EQ(scalar("SELECT state||'|'||reason FROM agent_tasks WHERE goal='retry'"), "failed|DATABASE：忙");
  // Each try is charged on its own: three retriable errors give three usage rows, and after the
  // third the task fails with the last error's code and message.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM model_usage WHERE task_id=(SELECT id FROM agent_tasks WHERE goal='retry')"), "3");
  // This count covers the whole table and not one goal, so it has to be read before the flagged
  // and unflagged runs add steps of their own.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_steps WHERE kind='model_wait_settled'"), "3");
  // The retry follows the error's own flag, not its code.
  run({start(3, "r3", "flagged")});
  run({start(4, "r4", "unflagged")});
  EXPECT_EQ(scalar("SELECT state||'|'||reason FROM agent_tasks WHERE goal='flagged'"), "completed|好了");
  EXPECT_EQ(scalar("SELECT state||'|'||reason FROM agent_tasks WHERE goal='unflagged'"), "failed|DATABASE：坏");
  // The code is DATABASE, as in the retry task that was tried three times, but here the flag is
  // false. One usage row shows that the second scripted reply was not asked for.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM model_usage WHERE task_id=(SELECT id FROM agent_tasks WHERE goal='unflagged')"), "1");
}

// The goal has no key of its own, so the "*" rounds serve it. The test then reads the first line
// of the script log, which holds the request as the model received it, and compares it with the
// grant stored in the database.
TEST_F(HeadlessAgentRun, TheModelSeesItsPromptLayersAndTools) {
  script(R"({"*": [{"outcome": {"kind": "no_action", "reason": "没有需要做的"}}]})");
  run({start(1, "r1", "看看")});
  EXPECT_EQ(scalar("SELECT state||'|'||reason FROM agent_tasks"), "completed|没有需要做的");
  std::ifstream log(home.path() / "log.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  const json::Value round = json::parse(line);
  EXPECT_EQ(round["index"], 0);
  const json::Value& request = round["request"];
  EXPECT_EQ(request["prompt_version"], "m2-mock-2");
  // rfind with start position 0 can match only at the beginning, so this is a prefix test: 0 when
  // the prompt opens with that line and npos otherwise.
  EXPECT_EQ(std::string(request["layers"]["system"]).rfind("# prompt_version: m2-mock-2\n", 0), 0u);
  EXPECT_EQ(request["layers"]["project"]["scope_count"], 3);
  EXPECT_EQ(request["layers"]["execution"]["rateCard"], "legacy_conservative");
  EXPECT_EQ(request["layers"]["execution"]["limits"]["maxContextTokens"], 32000);
  EXPECT_EQ(request["tool_specs"].size(), 15u);
  // The grant pins the definitions the model got.
  EXPECT_EQ(scalar("SELECT json_extract(grant_json,'$.toolContractSha256') FROM agent_task_grants"),
            store::fingerprint(request["tool_specs"]));
  // json_each gives one row for each top-level member, so this pins the recorded attempt to ten
  // members. Adding or removing one has to change this number too.
  EXPECT_EQ(scalar("SELECT (SELECT COUNT(*) FROM json_each(body_json)) FROM agent_steps WHERE kind='model_attempt'"), "10");
}

// The first part runs three tasks one after another, each in its own process, and compares the
// final state and reason. The second part needs a live process, because a draft and a project edit
// must be written while the model's answer is held back.
TEST_F(HeadlessAgentRun, EndingsOfARun) {
  // Builds the calls c0 to c16, with a comma before each one but the first. Each call has the
  // right project, so the number of calls is what gets this batch refused.
  const std::string calls17 = [] {
    std::string c;
    for (int i = 0; i < 17; ++i)
      c += std::string(i ? "," : "") + R"({"callId":"c)" + std::to_string(i) + R"(","name":"list_photos","args":{"project_id":"p"}})";
    return c;
  }();
  // Unlike the failed call in the first test, a call for another project ends the task. The slow
  // answer takes 1500 ms against a limit of one second, so its wait runs out and the task is
  // paused, not failed.
  script(R"({"batch": [{"outcome": {"kind": "tool_calls", "calls": [)" + calls17 + R"(]}}],
             "scope": [{"outcome": {"kind": "tool_calls", "calls": [{"callId": "c1", "name": "list_photos", "args": {"project_id": "other"}}]}}],
             "slow": [{"outcome": {"kind": "no_action", "reason": "x"}, "delayMs": 1500}]})");
  struct Case {
    const char* goal;
    std::string budget;
    const char* row;
  } cases[] = {
      {"batch", kAgentRunBudget, "failed|VALIDATION_ERROR：模型工具批次无效"},
      {"scope", kAgentRunBudget, "failed|PERMISSION_DENIED：项目 scope 不匹配"},
      {"slow",
       R"({"maxModelTurns":8,"maxToolCalls":40,"maxDurationSeconds":1,"maxCloudImages":0,"maxCostMinorUsd":0,)"
       R"("maxContextTokens":32000,"maxTotalTokens":200000,"maxOutputTokens":4000})",
       "paused|模型等待达到时间上限；未执行未确认工具"},
  };
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    std::string line = start(n, "r" + std::to_string(n), c.goal);
    // The whole budget text must occur in the line, since replace() throws when find() returns
    // npos. For the first two cases this puts the same text back.
    line.replace(line.find(kAgentRunBudget), std::string(kAgentRunBudget).size(), c.budget);
    run({line});
    EXPECT_EQ(scalar(std::string("SELECT state||'|'||reason FROM agent_tasks WHERE goal='") + c.goal + "'"), c.row) << c.goal;
  }
  // A formal edit while the task ran: its drafts are handed in against an old base.
  {
    store::Store s = store::Store::open(database());
    store::Lease db = s.lease();
    // There is no WHERE clause, so the paused slow task becomes cancelled along with the two
    // failed ones before the next task is started.
    db.exec("UPDATE agent_tasks SET state='cancelled'");
  }
  // The handed-in draft is written while the model round waits (under way, and answered after).
  script(R"({"*": [{"outcome": {"kind": "final_drafts", "draft_ids": ["d-stale"], "summary": "交稿"}, )" + held() + "}]}");
  {
    use_script();
    HarnessProcess h(home.path());
    h.send(start(9, "r9", "stale"));
    const std::string task = h.reply_to(9)["resolve"]["data"]["taskId"];
    // The recorded attempt shows that the round is under way. The draft row needs the task's id,
    // so it can't be prepared before the start request has been answered.
    ASSERT_TRUE(wait_for([&] { return scalar("SELECT COUNT(*) FROM agent_steps WHERE kind='model_attempt' AND task_id='" + task + "'") == "1"; },
                         std::chrono::seconds(60)));
    {
      store::Store s = store::Store::open(database());
      store::Lease db = s.lease();
      // The draft is based on revision 1, and the update below moves the project past it. Both
      // writes must be done before release(); otherwise the hand-in could be judged before the
      // draft exists or before the base has changed.
      db.prepare("INSERT INTO drafts(id,project_id,task_id,title,base_revision,state,summary,created_at,updated_at) "
                 "VALUES('d-stale','p',?,'草案',1,'pending','s','2026-01-01','2026-01-01')")
          .bind(1, task)
          .run();
      db.exec("UPDATE projects SET revision=revision+1 WHERE id='p'");
    }
    release();
    h.close_input();
    h.rest();
    EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
  }
  EXPECT_EQ(scalar("SELECT state||'|'||reason FROM agent_tasks WHERE goal='stale'"), "stale|基线变化，需重新比较");
  // The hand-in is first accepted as review_ready, and the comparison with the project's revision
  // then moves the task on to stale, so both states leave a row.
  EXPECT_EQ(scalar("SELECT group_concat(json_extract(body_json,'$.to'), ',') FROM agent_steps WHERE kind='state' AND "
                   "task_id=(SELECT id FROM agent_tasks WHERE goal='stale')"),
            "queued,planning,running,review_ready,stale");
}

// A pause that commits while the model answers: the late answer is dropped without a write (the
// round's attempt stays, its wait charged by the pause); resuming asks the model again.
TEST_F(HeadlessAgentRun, APauseDuringTheModelCallDropsItsAnswer) {
  // Only the first reply is held. The second belongs to the round after the resume, which runs in
  // a new process while the released file already exists.
  script(R"({"*": [{"outcome": {"kind": "no_action", "reason": "迟到的回答"}, )" + held() + R"(},
                   {"outcome": {"kind": "no_action", "reason": "再问一次的回答"}}]})");
  use_script();
  std::string task;
  {
    HarnessProcess h(home.path());
    h.send(start(1, "r1", "等"));
    task = h.reply_to(1)["resolve"]["data"]["taskId"];
    // Paused once the call is under way (its attempt recorded) and has waited at least 700 ms (the wait
    // the pause charges); its answer comes once the pause is done.
    ASSERT_TRUE(wait_for([&] { return scalar("SELECT COUNT(*) FROM agent_steps WHERE kind='model_attempt'") == "1"; },
                         std::chrono::seconds(60)));
    // The later check asks for 500 ms of elapsed time, so this 700 ms sleep leaves room for timing
    // differences.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    h.send(R"({"id":2,"cmd":"agent_request","args":{"request":{"requestId":"r2","projectId":"p","command":{"type":"PauseTask","taskId":")" +
           task + R"("}}}})");
    EXPECT_TRUE(h.reply_to(2)["resolve"]["ok"].get<bool>());
    // Releasing only after the pause has been answered fixes the order: the pause is committed
    // first and the model's answer arrives late. Released earlier, the answer could complete the
    // task before the pause.
    release();
    h.close_input();
    h.rest();
    EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
  }
  EXPECT_EQ(scalar("SELECT state FROM agent_tasks"), "paused");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_steps WHERE kind='model'"), "0");
  EXPECT_EQ(scalar("SELECT pending_json IS NULL FROM agent_tasks"), "1");
  // Nothing after the pause's own writes: the wait it charged, then the move.
  EXPECT_EQ(scalar("SELECT group_concat(kind, ',') FROM (SELECT kind FROM agent_steps WHERE id>(SELECT MAX(id) FROM "
                   "agent_steps WHERE kind='model_attempt') ORDER BY id)"),
            "model_wait_settled,state");
  // The dropped round still counts as a used turn, and its usage row stays with an output of 0,
  // since no answer was taken in. After the resume the count goes on to 2 instead of starting
  // again.
  EXPECT_EQ(scalar("SELECT json_extract(usage_json,'$.modelTurns') FROM agent_tasks"), "1");
  EXPECT_EQ(scalar("SELECT output_estimate FROM model_usage WHERE request_id='turn-1'"), "0");
  EXPECT_EQ(scalar("SELECT summary FROM agent_steps WHERE kind='model_wait_settled'"), "暂停/取消前结算未完成等待");
  EXPECT_GE(std::stoll(scalar("SELECT elapsed_ms FROM agent_tasks")), 500);

  run({R"({"id":3,"cmd":"agent_request","args":{"request":{"requestId":"r3","projectId":"p","command":{"type":"ResumeTask","taskId":")" +
       task + R"(","budget":)" + kAgentRunBudget + "}}}}"});
  EXPECT_EQ(scalar("SELECT state||'|'||reason FROM agent_tasks"), "completed|再问一次的回答");
  EXPECT_EQ(scalar("SELECT json_extract(usage_json,'$.modelTurns') FROM agent_tasks"), "2");
  std::ifstream log(home.path() / "log.jsonl");
  int requests = 0;
  // Adds one for each line that isn't empty. The two requests came from two processes, so the log
  // must have been appended to and not started afresh.
  for (std::string line; std::getline(log, line);) requests += !line.empty();
  EXPECT_EQ(requests, 2) << "the model was asked again";
}

// Each case lowers one limit of the shared budget and leaves the rest, so the recorded issue can
// come from that limit alone. The four goals have their own scripts and run in separate processes
// on one database.
TEST_F(HeadlessAgentRun, ABudgetStopPausesTheTask) {
  script(R"({"一轮": [{"outcome": {"kind": "tool_calls", "calls": [{"callId": "c1", "name": "list_photos", "args": {"project_id": "p"}}]}},
                     {"outcome": {"kind": "no_action", "reason": "x"}}],
             "两步": [{"outcome": {"kind": "tool_calls", "calls": [{"callId": "c1", "name": "list_photos", "args": {"project_id": "p"}},
                                                                    {"callId": "c2", "name": "get_sequence", "args": {"project_id": "p"}}]}}],
             "长答": [{"outcome": {"kind": "no_action", "reason": "x"},
                       "usage": {"inputTokens": 10, "outputTokens": 300, "totalTokens": 310, "modelId": "m"}}],
             "小窗": [{"outcome": {"kind": "no_action", "reason": "x"}}]})");
  // Each stop pauses the task where it is met; what ran before it keeps its receipts and usage.
  struct Case {
    const char* goal;
    const char* limit;
    const char* set;
    // The last part is 1 when the stop came before a request went out. The long answer gives 0:
    // its request was sent, and the reported 300 output tokens then broke the limit of 128.
    const char* issue;  // kind|stage|requestNotSent
    // The number of tool_calls rows. With one tool call allowed, the batch of two runs c1 and
    // stops at c2, which leaves one receipt.
    const char* receipts;
    // The number of model_usage rows. It is 0 for the context limit, because the task is paused
    // before its first request, and 1 for the turn limit, where the second round is the one held
    // back.
    const char* rounds;
  } cases[] = {
      {"一轮", R"("maxModelTurns":8)", R"("maxModelTurns":1)", "rounds|model|1", "1", "1"},
      {"两步", R"("maxToolCalls":40)", R"("maxToolCalls":1)", "steps|tool|1", "1", "1"},
      {"长答", R"("maxOutputTokens":4000)", R"("maxOutputTokens":128)", "tokens|model_response|0", "0", "1"},
      {"小窗", R"("maxContextTokens":32000)", R"("maxContextTokens":128)", "context|model|1", "0", "0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.goal);
    ++n;
    std::string line = start(n, "r" + std::to_string(n), c.goal);
    line.replace(line.find(c.limit), std::string(c.limit).size(), c.set);
    run({line});
    const std::string task = "(SELECT id FROM agent_tasks WHERE goal='" + std::string(c.goal) + "')";
    EXPECT_EQ(scalar("SELECT state FROM agent_tasks WHERE id=" + task), "paused");
    EXPECT_EQ(scalar("SELECT json_extract(body_json,'$.issue.kind')||'|'||json_extract(body_json,'$.issue.stage')||'|'||"
                     "json_extract(body_json,'$.issue.requestNotSent') FROM agent_steps WHERE kind='budget_limit' AND task_id=" + task),
              c.issue);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tool_calls WHERE task_id=" + task), c.receipts);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM model_usage WHERE task_id=" + task), c.rounds);
  }
}

// A paused task resumed, or a waiting one answered, while another task of the project executes:
// refused as the busy project it is, nothing written; once the other ends the same moves pass.
TEST_F(HeadlessAgentRun, AMoveBackToQueuedWaitsForTheExecutingTask) {
  script(R"({"停": [{"outcome": {"kind": "no_action", "reason": "恢复后完成"}}],
             "问": [{"outcome": {"kind": "needs_input", "question": "继续吗？"}}, {"outcome": {"kind": "no_action", "reason": "答后完成"}}],
             "慢": [{"outcome": {"kind": "no_action", "reason": "x"}, )" + held() + "}]}");
  use_script();
  HarnessProcess h(home.path());
  int id = 0;
  // Waits for the reply numbered one above the last, so each line sent must carry the next id in
  // turn: 1 to 3 for the starts, and id + 1 inside control().
  auto send = [&](const std::string& line) {
    h.send(line);
    return h.reply_to(++id)["resolve"];
  };
  auto control = [&](const std::string& request_id, const std::string& command) {
    return send(R"({"id":)" + std::to_string(id + 1) + R"(,"cmd":"agent_request","args":{"request":{"requestId":")" + request_id +
                R"(","projectId":"p","command":)" + command + "}}}");
  };
  auto state = [&](const std::string& task) { return scalar("SELECT state FROM agent_tasks WHERE id='" + task + "'"); };
  // Waits until the task is out of queued, planning and running. It gives false after 60 seconds,
  // so the callers assert it before they go on.
  auto rest = [&](const std::string& task) {
    return wait_for([&] { const std::string s = state(task); return s != "queued" && s != "planning" && s != "running"; },
                    std::chrono::seconds(60));
  };
  std::string paused_start = start(1, "r1", "停");
  // The count 24 is the length of "maxContextTokens":32000 with its quotes and must change if that
  // text does. With a window of 128 the task pauses before any request, so its scripted reply is
  // still unused when it is resumed.
  paused_start.replace(paused_start.find(R"("maxContextTokens":32000)"), 24, R"("maxContextTokens":128)");
  const std::string paused = send(paused_start)["data"]["taskId"];
  ASSERT_TRUE(rest(paused));
  const std::string waiting = send(start(2, "r2", "问"))["data"]["taskId"];
  ASSERT_TRUE(rest(waiting));
  ASSERT_EQ(state(paused) + "|" + state(waiting), "paused|needs_input");
  const std::string slow = send(start(3, "r3", "慢"))["data"]["taskId"];
  ASSERT_TRUE(wait_for([&] { return state(slow) == "running"; }, std::chrono::seconds(60)));

  const std::string resume = R"({"type":"ResumeTask","taskId":")" + paused + R"(","budget":)" + kAgentRunBudget + "}";
  const std::string answer = R"({"type":"SubmitFeedback","taskId":")" + waiting + R"(","answer":"继续"})";
  // The two tasks' rows (the executing one writes its own meanwhile) and every request receipt.
  const std::string two = "('" + paused + "','" + waiting + "')";
  // Joins everything a refused move might have touched: state, budget and update time of both
  // tasks, their step and message counts, and the receipts of all requests. One changed value
  // makes the text differ from the one taken before.
  const std::string rows = "SELECT (SELECT group_concat(state||budget_json||updated_at) FROM agent_tasks WHERE id IN " + two + ")||'|'||"
                           "(SELECT COUNT(*) FROM agent_steps WHERE task_id IN " + two + ")||'|'||"
                           "(SELECT COUNT(*) FROM task_messages WHERE task_id IN " + two + ")||'|'||(SELECT COUNT(*) FROM agent_request_receipts)";
  const std::string before = scalar(rows);
  // After three starts id is 3, so the request ids are busy-3 and busy-4. The same two commands
  // are sent again later under new request ids, and then they pass.
  for (const std::string& command : {resume, answer}) {
    SCOPED_TRACE(command);
    const json::Value busy = control("busy-" + std::to_string(id), command);
    EXPECT_EQ(json::canonical(busy["error"]), R"({"code":"TASK_BUSY","message":"此项目已有正在执行的任务","retryable":false})");
  }
  EXPECT_EQ(scalar(rows), before);
  ASSERT_EQ(state(slow), "running");  // the refusals above were made while it executed (its answer held)

  release();
  ASSERT_TRUE(rest(slow));
  EXPECT_EQ(control("r4", resume)["ok"], true);
  // The resumed task is now the executing one, so it has to come to rest before the answer is
  // sent, or that would be refused as busy too.
  ASSERT_TRUE(rest(paused));
  EXPECT_EQ(control("r5", answer)["ok"], true);
  ASSERT_TRUE(rest(waiting));
  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
  // SQLite compares the goals by their bytes unless told otherwise, which gives the order named at
  // the end of the next line.
  EXPECT_EQ(scalar("SELECT group_concat(state||'|'||reason, ',') FROM (SELECT * FROM agent_tasks ORDER BY goal)"),
            "completed|恢复后完成,completed|x,completed|答后完成");  // 停, 慢, 问
}

// The harness killed while a round waits for its model: the next start interrupts the task and
// charges the unanswered wait; ResumeTask runs it on to its end.
TEST_F(HeadlessAgentRun, AKillDuringTheModelCallIsInterruptedAtTheNextStart) {
  script(R"({"长等": [{"outcome": {"kind": "no_action", "reason": "x"}, )" + held() + R"(},
                     {"outcome": {"kind": "no_action", "reason": "恢复后完成"}}]})");
  use_script();
  std::string task;
  {
    HarnessProcess h(home.path());
    h.send(start(1, "r1", "长等"));
    task = h.reply_to(1)["resolve"]["data"]["taskId"];
    ASSERT_TRUE(wait_for([&] { return scalar("SELECT COUNT(*) FROM agent_steps WHERE kind='model_attempt'") == "1"; },
                         std::chrono::seconds(60)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // SIGKILL can't be caught, so the process has no chance to write anything more. That is why
    // the row still says running below, and wait_exit() reports -1 instead of an exit code.
    h.signal(SIGKILL);
    EXPECT_EQ(h.wait_exit(), -1);
  }
  EXPECT_EQ(scalar("SELECT state FROM agent_tasks"), "running");
  HarnessProcess h(home.path());
  // The reply gives the test a point to wait for: by then the new process has started up and the
  // interrupted task can be read. Id 1 is free again because ids belong to one process.
  h.send(R"({"id":1,"cmd":"list_projects","args":{}})");
  h.reply_to(1);
  EXPECT_EQ(scalar("SELECT state||'|'||reason FROM agent_tasks"), "interrupted|应用中断；请明确恢复，已完成调用可回放");
  EXPECT_EQ(scalar("SELECT summary FROM agent_steps WHERE kind='model_wait_settled'"), "中断恢复：未确认等待已保守计入时长预算");
  // The test slept 300 ms after it saw the attempt, so the charged wait can't be shorter. The same
  // time must also show up in the task's elapsed_ms, where it counts against the duration limit.
  EXPECT_GE(std::stoll(scalar("SELECT json_extract(body_json,'$.chargedMs') FROM agent_steps WHERE kind='model_wait_settled'")), 300);
  EXPECT_GE(std::stoll(scalar("SELECT elapsed_ms FROM agent_tasks")), 300);
  h.send(R"({"id":2,"cmd":"agent_request","args":{"request":{"requestId":"r2","projectId":"p","command":{"type":"ResumeTask","taskId":")" +
         task + R"(","budget":)" + kAgentRunBudget + "}}}}");
  const json::Value resumed = h.reply_to(2);
  EXPECT_EQ(resumed["resolve"]["ok"], true) << resumed.dump();
  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
  EXPECT_EQ(scalar("SELECT state||'|'||reason FROM agent_tasks"), "completed|恢复后完成");
}

}  // namespace agent_run_test
