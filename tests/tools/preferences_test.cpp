// The preference tools: retrieval through the memory services (and "NOT_IMPLEMENTED" without
// them), and proposals that quote the user's own messages of the task and write one step.
#include "tool_fixture.h"

namespace preferences_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

class PreferencesTest : public ToolTest {
 protected:
  // The messages cover each way a citation can qualify or fail: `goal` and `answer` are the user's
  // words in task t, `question` and `assistant` belong to t but are not the user's, and `foreign`
  // is a user's goal in another task. The owner "ana" in the context row is the one a proposal
  // must carry.
  PreferencesTest() {
    db_.add_task("p", "other", "completed", 3);
    message("t", "conversation_context", R"({"owner":"ana","recipient":"r","promptSha256":"x","focusPhotoIds":[],"history":[]})");
    goal = message("t", "user_goal", "选出安静的照片");
    answer = message("t", "clarification_answer", "要黑白");
    question = message("t", "clarification_question", "黑白还是彩色？");
    assistant = message("t", "conversation_assistant", "好的");
    foreign = message("other", "user_goal", "别的任务");
  }
  // The row id has to be read through the same lease that ran the insert, because SQLite keeps the
  // last inserted id per connection. The fixed timestamp lets the tests predict the `createdAt` of
  // a quoted source.
  std::int64_t message(const std::string& task, const std::string& kind, const std::string& body) {
    store::Lease db = db_.store().lease();
    db.prepare("INSERT INTO task_messages(task_id,kind,body,created_at) VALUES(?,?,?,'2026-01-02T00:00:00+00:00')")
        .bind(1, task)
        .bind(2, kind)
        .bind(3, body)
        .run();
    return db.last_insert_rowid();
  }
  // `ids` is an untyped JSON value so that a test can also pass ids of the wrong type, such as the
  // string "1".
  Value propose(Value ids, Value photos = Value::array()) {
    return {{"project_id", "p"}, {"statement", "偏爱低饱和"}, {"applicability", "本项目"}, {"message_ids", std::move(ids)},
            {"photo_ids", std::move(photos)}};
  }
  // The database assigns these ids and the constructor stores them; the tests use the members
  // instead of assuming particular numbers.
  std::int64_t goal = 0, answer = 0, question = 0, assistant = 0, foreign = 0;
};

TEST_F(PreferencesTest, AProposalQuotesTheUsersOwnWords) {
  // The later message is cited first on purpose: the sources must follow the order of the request,
  // not the order of the message ids.
  const Value out = call("propose_preference", propose({answer, goal}, {"b"}));
  EXPECT_EQ(out["savedAsMemory"], false);
  EXPECT_EQ(out["requiresHumanConfirmation"], true);
  // Read before the second proposal is made, while the query can match only one row.
  const Value body = json::parse(db_.scalar("SELECT body_json FROM agent_steps WHERE kind='preference_proposal'"));
  EXPECT_EQ(body["id"], out["proposalId"]);
  EXPECT_EQ(body["owner"], "ana");
  EXPECT_EQ(body["photoIds"], (Value{"b"}));
  // The call passed nothing but ids, so the text and the timestamp must have been taken from the
  // stored messages. `messageId` is a number, hence no quotes around it.
  EXPECT_EQ(body["sources"].dump(), R"([{"createdAt":"2026-01-02T00:00:00+00:00","messageId":)" + std::to_string(answer) +
                                        R"(,"text":"要黑白"},{"createdAt":"2026-01-02T00:00:00+00:00","messageId":)" +
                                        std::to_string(goal) + R"(,"text":"选出安静的照片"}])");
  EXPECT_EQ(body["statement"], "偏爱低饱和");
  EXPECT_EQ(body["applicability"], "本项目");
  EXPECT_EQ(db_.scalar("SELECT summary FROM agent_steps WHERE kind='preference_proposal'"), "有一条偏好建议等待确认");
  EXPECT_EQ(call("propose_preference", propose({goal}))["savedAsMemory"], false);
  // The newest step has to come first, since the earlier proposal cited photo b. Without photos
  // the field is stored as an empty array and not left out.
  EXPECT_EQ(db_.scalar("SELECT json_extract(body_json,'$.photoIds') FROM agent_steps WHERE kind='preference_proposal' ORDER BY id DESC"), "[]");
}

// One citation that does not qualify refuses the whole proposal: goal and answer are fine by
// themselves, but not together with the unknown id 9999. A numeric string is a contract error and
// is not converted.
TEST_F(PreferencesTest, ProposalsCiteOnlyTheUsersMessagesOfTheTask) {
  const std::string before = db_.dump();
  const std::string cite = "PERMISSION_DENIED 记忆建议需要引用当前用户的说明";
  struct Case {
    Value args;
    std::string refusal;
  } cases[] = {
      {propose({question}), cite},
      {propose({assistant}), cite},
      {propose({foreign}), cite},
      {propose({goal, answer, 9999}), cite},
      {propose({goal}, {"z"}), "PERMISSION_DENIED 记忆证据照片超出本次范围"},
      {propose({"1"}), "VALIDATION_ERROR 数据契约不合法：invalid type: string \"1\", expected i64"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal("propose_preference", c.args), c.refusal) << c.args.dump();
  db_.exec("DELETE FROM task_messages WHERE kind='conversation_context'");
  // The ids are text and would fail the contract check, yet the refusal is about the conversation.
  // A task without a context row is turned away before its ids are parsed.
  EXPECT_EQ(refusal("propose_preference", propose({"not even read"})), "PERMISSION_DENIED 请在当前对话中提出记忆建议");
  EXPECT_EQ(db_.dump(), before);
}

// The three memory hooks are replaced by stubs that log their calls, so the test can tell what the
// tool passes on, what it takes over and what it adds itself.
TEST_F(PreferencesTest, RetrievalGoesThroughTheMemoryServices) {
  std::vector<std::string> asked;
  // `plug` is a reference, so the assignments below take effect for the tool calls of this test.
  // The lambdas capture `asked` by reference and must not be called once the test body has
  // returned.
  auto& plug = agent::tools::branches();
  plug.retrievable_for_goal = [&](store::Lease&, const std::string& project, const std::string& goal_text, std::size_t limit) {
    asked.push_back(project + " " + goal_text + " " + std::to_string(limit));
    return Value{{"hypotheses", {{{"id", "h1"}}, {{"id", "h2"}}}}, {"mode", "evidence_backed"}, {"notice", "n"}};
  };
  // Dropping the first hypothesis in place makes the filter's effect visible: of h1 and h2, only
  // h2 may reach the caller.
  plug.filter_for_task = [&](store::Lease&, const agent::Task& task, Value& retrieval) {
    asked.push_back("filter " + task.id);
    retrieval["hypotheses"].erase(0);
  };
  // The limit serves as a switch: 3 throws, to show that the service's error reaches the caller as
  // a refusal, and another limit returns a result.
  plug.retrievable_author = [&](store::Lease&, const agent::Task&, std::size_t limit) -> Value {
    if (limit == 3) throw AppError("PERMISSION_DENIED", "跨项目记忆仅供明确授权的本地离线任务使用");
    return {{"hypotheses", {"g"}}, {"mode", "confirmed_local_author"}, {"notice", "其他"}};
  };
  // Photo a has rating 0 but a note, the others have ratings, so all six count as human facts.
  rate("a", 0, "有字");
  rate("b", 2);
  for (const char* id : {"c", "d", "e", "f"}) rate(id, 1);
  auto args = [](const char* scope, int limit) { return Value{{"project_id", "p"}, {"scope", scope}, {"limit", limit}}; };
  const Value local = call("retrieve_preferences", args("project_local", 100));
  EXPECT_EQ(local["hypotheses"].dump(), R"([{"id":"h2"}])");
  // Mode and notice are not handed through from the stub: "evidence_backed" comes back as
  // "evidence_backed_project_local", and the notice "n" is replaced.
  EXPECT_EQ(local["mode"], "evidence_backed_project_local");
  EXPECT_EQ(local["notice"], "假设来自人工证据的确定性推断，附证据 ID；纠正后不再检索。Agent 草案不计为证据");
  EXPECT_EQ(local["human_facts"].size(), 6u);
  // Both tool names lead to the same services, and the limit also cuts the facts, here from six to
  // three.
  EXPECT_EQ(call("retrieve_memory", args("project_local", 3))["human_facts"].size(), 3u);
  // The requested limit of 100 reached the service as 10, while 3 passed unchanged. Each retrieval
  // is followed by its filter. This must be checked before the next local call adds to the log.
  EXPECT_EQ(asked, (std::vector<std::string>{"p goal 10", "filter t", "p goal 3", "filter t"}));
  // Rating 0 without a note is no fact: a loses its note and b its rating, which leaves c, d, e
  // and f.
  rate("a", 0);
  rate("b", 0);
  EXPECT_EQ(call("retrieve_preferences", args("project_local", 10))["human_facts"].size(), 4u);
  // In the global scope the author service's hypotheses, mode and notice are passed on unchanged,
  // and the project's facts stay out although four exist.
  EXPECT_EQ(call("retrieve_preferences", args("global_confirmed", 10)).dump(),
            R"({"human_facts":[],"hypotheses":["g"],"mode":"confirmed_local_author","notice":"其他"})");
  EXPECT_EQ(refusal("retrieve_preferences", args("global_confirmed", 3)),
            "PERMISSION_DENIED 跨项目记忆仅供明确授权的本地离线任务使用");
}

}  // namespace preferences_test
