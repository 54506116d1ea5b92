// Preference memory through halvesta-headless: evidence recorded by the formal photo commands,
// the projection that learns from it, and the memory commands with their replies and events.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/digest.h"
#include "harness_process.h"
#include "signed_in_harness.h"
#include "platform/paths.h"
#include "store/db.h"
#include "support/process.h"
#include "support/project_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace memory_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

namespace {

// Each test gets a fresh home in which project "p" already exists with photos "a", "b" and "c".
// The harness creates the project through its own command, then the photos are written straight
// into the database. From there tests drive a harness process over its line protocol and check
// stored rows through `scalar`.
class HeadlessMemory : public ::testing::Test {
 protected:
  // The session bus address points at a path that does not exist, so harness processes started by
  // these tests cannot reach a keychain. It is set in the initializer list because the constructor
  // body already starts one.
  HeadlessMemory() : env_{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/halvesta-no-bus"}} {
    HarnessProcess h(home.path());
    gui(h, {{"type", "CreateProject"}, {"title", "街头"}, {"brief", ""}});
    h.close_input();
    EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
    // The database is opened directly after the first harness has exited, so no other process is
    // using it while the photos are inserted.
    store::Store s = store::Store::open(database());
    store::Lease db = s.lease();
    for (int i = 1; i <= 3; ++i) {
      PhotoRow photo;
      // i = 1 gives "a", 2 gives "b" and 3 gives "c"; the tests name the photos by these letters.
      photo.id = std::string(1, char('a' + i - 1));
      photo.project_id = "p";
      photo.import_index = i;
      insert_photo(db, photo);
    }
    // Direct inserts go round the command path, so the project's revision is set by hand. The row
    // and `revision_` must hold the same number, because `gui` sends `revision_` as the revision
    // it expects.
    db.exec("UPDATE projects SET revision=2 WHERE id='p'");
    revision_ = 2;
  }
  std::filesystem::path database() const {
    return database_in(home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen");
  }
  // Ids come from a counter that belongs to the test, so they stay distinct even across two
  // harness processes. Lines that `reply_to` sets aside while waiting are parsed into `events`,
  // which is cleared first: it holds the events of this call and none from earlier ones.
  Value call(HarnessProcess& h, const std::string& cmd, const Value& args, std::vector<Value>* events = nullptr) {
    const std::int64_t id = ++calls_;
    h.send(json::canonical(Value{{"id", id}, {"cmd", cmd}, {"args", args}}));
    std::vector<std::string> others;
    Value reply = h.reply_to(id, &others);
    if (events) {
      events->clear();
      for (const std::string& o : others) events->push_back(json::parse(o));
    }
    // The reply is returned whole. Callers pick "resolve" for an answered call or "reject" for a
    // refused one, and a resolved memory command can still carry ok = false.
    return reply;
  }
  // Sends one formal command under a fresh command id and idempotency key, so that it is not taken
  // for a replay. After the fixture's setup the first call sends "cmd-2" with expected revision 2
  // and leaves `revision_` at 3. The function returns void because ASSERT_EQ needs that.
  void gui(HarnessProcess& h, const Value& command) {
    ++serial_;
    const Value reply = call(h, "execute_gui_command",
                             {{"request",
                               {{"commandId", "cmd-" + std::to_string(serial_)},
                                {"projectId", "p"},
                                {"expectedProjectRevision", revision_},
                                {"causationId", nullptr},
                                {"idempotencyKey", "key-" + std::to_string(serial_)},
                                {"command", command}}}});
    ASSERT_EQ(reply["resolve"]["ok"], true) << reply.dump();
    // Reached only if the command succeeded, since the assertion above returns on failure. It
    // relies on one command raising the stored revision by exactly one.
    ++revision_;
  }
  // "agent_request" StartTask "t1" on project "p" with a default budget.
  Value start_task(HarnessProcess& h, const std::string& goal) {
    // The request id is fixed, so a second call within one test would reuse "t1" instead of asking
    // for a new task.
    return call(h, "agent_request",
                {{"request",
                  {{"requestId", "t1"},
                   {"projectId", "p"},
                   {"command",
                    {{"type", "StartTask"},
                     {"goal", goal},
                     {"selectedPhotoIds", Value::array()},
                     {"targetCount", 1},
                     {"consentId", nullptr},
                     {"budget", task_budget()}}}}}});
  }
  // Starting and resuming use this same budget, so a refused resume cannot be put down to a
  // different one. Cloud images and cost are both zero, which suits the local scripted engine.
  static Value task_budget() {
    return json::parse(R"({"maxModelTurns":8,"maxToolCalls":40,"maxDurationSeconds":600,"maxCloudImages":0,)"
                       R"("maxCostMinorUsd":0,"maxContextTokens":32000,"maxTotalTokens":200000,"maxOutputTokens":4000})");
  }
  // `request` may be a keyed object or a positional array of request id, project id and command.
  // Tests send both forms on purpose.
  Value memory(HarnessProcess& h, const Value& request, std::vector<Value>* events = nullptr) {
    return call(h, "execute_memory_command", {{"request", request}}, events);
  }
  // Runs `sql` as a scalar subquery and casts the result to text, so counts, flags and strings all
  // compare as strings. SQLite yields NULL for a subquery without rows, so a missing row also
  // reads "NULL". With several rows the first one counts, hence the ORDER BY in the callers.
  std::string scalar(const std::string& sql) {
    store::Store s = store::Store::open_pool(database());
    store::Lease db = s.lease();
    auto st = db.prepare("SELECT CAST((" + sql + ") AS TEXT)");
    st.require_row();
    return st.is_null_at(0) ? "NULL" : st.text_at(0);
  }

  TempDir home{"halvesta-memory"};
  ScopedEnv env_;
  // `calls_` numbers protocol calls, while `revision_` mirrors the project row and moves only
  // through the constructor and `gui`.
  std::int64_t calls_ = 0, revision_ = 0;
  int serial_ = 0;
};

// The learned sentence quotes the repeated word in brackets. Tests compare the whole sentence and
// also its hash, so a change of wording shows up in both places.
const char* const kWarm = "本项目多次人工判断的说明中出现「暖色」";

}  // namespace

// Two notes with the same word on different photos are enough for one unconfirmed hypothesis. The
// test then checks that reading the projection again changes nothing, and how a query narrows it.
TEST_F(HeadlessMemory, NotesBecomeAHypothesisThatQueriesFind) {
  HarnessProcess h(home.path());
  gui(h, {{"type", "SetPhotoNote"}, {"photoId", "a"}, {"note", "暖色"}});
  // The decision is placed between the two notes so that it takes the middle evidence id. It
  // counts as evidence but must not be listed in support of the word.
  gui(h, {{"type", "SetPhotoDecision"}, {"photoIds", {"c"}}, {"status", "keep"}});
  gui(h, {{"type", "SetPhotoNote"}, {"photoId", "b"}, {"note", "暖色"}});
  const Value first = call(h, "get_memory_projection", {{"projectId", "p"}})["resolve"];
  ASSERT_EQ(first["hypotheses"].size(), 1u) << first.dump();
  const Value& warm = first["hypotheses"][0];
  EXPECT_EQ(warm["statement"], kWarm);
  EXPECT_EQ(warm["status"], "unconfirmed");
  EXPECT_EQ(warm["origin"], "rule_inferred");
  const std::int64_t newest = first["evidence"][0]["id"];
  // Evidence comes newest first: index 0 is the note on "b", 1 the decision and 2 the note on "a".
  // The hypothesis lists 0 and 2 and leaves out the decision.
  EXPECT_EQ(warm["evidenceIds"], Value::array({newest, first["evidence"][2]["id"]}));
  EXPECT_EQ(first["evidence"].size(), 3u);
  // The timestamps are taken before the second read, so the comparison after it would catch a
  // projection that rewrites unchanged hypotheses.
  const std::string changes = scalar("SELECT group_concat(updated_at) FROM preference_hypotheses");
  // An explicit null query has to mean the same as leaving the query out.
  const Value again = call(h, "get_memory_projection", {{"projectId", "p"}, {"query", nullptr}})["resolve"];
  EXPECT_EQ(again, first);
  EXPECT_EQ(scalar("SELECT group_concat(updated_at) FROM preference_hypotheses"), changes);
  // Latin words and punctuation around the term do not prevent the match, and 暖色调 still finds the
  // statement that contains 暖色.
  EXPECT_EQ(call(h, "get_memory_projection", {{"projectId", "p"}, {"query", "Warm tones, 暖色调!"}})["resolve"]["hypotheses"].size(), 1u);
  // A single character finds nothing, although 色 does occur in the statement.
  EXPECT_EQ(call(h, "get_memory_projection", {{"projectId", "p"}, {"query", "色"}})["resolve"]["hypotheses"].size(), 0u);
  EXPECT_EQ(call(h, "get_memory_projection", {{"projectId", "p"}, {"query", std::string(401, 'a')}})["reject"]["message"],
            "检索词过长");
  const Value unknown = call(h, "get_memory_projection", {{"projectId", "nope"}})["reject"];
  EXPECT_EQ(unknown["code"], "NOT_FOUND");
  EXPECT_EQ(unknown["message"], "项目不存在");
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

// Follows one hypothesis through exclusion, replay, refusals, correction and deletion. The steps
// depend on one another: later checks need the evidence state and the journal rows that earlier
// requests left.
TEST_F(HeadlessMemory, MemoryCommandsAnswerWithReplyObjectsAndTheJournalKeepsTheirTexts) {
  HarnessProcess h(home.path());
  gui(h, {{"type", "SetPhotoNote"}, {"photoId", "a"}, {"note", "暖色"}});
  gui(h, {{"type", "SetPhotoNote"}, {"photoId", "b"}, {"note", "暖色"}});
  const Value projection = call(h, "get_memory_projection", {{"projectId", "p"}})["resolve"];
  const std::int64_t hid = projection["hypotheses"][0]["id"];
  // With two notes, index 1 is the older one, the note on photo "a".
  const std::int64_t older = projection["evidence"][1]["id"];
  const Value positional = Value::array({"r1", "p", Value::array({"SetEvidenceExcluded", older, true})});
  std::vector<Value> events;
  const Value first = memory(h, positional, &events)["resolve"];
  // Comparing canonical text pins the exact set of members without depending on their order. This
  // is the first change to the memory, so the revision is 1.
  EXPECT_EQ(json::canonical(first), json::canonical(Value{{"data", {{"changed", true}, {"memoryRevision", 1}, {"requestId", "r1"}}},
                                                          {"error", nullptr}, {"ok", true}, {"requestId", "r1"}}));
  EXPECT_EQ(events, (std::vector<Value>{{{"event", "agent:task:updated"}, {"payload", {{"projectId", "p"}}}}}));
  const std::string command = scalar("SELECT command_json FROM memory_commands WHERE request_id='r1'");
  // The positional request is journalled in keyed form, with the type first and the fields after
  // it. This text is not sorted, unlike the text hashed for the fingerprint below.
  EXPECT_EQ(command, R"({"type":"SetEvidenceExcluded","evidenceId":)" + std::to_string(older) + R"(,"excluded":true})");
  // The fingerprint covers the command together with the project and request ids, as JSON with
  // sorted keys. Both request forms therefore give the same fingerprint.
  EXPECT_EQ(scalar("SELECT fingerprint FROM memory_commands WHERE request_id='r1'"),
            base::sha256_hex((R"({"command":{"evidenceId":)" + std::to_string(older) +
                                         R"(,"excluded":true,"type":"SetEvidenceExcluded"},"projectId":"p","requestId":"r1"})")));
  // Excluding one of the two notes does not remove the hypothesis; it stays with a single evidence
  // id.
  EXPECT_EQ(call(h, "get_memory_projection", {{"projectId", "p"}})["resolve"]["hypotheses"][0]["evidenceIds"].size(), 1u);
  // Later requests, then a replay of the keyed form: the first receipt, and its event again.
  memory(h, {{"requestId", "r2"}, {"projectId", "p"}, {"command", {{"type", "SetEvidenceExcluded"}, {"evidenceId", older}, {"excluded", false}}}});
  const Value keyed = {{"requestId", "r1"}, {"projectId", "p"},
                       {"command", {{"type", "SetEvidenceExcluded"}, {"evidenceId", older}, {"excluded", true}}}};
  // Request r2 has already undone the exclusion, yet the replay of r1 returns the stored receipt
  // with memory revision 1. It matches although r1 was first sent in positional form.
  EXPECT_EQ(memory(h, keyed, &events)["resolve"], first);
  EXPECT_EQ(events.size(), 1u);
  // The two rows are r1 and r2; the replay added none.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_commands"), "2");
  // The same id with `excluded` turned to false has another fingerprint. The conflict arrives as a
  // resolved reply with ok = false, not as a rejection.
  const Value conflict = memory(h, Value::array({"r1", "p", Value::array({"SetEvidenceExcluded", older, false})}))["resolve"];
  EXPECT_EQ(conflict["ok"], false);
  EXPECT_EQ(conflict["data"], nullptr);
  EXPECT_EQ(conflict["error"], (Value{{"code", "IDEMPOTENCY_CONFLICT"}, {"message", "记忆请求 ID 已用于不同参数"}, {"retryable", false}}));
  // Zero is a well-formed integer, so the request decodes and then fails validation inside a reply
  // object. The two malformed requests that follow fail while decoding and are rejected instead.
  const Value zero = memory(h, Value::array({"r3", "p", Value::array({"ConfirmHypothesis", 0})}))["resolve"];
  EXPECT_EQ(zero["ok"], false);
  EXPECT_EQ(zero["error"]["code"], "VALIDATION_ERROR");
  EXPECT_EQ(zero["error"]["message"], "工具参数不符合严格 schema");
  // The request is parsed from text so that 2.0 stays a floating-point number; a fraction part is
  // refused even when it is zero.
  const std::string fraction = memory(h, json::parse(R"(["r4","p",["ConfirmHypothesis",2.0]])"))["reject"].dump();
  EXPECT_NE(fraction.find("expected i64"), std::string::npos) << fraction;
  // The variant takes four values after its name and three are given. A missing account is not
  // read as null; it has to be written out.
  const std::string three = memory(h, json::parse(R"(["r4","p",["RememberPreference","t","x","s"]])"))["reject"].dump();
  EXPECT_NE(three.find("struct variant MemoryCommand::RememberPreference with 4 elements"), std::string::npos) << three;
  // An unchanged request answers ok and announces nothing.
  EXPECT_EQ(memory(h, Value::array({"r5", "p", Value::array({"PurgeObservationCache"})}), &events)["resolve"]["ok"], true);
  EXPECT_TRUE(events.empty());
  // Status rules.
  auto refused = [&](const std::string& id, const Value& command) {
    // Reads the message from a resolved reply, so it fits commands that decode properly and then
    // break a status rule.
    return memory(h, Value::array({id, "p", command}))["resolve"]["error"]["message"];
  };
  // With this request and the next, both notes are excluded and the hypothesis has no valid
  // evidence left, which is why confirming it is refused.
  memory(h, Value::array({"x1", "p", Value::array({"SetEvidenceExcluded", projection["evidence"][0]["id"], true})}));
  memory(h, Value::array({"x2", "p", Value::array({"SetEvidenceExcluded", older, true})}));
  EXPECT_EQ(refused("s0", Value::array({"ConfirmHypothesis", hid})), "该假设不能确认，请先恢复有效证据");
  // One note is brought back, so the refusals that follow come from the hypothesis's status and
  // the correction text, not from lack of evidence.
  memory(h, Value::array({"x3", "p", Value::array({"SetEvidenceExcluded", older, false})}));
  EXPECT_EQ(refused("s1", Value::array({"RestoreHypothesis", hid})), "假设未移除");
  EXPECT_EQ(refused("s2", Value::array({"CorrectHypothesis", hid, "   "})), "纠正文本不合法或假设已移除");
  // The direct command trims the correction, so " 偏暖 " is stored as "偏暖". Unlike the journalled
  // form it answers with the hypothesis itself, and its refusals are rejections.
  const Value corrected = call(h, "correct_hypothesis", {{"projectId", "p"}, {"hypothesisId", hid}, {"correction", " 偏暖 "}})["resolve"];
  EXPECT_EQ(corrected["status"], "corrected");
  EXPECT_EQ(corrected["userCorrection"], "偏暖");
  // A correction also switches the hypothesis off, and the next call shows that it cannot be
  // switched on again.
  EXPECT_EQ(corrected["disabled"], true);
  const Value again = call(h, "set_hypothesis_enabled", {{"projectId", "p"}, {"hypothesisId", hid}, {"enabled", true}})["reject"];
  EXPECT_EQ(again["message"], "已纠正或移除的假设不能恢复检索");
  // Deletion leaves a tombstone; learning never brings the hypothesis back.
  EXPECT_EQ(memory(h, Value::array({"d1", "p", Value::array({"DeleteHypothesis", hid})}))["resolve"]["ok"], true);
  // The note on "a" is live again, so this one makes two live notes with the word, as many as
  // formed the hypothesis at first. The tombstone alone keeps it from being learned anew.
  gui(h, {{"type", "SetPhotoNote"}, {"photoId", "c"}, {"note", "暖色"}});
  EXPECT_EQ(call(h, "get_memory_projection", {{"projectId", "p"}})["resolve"]["hypotheses"].size(), 0u);
  // The tombstone is keyed by the word and not by the hypothesis id, so it also covers evidence
  // recorded later.
  EXPECT_EQ(scalar("SELECT ref_key FROM memory_tombstones"), "暖色");
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

TEST_F(HeadlessMemory, SuggestionCommandsNeedTheSignedInAccount) {
  HarnessProcess h(home.path());
  // The account is an explicit null, so the array is complete and the refusal concerns the
  // account, not the shape of the request.
  const Value absent = memory(h, Value::array({"m1", "p", Value::array({"RememberPreference", "t", "x", "s", nullptr})}));
  EXPECT_EQ(absent["reject"]["code"], "AUTH_REQUIRED") << absent.dump();
  EXPECT_EQ(absent["reject"]["message"], "账户已改变，请重新打开这条建议");
  // Nobody can be signed in here: the keychain's refusal rejects the call before the schema is read.
  const Value dismiss = memory(h, {{"requestId", ""}, {"projectId", "p"},
                                   {"command", {{"type", "DismissPreferenceProposal"}, {"taskId", "t"}, {"proposalId", "x"},
                                                {"expectedAccountId", "acct"}}}});
  // The empty request id would be a fault of its own. The test checks just that the call is
  // rejected, as the text depends on the keychain's error.
  EXPECT_TRUE(dismiss.contains("reject")) << dismiss.dump();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_commands"), "0");
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

// A memory change while a task waits for its model: the task is paused with the memory reason and
// the model's late answer, built on the old memory, is dropped unwritten; the round stays spent, and
// the task cannot be resumed on the changed memory.
TEST_F(HeadlessMemory, AChangedMemoryPausesARunningTask) {
  // The model's answer waits until the memory has changed (the test makes `released` then).
  const std::filesystem::path released = home.path() / "released";
  // The script is keyed by the task's goal. Its single answer is held back until the file at
  // `heldUntil` exists, which keeps the model round open for as long as the test needs.
  std::ofstream(home.path() / "script.json")
      << R"({"慢一点": [{"heldUntil": ")" + released.string() + R"(", "outcome": {"kind": "no_action", "reason": "无需改动"}}]})";
  // The variables must be in place before the harness starts, because the child process takes its
  // environment at launch.
  ScopedEnv script{{"CORVALEN_AI_ENGINE", "local"}, {"CORVALEN_AI_SCRIPT", (home.path() / "script.json").string()}};
  HarnessProcess h(home.path());
  gui(h, {{"type", "SetPhotoNote"}, {"photoId", "a"}, {"note", "暖色"}});
  gui(h, {{"type", "SetPhotoNote"}, {"photoId", "b"}, {"note", "暖色"}});
  const std::int64_t evidence = call(h, "get_memory_projection", {{"projectId", "p"}})["resolve"]["evidence"][0]["id"];
  const Value started = start_task(h, "慢一点");
  ASSERT_EQ(started["resolve"]["ok"], true) << started.dump();
  const std::string task = started["resolve"]["data"]["taskId"];
  // The memory must change while the task is running; a change made before that would not exercise
  // the pause.
  ASSERT_TRUE(wait_for([&] { return scalar("SELECT state FROM agent_tasks WHERE id='" + task + "'") == "running"; },
                       std::chrono::seconds(60)));
  std::vector<Value> events;
  const Value changed = memory(h, {{"requestId", "m1"}, {"projectId", "p"},
                                   {"command", {{"type", "SetEvidenceExcluded"}, {"evidenceId", evidence}, {"excluded", true}}}},
                               &events)["resolve"];
  EXPECT_EQ(changed["data"]["changed"], true) << changed.dump();
  const Value announced = {{"event", "agent:task:updated"}, {"payload", {{"projectId", "p"}}}};
  // The event is searched for instead of comparing the whole list, since the running task may send
  // events of its own in between.
  EXPECT_NE(std::find(events.begin(), events.end(), announced), events.end());
  // The answer is released after the memory command has replied, so it is certain to arrive once
  // the memory has changed.
  std::ofstream(released) << "go";
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
  EXPECT_EQ(scalar("SELECT state||' '||reason FROM agent_tasks WHERE id='" + task + "'"),
            "paused 记忆已调整，请基于当前记忆重新委托；旧草案保留");
  // The answer that came after the pause was dropped: the task never completed.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_steps WHERE task_id='" + task +
                   "' AND kind='state' AND json_extract(body_json,'$.to')='completed'"),
            "0");
  EXPECT_EQ(scalar("SELECT summary FROM agent_steps WHERE task_id='" + task + "' AND kind='state' ORDER BY id DESC LIMIT 1"),
            "记忆已调整，请基于当前记忆重新委托；旧草案保留");
  // Neither an answer nor reported usage is written for the dropped round.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_steps WHERE task_id='" + task + "' AND kind IN('model','model_usage_reported')"), "0");
  // The first "1" says that no pending state is left, the second that the round still counts as a
  // used model turn.
  EXPECT_EQ(scalar("SELECT (pending_json IS NULL)||' '||json_extract(usage_json,'$.modelTurns') FROM agent_tasks WHERE id='" +
                   task + "'"),
            "1 1");
  EXPECT_EQ(scalar("SELECT output_estimate FROM model_usage WHERE task_id='" + task + "' AND request_id='turn-1'"), "0");
  // A second process on the same home shows that the refusal to resume comes from stored state and
  // not from memory of the first process.
  HarnessProcess again(home.path());
  const Value resumed = call(again, "agent_request",
                             {{"request", {{"requestId", "resume"}, {"projectId", "p"},
                                           {"command", {{"type", "ResumeTask"}, {"taskId", task}, {"budget", task_budget()}}}}}});
  EXPECT_EQ(resumed["resolve"]["error"]["message"], "记忆已调整，请基于当前记忆重新委托") << resumed.dump();
  again.close_input();
  EXPECT_EQ(again.wait_exit(), 0) << again.error_output();
}

// The goal contains the learned word, so the first round reads the hypothesis by itself, and the
// scripted tool call reads it a second time. Both reads must leave a trace that names the same
// statement.
TEST_F(HeadlessMemory, ATasksRoundsCarryTheHypothesesTheyRead) {
  {
    // The notes are recorded by a separate run that ends before the script variables are set.
    // `revision_` carries on, as the project is the same.
    HarnessProcess h(home.path());
    gui(h, {{"type", "SetPhotoNote"}, {"photoId", "a"}, {"note", "暖色"}});
    gui(h, {{"type", "SetPhotoNote"}, {"photoId", "b"}, {"note", "暖色"}});
    h.close_input();
    EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
  }
  // Two rounds are scripted: the first asks for preferences through the tool, the second ends the
  // task without a change.
  std::ofstream(home.path() / "script.json")
      << R"({"暖色调": [{"outcome": {"kind": "tool_calls", "calls": [{"callId": "c1", "name": "retrieve_preferences",)"
         R"( "args": {"project_id": "p", "scope": "project_local", "limit": 3}}]}},)"
         R"( {"outcome": {"kind": "no_action", "reason": "无需改动"}}]})";
  ScopedEnv script{{"CORVALEN_AI_ENGINE", "local"},
                   {"CORVALEN_AI_SCRIPT", (home.path() / "script.json").string()},
                   {"CORVALEN_AI_SCRIPT_LOG", (home.path() / "log.jsonl").string()}};
  HarnessProcess h(home.path());
  const Value started = start_task(h, "暖色调");
  ASSERT_EQ(started["resolve"]["ok"], true) << started.dump();
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
  // This is the memory state the task is bound to, written as JSON with sorted keys. The stored
  // step holds its SHA-256, so the text here must match to the byte.
  const std::string snapshot =
      R"({"epoch":0,"grant":{"crossProjectEnabled":false,"updatedAt":""},"provider":"mock","sources":[],"targetLocal":true})";
  EXPECT_EQ(scalar("SELECT body_json FROM agent_steps WHERE kind='author_memory_binding'"),
            R"({"crossProject":false,"fingerprint":")" + base::sha256_hex((snapshot)) + R"(","version":1})");
  const Value reads = json::parse(scalar("SELECT json_extract(body_json,'$.memoryReads') FROM agent_steps WHERE "
                                         "kind='model_attempt' ORDER BY id LIMIT 1"));
  ASSERT_EQ(reads.size(), 1u) << reads.dump();
  // The hash is taken over the statement as a JSON string, quotation marks included, not over the
  // bare text.
  EXPECT_EQ(reads[0]["statementSha256"], base::sha256_hex((std::string("\"") + kWarm + "\"")));
  EXPECT_EQ(reads[0]["selectionReason"], "keyword_and_semantic_ranked");  // ranked on the device too
  EXPECT_EQ(reads[0]["statusAtRead"], "unconfirmed");
  EXPECT_EQ(reads[0]["confirmation"], nullptr);
  // The memory tool's answer is traced the same way, after its tool step.
  const Value query = json::parse(scalar("SELECT body_json FROM agent_steps WHERE kind='memory_query_trace'"));
  EXPECT_EQ(query["callId"], "c1");
  EXPECT_EQ(query["round"], 1);
  ASSERT_EQ(query["memoryReads"].size(), 1u) << query.dump();
  EXPECT_EQ(query["memoryReads"][0]["statementSha256"], reads[0]["statementSha256"]);
  // The first `result` belongs to the recorded step and the second to the tool's own answer.
  EXPECT_EQ(scalar("SELECT json_extract(body_json,'$.result.result.mode') FROM agent_steps WHERE kind='tool'"),
            "evidence_backed_project_local");
}

namespace {

// Adds one helper to the signed-in fixture. It saves a suggestion with blanks around the
// statement, so the tests can see that the stored text is trimmed, and takes the account as a JSON
// value so that null can be sent.
class HeadlessSignedInMemory : public SignedInHarness {
 protected:
  HeadlessSignedInMemory() : SignedInHarness("halvesta-memory-signed-in") {}
  Value remember(HarnessProcess& h, const std::string& request_id, const std::string& task, const std::string& proposal,
                 const Value& account, std::vector<Value>* events = nullptr) {
    return call(h, "execute_memory_command",
                {{"request",
                  {{"requestId", request_id},
                   {"projectId", kDemoProject},
                   {"command",
                    {{"type", "RememberPreference"}, {"taskId", task}, {"proposalId", proposal}, {"statement", " 偏爱低饱和 "},
                     {"expectedAccountId", account}}}}}},
                events);
  }
};

}  // namespace

// A suggestion of a signed-in conversation is saved only for the account the conversation names;
// the saved preference is then read by the next conversation's rounds with its confirmation.
TEST_F(HeadlessSignedInMemory, ASuggestionIsSavedForTheConversationsOwnerAndReadLater) {
  HarnessProcess h(home.path());
  // Each start writes the same messages, so the goal of the next conversation takes the id the
  // first one's took, counted on from the highest id before it.
  fake.script(kHostedRound, {200, hosted_round({})});
  const std::string first = converse(h, "r1", "先看看");
  ASSERT_EQ(settled_state(first), "completed");
  // The suggestion has to cite a message that does not exist yet, so its id is worked out. If the
  // first conversation took ids 1 to 5 with its goal at 2, the next goal gets 5 + 2 = 7.
  const std::int64_t goal = std::stoll(scalar("SELECT MAX(id) FROM task_messages")) +
                            std::stoll(scalar("SELECT id FROM task_messages WHERE task_id='" + first + "' AND kind='user_goal'"));
  // The vendor's answer is queued before the conversation starts, so the predicted id is written
  // into it in advance. The round queued after it lets the conversation finish once the suggestion
  // is recorded.
  fake.script(kHostedRound, {200, hosted_round({function_call("own", "propose_preference",
                                                              {{"project_id", kDemoProject}, {"statement", "偏爱低饱和"},
                                                               {"applicability", "本项目"}, {"message_ids", {goal}},
                                                               {"photo_ids", Value::array()}})})});
  fake.script(kHostedRound, {200, hosted_round({})});
  const std::string task = converse(h, "r2", "我喜欢低饱和的照片");
  ASSERT_EQ(settled_state(task), "completed") << scalar("SELECT reason FROM agent_tasks WHERE id='" + task + "'");
  // Confirms the prediction: if the start wrote a different number of messages, this fails here
  // and not in some later, less obvious check.
  ASSERT_EQ(scalar("SELECT body FROM task_messages WHERE id=" + std::to_string(goal)), "我喜欢低饱和的照片");
  EXPECT_EQ(scalar("SELECT json_extract(body,'$.owner') FROM task_messages WHERE kind='conversation_context' AND task_id='" +
                   task + "'"),
            "u-1");
  const std::string proposal =
      scalar("SELECT json_extract(body_json,'$.id') FROM agent_steps WHERE kind='preference_proposal' AND task_id='" + task + "'");

  // Another account, or none, is refused before anything is journalled.
  for (const Value& other : {Value("u-2"), Value(nullptr)}) {
    // The refused attempts use request id "m1", which the owner's save uses again below. That
    // works because a refusal leaves no row in the journal.
    const Value refused = remember(h, "m1", task, proposal, other);
    EXPECT_EQ(refused["reject"]["code"], "AUTH_REQUIRED") << refused;
    EXPECT_EQ(refused["reject"]["message"], "账户已改变，请重新打开这条建议");
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_commands"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM preference_hypotheses"), "0");

  // The owner saves it in their own words: announced once, a confirmed preference of the user.
  std::vector<Value> events;
  const Value saved = remember(h, "m1", task, proposal, "u-1", &events)["resolve"];
  EXPECT_EQ(saved["ok"], true) << saved;
  EXPECT_EQ(saved["requestId"], "m1");
  const Value announced = {{"event", "agent:task:updated"}, {"payload", {{"projectId", kDemoProject}}}};
  // The event is counted and not compared as a whole list, so unrelated events do not matter,
  // while a second announcement would fail.
  EXPECT_EQ(std::count(events.begin(), events.end(), announced), 1);
  EXPECT_EQ(scalar("SELECT statement||' '||status FROM preference_hypotheses"), "偏爱低饱和 confirmed");
  EXPECT_EQ(scalar("SELECT json_extract(detail_json,'$.owner')||' '||json_extract(detail_json,'$.taskId') FROM "
                   "preference_evidence WHERE json_extract(detail_json,'$.proposalId')='" + proposal + "'"),
            "u-1 " + task);
  // Sending the same request again returns the stored receipt, with `changed` as it was the first
  // time.
  EXPECT_EQ(remember(h, "m1", task, proposal, "u-1")["resolve"], saved);
  // The same suggestion saved again under a new request changes nothing and announces nothing.
  const Value unchanged = remember(h, "m2", task, proposal, "u-1", &events)["resolve"];
  EXPECT_EQ(unchanged["data"]["changed"], false) << unchanged;
  EXPECT_EQ(std::count(events.begin(), events.end(), announced), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM preference_hypotheses"), "1");

  // The next conversation binds its memory and its first round reads the saved preference.
  fake.script(kHostedRound, {200, hosted_round({})});
  // The new goal shares the word 低饱和 with the saved statement, so its first round has a reason to
  // read it.
  const std::string later = converse(h, "r3", "低饱和的照片");
  ASSERT_EQ(settled_state(later), "completed");
  const Value binding =
      json::parse(scalar("SELECT body_json FROM agent_steps WHERE kind='author_memory_binding' AND task_id='" + later + "'"));
  std::vector<std::string> keys;
  for (const auto& [k, _] : binding.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"crossProject", "fingerprint", "version"})) << binding;
  EXPECT_EQ(binding["version"], 1);
  // A SHA-256 digest in hexadecimal has 64 digits. The value is not recomputed here, just its
  // length checked.
  EXPECT_EQ(binding["fingerprint"].get<std::string>().size(), 64u);
  const Value reads = json::parse(scalar("SELECT json_extract(body_json,'$.memoryReads') FROM agent_steps WHERE task_id='" +
                                         later + "' AND kind='model_attempt' ORDER BY id LIMIT 1"));
  ASSERT_EQ(reads.size(), 1u) << reads;
  // The quotation marks inside the raw string are part of the hashed text, and the blanks sent by
  // `remember` are not.
  EXPECT_EQ(reads[0]["statementSha256"], base::sha256_hex(R"("偏爱低饱和")"));
  EXPECT_EQ(reads[0]["statusAtRead"], "confirmed");
  EXPECT_EQ(reads[0]["confirmation"]["action"], "RememberPreference");
  // The confirmation still names m1; the later request m2 changed nothing and did not replace it.
  EXPECT_EQ(reads[0]["confirmation"]["requestId"], "m1");
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

}  // namespace memory_test
