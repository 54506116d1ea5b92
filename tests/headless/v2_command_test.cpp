// The v2 command path driven through halvesta-headless: every kind either runs or is refused, with
// the snake-case reply; replays, idempotency conflicts and contract refusals.
#include <gtest/gtest.h>

#include <string>

#include "harness_process.h"
#include "platform/paths.h"
#include "store/db.h"
#include "support/project_fixture.h"
#include "support/temp_dir.h"

namespace v2_command_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

namespace {

// Project "p" at revision 3 with photos a, b, c kept in this sequence order and d undecided.
void seed(const std::filesystem::path& home) {
  // The same directory the harness derives from its home. It is created here because no process
  // has run on this home yet.
  const auto root = home / std::string(platform::kApplicationIdentifier) / "Corvalen";
  std::filesystem::create_directories(root / "cache");
  store::Store s = store::Store::open(database_in(root));
  store::Lease db = s.lease();
  ProjectRow p;
  p.id = "p";
  // The first envelope of each test expects this revision, and the numbers after it count up from
  // here.
  p.revision = 3;
  insert_project(db, p);
  int index = 0;
  for (const char* id : {"a", "b", "c", "d"}) {
    PhotoRow photo;
    photo.id = id;
    photo.project_id = "p";
    photo.import_index = ++index;
    // Only d starts outside the sequence, which lets a KEEP on it show as a real change. The
    // status of the other three agrees with their sequence rows below.
    photo.status = std::string(id) == "d" ? "undecided" : "keep";
    insert_photo(db, photo);
  }
  db.exec(
      "INSERT INTO sequence_items(project_id,photo_id,position,updated_at) VALUES"
      "('p','a',0,'t'),('p','b',1,'t'),('p','c',2,'t')");
}

class V2Harness : public ::testing::Test {
 protected:
  V2Harness() {
    // Seeding comes first and closes its store on return, so the process starts on a finished
    // database.
    seed(home_.path());
    harness_ = std::make_unique<HarnessProcess>(home_.path());
  }
  ~V2Harness() override {
    // Closing the input is what lets the process end. Every test of this fixture thus also checks
    // for a clean exit, with the error output shown if there was none.
    harness_->close_input();
    EXPECT_EQ(harness_->wait_exit(), 0) << harness_->error_output();
  }

  // One call, waited for; the whole reply line as parsed.
  Value call(const Value& envelope, const std::string& principal = "local-owner") {
    // Counted up before use, so the first call has id 1 and calls_ afterwards holds the id of the
    // latest call, which the last check of the second test relies on.
    const std::int64_t id = ++calls_;
    Value line = {{"id", id}, {"cmd", "execute_v2_command"}, {"args", {{"envelope", envelope}, {"principal", principal}}}};
    harness_->send(json::canonical(line));
    return harness_->reply_to(id);
  }
  Value resolved(const Value& envelope) {
    // A command refused by its own rules still arrives under "resolve", with ok false. Only a call
    // rejected as a whole lacks that member; it fails the expectation and yields null.
    const Value reply = call(envelope);
    EXPECT_TRUE(reply.contains("resolve")) << json::canonical(reply);
    return reply.value("resolve", Value());
  }

  Value envelope(const std::string& kind, const std::string& payload, std::int64_t expected_revision) {
    // Each envelope gets a fresh command id and idempotency key. A replay is therefore made by
    // sending the same value twice, not by building it again with equal arguments. The payload
    // must be valid JSON text, since it is parsed here.
    ++envelopes_;
    return {{"version", "2.0"},
            {"command_id", "command-" + std::to_string(envelopes_)},
            {"workspace_id", "local-workspace"},
            {"project_id", "p"},
            {"expected_revision", expected_revision},
            {"idempotency_key", "idempotency-" + std::to_string(envelopes_)},
            {"kind", kind},
            {"payload", json::parse(payload)}};
  }

  // Declared before the process, so it is destroyed after it and the data root outlives the
  // process that uses it.
  TempDir home_{"halvesta-v2"};
  std::unique_ptr<HarnessProcess> harness_;
  std::int64_t calls_ = 0;
  int envelopes_ = 0;
};

// The canonical text of a successful reply with the kind's own members.
std::string ok_reply(const Value& envelope, std::int64_t revision, Value more = Value::object()) {
  // The shared members are written over the kind's own. The whole text is compared, so a member
  // that is missing or unexpected in the reply fails the test as well.
  more["command_id"] = envelope["command_id"];
  more["error"] = nullptr;
  more["ok"] = true;
  more["revision"] = revision;
  return json::canonical(more);
}

}  // namespace

TEST_F(V2Harness, EveryKindRunsOrIsRefusedWithTheSnakeCaseReply) {
  // photo.set_selection: d is kept and joins the sequence.
  const Value keep = envelope("photo.set_selection", R"({"photo_ids":["d"],"selection_state":"KEEP"})", 3);
  // The revisions run through the whole test: each reply gives the number the next envelope must
  // expect, here 3 to 4.
  EXPECT_EQ(json::canonical(resolved(keep)), ok_reply(keep, 4));

  // sequence.move_item: a to the end.
  const Value move = envelope("sequence.move_item", R"({"sequence_id":"s","item_id":"a","to_index":3})", 4);
  // With four photos in the sequence, index 3 is the last place once a has been taken out.
  EXPECT_EQ(json::canonical(resolved(move)), ok_reply(move, 5));

  // sequence.add_item: always refused.
  const Value add = envelope("sequence.add_item", R"({"sequence_id":"s","photo_id":"a","to_index":0})", 5);
  // A refusal reports a null revision and leaves the project where it was, so the removal that
  // follows still expects 5.
  EXPECT_EQ(json::canonical(resolved(add)),
            R"({"command_id":")" + add["command_id"].get<std::string>() +
                R"(","error":{"code":"VALIDATION_ERROR","message":"照片已在序列中（应使用 move_item）"},"ok":false,)"
                R"("revision":null})");

  // sequence.remove_item: b back to undecided.
  const Value remove = envelope("sequence.remove_item", R"({"sequence_id":"s","item_id":"b"})", 5);
  EXPECT_EQ(json::canonical(resolved(remove)), ok_reply(remove, 6));

  // proposal.create, proposal.submit, proposal.apply.
  const Value create = envelope("proposal.create", R"({"base_revision":6,"title":"Open on d","operations":[
                                    {"operation_id":"o1","photo_id":"d","op":"move","to_index":0}]})",
                                6);
  // The proposal id and the nonce are made by the program, so they are taken from the reply and
  // put into the expected text, while the rest is compared exactly.
  const Value created = resolved(create);
  ASSERT_EQ(created["ok"], true) << json::canonical(created);
  const std::string proposal = created["proposal_id"];
  const std::string nonce = created["approval_nonce"];
  EXPECT_EQ(json::canonical(created),
            ok_reply(create, 6, {{"proposal_id", proposal}, {"proposal_revision", 1}, {"approval_nonce", nonce}}));
  const Value submit = envelope("proposal.submit",
                                R"({"proposal_id":")" + proposal + R"(","expected_proposal_revision":1})", 6);
  // A proposal has a revision of its own: submitting raises it from 1 to 2, while the project
  // stays at 6. The apply below must name both numbers.
  EXPECT_EQ(json::canonical(resolved(submit)),
            ok_reply(submit, 6, {{"proposal_id", proposal}, {"proposal_revision", 2}, {"state", "submitted"}}));
  // The nonce handed out on creation is given back here, together with the operations accepted, in
  // this case the only one.
  const Value apply = envelope("proposal.apply",
                               R"({"proposal_id":")" + proposal +
                                   R"(","expected_proposal_revision":2,"accepted_operation_ids":["o1"],"approval_nonce":")" +
                                   nonce + "\"}",
                               6);
  const Value applied = resolved(apply);
  EXPECT_EQ(applied["ok"], true) << json::canonical(applied);
  // Applying is the first proposal step that changes the project, from 6 to 7. The operation's own
  // result below reports the same revision.
  EXPECT_EQ(applied["revision"], 7);
  EXPECT_EQ(json::canonical(applied["outcome"]),
            R"({"applied":1,"discarded":false,"failed":0,"results":[{"ok":true,"operation_id":"o1","revision":7}]})");

  // comment.add and comment.resolve.
  const Value comment = envelope("comment.add", R"({"body":"Crop","anchor":{"type":"photo","photo_id":"d","x":1.0,"y":0}})", 7);
  const Value commented = resolved(comment);
  ASSERT_EQ(commented["ok"], true) << json::canonical(commented);
  EXPECT_EQ(commented["state"], "open");
  // Comments leave the project's revision alone, so the resolve below expects 7 again.
  EXPECT_EQ(commented["revision"], 7);
  const Value resolve = envelope("comment.resolve",
                                 R"({"thread_id":")" + commented["thread_id"].get<std::string>() + R"(","state":"RESOLVED"})", 7);
  const Value resolved_thread = resolved(resolve);
  // The state is sent in upper case and answered in lower case.
  EXPECT_EQ(resolved_thread["state"], "resolved");
  EXPECT_EQ(resolved_thread["thread_id"], commented["thread_id"]);

  // The project reads back with every change.
  harness_->send(R"({"id":900,"cmd":"get_project","args":{"projectId":"p"}})");
  // This request bypasses call(), so it carries an id of its own, far from the nine that calls_
  // has handed out by now.
  const Value project = harness_->reply_to(900)["resolve"];
  EXPECT_EQ(project["revision"], 7);
  // Moving a put it last, the removal took b out, and the proposal moved d to the front, which
  // leaves c between them.
  EXPECT_EQ(project["sequence"], json::parse(R"(["d","c","a"])"));
}

TEST_F(V2Harness, ReplaysConflictsAndContractRefusals) {
  const Value keep = envelope("photo.set_selection", R"({"photo_ids":["d"],"selection_state":"KEEP"})", 3);
  const Value first = resolved(keep);
  ASSERT_EQ(first["ok"], true);
  // A second change takes the project from 4 to 5, so the replay below names a revision two
  // behind.
  ASSERT_EQ(resolved(envelope("photo.set_selection", R"({"photo_ids":["a"],"selection_state":"REJECT"})", 4))["ok"],
            true);
  // The same envelope again: the first reply, though its expected revision is now stale.
  EXPECT_EQ(json::canonical(resolved(keep)), json::canonical(first));
  // The copy keeps the command id and the key and differs only in its payload. Its expected
  // revision 3 is stale too, yet the answer is the conflict, so the reuse of the ids is what gets
  // reported.
  Value changed = keep;
  changed["payload"]["selection_state"] = "REJECT";
  EXPECT_EQ(json::canonical(resolved(changed)),
            R"({"command_id":")" + keep["command_id"].get<std::string>() +
                R"(","error":{"code":"IDEMPOTENCY_CONFLICT","message":"命令 ID 或幂等键已用于不同请求"},"ok":false,)"
                R"("revision":null})");

  // The command id is empty in this reply even when the envelope carried one.
  const std::string contract =
      R"({"command_id":"","error":{"code":"VALIDATION_ERROR","message":"命令不符合 v2.0 契约"},"ok":false,"revision":null})";
  // Each entry is one JSON member, a pointer and the value to put there: an extra member at the
  // top or in the payload, a number sent as a string, an index of 1000000, and a negative
  // revision.
  for (const char* bad : {R"("/note":"x")", R"("/expected_revision":"5")", R"("/payload/to_index":1000000)",
                          R"("/expected_revision":-1)", R"("/payload/extra":true)"}) {
    SCOPED_TRACE(bad);
    // Built anew for each entry, so one changed member is all that separates it from a well-formed
    // envelope and no change carries over.
    Value e = envelope("sequence.move_item", R"({"sequence_id":"s","item_id":"a","to_index":0})", 5);
    const Value change = json::parse(std::string("{") + bad + "}");
    // Assigning through the pointer overwrites a member that exists, such as /expected_revision,
    // and creates one that does not, such as /note.
    e[Value::json_pointer(change.begin().key())] = change.begin().value();
    EXPECT_EQ(json::canonical(resolved(e)), contract);
  }
  EXPECT_EQ(json::canonical(resolved(Value::array())), contract);

  // -0.0 is the integer 0, 5.0 the integer 5: the move runs.
  Value wire = envelope("sequence.move_item", R"({"sequence_id":"s","item_id":"c","to_index":-0.0})", 0);
  // Set after building because envelope() takes an integer, so the 0 passed there is only
  // replaced. The reply's revision 6 also shows that none of the refusals above moved the project
  // from 5.
  wire["expected_revision"] = 5.0;
  EXPECT_EQ(json::canonical(resolved(wire)), ok_reply(wire, 6));

  // Another principal is no reply but a rejected call.
  const Value rejected = call(keep, "user");
  // The same envelope was answered for the default principal, so its stored reply is not given to
  // another one. The id is the one call() has just used.
  EXPECT_EQ(json::canonical(rejected),
            R"({"id":)" + std::to_string(calls_) +
                R"(,"reject":{"code":"PERMISSION_DENIED","message":"未知的受信主体标识：user","retriable":false}})");
}

}  // namespace v2_command_test
