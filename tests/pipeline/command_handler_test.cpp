// The formal command transaction: validation, replays, revision and archive checks, the audit row
// and receipt, events, and the all-or-nothing rule.
#include "pipeline/command_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipeline/command_audit.h"
#include "store/edit_state.h"
#include "store/stored_text.h"
#include "pipeline_fixture.h"

namespace command_handler_test {

using namespace halvesta;
using namespace halvesta::pipeline;
using halvesta::testing::Pipeline;
using json::Value;

namespace {

// Joins n copies of unit. With a three-byte character such as 照, 160 copies make 480 bytes, which
// lets the length tests tell a limit in characters from one in bytes.
std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// Returns the validation message, or an empty string when the request is accepted, so an empty
// expected message in the table below means "valid". The code and the unset retry and revision
// fields are checked here for each refusal.
std::string invalid_message(const GuiCommandRequest& r) {
  try {
    validate_request(r);
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "INVALID_INPUT");
    EXPECT_FALSE(e.retriable());
    EXPECT_FALSE(e.current_revision());
    return e.message();
  }
  return "";
}

// Drops the payloads and keeps the names in the order they were announced, because the tests
// compare that order too.
std::vector<std::string> names(const std::vector<std::pair<std::string, Value>>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.first);
  return out;
}

}  // namespace

TEST(ValidateRequestTest, IdsCausationAndRevisionInOrder) {
  const std::string ids = "命令标识需为 1–160 字";
  using Change = std::function<void(GuiCommandRequest&)>;
  // Each change is applied to a fresh valid request. The limit of 160 counts characters and
  // includes 160 itself. A project id of blanks alone is refused while " a " passes, and the
  // ideographic space U+3000 counts as blank. The causation id has just an upper limit, so it may
  // be empty. The last case breaks two rules at once and must report the id first.
  const std::pair<Change, std::string> cases[] = {
      {[](GuiCommandRequest& r) { r.command_id = repeat("照", 160); }, ""},
      {[](GuiCommandRequest& r) { r.command_id = repeat("照", 161); }, ids},
      {[](GuiCommandRequest& r) { r.command_id = ""; }, ids},
      {[](GuiCommandRequest& r) { r.project_id = "   "; }, ids},
      {[](GuiCommandRequest& r) { r.project_id = " a "; }, ""},
      {[](GuiCommandRequest& r) { r.idempotency_key = repeat("k", 161); }, ids},
      {[](GuiCommandRequest& r) { r.idempotency_key = "\u3000"; }, ids},
      {[](GuiCommandRequest& r) { r.causation_id = ""; }, ""},
      {[](GuiCommandRequest& r) { r.causation_id = repeat("x", 160); }, ""},
      {[](GuiCommandRequest& r) { r.causation_id = repeat("x", 161); }, "因果标识过长"},
      {[](GuiCommandRequest& r) { r.expected_project_revision = -1; }, "正式命令需要非负预期 revision"},
      {[](GuiCommandRequest& r) {
         r.command_id = " ";
         r.expected_project_revision = -1;
       }, ids},
  };
  int n = 0;
  for (const auto& [change, message] : cases) {
    GuiCommandRequest r{"c", "p", 0, std::nullopt, "k", ArchiveProject{}};
    change(r);
    SCOPED_TRACE(n++);
    EXPECT_EQ(invalid_message(r), message);
  }
}

TEST(ExecuteGuiCommandTest, AnInvalidRequestAnswersTheFailureEnvelope) {
  Pipeline pl;
  GuiCommandRequest r = pl.request(SetPhotoRating{{"a"}, 3});
  r.command_id = repeat("x", 161);
  const std::string before = pl.dump();
  // Compared as written text, so the member order of the envelope is fixed as well: ok, data,
  // error, revision, requestId. The overlong id is still echoed, which lets the caller match the
  // answer to its request.
  EXPECT_EQ(json::write(execute_gui_command(pl.store(), pl.events, r, false)),
            R"({"ok":false,"data":null,"error":{"code":"INVALID_INPUT","currentRevision":null,)"
            R"("message":"命令标识需为 1–160 字","retryable":false},"revision":null,"requestId":")" +
                r.command_id + "\"}");
  // An invalid request does not even get an audit row, unlike a valid command that changes
  // nothing.
  EXPECT_EQ(pl.dump(), before);
  EXPECT_TRUE(pl.take_events().empty());
}

TEST(ExecuteGuiCommandTest, AChangeRaisesTheRevisionByOneAndLeavesItsAuditTrail) {
  Pipeline pl;
  // Written by plain SQL, outside any command, so the project stays at revision 1 and the rating
  // below takes it to 2.
  pl.exec("UPDATE photo_decisions SET user_note='nice' WHERE photo_id='a'");
  GuiCommandRequest r = pl.request(SetPhotoRating{{"a"}, 4});
  r.causation_id = "cause";
  const Value env = pl.send(r);
  ASSERT_TRUE(env["ok"].get<bool>()) << env.dump();
  EXPECT_EQ(env["revision"], 2);
  EXPECT_EQ(env["requestId"], r.command_id);
  const Value& data = env["data"];
  EXPECT_EQ(data["requestId"], r.command_id);
  EXPECT_EQ(data["changed"], true);
  const std::string event_id = pl.scalar("SELECT id FROM command_events");
  // One id serves three purposes: it is the audit row's own id, the transaction group of the
  // change and the group that undo would name next.
  EXPECT_EQ(data["transactionGroupId"], event_id);
  EXPECT_EQ(data["project"]["revision"], 2);
  EXPECT_EQ(data["project"]["photos"][0]["rating"], 4);
  EXPECT_EQ(data["project"]["history"]["undoGroupId"], event_id);
  EXPECT_EQ(pl.revision("p"), 2);

  // The audit row, column by column.
  const std::string source_fp = store::fingerprint(Value{{"actorType", "human"},
                                                  {"causationId", "cause"},
                                                  {"command", to_json(r.command)},
                                                  {"expectedProjectRevision", 1},
                                                  {"projectId", "p"},
                                                  {"source", "gui_direct"}});
  EXPECT_EQ(pl.scalar("SELECT project_id||'|'||command_id||'|'||idempotency_key||'|'||request_fingerprint||'|'||"
                      "actor_type||'|'||source||'|'||command_type||'|'||IFNULL(compensates_group_id,'-')||'|'||"
                      "causation_id||'|'||transaction_group_id||'|'||project_revision_before||'|'||"
                      "project_revision_after FROM command_events"),
            "p|" + r.command_id + "|" + r.idempotency_key + "|" + source_fp +
                "|human|gui_direct|SetPhotoRating|-|cause|" + event_id + "|1|2");
  // The stored command is the whole request, ids included, plus the actor and source that the
  // handler adds.
  Value stored_command = to_json(r);
  stored_command["actorType"] = "human";
  stored_command["source"] = "gui_direct";
  EXPECT_EQ(pl.scalar("SELECT command_json FROM command_events"), json::canonical(stored_command));
  const store::EditState before = store::read_edit_state(pl.scalar("SELECT stored_text(before_json) FROM command_events"));
  const store::EditState after = store::read_edit_state(pl.scalar("SELECT stored_text(after_json) FROM command_events"));
  EXPECT_EQ(before.photos[0].rating, 0);
  EXPECT_EQ(after.photos[0].rating, 4);
  // Reading the state and encoding it again must give the stored bytes, since other tests compare
  // before and after states as text.
  EXPECT_EQ(pl.scalar("SELECT stored_text(after_json) FROM command_events"), store::encode(after));
  const Value result = json::parse(pl.scalar("SELECT stored_text(result_json) FROM command_events"));
  EXPECT_EQ(pl.scalar("SELECT stored_text(result_json) FROM command_events"), json::canonical(result));
  // The stored receipt holds an empty event list and a cursor, here the highest history rowid at
  // the time. restore_receipt uses the cursor to fill the events in again when the receipt is
  // needed.
  EXPECT_EQ(result["eventCursor"], pl.scalar_int("SELECT MAX(rowid) FROM decision_events"));
  EXPECT_EQ(result["project"]["events"], Value::array());
  EXPECT_EQ(result["transactionGroupId"], event_id);

  // The history row, the undo group, the aliases; no evidence for a rating.
  EXPECT_EQ(pl.scalar("SELECT photo_id||'|'||actor||'|'||event_type||'|'||IFNULL(reason,'-')||'|'||context_json||'|'||"
                      "(stored_text(previous_json)=(SELECT stored_text(before_json) FROM command_events))||(stored_text(next_json)=(SELECT stored_text(after_json) FROM "
                      "command_events)) FROM decision_events"),
            "a|user|rating|-|{\"causationId\":\"cause\",\"commandId\":\"" + r.command_id +
                "\",\"compensatesGroupId\":null,\"compensation\":false,\"revision\":2,\"source\":\"gui_direct\"}|11");
  EXPECT_EQ(pl.scalar("SELECT position||':'||group_id||':'||active FROM command_history"), "1:" + event_id + ":1");
  EXPECT_EQ(pl.scalar("SELECT cursor FROM history_heads"), "1");
  // Two aliases come with a first execution, for the command id and the idempotency key. Later
  // names for the same request add to this count.
  EXPECT_EQ(pl.scalar("SELECT COUNT(*) FROM command_receipt_aliases WHERE event_id='" + event_id + "'"), "2");
  EXPECT_EQ(pl.scalar("SELECT COUNT(*) FROM preference_evidence"), "0");

  const auto events = pl.take_events();
  ASSERT_EQ(names(events), (std::vector<std::string>{"project:changed", "agent:task:updated"}));
  EXPECT_EQ(events[0].second, (Value{{"projectId", "p"}, {"requestId", r.command_id}, {"revision", 2}}));
  EXPECT_EQ(events[1].second, (Value{{"projectId", "p"}, {"requestId", r.command_id}}));

  // Three more changes, one revision each: 2 + 3 = 5.
  for (int i = 0; i < 3; ++i) pl.run(SetPhotoNote{"b", "n" + std::to_string(i)});
  EXPECT_EQ(pl.revision("p"), 5);
}

// Setting the rating already held still writes an audit row, so the request can be replayed, but
// it leaves the revision, history, undo stack and tasks as they were.
TEST(ExecuteGuiCommandTest, AnUnchangedCommandIsAuditedButChangesAndAnnouncesNothing) {
  Pipeline pl;
  pl.run(SetPhotoRating{{"a"}, 3});
  pl.add_task("p", "t", "review_ready", 1);  // a change would mark it stale
  pl.take_events();
  const std::int64_t steps = pl.scalar_int("SELECT COUNT(*) FROM agent_steps");
  const std::int64_t history = pl.scalar_int("SELECT COUNT(*) FROM decision_events");
  GuiCommandRequest same = pl.request(SetPhotoRating{{"a"}, 3});
  const Value env = pl.send(same);
  ASSERT_TRUE(env["ok"].get<bool>());
  EXPECT_EQ(env["data"]["changed"], false);
  EXPECT_EQ(env["data"]["transactionGroupId"], nullptr);
  EXPECT_EQ(env["revision"], 2);
  EXPECT_EQ(pl.revision("p"), 2);
  EXPECT_TRUE(pl.take_events().empty());
  EXPECT_EQ(pl.scalar("SELECT COUNT(*) FROM command_events"), "2");
  // "1-22" reads as: before and after are equal (1), no transaction group (-), revision 2 before
  // and 2 after.
  EXPECT_EQ(pl.scalar("SELECT (stored_text(before_json)=stored_text(after_json))||IFNULL(transaction_group_id,'-')||project_revision_before||"
                      "project_revision_after FROM command_events WHERE command_id='" + same.command_id + "'"),
            "1-22");
  EXPECT_EQ(pl.scalar_int("SELECT COUNT(*) FROM decision_events"), history);
  EXPECT_EQ(pl.scalar("SELECT COUNT(*) FROM command_history"), "1");
  EXPECT_EQ(pl.scalar_int("SELECT COUNT(*) FROM agent_steps"), steps);
  EXPECT_EQ(pl.scalar("SELECT state FROM agent_tasks"), "review_ready");

  // Its id and key are spent: the same request replays, another one under either is refused.
  EXPECT_EQ(pl.send(same)["data"], env["data"]);
  GuiCommandRequest other = same;
  // The changed rating gives another fingerprint, so the spent id and key no longer match their
  // content. With a fresh id below, the spent key alone is enough for the refusal.
  std::get<SetPhotoRating>(other.command).rating = 5;
  EXPECT_EQ(pl.fail(other)["code"], "IDEMPOTENCY_CONFLICT");
  other.command_id = "fresh";
  EXPECT_EQ(pl.fail(other)["code"], "IDEMPOTENCY_CONFLICT");
}

TEST(ExecuteGuiCommandTest, ARepeatedRequestAnswersTheFirstReceiptAsItWas) {
  Pipeline pl;
  GuiCommandRequest first = pl.request(SetPhotoDecision{{"a"}, "keep"});
  const Value original = pl.send(first);
  pl.take_events();
  // Moves the project on to revision 4, archives it and marks it promoted. A new command would now
  // be refused, so the replay below succeeds only if the stored receipt is looked up before those
  // checks.
  pl.run(SetPhotoNote{"b", "later"});
  pl.run(ArchiveProject{});
  pl.exec("INSERT INTO v2_promotions(id,project_id,initiated_by,state,from_revision,created_at,updated_at) "
          "VALUES('pr','p','me','completed',4,'x','x')");
  pl.take_events();
  const std::int64_t audit_rows = pl.scalar_int("SELECT COUNT(*) FROM command_events");

  const Value again = pl.send(first);
  EXPECT_EQ(again, original);
  // The answer shows revision 2 and its single event, the state right after the first run, and not
  // the project as it is now.
  EXPECT_EQ(again["data"]["project"]["revision"], 2);
  EXPECT_EQ(again["data"]["project"]["events"].size(), 1u);
  EXPECT_EQ(pl.scalar_int("SELECT COUNT(*) FROM command_events"), audit_rows);
  // A replay of a change announces it again.
  EXPECT_EQ(names(pl.take_events()), (std::vector<std::string>{"project:changed", "agent:task:updated"}));

  // The same key under a new command id: the first receipt, and the new id becomes an alias.
  GuiCommandRequest renamed = first;
  renamed.command_id = "renamed";
  const Value by_key = pl.send(renamed);
  EXPECT_EQ(by_key["requestId"], "renamed");
  EXPECT_EQ(by_key["data"], original["data"]);
  // The id "renamed" became an alias in the previous call, so it now finds the receipt by itself
  // and the new key is bound to the same row.
  renamed.idempotency_key = "another-key";
  EXPECT_EQ(pl.send(renamed)["data"], original["data"]);
  EXPECT_EQ(pl.scalar_int("SELECT COUNT(*) FROM command_events"), audit_rows);
  // Two aliases from the first run, then "renamed", then "another-key": four names for one audit
  // row.
  EXPECT_EQ(pl.scalar("SELECT COUNT(*) FROM command_receipt_aliases WHERE event_id=(SELECT id FROM command_events "
                      "WHERE command_id='" + first.command_id + "')"),
            "4");
}

TEST(ExecuteGuiCommandTest, ReusingAnIdOrKeyForOtherContentIsAConflict) {
  Pipeline pl;
  const GuiCommandRequest first = pl.request(SetPhotoRating{{"a"}, 2});
  pl.send(first);
  const GuiCommandRequest second = pl.request(SetPhotoRating{{"b"}, 2});
  pl.send(second);
  std::vector<GuiCommandRequest> reuses;
  // Copies the first request, applies one change and collects the result. The copies are sent
  // later, after project q exists.
  auto with = [&](auto change) {
    GuiCommandRequest r = first;
    change(r);
    reuses.push_back(r);
  };
  with([](GuiCommandRequest& r) { r.command = SetPhotoRating{{"a"}, 3}; });
  with([](GuiCommandRequest& r) { r.expected_project_revision = 2; });
  with([](GuiCommandRequest& r) { r.causation_id = "c"; });
  with([](GuiCommandRequest& r) { r.project_id = "q"; });
  // The id belongs to the first row and the key to the second. Neither receipt can be the answer,
  // so this is a conflict even though the rest of the request is unchanged.
  with([&](GuiCommandRequest& r) { r.idempotency_key = second.idempotency_key; });  // two rows match
  with([&](GuiCommandRequest& r) {
    r.command_id = "new";
    r.command = SetPhotoRating{{"a"}, 5};
  });
  // With q present, the request moved to it is refused for its reused id and key and not for a
  // missing project. It is added before the dump so that the final comparison sees just what the
  // refused requests did.
  pl.add_project("q");
  const std::string before = pl.dump();
  for (const auto& r : reuses) {
    const Value e = pl.fail(r);
    EXPECT_EQ(e["code"], "IDEMPOTENCY_CONFLICT");
    EXPECT_EQ(e["message"], "命令 ID 或幂等键已用于不同请求");
    EXPECT_EQ(e["retryable"], false);
  }
  EXPECT_EQ(pl.dump(), before);
}

TEST(ExecuteGuiCommandTest, RevisionAndExistenceChecks) {
  Pipeline pl;
  pl.run(SetPhotoRating{{"a"}, 1});
  const std::string before = pl.dump();

  // The project is at revision 2 after the first rating. The refusal carries that number both in
  // the error and in the envelope, so the page knows what to reload.
  GuiCommandRequest stale = pl.request(SetPhotoRating{{"a"}, 2});
  stale.expected_project_revision = 1;
  const Value env = pl.send(stale);
  EXPECT_EQ(env["revision"], 2);
  EXPECT_EQ(env["error"], (Value{{"code", "REVISION_CONFLICT"},
                                 {"currentRevision", 2},
                                 {"message", "项目已在另一窗口更新，请重新加载后再操作"},
                                 {"retryable", true}}));

  // A project that does not exist yet counts as revision 0, so creating one while expecting 1 is a
  // revision conflict with current revision 0.
  GuiCommandRequest create_new = pl.request(CreateProject{"New", ""}, "n");
  create_new.expected_project_revision = 1;
  Value e = pl.fail(create_new);
  EXPECT_EQ(e["code"], "REVISION_CONFLICT");
  EXPECT_EQ(e["currentRevision"], 0);

  // Expecting 0 is right for a creation, but p already exists. The code is the same as for a stale
  // revision, yet no current revision is given and the message differs.
  GuiCommandRequest create_existing = pl.request(CreateProject{"Again", ""}, "p");
  create_existing.expected_project_revision = 0;
  e = pl.fail(create_existing);
  EXPECT_EQ(e, (Value{{"code", "REVISION_CONFLICT"},
                      {"currentRevision", nullptr},
                      {"message", "项目不存在或已创建"},
                      {"retryable", true}}));

  e = pl.fail(pl.request(SetPhotoRating{{"a"}, 2}, "missing"));
  EXPECT_EQ(e["code"], "NOT_FOUND");
  EXPECT_EQ(e["message"], "项目不存在或已创建");
  EXPECT_EQ(pl.dump(), before);
  // The events of the first run were never taken, so exactly its two must be waiting; any more
  // would come from a refused command.
  EXPECT_TRUE(pl.take_events().size() == 2);  // only the first command's events
}

TEST(ExecuteGuiCommandTest, AnArchivedProjectTakesOnlyRestoreUndoAndRedo) {
  Pipeline pl;
  const Value archived = pl.run(ArchiveProject{});
  const std::string group = archived["data"]["transactionGroupId"];
  // Archiving again is refused as well, so an archived project cannot be archived twice.
  for (GuiCommand c : std::vector<GuiCommand>{SetPhotoRating{{"a"}, 1}, UpdateProjectBrief{"b"}, ArchiveProject{},
                                              SaveSequenceVersion{"v"}}) {
    const Value e = pl.fail(c);
    EXPECT_EQ(e["code"], "NOT_FOUND");
    EXPECT_EQ(e["message"], "项目已归档");
  }
  // Archiving is an ordinary undoable group: undo clears deleted_at, redo sets it again, and
  // RestoreProject then clears it by a command of its own.
  pl.run(UndoCommandGroup{group});
  EXPECT_EQ(pl.scalar("SELECT IFNULL(deleted_at,'-') FROM projects"), "-");
  pl.run(RedoCommandGroup{group});
  EXPECT_NE(pl.scalar("SELECT IFNULL(deleted_at,'-') FROM projects"), "-");
  pl.run(RestoreProject{});
  EXPECT_EQ(pl.scalar("SELECT IFNULL(deleted_at,'-') FROM projects"), "-");
  // Four rows in order: archive, undo, redo, restore. The last three run under the source
  // human_restore, and the four refused commands left no rows.
  EXPECT_EQ(pl.scalar("SELECT group_concat(source, ',') FROM (SELECT source FROM command_events ORDER BY rowid)"),
            "gui_direct,human_restore,human_restore,human_restore");
}

TEST(ExecuteTxTest, AHandlerForAnotherProjectOrWithoutWriteRightRefusesFirst) {
  Pipeline pl;
  GuiCommandRequest r = pl.request(SetPhotoRating{{"a"}, 1});
  r.command_id = "";  // invalid too: permission is checked before validation
  // Three refusals: a handler for another project, one without the write right, and one whose
  // project id differs just in case, so ids are compared exactly.
  for (const CommandHandler& h : {CommandHandler("q", true), CommandHandler("p", false), CommandHandler("P", true)}) {
    store::Lease db = pl.store().lease();
    // execute_tx works inside a transaction its caller has opened, unlike execute_gui_command,
    // which is given the store itself.
    store::Transaction tx(db);
    try {
      h.execute_tx(db, r);
      ADD_FAILURE();
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "PERMISSION_DENIED");
      EXPECT_EQ(e.message(), "此通道没有修改该项目正式状态的权限");
    }
  }
}

TEST(ExecuteGuiCommandTest, APromotedProjectRefusesLocalWrites) {
  // A completed promotion blocks local writes just as a running one does. Each state gets its own
  // fixture, so no row carries over.
  for (const char* state : {"pending", "verifying", "completed"}) {
    Pipeline pl;
    pl.exec(std::string("INSERT INTO v2_promotions(id,project_id,initiated_by,state,from_revision,created_at,"
                        "updated_at) VALUES('pr','p','me','") + state + "',1,'x','x')");
    const std::string before = pl.dump();
    const Value e = pl.fail(SetPhotoRating{{"a"}, 1});
    EXPECT_EQ(e["code"], "AUTHORITY_MISMATCH");
    EXPECT_EQ(e["message"], "迁移中的项目暂停本地写入；共享项目由云端持有写入权威");
    EXPECT_EQ(e["retryable"], false);
    EXPECT_EQ(pl.dump(), before);
  }
}

// A failure at any write of the transaction, injected by a trigger on the connection, leaves the
// database exactly as it was and announces nothing.
TEST(ExecuteGuiCommandTest, AFaultAnywhereInTheTransactionLeavesNothingBehind) {
  const char* tables[] = {"photo_decisions", "sequence_items", "projects",         "preference_evidence",
                          "command_history", "history_heads",  "decision_events",  "command_events",
                          "command_receipt_aliases",           "agent_steps"};
  for (const char* table : tables) {
    SCOPED_TRACE(table);
    Pipeline pl;
    // Takes the project to revision 2 and leaves a history behind, so the failing command meets
    // tables that already hold rows.
    pl.run(SetPhotoDecision{{"c"}, "keep"});
    pl.add_task("p", "t", "review_ready", 2);  // the next change marks it stale
    pl.take_events();
    const std::string before = pl.dump();
    // The trigger must name the operation the command really uses or it would not fire. Photos and
    // projects exist already and are updated; the other tables are written by INSERT,
    // history_heads too, although the earlier command has already left a row there.
    const std::string op = std::string(table) == "photo_decisions" || std::string(table) == "projects" ? "UPDATE"
                                                                                                        : "INSERT";
    // In SQLite, RAISE(ABORT) undoes just the failing statement and leaves the transaction open.
    // Writes made before it vanish only if the whole transaction is rolled back, which is what the
    // dump comparison checks.
    pl.exec(std::string("CREATE TEMP TRIGGER fault BEFORE ") + op + " ON " + table +
            " BEGIN SELECT RAISE(ABORT,'injected fault'); END;");
    const Value e = pl.fail(SetPhotoDecision{{"a", "b"}, "keep"});
    EXPECT_EQ(e["code"], "DATABASE");
    EXPECT_THAT(e["message"].get<std::string>(), ::testing::HasSubstr("injected fault"));
    EXPECT_EQ(e["retryable"], true);
    pl.exec("DROP TRIGGER temp.fault");
    EXPECT_EQ(pl.dump(), before);
    EXPECT_TRUE(pl.take_events().empty());
    pl.run(SetPhotoDecision{{"a", "b"}, "keep"});  // and the same change then goes through
    // Revision 3 is the first keep plus this one: the failed attempt used up no revision, and its
    // ids block nothing.
    EXPECT_EQ(pl.revision("p"), 3);
  }
}

TEST(ExecuteGuiCommandTest, CompactRepliesDropEventTextsOnly) {
  Pipeline pl;
  pl.run(SetPhotoNote{"a", "x"});
  const Value full = pl.send(pl.request(SetPhotoNote{"a", "y"}));
  const Value compact = pl.send(pl.request(SetPhotoNote{"a", "z"}), true);
  // Three events for the notes x, y and z: a compact reply still lists the whole history and
  // empties just the three text members checked below.
  ASSERT_EQ(compact["data"]["project"]["events"].size(), 3u);
  for (const Value& event : compact["data"]["project"]["events"]) {
    EXPECT_EQ(event["previousJson"], nullptr);
    EXPECT_EQ(event["nextJson"], nullptr);
    EXPECT_EQ(event["contextJson"], "{}");
    EXPECT_EQ(event["kind"], "note");
  }
  EXPECT_NE(full["data"]["project"]["events"][0]["nextJson"], nullptr);
  // Photos, sequence and history are those of the whole receipt, as the stored one holds them.
  const Value stored = json::parse(pl.scalar("SELECT stored_text(result_json) FROM command_events ORDER BY rowid DESC LIMIT 1"));
  for (const char* member : {"photos", "sequence", "history", "versions"})
    EXPECT_EQ(compact["data"]["project"][member], stored["project"][member]) << member;
  EXPECT_EQ(stored["project"]["photos"][0]["note"], "z");

  // A replay asked compact answers the first receipt compacted.
  const GuiCommandRequest repeat = pl.request(SetPhotoNote{"a", "w"});
  // Builds the expected compact answer by blanking the same three members in the whole reply. The
  // replay must equal it, so nothing else may be dropped.
  Value first = pl.send(repeat)["data"];
  for (Value& event : first["project"]["events"]) {
    event["previousJson"] = nullptr;
    event["nextJson"] = nullptr;
    event["contextJson"] = "{}";
  }
  EXPECT_EQ(pl.send(repeat, true)["data"], first);
}

TEST(ExecuteGuiCommandTest, DraftCommandsAlsoAnnounceTheDraft) {
  Pipeline pl;
  pl.add_task("p", "t", "review_ready", 1);
  // The draft belongs to the task added above, and both start at the project's current revision,
  // 1.
  pl.exec("INSERT INTO drafts VALUES('d','p','t','draft',1,1,'pending','s','x','x');"
          "INSERT INTO draft_items VALUES('d','a','keep',0,'r')");
  GuiCommandRequest r = pl.request(RebaseDraft{"d", 1});
  pl.send(r);
  const auto events = pl.take_events();
  // The draft event comes last, after the two that any changing command announces.
  EXPECT_EQ(names(events), (std::vector<std::string>{"project:changed", "agent:task:updated", "draft:updated"}));
  EXPECT_EQ(events[2].second, (Value{{"projectId", "p"}, {"requestId", r.command_id}}));

  // A page that cannot be reached does not fail the committed command.
  pl.events.refuse = true;
  // The rebase took the project to revision 2 and the discard takes it to 3, although the event
  // sink now refuses delivery.
  EXPECT_EQ(pl.run(DiscardDraft{"d", 2})["revision"], 3);
}

TEST(ExecuteGuiCommandTest, ChangedCommandsMarkOutdatedReviewTasksStale) {
  Pipeline pl;
  // Both tasks are based on revision 1 and fall behind when the rating makes it 2. Only the one
  // waiting for review turns stale; a running task keeps its state.
  pl.add_task("p", "behind", "review_ready", 1);
  pl.add_task("p", "running", "running", 1);
  pl.run(SetPhotoRating{{"a"}, 5});
  EXPECT_EQ(pl.scalar("SELECT group_concat(state, ',') FROM (SELECT state FROM agent_tasks ORDER BY id)"),
            "stale,running");
}

// Seven commands leave four evidence rows. Setting a photo back to undecided, clearing a note and
// rating a photo give none.
TEST(ExecuteGuiCommandTest, PreferenceEvidenceOfEachKind) {
  Pipeline pl;
  // Photo b's note is blank and is left out of the keep evidence. Photo c's note is included with
  // its outer spaces, so blankness is tested on the text but the text is stored as it is.
  pl.exec("UPDATE photo_decisions SET user_note='  ' WHERE photo_id='b';"
          "UPDATE photo_decisions SET user_note=' sharp ' WHERE photo_id='c'");
  const Value keep = pl.run(SetPhotoDecision{{"a", "b", "c"}, "keep"});
  pl.run(SetPhotoDecision{{"a"}, "undecided"});
  pl.run(SetPhotoDecision{{"a"}, "reject"});
  pl.run(SetPhotoNote{"b", ""});  // clears the note: history, no evidence
  pl.run(SetPhotoNote{"c", "soft light"});
  pl.run(RecordComparison{"a", "b", "uncertain", "tie"});
  pl.run(SetPhotoRating{{"a"}, 2});
  // A decision on several photos leaves photo_id empty and lists them in the detail, while one on
  // a single photo fills both. The note row also records the status the photo had then, keep for
  // c.
  EXPECT_EQ(pl.scalar("SELECT group_concat(kind||'|'||IFNULL(photo_id,'-')||'|'||detail_json, '\n') FROM "
                      "(SELECT * FROM preference_evidence ORDER BY id)"),
            "keep|-|{\"notes\":[{\"note\":\" sharp \",\"photo_id\":\"c\"}],\"photo_ids\":[\"a\",\"b\",\"c\"],"
            "\"status\":\"keep\"}\n"
            "reject|a|{\"notes\":[],\"photo_ids\":[\"a\"],\"status\":\"reject\"}\n"
            "note|c|{\"note\":\"soft light\",\"status\":\"keep\"}\n"
            "comparison|-|{\"left\":\"a\",\"preference\":\"uncertain\",\"reason\":\"tie\",\"right\":\"b\"}");
  // The evidence is keyed by the id of the command that caused it.
  EXPECT_EQ(pl.scalar("SELECT dedup_key FROM preference_evidence ORDER BY id LIMIT 1"), keep["requestId"]);
  EXPECT_EQ(pl.scalar("SELECT COUNT(*) FROM decision_events WHERE event_type='note'"), "2");
}

TEST(RestoreReceiptTest, TheHistoryCursorRebuildsTheEvents) {
  Pipeline pl;
  pl.run(SetPhotoRating{{"a"}, 1});
  pl.run(SetPhotoRating{{"a"}, 2});
  const Value stored = json::parse(pl.scalar("SELECT stored_text(result_json) FROM command_events ORDER BY rowid LIMIT 1"));
  store::Lease db = pl.store().lease();
  store::Transaction tx(db);
  // Takes a receipt through the same path as a replay: canonical text in, restore_receipt, then
  // JSON again for the checks.
  auto restored = [&](const Value& v) { return json::Value(to_json(restore_receipt(db, json::canonical(v)))); };

  Value as_first = restored(stored);
  // The history now has two events, but the first receipt's cursor stops at the first, so the
  // later rating does not leak into it.
  EXPECT_EQ(as_first["project"]["events"].size(), 1u);
  EXPECT_EQ(as_first["revision"], 2);
  EXPECT_EQ(as_first["project"]["revision"], 2);

  Value v = stored;
  // Zero is a valid cursor that lies before the first history row, so it gives an empty list and
  // no error.
  v["eventCursor"] = 0;
  EXPECT_TRUE(restored(v)["project"]["events"].empty());
  // A cursor that is present must be a non-negative integer. An explicit null is an error too,
  // unlike a missing member, which is handled further down.
  for (const Value& bad : {Value(-1), Value(1.5), Value("3"), Value(nullptr)}) {
    v["eventCursor"] = bad;
    try {
      restore_receipt(db, json::canonical(v));
      ADD_FAILURE() << bad.dump();
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "DATABASE");
      EXPECT_EQ(e.message(), "回执历史游标无效");
      EXPECT_TRUE(e.retriable());
    }
  }
  // Without a cursor: stored events are kept, an empty list is rebuilt up to the revision.
  v.erase("eventCursor");
  // The receipt is at revision 2, so the rebuild takes the first rating and leaves out the second,
  // made at revision 3.
  EXPECT_EQ(restored(v)["project"]["events"].size(), 1u);
  v["project"]["events"] = Value::array({as_first["project"]["events"][0]});
  // This kind is one that no rebuild would produce, so finding it again proves the stored event
  // was kept.
  v["project"]["events"][0]["kind"] = "kept";
  EXPECT_EQ(restored(v)["project"]["events"][0]["kind"], "kept");
  // A receipt without a project is valid and has no events to rebuild.
  v["project"] = nullptr;
  EXPECT_EQ(restored(v)["project"], nullptr);

  // Three kinds of damage: text that is not JSON, a missing requestId, and a revision stored as
  // text where a number is needed.
  for (const char* text : {"{", R"({"revision":1,"changed":true})", R"({"requestId":"r","revision":"1","changed":true})"}) {
    try {
      restore_receipt(db, text);
      ADD_FAILURE() << text;
    } catch (const AppError& e) {
      // A stored receipt that does not read is a damaged store, not a bad request.
      EXPECT_EQ(e.code(), "DATABASE") << text;
      EXPECT_TRUE(store::is_damaged_text(e)) << e.message();
    }
  }
}

// Positions in the undo stack are reused. Undoing groups 3 and 2 moves the cursor back to 1, so
// the new group takes position 2 and the undone ones can no longer be redone.
TEST(HistoryTest, ANewGroupAfterUndoDeactivatesTheGroupsAbove) {
  Pipeline pl;
  std::vector<std::string> groups;
  for (int r = 1; r <= 3; ++r) groups.push_back(pl.run(SetPhotoRating{{"a"}, r})["data"]["transactionGroupId"]);
  pl.run(UndoCommandGroup{groups[2]});
  pl.run(UndoCommandGroup{groups[1]});
  const std::string fresh = pl.run(SetPhotoNote{"b", "x"})["data"]["transactionGroupId"];
  // In order of insertion: group 1 stays active, the undone 2 and 3 are inactive, and the new
  // group is a second row at position 2. A position alone therefore does not identify a group; the
  // active flag must be checked with it.
  EXPECT_EQ(pl.scalar("SELECT group_concat(position||':'||active, ',') FROM (SELECT * FROM command_history ORDER BY "
                      "rowid)"),
            "1:1,2:0,3:0,2:1");
  EXPECT_EQ(pl.scalar("SELECT group_id FROM command_history WHERE position=2 AND active=1"), fresh);
  EXPECT_EQ(pl.scalar("SELECT cursor FROM history_heads"), "2");
}

TEST(CommandEnvelope, SuccessAndFailureForms) {
  EXPECT_EQ(json::canonical(command_envelope(json::parse(R"({"changed":true})"), 3, "r1")),
            R"({"data":{"changed":true},"error":null,"ok":true,"requestId":"r1","revision":3})");
  // Nobody sets the retry flag here: it follows from the code, true for REVISION_CONFLICT and
  // false for NOT_FOUND below. The current revision appears in the error and again as the
  // envelope's revision, and both are null when none was given.
  EXPECT_EQ(
      json::canonical(command_envelope(
          store::AppError("REVISION_CONFLICT", "项目已在另一窗口更新，请重新加载后再操作").with_current_revision(4), "r2")),
      R"({"data":null,"error":{"code":"REVISION_CONFLICT","currentRevision":4,)"
      R"("message":"项目已在另一窗口更新，请重新加载后再操作","retryable":true},"ok":false,"requestId":"r2",)"
      R"("revision":4})");
  EXPECT_EQ(json::canonical(command_envelope(store::AppError("NOT_FOUND", "x"), "r3")),
            R"({"data":null,"error":{"code":"NOT_FOUND","currentRevision":null,"message":"x","retryable":false},)"
            R"("ok":false,"requestId":"r3","revision":null})");
}

}  // namespace command_handler_test
