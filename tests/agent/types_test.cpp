// The agent records: their strict and lenient readers (requests as parsed values, stored columns
// as text), their two JSON forms, the failed tool result and the budget's range check.
#include <gtest/gtest.h>

#include <string>

#include "agent/store.h"
#include "agent/types.h"
#include "store/json_text.h"

namespace types_test {

using namespace halvesta;

namespace {

// The object form of a budget with its eight members in declared order. It reads although
// Budget::validate refuses zero turns, because reading checks shape and integer range while the
// limits are a separate step. The text is 158 characters long, and the trailing-text case in
// StoredColumns relies on that length for its column 160.
const std::string kZeroBudget =
    R"({"maxModelTurns":0,"maxToolCalls":0,"maxDurationSeconds":0,"maxCloudImages":0,"maxCostMinorUsd":0,)"
    R"("maxContextTokens":0,"maxTotalTokens":0,"maxOutputTokens":0})";
// The array form of a budget: eight bare numbers matched to the members by position, each at
// 4294967295, the largest value a u32 holds.
const std::string kMaxBudget = "[4294967295,4294967295,4294967295,4294967295,4294967295,4294967295,4294967295,4294967295]";

// Both parameters are spliced in as raw JSON tokens, so a case can send 5.0, "5" with its quotes,
// or a number too large for its member. A string argument therefore has to bring its own quotes.
std::string start_task(const std::string& target, const std::string& consent = "null") {
  return R"({"type":"StartTask","goal":"g","selectedPhotoIds":["a"],"targetCount":)" + target +
         R"(,"budget":)" + kZeroBudget + R"(,"consentId":)" + consent + "}";
}

// The value form of what a command reads as, or the reader's message.
std::string read_command_text(const std::string& text) {
  // The text goes through parse, Ordered, read_command, value and canonical, so one string
  // comparison covers both the reader and the value form. Canonical text has its keys sorted,
  // which lets inputs with different member orders share one expected string.
  try {
    return json::canonical(agent::value(agent::read_command(json::Ordered(json::parse(text)))));
  } catch (const json::JsonError& e) {
    // The prefix keeps a refusal apart from a command's text, and the "ok" cases below look for it
    // at the start of the result.
    return std::string("error: ") + e.what();
  }
}

// Drives the command reader from a table of inputs. A command may come as an object, where `type`
// selects the variant at any position, or as an array whose first element is the tag and whose
// other elements fill the members in declared order. Unknown tags, stray members, wrong lengths
// and wrong kinds must give the exact message listed.
TEST(CommandReader, ReadsEveryFormAndRefusesWithOneMessage) {
  // The expected text has taskId before type because canonical text sorts keys, whichever order
  // the input used.
  const std::string pause = R"({"taskId":"t1","type":"PauseTask"})";
  // Completes an object that the cases leave open: it begins with a comma and brings the closing
  // brace. The cases can then vary the members in front of it.
  const std::string conversation_tail = R"(,"targetCount":3,"budget":)" + kZeroBudget + "}";
  // Left without its closing bracket so that cases can append to it. It holds the tag and ten
  // elements, one short of the eleven declared. Closing it here is accepted and continuation reads
  // as null, while nine or twelve elements are refused with a length that leaves out the tag.
  const std::string conversation_array = R"(["StartConversation",true,null,"g",[],["f"],[],3,)" + kZeroBudget +
                                         R"(,null,null)";
  // The same zero budget as it appears in the value form, with its keys sorted instead of in
  // declared order.
  const std::string zero_value =
      R"({"maxCloudImages":0,"maxContextTokens":0,"maxCostMinorUsd":0,"maxDurationSeconds":0,"maxModelTurns":0,)"
      R"("maxOutputTokens":0,"maxToolCalls":0,"maxTotalTokens":0})";
  // `expected` holds the full canonical text or the full error text. The word "ok" stands for any
  // result that is not an error, for cases where acceptance is the point and the value form would
  // only be noise.
  struct Case {
    std::string input, expected;
  } cases[] = {
      // One command in its object form (members in either order) and its array form.
      {R"({"type":"PauseTask","taskId":"t1"})", pause},
      {R"({"taskId":"t1","type":"PauseTask"})", pause},
      {R"(["PauseTask","t1"])", pause},
      {R"(["PauseTask"])", "error: invalid length 0, expected PauseTask with 1 element"},
      {R"(["PauseTask","t1","t2"])", "error: invalid length 2, expected PauseTask with 1 element"},
      {R"({"type":"PauseTask","taskId":"t1","budget":1})", "error: unknown field `budget`, expected `taskId`"},
      {R"({"type":"startTask","taskId":"t1"})",
       "error: unknown variant `startTask`, expected one of `StartConversation`, `StartCanvasTask`, `StartTask`, "
       "`PauseTask`, `CancelTask`, `ResumeTask`, `SubmitFeedback`, `CloseTask`"},
      {R"({"taskId":"t1"})", "error: missing field `type`"},
      {R"("PauseTask")", "error: invalid type: string \"PauseTask\", expected internally tagged enum TaskCommand"},
      {R"({"type":7})", "error: invalid type: integer `7`, expected variant identifier"},
      {R"(["SubmitFeedback","t1","yes"])", R"({"answer":"yes","taskId":"t1","type":"SubmitFeedback"})"},
      // A conversation's defaults; its value form leaves out the two members at their defaults.
      {R"({"type":"StartConversation","goal":"g","selectedPhotoIds":[],"focusPhotoIds":["f"])" + conversation_tail,
       R"({"budget":)" + zero_value +
           R"(,"consentId":null,"continuation":null,"expectedAccountId":null,"focusPhotoIds":["f"],"goal":"g",)"
           R"("selectedPhotoIds":[],"sourceBoard":null,"targetCount":3,"type":"StartConversation"})"},
      {R"({"type":"StartConversation","goal":"g","selectedPhotoIds":[])" + conversation_tail,
       "error: missing field `focusPhotoIds`"},
      {R"({"type":"StartConversation","allowQueuedRecovery":null,"goal":"g","selectedPhotoIds":[],"focusPhotoIds":[])" +
           conversation_tail,
       "error: invalid type: null, expected a boolean"},
      {R"({"type":"StartConversation","detailPhotoIds":null,"goal":"g","selectedPhotoIds":[],"focusPhotoIds":[])" +
           conversation_tail,
       "error: invalid type: null, expected a sequence"},
      {conversation_array + "]",
       R"({"allowQueuedRecovery":true,"budget":)" + zero_value +
           R"(,"consentId":null,"continuation":null,"expectedAccountId":null,"focusPhotoIds":["f"],"goal":"g",)"
           R"("selectedPhotoIds":[],"sourceBoard":null,"targetCount":3,"type":"StartConversation"})"},
      {conversation_array + R"(,["selection","d1",2]])",
       R"({"allowQueuedRecovery":true,"budget":)" + zero_value +
           R"(,"consentId":null,"continuation":{"id":"d1","kind":"selection","revision":2},"expectedAccountId":null,)"
           R"("focusPhotoIds":["f"],"goal":"g","selectedPhotoIds":[],"sourceBoard":null,"targetCount":3,)"
           R"("type":"StartConversation"})"},
      {R"(["StartConversation",true,null,"g",[],["f"],[],3,)" + kZeroBudget + ",null]",
       "error: invalid length 9, expected StartConversation with 11 elements"},
      {conversation_array + ",null,null]", "error: invalid length 12, expected StartConversation with 11 elements"},
      // The first missing member in declared order.
      {R"({"type":"StartTask","selectedPhotoIds":[],"targetCount":1})", "error: missing field `goal`"},
      {R"({"type":"StartTask","goal":"g","selectedPhotoIds":[],"targetCount":1})", "error: missing field `budget`"},
      // Integer kinds and ranges.
      {start_task("0"), "ok"},
      {start_task("4294967295"), "ok"},
      {start_task("-1"), "error: invalid value: integer `-1`, expected u32"},
      {start_task("4294967296"), "error: invalid value: integer `4294967296`, expected u32"},
      {start_task("5.0"), "error: invalid type: floating point `5.0`, expected u32"},
      {start_task("\"5\""), "error: invalid type: string \"5\", expected u32"},
      {start_task("1", "-3"), "ok"},
      {start_task("1", "9223372036854775808"), "error: invalid value: integer `9223372036854775808`, expected i64"},
      {start_task("1", "2.5"), "error: invalid type: floating point `2.5`, expected i64"},
      // Nested budgets and board sources.
      {R"(["ResumeTask","t",)" + kMaxBudget + "]", "ok"},
      {R"(["ResumeTask","t",[1,2,3,4,5,6,7]])", "error: invalid length 7, expected Budget with 8 elements"},
      {R"(["ResumeTask","t",{"maxModelTurns":0,"maxToolCalls":0,"maxDurationSeconds":0,"maxCloudImages":0,)"
       R"("maxCostMinorUsd":0,"maxTotalTokens":0,"maxOutputTokens":0}])",
       "error: missing field `maxContextTokens`"},
      {R"(["StartCanvasTask","g",[],1,)" + kZeroBudget + R"(,null,["b",3,["n"]]])", "ok"},
      {R"(["StartCanvasTask","g",[],1,)" + kZeroBudget + R"(,null,{"boardId":"b","revision":3,"selectedNodeIds":[],"x":1}])",
       "error: unknown field `x`, expected one of `boardId`, `revision`, `selectedNodeIds`"},
      {R"(["StartCanvasTask","g",[],1,)" + kZeroBudget + R"(,null,"b"])",
       "error: invalid type: string \"b\", expected struct CanvasTaskSource"},
  };
  // Failures print the input, since the table rows have no names of their own.
  for (const Case& c : cases) {
    const std::string got = read_command_text(c.input);
    // rfind with position 0 matches just at the start of the string, so npos here means that the
    // result does not begin with "error".
    if (c.expected == "ok") EXPECT_EQ(got.rfind("error", 0), std::string::npos) << c.input << "\n" << got;
    else EXPECT_EQ(got, c.expected) << c.input;
  }
}

// Two spellings of one request must compare equal and give one fingerprint. The fingerprint is
// taken from the value form, so it depends on that form leaving out members that hold their
// defaults. If a default were written out there, the spelling with explicit defaults could no
// longer be matched by hashing the same text.
TEST(CommandReader, RequestsAreExactAndTheirFingerprintIgnoresKeyOrderAndDefaults) {
  // A request is read from a parsed value directly, without the Ordered wrapper that
  // read_command_text puts around a lone command.
  auto request = [](const std::string& text) { return agent::read_request(json::parse(text)); };
  // Leaves out allowQueuedRecovery and detailPhotoIds, so the reader has to supply false and an
  // empty list.
  const std::string command_a = R"({"type":"StartConversation","goal":"g","selectedPhotoIds":[],"focusPhotoIds":[],)"
                                R"("targetCount":2,"budget":)" + kZeroBudget + "}";
  // The same command with its members in another order and the two defaults spelled out.
  const std::string command_b = R"({"budget":)" + kZeroBudget +
                                R"(,"targetCount":2,"focusPhotoIds":[],"selectedPhotoIds":[],"goal":"g",)"
                                R"("detailPhotoIds":[],"allowQueuedRecovery":false,"type":"StartConversation"})";
  const agent::AgentRequest a = request(R"({"requestId":"r","projectId":"p","command":)" + command_a + "}");
  const agent::AgentRequest b = request(R"({"command":)" + command_b + R"(,"projectId":"p","requestId":"r"})");
  EXPECT_EQ(a, b);
  EXPECT_EQ(store::fingerprint(agent::value(a)), store::fingerprint(agent::value(b)));
  // The members are absent from the value form, not present with false or an empty list. That
  // absence is what lets the two fingerprints above agree.
  EXPECT_EQ(agent::value(a)["command"].count("allowQueuedRecovery"), 0u);
  EXPECT_EQ(agent::value(a)["command"].count("detailPhotoIds"), 0u);
  // The request has an array form too, and its command may be an array nested in it.
  EXPECT_EQ(request(R"(["r","p",["CloseTask","t"]])").command, agent::TaskCommand(agent::CloseTask{"t"}));
  try {
    // An object request may carry a command in array form. The refusal here comes from `extra`, so
    // its message lists the members of the request and not those of the command.
    request(R"({"requestId":"r","projectId":"p","command":["CloseTask","t"],"extra":1})");
    // Reached when nothing was thrown. The try block is used in place of EXPECT_THROW because the
    // message is checked as well.
    ADD_FAILURE();
  } catch (const json::JsonError& e) {
    EXPECT_STREQ(e.what(), "unknown field `extra`, expected one of `requestId`, `projectId`, `command`");
  }
}

// Selects the type that read_column passes to agent::parse, so one table can hold cases for
// several column types.
enum class Column { Outcome, Budget, Usage, Strings, Task, ToolResult };

// The value form of what a stored column reads as, or the AppError's code and message.
std::string read_column(Column column, const std::string& text) {
  // Goes from text through agent::parse to the value form and its canonical text. Unlike the
  // command reader, parse reports a refusal as an AppError, so a JsonError escaping from it would
  // fail the test instead of being turned into text.
  try {
    switch (column) {
      case Column::Outcome: return json::canonical(agent::value(agent::parse<agent::ModelOutcome>(text)));
      case Column::Budget: return json::canonical(agent::value(agent::parse<agent::Budget>(text)));
      case Column::Usage: return json::canonical(agent::value(agent::parse<agent::Usage>(text)));
      case Column::Strings: return json::canonical(json::Value(agent::parse<std::vector<std::string>>(text)));
      case Column::Task: return json::canonical(agent::value(agent::parse<agent::Task>(text)));
      case Column::ToolResult: return json::canonical(agent::value(agent::parse<agent::ToolResult>(text)));
    }
  } catch (const AppError& e) {
    // Checked for each refusal in the table: the same stored text would fail again, so the error
    // must not invite another try.
    EXPECT_FALSE(e.retriable());
    return e.code() + " " + e.message();
  }
  // The six enumerators return inside the switch and the handler returns too, so this line is left
  // for a value outside the enumeration.
  return "";
}

// `extra` lands after the last member and has to begin with its own comma. With `provider` false
// the providerId member disappears. The text leaves out memoryRevision, question and consentId as
// well, so the cases that expect "ok" also show that a stored task may lack them.
std::string task_text(const std::string& extra, bool provider = true) {
  return R"({"id":"t","projectId":"p","goal":"g","baseRevision":3,"allowedPhotoIds":[],"selectedPhotoIds":[],)"
         R"("targetCount":1,"state":"queued","reason":"r","budget":)" + kZeroBudget +
         R"(,"usage":{"modelTurns":0,"toolCalls":0,"inputEstimate":0,"outputEstimate":0,"cloudImages":0,)"
         R"("costMinorUsd":0},"elapsedMs":0,"finalDraftIds":[],"pending":null,)" +
         (provider ? R"("providerId":"mock",)" : "") + R"("createdAt":"c","updatedAt":"u")" + extra + "}";
}

// A position is given for faults in the JSON text, a bad or missing tag, and a whole value of the
// wrong type. Faults in members or elements have none. For a tag or type fault the column is the
// last character of the value: {"a":1} gives 7. Extra members are refused for outcomes, tool calls
// and budgets but ignored for usage, tasks and tool results.
TEST(StoredColumns, ReadStrictlyWithPositionsOnlyForTheTextItself) {
  // The code, a space and the fixed start of the message, joined in the way read_column joins
  // them. The reader's own words follow it.
  const std::string bad = "VALIDATION_ERROR 数据契约不合法：";
  struct Case {
    Column column;
    std::string text, expected;
  } cases[] = {
      {Column::Outcome, R"({"kind":"no_action","reason":""})", R"({"kind":"no_action","reason":""})"},
      {Column::Outcome, R"( ["final_drafts",[],"done"] )", R"({"draft_ids":[],"kind":"final_drafts","summary":"done"})"},
      {Column::Outcome, R"({"calls":[],"kind":"tool_calls"})", R"({"calls":[],"kind":"tool_calls"})"},
      {Column::Outcome, R"({"kind":"tool_calls","calls":[{"callId":"c","name":"n","args":null},["d","m",{"b":1,"a":2}]]})",
       R"({"calls":[{"args":null,"callId":"c","name":"n"},{"args":{"a":2,"b":1},"callId":"d","name":"m"}],)"
       R"("kind":"tool_calls"})"},
      {Column::Outcome, R"({"kind":"tool_calls","calls":[{"callId":"c","name":"n"}]})", bad + "missing field `args`"},
      {Column::Outcome, R"({"kind":"tool_calls","calls":[{"callId":"c","name":"n","args":1,"id":"x"}]})",
       bad + "unknown field `id`, expected one of `callId`, `name`, `args`"},
      {Column::Outcome, R"({"kind":"NoAction","reason":"x"})",
       bad + "unknown variant `NoAction`, expected one of `tool_calls`, `needs_input`, `final_drafts`, `no_action` "
             "at line 1, column 32"},
      {Column::Outcome, "{\"reason\":\"x\"}\n", bad + "missing field `kind` at line 1, column 14"},
      {Column::Outcome, "\n\"no_action\"", bad + "invalid type: string \"no_action\", expected internally tagged enum "
                                                 "ModelOutcome at line 2, column 11"},
      {Column::Outcome, R"({"kind":"no_action","reason":"x"}y)",
       bad + "Unexpected text after the JSON value at line 1, column 34."},
      {Column::Outcome, R"({"kind":"no_action","reason":"a","reason":"b"})", bad + "Duplicate key \"reason\" at line 1, column 34."},
      {Column::Outcome, R"({"kind":"no_action","why":"x"})", bad + "unknown field `why`, expected `reason`"},
      {Column::Outcome, R"({"kind":"no_action","reason":"x","extra":1})", bad + "unknown field `extra`, expected `reason`"},
      {Column::Outcome, R"({"kind":"needs_input"})", bad + "missing field `question`"},
      {Column::Outcome, R"({"kind":"final_drafts","draft_ids":[]})", bad + "missing field `summary`"},
      {Column::Budget, kZeroBudget.substr(0, kZeroBudget.size() - 1) + R"(,"extra":1})",
       bad + "unknown field `extra`, expected one of `maxModelTurns`, `maxToolCalls`, `maxDurationSeconds`, "
             "`maxCloudImages`, `maxCostMinorUsd`, `maxContextTokens`, `maxTotalTokens`, `maxOutputTokens`"},
      {Column::Budget, kZeroBudget + " x", bad + "Unexpected text after the JSON value at line 1, column 160."},
      {Column::Usage, R"({"modelTurns":1,"toolCalls":2,"inputEstimate":3,"outputEstimate":4,"cloudImages":5,"costMinorUsd":6,"x":[]})",
       R"({"cloudImages":5,"costMinorUsd":6,"inputEstimate":3,"modelTurns":1,"outputEstimate":4,"toolCalls":2})"},
      {Column::Usage, R"({"modelTurns":1})", bad + "missing field `toolCalls`"},
      {Column::Strings, " [] ", "[]"},
      {Column::Strings, R"({"a":1})", bad + "invalid type: map, expected a sequence at line 1, column 7"},
      {Column::Strings, R"(["a",1])", bad + "invalid type: integer `1`, expected a string"},
      {Column::Task, task_text(R"(,"surplus":true)"), "ok"},
      {Column::Task, task_text(""), "ok"},
      {Column::Task, task_text("", false), bad + "missing field `providerId`"},
      {Column::ToolResult, R"({"callId":"c","ok":true,"observationRefs":[],"durationMs":5,"billingEstimate":0,"x":1})",
       R"({"billingEstimate":0,"callId":"c","durationMs":5,"error":null,"observationRefs":[],"ok":true,"result":null})"},
      {Column::ToolResult, R"({"callId":"c","ok":true,"observationRefs":[],"durationMs":5})",
       bad + "missing field `billingEstimate`"},
  };
  // For a column with a position the number can be counted in the input: in the duplicate key case
  // the second "reason" opens at character 34, and 34 is also where the stray y stands after a
  // value of 33 characters.
  for (const Case& c : cases) {
    const std::string got = read_column(c.column, c.text);
    // A refusal starts with its code, so the absence of VALIDATION_ERROR at the start means that
    // the task was read.
    if (c.expected == "ok") EXPECT_EQ(got.rfind("VALIDATION_ERROR", 0), std::string::npos) << c.text << "\n" << got;
    else EXPECT_EQ(got, c.expected) << c.text;
  }
  // A stored task without `memoryRevision` reads with 0, and a pending outcome inside it reads by the
  // outcome's own rules.
  EXPECT_EQ(agent::parse<agent::Task>(task_text("")).memoryRevision, 0);
  // Starts from a task whose pending member is null and swaps in outcomes by editing the text, so
  // everything around the outcome stays the same.
  const std::string with_pending = task_text("");
  const std::string pending = R"("pending":{"kind":"no_action","reason":"r"})";
  std::string text = with_pending;
  // 14 is the length of "pending":null with its quotes: 9 for the key, 1 for the colon and 4 for
  // null. Another number would leave part of the old member behind or cut into the next one.
  text.replace(text.find(R"("pending":null)"), 14, pending);
  EXPECT_EQ(agent::parse<agent::Task>(text).pending, agent::ModelOutcome(agent::NoActionOutcome{"r"}));
  // Finds the fragment put in above and replaces it with an outcome that lacks its reason.
  text.replace(text.find(pending), pending.size(), R"("pending":{"kind":"no_action"})");
  // The message is the outcome's own and carries no position, since the fault lies in a member
  // inside the task.
  EXPECT_EQ(read_column(Column::Task, text), bad + "missing field `reason`");
}

// The text form follows declared order, unlike the sorted value form, and what it writes must be
// accepted by agent::parse and compare equal to the record it came from.
TEST(RecordForms, TextFormKeepsDeclaredOrderAndReadsBack) {
  const AppError error = AppError::database("disk full");
  // failure takes the call's id and the error, sets ok to false and leaves the result null, the
  // references empty and both numbers at zero.
  const agent::ToolResult failed = agent::failure("call-1", error);
  // The error object here spells its flag `retryable`, while AppError::to_json writes `retriable`.
  // The two shapes are separate, so a change to one does not carry over to the other.
  EXPECT_EQ(json::write(agent::text(failed)),
            R"({"callId":"call-1","ok":false,"result":null,"error":{"code":"DATABASE","retryable":true,)"
            R"("message":"本地数据库操作失败：disk full"},"observationRefs":[],"durationMs":0,"billingEstimate":0})");
  EXPECT_EQ(agent::parse<agent::ToolResult>(json::write(agent::text(failed))), failed);

  // Sets a few members and leaves the rest at their defaults, so the round trip covers empty
  // strings, zeros and the optional members together.
  agent::Task task;
  task.id = "t";
  task.state = "needs_input";
  task.question = "which?";
  task.pending = agent::FinalDraftsOutcome{{"d1"}, "s"};
  // A negative id passes because consentId is a signed 64-bit number, in contrast to the u32
  // members.
  task.consentId = -2;
  const std::string text = json::write(agent::text(task));
  // Unset members are still written, here as empty strings and zeros. memoryRevision follows
  // baseRevision although stored text may lack it.
  EXPECT_EQ(text.rfind(R"({"id":"t","projectId":"","goal":"","baseRevision":0,"memoryRevision":0,"allowedPhotoIds")", 0), 0u);
  // The tag comes first in the text form, whereas the sorted value form of the same outcome starts
  // with draft_ids.
  EXPECT_NE(text.find(R"("pending":{"kind":"final_drafts","draft_ids":["d1"],"summary":"s"})"), std::string::npos);
  EXPECT_EQ(agent::parse<agent::Task>(text), task);

  // DraftItem is strict: an extra key or a missing rationale fails.
  EXPECT_EQ(agent::read_draft_item(json::parse_ordered(R"({"photo_id":"a","proposed_action":"keep","position":2,"rationale":""})")),
            (agent::DraftItem{"a", "keep", 2, ""}));
  // This item is complete apart from the extra key, so the throw can come from nothing else.
  EXPECT_THROW(agent::read_draft_item(json::parse_ordered(
                   R"({"photo_id":"a","proposed_action":"keep","position":2,"rationale":"","x":1})")),
               json::JsonError);
  EXPECT_THROW(agent::read_draft_item(json::parse_ordered(R"({"photo_id":"a","proposed_action":"keep","position":2})")),
               json::JsonError);
  // ProtocolMessage ignores what it does not list.
  EXPECT_EQ(agent::read_protocol_message(json::parse_ordered(R"({"kind":"model","body":{"b":1,"a":null},"x":1})")),
            (agent::ProtocolMessage{"model", json::Value{{"a", nullptr}, {"b", 1}}}));
}

// A view goes out with its optional members written as null instead of left out, and it carries
// less than the stored task does.
TEST(RecordForms, ViewsWriteEveryKeyInOrder) {
  agent::TaskView view;
  view.id = "t";
  // The four values fill id, kind, summary and createdAt in that order, as the expected text below
  // shows.
  view.steps.push_back({4, "state", "s", "c"});
  const std::string text = json::write(agent::text(view));
  EXPECT_EQ(text.rfind(R"({"memoryTrace":null,"photoJudgments":[],"queueCancellation":null,)", 0), 0u);
  for (const char* member : {R"("question":null)", R"("budgetIssue":null)", R"("canvasSource":null)",
                             R"("steps":[{"id":4,"kind":"state","summary":"s","createdAt":"c"}])"})
    EXPECT_NE(text.find(member), std::string::npos) << member;
  // A task has both projectId and pending, but its view must show neither. The search covers the
  // whole text, so it would also catch them inside a nested object.
  EXPECT_EQ(text.find("projectId"), std::string::npos);
  EXPECT_EQ(text.find("pending"), std::string::npos);
  // One default draft is enough to pin its keys, their order and the written forms of an empty
  // list and an unset adoption.
  agent::AgentProjection projection;
  projection.drafts.push_back({});
  EXPECT_EQ(json::write(agent::text(projection)),
            R"({"tasks":[],"drafts":[{"id":"","projectId":"","taskId":"","title":"","baseRevision":0,"revision":0,)"
            R"("state":"","stale":false,"summary":"","items":[],"createdAt":"","adoption":null}]})");
  // An absent text is written as null, so the key is there in either case.
  EXPECT_EQ(json::write(agent::text(agent::ChatJobView{"done", std::nullopt})), R"({"state":"done","text":null})");
}

// Probes both ends of each range and the first value beyond each end.
TEST(BudgetValidation, EveryLimitHasItsInclusiveRange) {
  // The smallest accepted budget, in declared order: turns, calls and seconds start at 1, cloud
  // images and cost at 0, and the three token limits at 128.
  const agent::Budget valid{1, 1, 1, 0, 0, 128, 128, 128};
  EXPECT_NO_THROW(valid.validate());
  // The largest accepted value of each limit, all at once.
  EXPECT_NO_THROW((agent::Budget{200, 1000, 7200, 100, 100000, 256000, 2000000, 16000}.validate()));
  // A pointer to member names the limit to change, so one loop can serve all eight. Cloud images
  // and cost have a single case each, because their lower end is 0 and an unsigned number cannot
  // go below it.
  struct Case {
    std::uint32_t agent::Budget::*field;
    std::uint32_t value;
  } refused[] = {
      {&agent::Budget::maxModelTurns, 0},        {&agent::Budget::maxModelTurns, 201},
      {&agent::Budget::maxToolCalls, 0},         {&agent::Budget::maxToolCalls, 1001},
      {&agent::Budget::maxDurationSeconds, 0},   {&agent::Budget::maxDurationSeconds, 7201},
      {&agent::Budget::maxCloudImages, 101},     {&agent::Budget::maxCostMinorUsd, 100001},
      {&agent::Budget::maxContextTokens, 127},   {&agent::Budget::maxContextTokens, 256001},
      {&agent::Budget::maxTotalTokens, 127},     {&agent::Budget::maxTotalTokens, 2000001},
      {&agent::Budget::maxOutputTokens, 127},    {&agent::Budget::maxOutputTokens, 16001},
  };
  for (const Case& c : refused) {
    // A fresh copy each round keeps one limit out of range at a time. Without it, an earlier bad
    // value would make the later cases pass for the wrong reason.
    agent::Budget b = valid;
    b.*c.field = c.value;
    try {
      b.validate();
      ADD_FAILURE() << c.value;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "VALIDATION_ERROR");
      // One message serves all limits, so it does not tell which one was out of range.
      EXPECT_EQ(e.message(), "预算超出允许范围");
      EXPECT_FALSE(e.retriable());
    }
  }
}

// A known label comes back unchanged, and anything else gives an empty result instead of an
// exception.
TEST(EvidenceTier, AcceptsOnlyTheFourLabels) {
  for (const char* label : {"current_page_tier", "current_detail_tier", "other_prompt_version", "other_tool"})
    EXPECT_EQ(agent::tier(label), label);
  // Covers a label in the wrong case, an unknown word and values that are not strings. The last
  // group matters because the argument is raw JSON, so the kind has to be checked before the text
  // is read.
  for (const json::Value& other : {json::Value("Current_Page_Tier"), json::Value("page"), json::Value(1),
                                   json::Value(nullptr), json::Value::object()})
    EXPECT_FALSE(agent::tier(other)) << other.dump();
}

}  // namespace

}  // namespace types_test
