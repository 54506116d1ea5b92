/*
 * Runs v2 command envelopes through pipeline::execute_v2_command against a seeded project store,
 * then checks the JSON reply and what reached the database. The fixture builds envelopes with
 * fresh ids and reads revision, decisions and sequence back through SQL, so a test compares stored
 * state with the reply. Refusals expected to write nothing are mostly proved by comparing a full
 * database dump before and after. Most failures come back as replies with ok false, while an
 * unknown principal, an unknown project or a closed database surfaces as a thrown AppError. The
 * last test calls pipeline::execute directly, to hand it an authority that differs from the stored
 * one.
 */
#include "pipeline/v2_bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/domain.h"
#include "support/project_store.h"

namespace v2_bridge_test {

using namespace halvesta;
using json::Value;

namespace {

constexpr std::uint64_t kNow = 1'767'225'600'000;
const char* const kContract = "命令不符合 v2.0 契约";
// Shared by PERMISSION_DENIED and AUTHORITY_MISMATCH replies, so only the error code tells the two
// apart.
const char* const kRefused = "命令未获执行：权限或项目权威校验失败";

}  // namespace

// Project "proj-1" at revision 4 with photos a, b, c kept in this sequence order and d undecided;
// project "proj-2" with photo q1.
class V2BridgeTest : public ::testing::Test {
 protected:
  V2BridgeTest() {
    db_.add_project("proj-1", 4);
    db_.add_project("proj-2");
    db_.add_photos("proj-1", {"a", "b", "c", "d"});
    db_.add_photos("proj-2", {"q1"});
    // The three kept decisions match the three sequence rows inserted next; d gets neither, which
    // lets tests keep, add or remove it from a clean start.
    for (const char* id : {"a", "b", "c"}) db_.set_decision("proj-1", id, "keep");
    db_.exec(
        "INSERT INTO sequence_items(project_id,photo_id,position,updated_at) VALUES"
        "('proj-1','a',0,'t'),('proj-1','b',1,'t'),('proj-1','c',2,'t')");
  }

  // A valid envelope with fresh ids.
  Value envelope(const char* kind, const char* payload, std::int64_t expected_revision = -1) {
    // Advances first, so the first envelope of a test carries cmd-1001 and key-1001. Both ids must
    // be new each time, or the command would be taken for a replay or conflict with an earlier
    // one.
    ++n_;
    Value e = Value::object();
    e["version"] = "2.0";
    e["command_id"] = "cmd-" + std::to_string(1000 + n_);
    e["workspace_id"] = "local-workspace";
    e["project_id"] = "proj-1";
    // The default of -1 means the revision stored at the moment the envelope is built, not when it
    // is run. An envelope held back while another command moves the project on is therefore stale.
    // Since this queries the database, envelopes must be built while the store is open.
    e["expected_revision"] = expected_revision >= 0 ? expected_revision : revision();
    e["idempotency_key"] = "key-" + std::to_string(1000 + n_);
    e["kind"] = kind;
    e["payload"] = json::parse(payload);
    return e;
  }

  // Returns refusals as ordinary values but lets AppError escape, so tests that expect a throw
  // wrap the call in try.
  Value run(const Value& e) { return pipeline::execute_v2_command(db_.store(), e, "local-owner", kNow); }

  std::int64_t revision() { return db_.scalar_int("SELECT revision FROM projects WHERE id='proj-1'"); }
  std::string status(const char* photo) {
    // Looks up by photo id alone, which works because the fixture gives no two projects the same
    // photo id.
    return db_.scalar(std::string("SELECT status FROM photo_decisions WHERE photo_id='") + photo + "'");
  }
  std::string sequence() {
    // The inner SELECT puts the rows in position order before they are joined, and COALESCE turns
    // the NULL that group_concat gives for no rows into an empty string.
    return db_.scalar("SELECT COALESCE(group_concat(photo_id,','),'') FROM (SELECT photo_id FROM sequence_items "
                      "WHERE project_id='proj-1' ORDER BY position)");
  }
  halvesta::testing::ProjectStore db_;
  int n_ = 0;
};

// Checks a refusal reply in full. Leaving out the revision does not skip that check: it demands a
// null revision in the reply, so a caller expecting a conflict to report the current revision must
// pass it.
void expect_refused(const Value& reply, const char* code, const std::string& message,
                    std::optional<std::int64_t> revision = std::nullopt) {
  // Adds the whole reply to any failure message below, since the separate checks would otherwise
  // show only one member each.
  SCOPED_TRACE(json::canonical(reply));
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"]["code"], code);
  EXPECT_EQ(reply["error"]["message"], message);
  if (revision)
    EXPECT_EQ(reply["revision"], *revision);
  else
    EXPECT_TRUE(reply["revision"].is_null());
}

TEST_F(V2BridgeTest, EnvelopesThatBreakTheContractGetTheValidationReply) {
  // One exact text serves all the broken envelopes: command_id stays empty even when the envelope
  // carried a well-formed one, and the revision is null.
  const std::string refused =
      R"({"command_id":"","error":{"code":"VALIDATION_ERROR","message":"命令不符合 v2.0 契约"},"ok":false,"revision":null})";
  std::vector<Value> cases;
  for (const char* text : {"[]", "null", "\"envelope\"", "5", "{}"}) cases.push_back(json::parse(text));
  const char* const move = R"({"sequence_id":"s","item_id":"a","to_index":1})";
  // Starts from a valid move and replaces one value through a JSON pointer. Writing to a path that
  // does not exist creates it, which is how /note and /payload/extra become unknown members. Each
  // result has one defect, so a refusal can be put down to that defect.
  auto changed = [&](const char* pointer, const char* value) {
    Value e = envelope("sequence.move_item", move);
    e[Value::json_pointer(pointer)] = json::parse(value);
    return e;
  };
  cases.push_back(changed("/note", "\"hello\""));                  // unknown member
  cases.push_back(changed("/payload/extra", "1"));                 // unknown payload member
  // The text "4" spells the current revision, so only its type can cause the refusal.
  cases.push_back(changed("/expected_revision", "\"4\""));          // wrong type
  cases.push_back(changed("/expected_revision", "4.5"));            // a fraction
  // Too large for the contract itself. An index that is merely past the end of the sequence passes
  // this stage and gets a more specific message, as SequenceKinds shows.
  cases.push_back(changed("/payload/to_index", "1000000"));         // out of range
  cases.push_back(changed("/payload/to_index", "-1"));
  cases.push_back(changed("/kind", "\"sequence.swap_item\""));
  cases.push_back(changed("/project_id", "7"));
  Value no_project = envelope("sequence.move_item", move);
  no_project.erase("project_id");
  cases.push_back(no_project);
  // Taken after the envelopes are built, so the comparison covers just the runs in the loop.
  const std::string before = db_.dump();
  for (const Value& e : cases) EXPECT_EQ(json::canonical(run(e)), refused) << json::canonical(e);
  EXPECT_EQ(db_.dump(), before);

  // -0.0 and 1.0 are integers on the wire: the move runs with to_index 0 ...
  Value e = changed("/payload/to_index", "-0.0");
  // Set as a floating-point value equal to the current revision 4; it must be accepted where 4.5
  // was refused.
  e["expected_revision"] = 4.0;
  const Value moved = run(e);
  EXPECT_EQ(moved["ok"], true) << json::canonical(moved);
  EXPECT_EQ(sequence(), "a,b,c");  // a moved to where it was: no change
  // Builds a new envelope, which takes fresh ids and reads the revision again, so the result does
  // not depend on whether the move that changed nothing raised it.
  e = changed("/payload/item_id", "\"c\"");
  // Here negative zero is a native double, while the previous move got it by parsing text. Moving
  // c to 0 turns a,b,c into c,a,b, so the index visibly took effect.
  e["payload"]["to_index"] = -0.0;
  EXPECT_EQ(run(e)["ok"], true);
  EXPECT_EQ(sequence(), "c,a,b");
  // ... and -0.0 as the expected revision is revision 0, which is stale.
  e = envelope("comment.add", R"({"body":"x","anchor":{"type":"photo","photo_id":"a","x":0,"y":1.0}})");
  e["expected_revision"] = -0.0;
  expect_refused(run(e), "REVISION_CONFLICT", "项目版本已更新，请刷新后重试", revision());
}

// These two failures leave as exceptions, not as refusal replies. FAIL() after each call catches
// the case where the call returns normally.
TEST_F(V2BridgeTest, TheCallFailsForAStrangePrincipalOrAnUnknownProject) {
  const Value e = envelope("comment.resolve", R"({"thread_id":"t","state":"RESOLVED"})");
  try {
    pipeline::execute_v2_command(db_.store(), e, "user", kNow);
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.code(), "PERMISSION_DENIED");
    EXPECT_EQ(error.message(), "未知的受信主体标识：user");
  }
  Value elsewhere = e;
  elsewhere["project_id"] = "nope";
  try {
    run(elsewhere);
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.code(), "NOT_FOUND");
    EXPECT_EQ(error.message(), "项目不存在");
  }
}

TEST_F(V2BridgeTest, NoDatabaseAccessBeforeThePrincipalAndTheEnvelopeAreAccepted) {
  // Must be built before the store is closed, because envelope() reads the project revision.
  const Value e = envelope("comment.resolve", R"({"thread_id":"t","state":"RESOLVED"})");
  db_.store().close();  // any database access now fails
  EXPECT_THROW(
      {
        try {
          pipeline::execute_v2_command(db_.store(), e, "user", kNow);
        } catch (const AppError& error) {
          // Checks the code and then rethrows, because EXPECT_THROW still has to see the
          // exception. A DATABASE code here would mean the store was touched before the principal
          // was checked.
          EXPECT_EQ(error.code(), "PERMISSION_DENIED");
          throw;
        }
      },
      AppError);
  // A contract reply from a closed store shows that the envelope is judged without reading the
  // database.
  EXPECT_EQ(run(Value::array())["error"]["message"], kContract);
  try {
    run(e);
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.code(), "DATABASE");  // the valid envelope did reach the store
  }
}

TEST_F(V2BridgeTest, SelectionKindsRunAsGuiCommandsWithOneAuditTrail) {
  struct Case {
    const char* state;
    const char* status;
  };
  // Order matters: KEEP appends d to the sequence and REJECT removes it, so the sequence check
  // after the loop covers both effects. Each pass raises the revision by one, from 4 to 7 in all.
  for (const Case c : {Case{"KEEP", "keep"}, Case{"REJECT", "reject"}, Case{"UNDECIDED", "undecided"}}) {
    SCOPED_TRACE(c.state);
    const std::int64_t before = revision();
    const Value e = envelope("photo.set_selection",
                             (std::string(R"({"photo_ids":["d"],"selection_state":")") + c.state + "\"}").c_str());
    const Value r = run(e);
    const std::string id = e["command_id"];
    EXPECT_EQ(json::canonical(r),
              R"({"command_id":")" + id + R"(","error":null,"ok":true,"revision":)" + std::to_string(before + 1) + "}");
    EXPECT_EQ(status("d"), c.status);
    // The receipt stores the same canonical text as the reply, so the reply's format is also a
    // stored format.
    EXPECT_EQ(db_.scalar("SELECT result_json FROM v2_command_receipts WHERE command_id='" + id + "'"),
              json::canonical(r));
    // The v2 command id is also the id in command_events, and exactly one row may carry it; a
    // second would mean the command was logged twice.
    EXPECT_EQ(db_.scalar_int("SELECT COUNT(*) FROM command_events WHERE command_id='" + id + "'"), 1);
  }
  EXPECT_EQ(sequence(), "a,b,c");  // d was kept, appended, then taken out again
}

TEST_F(V2BridgeTest, AReplayAnswersTheFirstReplyAndWritesNothing) {
  // Expects revision 4 and raises the project to 5. The comment then expects 5 and leaves it
  // there, and the reject of a raises it to 6, so both earlier envelopes are stale when they are
  // replayed.
  const Value first = envelope("photo.set_selection", R"({"photo_ids":["d"],"selection_state":"KEEP"})");
  const Value reply = run(first);
  ASSERT_EQ(reply["ok"], true);
  const Value comment = envelope("comment.add", R"({"body":"x","anchor":{"type":"photo","photo_id":"a","x":0,"y":0}})");
  const Value commented = run(comment);
  ASSERT_EQ(commented["ok"], true);
  const Value other = envelope("photo.set_selection", R"({"photo_ids":["a"],"selection_state":"REJECT"})");
  ASSERT_EQ(run(other)["ok"], true);  // the project moves on: `first` is now stale

  const std::string before = db_.dump();
  EXPECT_EQ(json::canonical(run(first)), json::canonical(reply));
  EXPECT_EQ(json::canonical(run(comment)), json::canonical(commented));  // replayed before its revision is checked
  EXPECT_EQ(db_.dump(), before);

  // The same ids for a different request.
  Value traced = first;
  // An added trace id passes the contract but makes the request a different one, so it conflicts
  // instead of replaying.
  traced["client_trace_id"] = "trace-1";
  Value payload = first;
  payload["payload"]["selection_state"] = "REJECT";
  Value mixed = first;
  // Pairs the command id of one finished command with the key of another; both are known, but not
  // together.
  mixed["idempotency_key"] = other["idempotency_key"];
  // Has a new command id and the current revision, so the reused idempotency key alone is enough
  // to conflict.
  Value same_key = envelope("photo.set_selection", R"({"photo_ids":["d"],"selection_state":"KEEP"})");
  same_key["idempotency_key"] = first["idempotency_key"];
  for (const Value& e : {traced, payload, mixed, same_key})
    expect_refused(run(e), "IDEMPOTENCY_CONFLICT", "命令 ID 或幂等键已用于不同请求");
  EXPECT_EQ(db_.dump(), before);

  // A replay is authorised first.
  db_.exec(
      "INSERT INTO v2_promotions(id,project_id,initiated_by,state,from_revision,created_at,updated_at) "
      "VALUES('pr','proj-1','local-owner','pending',6,'t','t')");
  // The receipt for this command still exists, but the pending promotion is noticed first, so the
  // stored reply is not handed out.
  expect_refused(run(first), "AUTHORITY_MISMATCH", kRefused);
}

TEST_F(V2BridgeTest, SequenceKinds) {
  // The index is the final position once the item has been taken out: a leaves a,b,c and lands at
  // 2, giving b,c,a.
  const Value moved = run(envelope("sequence.move_item", R"({"sequence_id":"s","item_id":"a","to_index":2})"));
  EXPECT_EQ(moved["ok"], true) << json::canonical(moved);
  EXPECT_EQ(moved["revision"], 5);
  EXPECT_EQ(sequence(), "b,c,a");

  struct Case {
    const char* kind;
    const char* payload;
    const char* message;
  };
  // The sequence holds three items here, so a move accepts 0 to 2 while an add accepts 0 to 3,
  // where 3 appends. Adding d at 3 is refused only because d is not kept; at 4 the range message
  // appears although d is still not kept, so the range is checked first.
  const Case refusals[] = {
      {"sequence.move_item", R"({"sequence_id":"s","item_id":"a","to_index":3})", "to_index 超出序列范围"},
      {"sequence.move_item", R"({"sequence_id":"s","item_id":"d","to_index":0})", "item 不在当前序列"},
      {"sequence.remove_item", R"({"sequence_id":"s","item_id":"d"})", "item 不在当前序列"},
      {"sequence.add_item", R"({"sequence_id":"s","photo_id":"q1","to_index":0})", "照片不属于项目"},
      {"sequence.add_item", R"({"sequence_id":"s","photo_id":"a","to_index":0})", "照片已在序列中（应使用 move_item）"},
      {"sequence.add_item", R"({"sequence_id":"s","photo_id":"d","to_index":0})",
       "add_item 需先经 photo.set_selection 置为 keep；组合写入在 M5 扩展"},
      {"sequence.add_item", R"({"sequence_id":"s","photo_id":"d","to_index":3})",
       "add_item 需先经 photo.set_selection 置为 keep；组合写入在 M5 扩展"},
      {"sequence.add_item", R"({"sequence_id":"s","photo_id":"d","to_index":4})", "to_index 超出可插入范围"},
  };
  const std::string before = db_.dump();
  // Each envelope is built inside the loop with the current revision, so none of these can be
  // refused as stale.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.payload);
    expect_refused(run(envelope(c.kind, c.payload)), "VALIDATION_ERROR", c.message);
  }
  EXPECT_EQ(db_.dump(), before);

  const Value removed = run(envelope("sequence.remove_item", R"({"sequence_id":"s","item_id":"c"})"));
  EXPECT_EQ(removed["revision"], 6);
  // Removing an item from the sequence also resets its decision, which keeps kept photos and
  // sequence rows in step.
  EXPECT_EQ(status("c"), "undecided");
  EXPECT_EQ(sequence(), "b,a");

  // A stale revision is the GUI pipeline's own refusal, with the current revision.
  const Value stale = run(envelope("sequence.move_item", R"({"sequence_id":"s","item_id":"a","to_index":0})", 5));
  EXPECT_EQ(stale["ok"], false);
  EXPECT_EQ(stale["error"]["code"], "REVISION_CONFLICT");
  EXPECT_EQ(stale["revision"], 6);
  EXPECT_EQ(sequence(), "b,a");
}

TEST_F(V2BridgeTest, ProposalsAreCreatedSubmittedAndAppliedOrDiscarded) {
  // Written against a,b,c at revision 4. The spaces around the title are there to show that it is
  // stored trimmed.
  const char* const ops = R"({"base_revision":4,"title":" Open with c ","operations":[
      {"operation_id":"o1","photo_id":"c","op":"move","to_index":0},
      {"operation_id":"o2","photo_id":"d","op":"add","to_index":3,"reason":"closing frame"}]})";
  const Value created = run(envelope("proposal.create", ops));
  ASSERT_EQ(created["ok"], true) << json::canonical(created);
  // Creating a proposal leaves the project revision at 4; the proposal has its own revision,
  // starting at 1, which later commands must quote.
  EXPECT_EQ(created["revision"], 4);
  EXPECT_EQ(created["proposal_revision"], 1);
  const std::string id = created["proposal_id"];
  const std::string nonce = created["approval_nonce"];
  EXPECT_EQ(db_.scalar("SELECT author || '|' || title || '|' || state FROM proposals WHERE id='" + id + "'"),
            "user:local-owner|Open with c|draft");
  const Value other = run(envelope("proposal.create", ops));
  // Equal content still gets a separate nonce, so an approval belongs to one proposal.
  EXPECT_NE(other["approval_nonce"], created["approval_nonce"]);

  // Sends proposal revision 1 each time, which is right only for a proposal that has not been
  // submitted yet.
  auto submit = [&](const Value& proposal) {
    return run(envelope(
        "proposal.submit",
        (R"({"proposal_id":")" + proposal["proposal_id"].get<std::string>() + R"(","expected_proposal_revision":1})")
            .c_str()));
  };
  const Value submitted = submit(created);
  EXPECT_EQ(submitted["state"], "submitted");
  EXPECT_EQ(submitted["proposal_revision"], 2);
  EXPECT_EQ(submitted["revision"], 4);
  // The proposal is now at revision 2, so the quoted 1 is outdated as well, but the state is what
  // gets reported.
  expect_refused(submit(created), "INVALID_TRANSITION", "提案状态为 submitted，不能执行此操作");
  ASSERT_EQ(submit(other)["ok"], true);

  // Quotes proposal revision 2, so it fits only after a submit. The accepted list is pasted in as
  // raw JSON, and the nonce is the one returned on creation.
  auto apply = [&](const Value& proposal, const char* accepted, std::int64_t expected = -1) {
    return run(envelope("proposal.apply",
                        (R"({"proposal_id":")" + proposal["proposal_id"].get<std::string>() +
                         R"(","expected_proposal_revision":2,"accepted_operation_ids":)" + accepted +
                         R"(,"approval_nonce":")" + proposal["approval_nonce"].get<std::string>() + "\"}")
                            .c_str(),
                        expected));
  };
  // The refused attempt must leave the proposal submitted, since the same one is applied further
  // down.
  expect_refused(apply(created, R"(["o2"])", 3), "REVISION_CONFLICT", "项目已更新；请刷新并基于新版本重建提案", 4);

  // Accepting no operations is a valid decision that discards the proposal, so the reply has ok
  // true with nothing applied.
  const Value discarded = apply(other, "[]");
  ASSERT_EQ(discarded["ok"], true) << json::canonical(discarded);
  EXPECT_EQ(json::canonical(discarded["outcome"]), R"({"applied":0,"discarded":true,"failed":0,"results":[]})");
  EXPECT_EQ(db_.scalar("SELECT state FROM proposals WHERE id='" + other["proposal_id"].get<std::string>() + "'"),
            "discarded");
  // Read back instead of assumed to be 4, so the checks that follow hold whether or not the
  // discard raised the revision.
  const std::int64_t at = revision();
  EXPECT_EQ(discarded["revision"], at);

  // The ids are given in the reverse of their order in the proposal, and the results follow the
  // accepted order. Both report the same new revision, so the whole apply counts as one project
  // change.
  const Value applied = apply(created, R"(["o2","o1"])", at);
  ASSERT_EQ(applied["ok"], true) << json::canonical(applied);
  EXPECT_EQ(applied["revision"], at + 1);
  EXPECT_EQ(json::canonical(applied["outcome"]),
            R"({"applied":2,"discarded":false,"failed":0,"results":[{"ok":true,"operation_id":"o2","revision":)" +
                std::to_string(at + 1) + R"(},{"ok":true,"operation_id":"o1","revision":)" + std::to_string(at + 1) +
                "}]}");
  // Adding d at 3 gives a,b,c,d and moving c to 0 gives c,a,b,d. The opposite order ends the same,
  // so the results list above is what shows the order.
  EXPECT_EQ(sequence(), "c,a,b,d");
  // An add inside a proposal marks the photo as kept by itself, unlike sequence.add_item, which
  // requires the decision beforehand.
  EXPECT_EQ(status("d"), "keep");
}

TEST_F(V2BridgeTest, ProposalRefusalsLeaveNothingBehind) {
  const std::string before = db_.dump();
  expect_refused(run(envelope("proposal.create", R"({"base_revision":4,"title":"  ","operations":[
                                  {"operation_id":"o1","photo_id":"a","op":"remove"}]})")),
                 "VALIDATION_ERROR", "提案标题不合法");
  // The first operation is valid on its own, but one photo from another project refuses the whole
  // proposal, and no part of it may be stored.
  expect_refused(run(envelope("proposal.create", R"({"base_revision":4,"title":"T","operations":[
                                  {"operation_id":"o1","photo_id":"a","op":"remove"},
                                  {"operation_id":"o2","photo_id":"q1","op":"remove"}]})")),
                 "PERMISSION_DENIED", "操作引用了不属于此项目的照片");
  expect_refused(run(envelope("proposal.submit", R"({"proposal_id":"missing","expected_proposal_revision":1})")),
                 "NOT_FOUND", "提案不属于此项目");
  // The proposal does not exist either, yet the stale project revision is reported: 3 was sent and
  // 4 is current, so that check comes before the lookup.
  expect_refused(run(envelope("proposal.submit", R"({"proposal_id":"p","expected_proposal_revision":1})", 3)),
                 "REVISION_CONFLICT", "项目版本已更新，请刷新后重试", 4);
  EXPECT_EQ(db_.dump(), before);
}

TEST_F(V2BridgeTest, CommentsOpenResolveAndReopenThreads) {
  const char* const at_a = R"({"body":" Too dark ","anchor":{"type":"photo","photo_id":"a","x":0.5,"y":1.0}})";
  const Value added = run(envelope("comment.add", at_a));
  ASSERT_EQ(added["ok"], true) << json::canonical(added);
  EXPECT_EQ(added["state"], "open");
  EXPECT_EQ(added["revision"], 4);
  const std::string thread = added["thread_id"];
  // Needs no WHERE because one thread exists so far. The anchor is stored in canonical form, with
  // sorted keys and 1.0 written as 1.
  EXPECT_EQ(db_.scalar("SELECT anchor_json FROM comment_threads"), R"({"photo_id":"a","type":"photo","x":0.5,"y":1})");
  EXPECT_EQ(db_.scalar("SELECT body FROM comments"), "Too dark");
  // The ids are new, so this is a second comment and not a replay; the equal anchor leads it to
  // the existing thread.
  EXPECT_EQ(run(envelope("comment.add", at_a))["thread_id"], thread);

  // The requested states differ from the stored ones: RESOLVED gives resolved, and REOPENED gives
  // open again.
  auto resolve = [&](const char* state) {
    return run(envelope("comment.resolve",
                        (R"({"thread_id":")" + thread + R"(","state":")" + state + "\"}").c_str()));
  };
  EXPECT_EQ(resolve("RESOLVED")["state"], "resolved");
  EXPECT_EQ(resolve("REOPENED")["state"], "open");

  // A revision anchor gets past the contract and is refused later, as the specific message shows.
  expect_refused(run(envelope("comment.add", R"({"body":"x","anchor":{"type":"revision","revision_id":"r1"}})")),
                 "VALIDATION_ERROR", "锚点类型须为 photo、project 或 publication");

  // A failed command leaves no receipt: the same ids run once the revision is right.
  Value stale = envelope("comment.add", R"({"body":"Later","anchor":{"type":"photo","photo_id":"b","x":0,"y":0}})", 3);
  expect_refused(run(stale), "REVISION_CONFLICT", "项目版本已更新，请刷新后重试", 4);
  // Changes the content under the same ids, which would be an idempotency conflict had the refusal
  // been recorded.
  stale["expected_revision"] = 4;
  EXPECT_EQ(run(stale)["ok"], true);
  // Two comments on a and one on b; the refused ones added none.
  EXPECT_EQ(db_.scalar_int("SELECT COUNT(*) FROM comments"), 3);
  EXPECT_EQ(revision(), 4);  // review threads leave the project revision alone
}

TEST_F(V2BridgeTest, AuthorisationRefusals) {
  Value team = envelope("comment.add", R"({"body":"x","anchor":{"type":"photo","photo_id":"a","x":0,"y":0}})");
  team["workspace_id"] = "team";
  expect_refused(run(team), "PERMISSION_DENIED", kRefused);

  // Promotions that ended as failed or aborted do not lock the project, so the selection below
  // still succeeds.
  db_.exec(
      "INSERT INTO v2_promotions(id,project_id,initiated_by,state,from_revision,created_at,updated_at) VALUES"
      "('f','proj-1','local-owner','failed',1,'t','t'),('x','proj-1','local-owner','aborted',2,'t','t')");
  EXPECT_EQ(run(envelope("photo.set_selection", R"({"photo_ids":["d"],"selection_state":"KEEP"})"))["ok"], true);
  db_.exec(
      "INSERT INTO v2_promotions(id,project_id,initiated_by,state,from_revision,created_at,updated_at) VALUES"
      "('v','proj-1','local-owner','verifying',3,'t','t')");
  const std::string before = db_.dump();
  // One kind that raises the project revision and one that does not: an active promotion blocks
  // both.
  for (const char* kind : {"photo.set_selection", "comment.add"}) {
    const char* payload = std::string(kind) == "comment.add"
                              ? R"({"body":"x","anchor":{"type":"photo","photo_id":"a","x":0,"y":0}})"
                              : R"({"photo_ids":["a"],"selection_state":"REJECT"})";
    expect_refused(run(envelope(kind, payload)), "AUTHORITY_MISMATCH", kRefused);
  }
  EXPECT_EQ(db_.dump(), before);
}

TEST_F(V2BridgeTest, TheAuthorityIsCheckedAsReadBeforeAndInsideTheTransaction) {
  auto command = local_domain::parse_command(
      envelope("comment.add", R"({"body":"x","anchor":{"type":"photo","photo_id":"a","x":0,"y":0}})"));
  ASSERT_TRUE(command.has_value());
  // Matches the stored project exactly, so in the calls below the promotion state is the only
  // possible reason for a refusal.
  const local_domain::ProjectAuthority local{"local-workspace", "proj-1", 4, false, local_domain::Promotion::Local};
  local_domain::ProjectAuthority promoting = local;
  promoting.promotion = local_domain::Promotion::Promoting;
  const auto owner = pipeline::local_owner_principal("local-workspace", "proj-1");

  // Read as promoting before the transaction, local inside it.
  expect_refused(pipeline::execute(db_.store(), {*command, owner, promoting}, kNow), "AUTHORITY_MISMATCH", kRefused);
  // Read as local before, and a promotion started before the write lock was taken.
  db_.exec(
      "INSERT INTO v2_promotions(id,project_id,initiated_by,state,from_revision,created_at,updated_at) "
      "VALUES('pr','proj-1','local-owner','uploading',4,'t','t')");
  // The authority passed in is now out of date, so the refusal has to come from reading it again
  // inside the transaction.
  expect_refused(pipeline::execute(db_.store(), {*command, owner, local}, kNow), "AUTHORITY_MISMATCH", kRefused);
  EXPECT_EQ(db_.scalar_int("SELECT COUNT(*) FROM comments"), 0);

  db_.exec("UPDATE projects SET deleted_at='2026-01-02T00:00:00+00:00', revision=9 WHERE id='proj-2'");
  store::Lease db = db_.store().lease();
  EXPECT_EQ(pipeline::authority_for_tx(db, "proj-2").revision, 9);  // archived projects included
  const local_domain::ProjectAuthority read = pipeline::authority_for_tx(db, "proj-1");
  EXPECT_EQ(read.workspace_id, "local-workspace");
  EXPECT_EQ(read.revision, 4);
  // The stored state is uploading, which maps to the broader Promoting value.
  EXPECT_EQ(read.promotion, local_domain::Promotion::Promoting);
  EXPECT_FALSE(read.shared);
}

}  // namespace v2_bridge_test
