// Memory requests: their reader, texts and schema, and `execute` with its journal, status rules,
// deletions, the cross-project switch, suggestions and the pausing of tasks.
#include <gtest/gtest.h>

#include "base/digest.h"
#include "memory/memory.h"
#include "memory/memory_control.h"
#include "memory/memory_fixture.h"
#include "memory/scope/memory_snapshot.h"
#include "policy/tool_registry.h"
#include "store/json_text.h"

namespace memory_control_test {

using namespace halvesta;
using namespace halvesta::agent::memory_control;
namespace memory = halvesta::agent::memory;
namespace memory_scope = halvesta::agent::memory_scope;
namespace policy = halvesta::agent::policy;
using halvesta::json::Value;

namespace {

// Parsing happens inside the `try` as well, so a broken test literal comes back as text and fails
// the comparison. Exceptions other than `JsonError` pass through.
std::string refusal(const std::string& text) {
  try {
    read_request(json::parse(text));
  } catch (const json::JsonError& e) {
    return e.what();
  }
  return "accepted";
}

// Sends commands through `execute` and reads the stored row back through `row_view`, so a test can
// compare the receipt with what the tables then hold. `learn` and `view` hold a lease just for the
// call.
class MemoryControl : public halvesta::testing::MemoryFixture {
 protected:
  // The test picks the request id. A second accepted use of the same id is answered from the
  // journal or refused as a conflict, so steps meant to do work need a fresh one.
  MemoryReceipt run(const std::string& request_id, MemoryCommand command, const std::string& project = "p") {
    return execute(db_.store(), {request_id, project, std::move(command)});
  }
  std::string failure(const std::string& request_id, MemoryCommand command, const std::string& project = "p") {
    return error_of([&] { run(request_id, std::move(command), project); });
  }
  void learn() {
    store::Lease db = db_.store().lease();
    memory::materialize(db, "p");
  }
  memory::HypothesisView view(std::int64_t id) {
    store::Lease db = db_.store().lease();
    return memory::row_view(db, id);
  }
  // Two notes with the same text are enough for `materialize` to write a hypothesis. The id is
  // looked up by the term because learning makes the row, not the test.
  std::int64_t learnt_pair() {
    note("暖色"), note("暖色");
    learn();
    return db_.scalar_int("SELECT id FROM preference_hypotheses WHERE statement LIKE '%暖色%'");
  }
};

}  // namespace

TEST(MemoryRequestFormat, TheReaderRefusesWithTheJsonReadersWording) {
  // The outer request and the command may be objects or arrays. For ids, 9223372036854775807 is
  // the largest i64 and is accepted, one more is refused as an invalid value, and 2.0 is refused
  // although it is whole. Variant names are case sensitive.
  const std::pair<const char*, const char*> cases[] = {
      {R"(5)", "invalid type: integer `5`, expected struct MemoryRequest"},
      {R"(["r","p"])", "invalid length 2, expected struct MemoryRequest with 3 elements"},
      {R"(["r","p",["PurgeObservationCache"],1])", "invalid length 4, expected fewer elements in array"},
      {R"({"requestId":"r","projectId":"p","command":{"type":"PurgeObservationCache"},"x":1})",
       "unknown field `x`, expected one of `requestId`, `projectId`, `command`"},
      {R"({"projectId":"p","command":{"type":"PurgeObservationCache"}})", "missing field `requestId`"},
      {R"({"requestId":1,"projectId":"p","command":["PurgeObservationCache"]})", "invalid type: integer `1`, expected a string"},
      {R"(["r","p",5])", "invalid type: integer `5`, expected internally tagged enum MemoryCommand"},
      {R"(["r","p",[]])", "missing field `type`"},
      {R"(["r","p",{"evidenceId":1}])", "missing field `type`"},
      {R"(["r","p",{"type":"purgeObservationCache"}])",
       "unknown variant `purgeObservationCache`, expected one of `RememberPreference`, `DismissPreferenceProposal`, "
       "`SetCrossProjectMemory`, `SetEvidenceExcluded`, `ConfirmHypothesis`, `RetireHypothesis`, `RestoreHypothesis`, "
       "`CorrectHypothesis`, `SetHypothesisEnabled`, `DeleteHypothesis`, `DeleteEvidence`, `PurgeObservationCache`"},
      {R"(["r","p",{"type":3}])", "invalid type: integer `3`, expected variant identifier"},
      {R"(["r","p",{"type":"PurgeObservationCache","x":1}])", "unknown field `x`, expected no fields"},
      {R"(["r","p",{"type":"DeleteEvidence","hypothesisId":1}])", "unknown field `hypothesisId`, expected `evidenceId`"},
      {R"(["r","p",["RememberPreference","t","x","s"]])",
       "invalid length 3, expected struct variant MemoryCommand::RememberPreference with 4 elements"},
      {R"(["r","p",["SetCrossProjectMemory"]])",
       "invalid length 0, expected struct variant MemoryCommand::SetCrossProjectMemory with 1 element"},
      {R"(["r","p",["ConfirmHypothesis",2.0]])", "invalid type: floating point `2.0`, expected i64"},
      {R"(["r","p",["ConfirmHypothesis",9223372036854775808]])", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"(["r","p",["ConfirmHypothesis","5"]])", "invalid type: string \"5\", expected i64"},
      {R"(["r","p",["SetCrossProjectMemory",1]])", "invalid type: integer `1`, expected a boolean"},
      {R"(["r","p",["ConfirmHypothesis",9223372036854775807]])", "accepted"},
      {R"(["r","p",{"type":"RememberPreference","taskId":"t","proposalId":"x","statement":"s"}])", "accepted"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(refusal(text), message) << text;
}

TEST(MemoryRequestFormat, TextsAndValueForm) {
  const MemoryRequest keyed =
      read_request(json::parse(R"({"requestId":"r1","projectId":"p1","command":{"excluded":true,"type":"SetEvidenceExcluded","evidenceId":42}})"));
  const MemoryRequest positional = read_request(json::parse(R"(["r1","p1",["SetEvidenceExcluded",42,true]])"));
  // `command_text` writes the tag first and then the fields in a fixed order, whatever the input
  // order was, while `canonical` sorts the keys and so moves `type` to the end.
  EXPECT_EQ(command_text(keyed.command), R"({"type":"SetEvidenceExcluded","evidenceId":42,"excluded":true})");
  EXPECT_EQ(command_text(keyed.command).size(), 62u);
  EXPECT_EQ(command_text(positional.command), command_text(keyed.command));
  EXPECT_EQ(json::canonical(value_form(keyed)),
            R"({"command":{"evidenceId":42,"excluded":true,"type":"SetEvidenceExcluded"},"projectId":"p1","requestId":"r1"})");
  EXPECT_EQ(store::fingerprint(value_form(keyed)), store::fingerprint(value_form(positional)));
  const MemoryRequest remember = read_request(
      json::parse(R"(["r","p",{"type":"RememberPreference","taskId":"t","proposalId":"x","statement":"暖\n"}])"));
  // An absent `expectedAccountId` is written out as null. Otherwise the omitted and the explicit
  // null would have different fingerprints below, and a replay in the other form would be taken
  // for a conflict.
  EXPECT_EQ(command_text(remember.command),
            R"({"type":"RememberPreference","taskId":"t","proposalId":"x","statement":"暖\n","expectedAccountId":null})");
  const MemoryRequest with_null = read_request(json::parse(
      R"(["r","p",["RememberPreference","t","x","暖\n",null]])"));
  EXPECT_EQ(store::fingerprint(value_form(remember)), store::fingerprint(value_form(with_null)));
  const MemoryCommand correct = CorrectHypothesis{3, "c"};
  EXPECT_EQ(command_text(correct), R"({"type":"CorrectHypothesis","hypothesisId":3,"correction":"c"})");
  EXPECT_EQ(json::canonical(value_form({"r", "p", correct})),
            R"({"command":{"correction":"c","hypothesisId":3,"type":"CorrectHypothesis"},"projectId":"p","requestId":"r"})");
  EXPECT_EQ(receipt_text({"r", true, 4}), R"({"requestId":"r","changed":true,"memoryRevision":4})");
  EXPECT_EQ(read_receipt(R"({"memoryRevision":4,"extra":1,"changed":true,"requestId":"r"})"), (MemoryReceipt{"r", true, 4}));
  EXPECT_EQ(read_receipt(R"(["r",false,2])"), (MemoryReceipt{"r", false, 2}));
  EXPECT_THROW(read_receipt(R"(["r",false])"), json::JsonError);
  EXPECT_EQ(request_schema_text().back(), '\n');
}

TEST_F(MemoryControl, TheSchemaBoundsWhatTheReaderTakes) {
  // 500 characters of three UTF-8 bytes make 1500 bytes. This length passes and 501 characters do
  // not, so the bound counts characters and not bytes.
  const std::string s500 = [] { std::string s; for (int i = 0; i < 500; ++i) s += "色"; return s; }();
  const std::string s2000(2000, 'c');
  // The requests are built as typed values, so the reader plays no part and the bounds are the
  // schema's own. Request ids pass at 160 and fail at 161, corrections pass at 2000 and fail at
  // 2001.
  struct Case {
    MemoryRequest request;
    bool passes;
  } cases[] = {
      {{"r", "p", ConfirmHypothesis{0}}, false},
      {{"r", "p", ConfirmHypothesis{-1}}, false},
      {{"r", "p", DeleteEvidence{0}}, false},
      {{"", "p", PurgeObservationCache{}}, false},
      {{std::string(161, 'r'), "p", PurgeObservationCache{}}, false},
      {{std::string(160, 'r'), "p", PurgeObservationCache{}}, true},
      {{"r", "p", RememberPreference{"t", "x", s500, ""}}, true},
      {{"r", "p", RememberPreference{"t", "x", s500 + "色", std::nullopt}}, false},
      {{"r", "p", RememberPreference{"t", "x", "s", std::string(161, 'a')}}, false},
      {{"r", "p", CorrectHypothesis{1, s2000}}, true},
      {{"r", "p", CorrectHypothesis{1, s2000 + "c"}}, false},
      {{"r", "p", CorrectHypothesis{1, ""}}, false},
  };
  const Value schema = json::parse(request_schema_text());
  for (const Case& c : cases) {
    std::string outcome = "passes";
    try {
      policy::validate_schema(schema, value_form(c.request));
    } catch (const AppError& e) {
      outcome = e.code() + " " + e.message();
    }
    EXPECT_EQ(outcome, c.passes ? "passes" : "VALIDATION_ERROR 工具参数不符合严格 schema") << command_text(c.request.command);
  }
  // A refused request reads nothing: not even the project.
  EXPECT_EQ(failure("r", ConfirmHypothesis{0}, "nope"), "VALIDATION_ERROR 工具参数不符合严格 schema");
}

TEST_F(MemoryControl, TheJournalAnswersReplaysAndRefusesOtherContent) {
  const std::int64_t e = note("x");
  const MemoryReceipt first = run("r1", SetEvidenceExcluded{e, true});
  EXPECT_EQ(first, (MemoryReceipt{"r1", true, 1}));
  const MemoryRequest request{"r1", "p", SetEvidenceExcluded{e, true}};
  // The fingerprint covers the whole value form, with project and request id, while `command_json`
  // below holds the command alone. That is why the same command from project `q` is a conflict
  // further down.
  EXPECT_EQ(db_.scalar("SELECT fingerprint FROM memory_commands WHERE request_id='r1'"),
            base::sha256_hex(json::canonical(value_form(request))));
  EXPECT_EQ(db_.scalar("SELECT command_json FROM memory_commands"), R"({"type":"SetEvidenceExcluded","evidenceId":)" +
                                                                      std::to_string(e) + R"(,"excluded":true})");
  EXPECT_EQ(run("r2", SetEvidenceExcluded{e, false}).memoryRevision, 2);
  const std::string before = db_.dump();
  // The stored receipt comes back with revision 1 although the store is at 2 by now, and the equal
  // dump shows that the exclusion was not applied again.
  EXPECT_EQ(run("r1", SetEvidenceExcluded{e, true}), first);
  EXPECT_EQ(db_.dump(), before);
  EXPECT_EQ(failure("r1", SetEvidenceExcluded{e, false}), "IDEMPOTENCY_CONFLICT 记忆请求 ID 已用于不同参数");
  EXPECT_EQ(failure("r1", SetEvidenceExcluded{e, true}, "q"), "IDEMPOTENCY_CONFLICT 记忆请求 ID 已用于不同参数");
  // Unchanged requests are journalled and keep the revision.
  EXPECT_EQ(run("r3", SetEvidenceExcluded{e, false}), (MemoryReceipt{"r3", false, 2}));
  EXPECT_EQ(run("r4", PurgeObservationCache{}), (MemoryReceipt{"r4", false, 2}));
  EXPECT_EQ(run("r5", SetCrossProjectMemory{false}), (MemoryReceipt{"r5", false, 2}));
  EXPECT_EQ(db_.scalar_int("SELECT COUNT(*) FROM memory_commands"), 5);
  // A replay has to parse the stored receipt, so a broken one surfaces as an error. The test fixes
  // just the start of the message.
  db_.exec("UPDATE memory_commands SET result_json='{' WHERE request_id='r5'");
  EXPECT_TRUE(failure("r5", SetCrossProjectMemory{false}).starts_with("VALIDATION_ERROR 数据契约不合法："));
  // The project is checked before the journal: `r1` has a stored receipt, yet once `deleted_at` is
  // set the answer is NOT_FOUND.
  db_.exec("UPDATE projects SET deleted_at='t' WHERE id='p'");
  EXPECT_EQ(failure("r1", SetEvidenceExcluded{e, true}), "NOT_FOUND 项目不存在或已归档");
}

// The steps on `h` form a chain: an accepted one sets the state the next starts from, so they
// cannot be reordered freely.
TEST_F(MemoryControl, StatusRules) {
  const std::int64_t h = learnt_pair();
  const std::int64_t empty = hypothesis("「空」");
  EXPECT_EQ(failure("a", ConfirmHypothesis{empty}), "INVALID_TRANSITION 该假设不能确认，请先恢复有效证据");
  EXPECT_EQ(failure("b", RestoreHypothesis{h}), "INVALID_TRANSITION 假设未移除");
  // U+3000 is the ideographic space. The text is not empty and so satisfies the schema, but
  // nothing is left of it after trimming.
  EXPECT_EQ(failure("c", CorrectHypothesis{h, " \u3000 "}), "VALIDATION_ERROR 纠正文本不合法或假设已移除");
  EXPECT_EQ(failure("d", ConfirmHypothesis{hypothesis("「别处」", "confirmed", "[1]", "q")}), "NOT_FOUND 假设不属于本项目");
  // An id without a row fails as a database error, not as NOT_FOUND. Eight characters are just the
  // word DATABASE, so the rest of the text stays open.
  EXPECT_EQ(failure("e", ConfirmHypothesis{9999}).substr(0, 8), "DATABASE");
  db_.exec("UPDATE preference_hypotheses SET scope='cross_project' WHERE id=" + std::to_string(empty));
  EXPECT_EQ(failure("f", RetireHypothesis{empty}), "PERMISSION_DENIED 跨项目记忆尚未启用");
  EXPECT_TRUE(run("g", SetHypothesisEnabled{h, false}).changed);
  // Confirming changes the status but leaves retrieval off, as the next line checks: the two are
  // kept apart.
  EXPECT_TRUE(run("h", ConfirmHypothesis{h}).changed);
  EXPECT_TRUE(view(h).disabled);
  EXPECT_FALSE(run("i", ConfirmHypothesis{h}).changed);
  EXPECT_TRUE(run("j", RetireHypothesis{h}).changed);
  EXPECT_FALSE(run("k", SetHypothesisEnabled{h, false}).changed);
  EXPECT_EQ(failure("l", CorrectHypothesis{h, "x"}), "VALIDATION_ERROR 纠正文本不合法或假设已移除");
  // Restoring does not bring back the earlier `confirmed`. The status falls to `unconfirmed`, and
  // the disabled flag is cleared with it.
  EXPECT_TRUE(run("m", RestoreHypothesis{h}).changed);
  EXPECT_EQ(view(h).status, "unconfirmed");
  EXPECT_FALSE(view(h).disabled);
  EXPECT_TRUE(run("n", CorrectHypothesis{h, "  偏暖但不过饱和 "}).changed);
  EXPECT_EQ(view(h).userCorrection, "偏暖但不过饱和");
  EXPECT_EQ(view(h).status, "corrected");
  // Step `n` stored the trimmed text, so the same words without the spaces are no change.
  EXPECT_FALSE(run("o", CorrectHypothesis{h, "偏暖但不过饱和"}).changed);
  EXPECT_EQ(failure("p", SetHypothesisEnabled{h, true}), "INVALID_TRANSITION 已纠正或移除的假设不能恢复检索");
  EXPECT_TRUE(run("q", RetireHypothesis{h}).changed);
  // With a correction on the row, restoring leads back to `corrected` and retrieval stays off,
  // unlike the restore in step `m`.
  EXPECT_TRUE(run("r", RestoreHypothesis{h}).changed);
  EXPECT_EQ(view(h).status, "corrected");
  EXPECT_TRUE(view(h).disabled);
  // A corrected statement is not learnt a second time.
  note("暖色");
  learn();
  EXPECT_EQ(db_.scalar_int("SELECT COUNT(*) FROM preference_hypotheses WHERE statement LIKE '%暖色%'"), 1);
}

TEST_F(MemoryControl, DeletionsLeaveTombstonesAndRetireWhatLostItsEvidence) {
  const std::int64_t h = learnt_pair();
  // Deleting leaves a tombstone under the keyword, not under the full statement. The second
  // statement has the same keyword between its brackets, so the two deletions end in one tombstone
  // row.
  run("d1", DeleteHypothesis{h});
  run("d2", DeleteHypothesis{hypothesis("x「暖色」y")});
  EXPECT_EQ(db_.scalar("SELECT group_concat(kind||':'||ref_key) FROM memory_tombstones"), "hypothesis:暖色");
  note("暖色");
  EXPECT_EQ(memory::projection_for_query(db_.store(), "p", "")["hypotheses"].size(), 0u);
}

TEST_F(MemoryControl, DeletingEvidenceRetiresAHypothesisLeftWithout) {
  // Notes 1..15; "e5" supports one hypothesis alone, "e15" gives the term "15" of the other.
  for (int i = 1; i <= 15; ++i) note("e" + std::to_string(i));
  // Both rows start with the empty list `[]`. The deletion below recomputes them: the term `e5` is
  // found in note 5, and `15` is a character pair of `e15` in note 15.
  const std::int64_t only = hypothesis("「e5」", "confirmed");
  const std::int64_t other = hypothesis("「15」", "confirmed");
  // The id `d3` is used for three different requests and does not become a conflict, so refused
  // requests leave no journal row behind.
  EXPECT_EQ(failure("d3", DeleteEvidence{999}), "NOT_FOUND 证据不属于本项目");
  EXPECT_EQ(failure("d3", SetEvidenceExcluded{999, true}), "NOT_FOUND 证据不属于本项目");
  EXPECT_EQ(failure("d3", DeleteEvidence{1}, "q"), "NOT_FOUND 证据不属于本项目");
  EXPECT_TRUE(run("d4", DeleteEvidence{5}).changed);
  EXPECT_EQ(view(only).status, "retired");
  EXPECT_TRUE(view(only).disabled);
  EXPECT_TRUE(view(only).evidenceIds.empty());
  EXPECT_EQ(view(other).evidenceIds, (std::vector<std::int64_t>{15}));
  EXPECT_NE(view(other).updatedAt, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(db_.scalar_int("SELECT COUNT(*) FROM preference_evidence WHERE id=5"), 0);
}

TEST_F(MemoryControl, ExcludingOneOfTwoRowsLeavesOneId) {
  const std::int64_t h = learnt_pair();
  const std::int64_t newest = view(h).evidenceIds.front();
  run("x", SetEvidenceExcluded{view(h).evidenceIds.back(), true});
  EXPECT_EQ(view(h).evidenceIds, (std::vector<std::int64_t>{newest}));
}

TEST_F(MemoryControl, TheCrossProjectSwitchNeedsAChangedJournalRow) {
  // A settings row that says on, with no journal row behind it. The command below still reports a
  // change, so this row alone does not count as switched on.
  db_.exec("INSERT INTO memory_scope_settings VALUES('local',1,'t')");
  db_.add_task("q", "tq", "running", 1);
  db_.add_task("p", "tp", "needs_input", 1);
  EXPECT_TRUE(run("s1", SetCrossProjectMemory{true}).changed);
  {
    store::Lease db = db_.store().lease();
    EXPECT_TRUE(memory_scope::settings(db).crossProjectEnabled);
  }
  // The request came from `p`, yet the running task of `q` is paused, because the switch affects
  // other projects too. The task waiting for input is left alone.
  EXPECT_EQ(db_.scalar("SELECT state FROM agent_tasks WHERE id='tq'"), "paused");
  EXPECT_EQ(db_.scalar("SELECT reason FROM agent_tasks WHERE id='tq'"), "记忆已调整，请基于当前记忆重新委托；旧草案保留");
  EXPECT_EQ(db_.scalar("SELECT state FROM agent_tasks WHERE id='tp'"), "needs_input");
  EXPECT_EQ(db_.scalar_int("SELECT COUNT(*) FROM agent_checkpoints WHERE task_id='tq'"), 1);
}

TEST_F(MemoryControl, AChangeStopsOnlyTheProjectsActiveTasks) {
  const std::int64_t h = learnt_pair();
  // One active task per project: a running one here, a waiting and a finished one beside it.
  for (const char* state : {"running", "needs_input", "completed"}) db_.add_task("p", std::string("t-") + state, state, 1);
  // Queued in `q`, so it shows that a confirmation in `p` does not reach other projects.
  db_.add_task("q", "other", "queued", 1);
  EXPECT_TRUE(run("u", ConfirmHypothesis{h}).changed);
  EXPECT_EQ(db_.scalar("SELECT group_concat(id||':'||state) FROM (SELECT id,state FROM agent_tasks ORDER BY id)"),
            "other:queued,t-completed:completed,t-needs_input:needs_input,t-running:paused");
  // The request id is new, so this is no replay: the command runs and finds the status already
  // set.
  EXPECT_FALSE(run("v", ConfirmHypothesis{h}).changed);
}

}  // namespace memory_control_test
