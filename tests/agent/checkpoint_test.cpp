// Task checkpoints: the exact rows, the protocol and completed calls, the model labels by provider,
// the binding values of the records a task rests on, and the failures that write nothing.
#include <gtest/gtest.h>

#include <string>

#include "agent/projection/checkpoint.h"
#include "agent/store.h"
#include "base/digest.h"
#include "support/project_store.h"

namespace checkpoint_test {

using namespace halvesta;
using halvesta::testing::ProjectStore;

namespace {

// Seeds a task and the records it rests on, calls `checkpoint` and compares the stored texts with
// exact JSON. `checkpoint_row` stores the provider, reloads the task and returns state, context,
// completed calls and budget of the newest row joined by spaces, and `context` cuts the second
// part out of that. Both write a new checkpoint at each call, so two calls look at two rows. The
// failure tests call `checkpoint` directly and check the error, and for unreadable records also
// that no row was written.
class Checkpoints : public ::testing::Test {
 protected:
  Checkpoints() {
    ps.add_project("p", 4);
    ps.add_task("p", "t", "running", 4);
  }
  // Checkpoints the task as stored (with `provider`) and returns the row's texts.
  std::string checkpoint_row(const std::string& provider = "mock") {
    ps.exec("UPDATE agent_tasks SET provider_id='" + provider + "' WHERE id='t'");
    {
      // The block ends the lease before the store is queried again below.
      store::Lease db = ps.store().lease();
      agent::checkpoint(db, agent::load(db, "t"));
    }
    return ps.scalar("SELECT state || ' ' || context_json || ' ' || completed_calls_json || ' ' || budget_json "
                     "FROM agent_checkpoints ORDER BY id DESC LIMIT 1");
  }
  std::string context(const std::string& provider = "mock") {
    const std::string row = checkpoint_row(provider);
    // The context lies between the first space and the " [" that opens the completed calls. This
    // holds because the JSON is compact and the texts seeded here contain no space followed by a
    // bracket.
    const std::size_t start = row.find(' ') + 1;
    return row.substr(start, row.find(" [") - start);
  }
  std::string error_of_checkpoint() {
    store::Lease db = ps.store().lease();
    // Turns the failure into one comparable text, or "none" when the checkpoint succeeds.
    try {
      agent::checkpoint(db, agent::load(db, "t"));
    } catch (const AppError& e) {
      return e.code() + " " + e.message();
    }
    return "none";
  }
  ProjectStore ps;
};

TEST_F(Checkpoints, AFreshTaskGivesTheExactRow) {
  // Bindings without a record are null and lists without entries are empty arrays, so each member
  // is present even for a task that has done nothing.
  EXPECT_EQ(checkpoint_row(),
            "running "
            R"({"allowedPhotoIds":[],"answer":null,"authorMemoryBinding":null,"baseRevision":4,)"
            R"("conversationBinding":null,"creativeBinding":null,"finalDraftIds":[],"goal":"goal","memoryRevision":0,)"
            R"("modelId":"metadata-mock-1","modelIdentity":null,"pending":null,"projectId":"p",)"
            R"("promptVersion":"m2-mock-2","protocol":[],"providerId":"mock","question":null,"selectedPhotoIds":[],)"
            R"("taskGrantBinding":null,"visionReceiptBinding":null} [] )"
            R"({"elapsedMs":0,"limits":{"maxCloudImages":0,"maxContextTokens":32000,"maxCostMinorUsd":0,)"
            R"("maxDurationSeconds":600,"maxModelTurns":8,"maxOutputTokens":4000,"maxToolCalls":40,)"
            R"("maxTotalTokens":200000},"usage":{"cloudImages":0,"costMinorUsd":0,"inputEstimate":0,"modelTurns":0,)"
            R"("outputEstimate":0,"toolCalls":0}})");
  // Twice without change: two rows with equal texts.
  checkpoint_row();
  // One distinct text over two rows: an unchanged task still gets a new row.
  EXPECT_EQ(ps.scalar("SELECT COUNT(DISTINCT context_json || completed_calls_json || budget_json) || ' ' || COUNT(*) "
                      "FROM agent_checkpoints"),
            "1 2");
}

TEST_F(Checkpoints, ModelLabelsFollowTheProviderUntilAnIdentityIsBound) {
  struct Case {
    // The provider id is matched exactly: "OpenAI" gets the same labels as any other provider that
    // is not "openai".
    std::string provider, model, prompt;
  } cases[] = {
      {"openai", "unbound", "m3-openai-17"},
      {"mock", "metadata-mock-1", "m2-mock-2"},
      {"OpenAI", "metadata-mock-1", "m2-mock-2"},
      {"anthropic", "metadata-mock-1", "m2-mock-2"},
  };
  for (const Case& c : cases) {
    const std::string ctx = context(c.provider);
    // Searching for both members together also proves that no identity is shown before one is
    // bound.
    EXPECT_NE(ctx.find(R"("modelId":")" + c.model + R"(","modelIdentity":null)"), std::string::npos) << c.provider;
    EXPECT_NE(ctx.find(R"("promptVersion":")" + c.prompt + R"(")"), std::string::npos) << c.provider;
  }
  // The members are stored out of order, while the context below shows them sorted.
  ps.exec(R"(INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES('t','model_binding',)"
          R"('{"endpointSha256":"e","modelId":"deepseek-flash","providerId":"openai","accountId":"acc"}','s','c'))");
  // Once bound, the model id comes from the binding, whichever provider the task row names.
  for (const char* provider : {"openai", "mock"})
    EXPECT_NE(context(provider).find(R"("modelId":"deepseek-flash","modelIdentity":{"accountId":"acc",)"
                                     R"("endpointSha256":"e","modelId":"deepseek-flash","providerId":"openai"})"),
              std::string::npos);
}

TEST_F(Checkpoints, PinsTheProtocolCallsAndBindingsOfTheTask) {
  // Each record has a rival or a trap. The state step is not JSON and must not be parsed, the
  // second author memory binding and the second conversation context must lose to the first, v2
  // has no readable hosted request, and call c2 is inserted before c1.
  ps.exec(R"(
    INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES
      ('t','model','{"kind":"tool_calls","calls":[{"callId":"c1","name":"list_photos","args":{"z":1,"a":[]}}]}','s','c'),
      ('t','state','not json at all','s','c'),
      ('t','tool','{"name":"list_photos","call":{"callId":"c1"},"result":{"ok":true}}','s','c'),
      ('t','author_memory_binding','{"version":2,"crossProject":false,"fingerprint":"f"}','s','c'),
      ('t','author_memory_binding','{"version":3,"crossProject":true,"fingerprint":"g"}','s','c'),
      ('t','vision_reserved','{"callId":"v1","hostedRequest":{"requestId":"r1"}}','s','c'),
      ('t','vision_reserved','{"callId":"v2","hostedRequest":"none"}','s','c');
    INSERT INTO tool_calls VALUES('t','c2','x','f','{}'),('t','c1','x','f','{}');
    INSERT INTO task_messages(task_id,kind,body,created_at) VALUES('t','conversation_context',
      '{"recipient":"r","owner":null,"promptSha256":"p","focusPhotoIds":[],"history":[],"extra":1}','c'),
      ('t','conversation_context','{"recipient":"later","promptSha256":"p","focusPhotoIds":[],"history":[]}','c');
    INSERT INTO agent_task_grants(task_id,project_id,grant_json,created_at) VALUES('t','p','{"tools":["list_photos"]}','c');
  )");
  // Two separate checkpoints of the same unchanged task: one for the completed calls, one for the
  // context.
  const std::string row = checkpoint_row();
  const std::string ctx = context();
  // Model and tool steps appear in the order they were written, with the keys inside their bodies
  // sorted, so "z" before "a" comes out as "a" before "z".
  EXPECT_NE(ctx.find(R"("protocol":[{"body":{"calls":[{"args":{"a":[],"z":1},"callId":"c1","name":"list_photos"}],)"
                     R"("kind":"tool_calls"},"kind":"model"},{"body":{"call":{"callId":"c1"},"name":"list_photos",)"
                     R"("result":{"ok":true}},"kind":"tool"}])"),
            std::string::npos)
      << ctx;
  EXPECT_NE(ctx.find(R"("authorMemoryBinding":{"crossProject":false,"fingerprint":"f","version":2})"), std::string::npos);
  // The first context as its record reads it (keys sorted, the unknown one dropped).
  EXPECT_NE(ctx.find(R"("conversationBinding":")" +
                     base::sha256_hex(R"({"focusPhotoIds":[],"history":[],"owner":null,"promptSha256":"p","recipient":"r"})") +
                     "\""),
            std::string::npos);
  // The binding is the SHA-256 of the grant's JSON, so a changed grant would change the
  // checkpoint.
  EXPECT_NE(ctx.find(R"("taskGrantBinding":")" + base::sha256_hex(R"({"tools":["list_photos"]})") + "\""),
            std::string::npos);
  // Nothing was seeded for this binding, so it stays null beside the filled ones.
  EXPECT_NE(ctx.find(R"("creativeBinding":null)"), std::string::npos);
  // The digest covers a JSON array of body texts, which is why the quotes are escaped. Just v1 is
  // in it; v2, whose hostedRequest is a plain text, is left out.
  EXPECT_NE(ctx.find(R"("visionReceiptBinding":")" +
                     base::sha256_hex(R"(["{\"callId\":\"v1\",\"hostedRequest\":{\"requestId\":\"r1\"}}"])") + "\""),
            std::string::npos);
  // The calls keep their insertion order, c2 before c1, and are not sorted by id.
  EXPECT_NE(row.find(R"( ["c2","c1"] )"), std::string::npos);
}

TEST_F(Checkpoints, TheTaskValueIsTakenAsGiven) {
  store::Lease db = ps.store().lease();
  agent::Task t = agent::load(db, "t");
  // These changes are made in memory and not saved, so finding them in the row shows that the
  // checkpoint uses the value it is given and does not reload the task.
  t.state = "needs_input";
  t.question = "which one?";
  t.answer = "the first";
  // The pending outcome is written with its kind and with the key draft_ids, unlike the camel case
  // of the members around it.
  t.pending = agent::FinalDraftsOutcome{{"d"}, "done"};
  t.elapsedMs = 42;
  t.finalDraftIds = {"d"};
  agent::checkpoint(db, t);
  auto st = db.prepare("SELECT state,context_json,budget_json FROM agent_checkpoints");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text_at(0), "needs_input");
  const std::string ctx = st.text_at(1);
  for (const char* member : {R"("answer":"the first")", R"("finalDraftIds":["d"])",
                             R"("pending":{"draft_ids":["d"],"kind":"final_drafts","summary":"done"})",
                             R"("question":"which one?")"})
    EXPECT_NE(ctx.find(member), std::string::npos) << member;
  // A prefix test: the limits that follow are pinned by the exact row above.
  EXPECT_EQ(st.text_at(2).rfind(R"({"elapsedMs":42,"limits":{)", 0), 0u);
}

TEST_F(Checkpoints, AStoredRecordThatDoesNotReadWritesNoRow) {
  // Each statement breaks one reader: a cut-off protocol body, an unknown identity field, a
  // missing binding field and a cut-off conversation context. The column is one past the end of
  // the text: `{"a":` has five characters and fails at column 6, `[1,` has three and fails at
  // column 4.
  struct Case {
    std::string sql, expected;
  } cases[] = {
      {"INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES('t','model','{\"a\":','s','c')",
       "VALIDATION_ERROR 数据契约不合法：Unexpected end of JSON text at line 1, column 6."},
      {"INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES('t','model_binding',"
       "'{\"modelId\":\"m\",\"providerId\":\"openai\",\"endpointSha256\":\"e\",\"region\":\"eu\"}','s','c')",
       "VALIDATION_ERROR 数据契约不合法：unknown field `region`, expected one of `accountId`, `providerId`, `modelId`, "
       "`endpointSha256`, `capabilityProfileSha256`, `observation`"},
      {"INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES('t','author_memory_binding',"
       "'{\"version\":1}','s','c')",
       "VALIDATION_ERROR 数据契约不合法：missing field `crossProject`"},
      {"INSERT INTO task_messages(task_id,kind,body,created_at) VALUES('t','conversation_context','[1,','c')",
       "VALIDATION_ERROR 数据契约不合法：Unexpected end of JSON text at line 1, column 4."},
  };
  for (const Case& c : cases) {
    // A new store per case keeps one broken record from causing the next case's error, and lets
    // the row count start at zero.
    ProjectStore fresh;
    fresh.add_project("p", 4);
    fresh.add_task("p", "t", "running", 4);
    fresh.exec(c.sql);
    store::Lease db = fresh.store().lease();
    // Loading stands outside the try block: the task itself must still load, and just the
    // checkpoint may fail.
    const agent::Task t = agent::load(db, "t");
    try {
      agent::checkpoint(db, t);
      ADD_FAILURE() << c.sql;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code() + " " + e.message(), c.expected);
    }
    // Counted through the lease the checkpoint used, so a row left behind by the failed call would
    // show here.
    auto st = db.prepare("SELECT COUNT(*) FROM agent_checkpoints");
    st.require_row();
    EXPECT_EQ(st.int64_at(0), 0);
  }
  // A task id without a row: the insert is refused.
  store::Lease db = ps.store().lease();
  // Load the real task first and rename it afterwards, since a task without a row could not be
  // loaded.
  agent::Task ghost = agent::load(db, "t");
  ghost.id = "ghost";
  try {
    agent::checkpoint(db, ghost);
    ADD_FAILURE();
  } catch (const AppError& e) {
    // Just the code is compared, as the refusal comes from the database and not from a record's
    // reader.
    EXPECT_EQ(e.code(), "DATABASE");
  }
}

}  // namespace

}  // namespace checkpoint_test
