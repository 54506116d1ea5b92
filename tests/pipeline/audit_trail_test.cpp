// The audit trail of formal changes: history rows, receipt aliases and system events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "images/full_size_view.h"
#include "pipeline/command_audit.h"
#include "store/project_view.h"
#include "support/project_store.h"

namespace audit_trail_test {

using namespace halvesta;
using namespace halvesta::pipeline;
using halvesta::testing::ProjectStore;

// Default-constructed commands are enough because the type alone selects the name. Both project
// updates share the name project, so a history row does not tell them apart.
TEST(LegacyKindTest, NamesTheHistoryRowOfEachKind) {
  EXPECT_EQ(legacy_kind(CreateProject{}), "project_create");
  EXPECT_EQ(legacy_kind(UpdateProject{}), "project");
  EXPECT_EQ(legacy_kind(UpdateProjectBrief{}), "project");
  EXPECT_EQ(legacy_kind(SetPhotoBookMark{}), "book_mark");
  EXPECT_EQ(legacy_kind(RecordComparison{}), "compare");
  EXPECT_EQ(legacy_kind(UpdateDraft{}), "draft_edit");
  EXPECT_EQ(legacy_kind(ApplyProposal{}), "proposal_apply");
}

TEST(BindAliasesTest, AnAliasKeepsItsFirstRowAndANewKeyIsStillBound) {
  ProjectStore ps;
  ps.add_project("p");
  // Creates the two events that the aliases will point to, so that a wrong binding would show up
  // as a different event id.
  ps.exec(
      "INSERT INTO command_events VALUES('e1','p','c1','k1','f','human','gui_direct','ArchiveProject','{}',NULL,NULL,"
      "NULL,'null','null','{}',1,1,'t');"
      "INSERT INTO command_events VALUES('e2','p','c2','k2','f','human','gui_direct','ArchiveProject','{}',NULL,NULL,"
      "NULL,'null','null','{}',1,1,'t');");
  GuiCommandRequest r{"c1", "p", 1, std::nullopt, "k1", ArchiveProject{}};
  {
    store::Lease db = ps.store().lease();
    bind_aliases(db, r, "e1");
    r.idempotency_key = "k-new";
    // This request mixes a known command id with a new key. The two aliases are bound
    // independently: c1 is already taken and keeps e1, while k-new is still added for e2.
    bind_aliases(db, r, "e2");  // c1 stays with e1
  }
  // The inner query sorts first so that the joined text has a fixed order; k-new comes before k1
  // because the hyphen sorts before the digit.
  EXPECT_EQ(ps.scalar("SELECT group_concat(kind || ':' || value || '>' || event_id, ',') FROM "
                      "(SELECT * FROM command_receipt_aliases ORDER BY kind, value)"),
            "command_id:c1>e1,idempotency_key:k-new>e2,idempotency_key:k1>e1");
}

TEST(LegacyEventTest, WritesTheRowWithANewIdAndTheTimeOfWriting) {
  ProjectStore ps;
  ps.add_project("p");
  {
    store::Lease db = ps.store().lease();
    legacy_event(db, {.project_id = "p", .event_type = "rating", .actor = "user", .next_json = "{}",
                      .context_json = "{\"a\":1}", .photo_id = std::nullopt, .previous_json = "[]", .reason = "r"});
    // An unknown actor is refused, and the count of one below shows that the attempt left no row.
    EXPECT_THROW(legacy_event(db, {.project_id = "p", .event_type = "x", .actor = "robot", .next_json = "{}",
                                   .context_json = "{}", .photo_id = {}, .previous_json = {}, .reason = {}}),
                 AppError);
  }
  EXPECT_EQ(ps.scalar("SELECT COUNT(*) FROM decision_events"), "1");
  // The missing photo is replaced by a dash, since one NULL would turn the whole joined text into
  // NULL.
  EXPECT_EQ(ps.scalar("SELECT project_id||'|'||IFNULL(photo_id,'-')||'|'||actor||'|'||event_type||'|'||stored_text(previous_json)||'|'"
                      "||stored_text(next_json)||'|'||reason||'|'||context_json FROM decision_events"),
            "p|-|user|rating|[]|{}|r|{\"a\":1}");
  // The id and time differ on every run, so only their shape is checked: 36 characters, a T
  // between date and time, and a UTC offset at the end.
  EXPECT_EQ(ps.scalar("SELECT length(id)"
                      "||substr(created_at,11,1)||substr(created_at,-6) FROM decision_events"),
            "36T+00:00");
}

TEST(InternalEventTest, RecordsTheSyntheticRequestHistoryAndStaleMarking) {
  // Each case names the source and the actor, request type and history expected for it. Applying
  // content or a sidecar is recorded as a RelinkPhoto request, while the event keeps its own
  // command type.
  struct Case {
    const char* command_type;
    const char* source;
    std::optional<std::string> photo;
    const char* actor_type;
    const char* actor;
    const char* request_type;
  } cases[] = {
      {"import", "system_import", "ph", "system", "system", "ImportPhoto"},
      {"relink", "gui_direct", "ph", "human", "user", "RelinkPhoto"},
      {"content_apply", "gui_direct", "ph", "human", "user", "RelinkPhoto"},
      {"sidecar_apply", "gui_direct", std::nullopt, "human", "user", "RelinkPhoto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command_type);
    ProjectStore ps;
    // The project already stands at revision 8. The event is told the revision before the change,
    // 7, and records 8 as the one after it.
    ps.add_project("p", 8);
    ps.add_photos("p", {"ph"});
    ps.add_task("p", "behind", "review_ready", 7);
    ps.add_task("p", "current", "review_ready", 8);
    // Further behind than the other tasks, but running, so it must keep its state.
    ps.add_task("p", "busy", "running", 1);
    const json::Value before = c.command_type == std::string("import") ? json::Value(nullptr)
                                                                        : json::Value{{"originalPath", "/a"}};
    const json::Value after = {{"originalPath", "/b"}, {"index", 1}};
    {
      store::Lease db = ps.store().lease();
      // The caller opens and commits the transaction, so the event, its history row and the stale
      // marking take effect together.
      store::Transaction tx(db);
      internal_event(db, "p", c.command_type, before, after, c.source, c.photo, 7);
      tx.commit();
    }
    EXPECT_EQ(ps.scalar("SELECT COUNT(*) FROM command_events"), "1");
    // Nobody sent this request, so there is no receipt to find again: neither an alias nor a row
    // in command_history is written.
    EXPECT_EQ(ps.scalar("SELECT COUNT(*) FROM command_receipt_aliases"), "0");
    EXPECT_EQ(ps.scalar("SELECT COUNT(*) FROM command_history"), "0");
    const std::string e = ps.scalar("SELECT id FROM command_events");
    // The event's own id also serves as its command id and its transaction group id.
    EXPECT_EQ(ps.scalar("SELECT command_id||transaction_group_id FROM command_events"), e + e);
    EXPECT_EQ(ps.scalar("SELECT actor_type||'|'||source||'|'||command_type||'|'||stored_text(before_json)||'|'||stored_text(after_json)||'|'||"
                        "project_revision_before||'|'||project_revision_after||'|'||IFNULL(compensates_group_id,'-')||"
                        "IFNULL(causation_id,'-') FROM command_events"),
              std::string(c.actor_type) + "|" + c.source + "|" + c.command_type + "|" + json::canonical(before) +
                  "|{\"index\":1,\"originalPath\":\"/b\"}|7|8|--");
    // The key is generated, so it is read back and then expected inside the stored request.
    const std::string key = ps.scalar("SELECT idempotency_key FROM command_events");
    const json::Value request = json::parse(ps.scalar("SELECT command_json FROM command_events"));
    EXPECT_EQ(request, json::Value({{"actorType", c.actor_type},
                                    {"causationId", nullptr},
                                    {"command", {{"metadata", after},
                                                 {"photoId", c.photo ? json::Value(*c.photo) : json::Value(nullptr)},
                                                 {"type", c.request_type}}},
                                    {"commandId", e},
                                    {"expectedProjectRevision", 7},
                                    {"idempotencyKey", key},
                                    {"projectId", "p"},
                                    {"source", c.source}}));
    // The stored text must be in canonical form, so that the fingerprint below can be worked out
    // again from the stored request.
    EXPECT_EQ(ps.scalar("SELECT command_json FROM command_events"), json::canonical(request));
    EXPECT_EQ(ps.scalar("SELECT request_fingerprint FROM command_events"), store::fingerprint(request));
    // The receipt repeats the event id as requestId and gives the revision after the change, 7 +
    // 1.
    EXPECT_EQ(ps.scalar("SELECT stored_text(result_json) FROM command_events"),
              "{\"changed\":true,\"requestId\":\"" + e + "\",\"revision\":8}");
    EXPECT_EQ(ps.scalar("SELECT IFNULL(photo_id,'-')||'|'||actor||'|'||event_type||'|'||stored_text(previous_json)||'|'||"
                        "IFNULL(reason,'-')||'|'||context_json FROM decision_events"),
              std::string(c.photo ? *c.photo : "-") + "|" + c.actor + "|" + c.command_type + "|" +
                  json::canonical(before) + "|-|{\"commandId\":\"" + e + "\",\"revision\":8,\"source\":\"" + c.source +
                  "\"}");
    // Only the review_ready task based on revision 7 goes stale. The one based on 8 is up to date,
    // and the running one is left alone.
    EXPECT_EQ(ps.scalar("SELECT group_concat(id||':'||state, ',') FROM (SELECT * FROM agent_tasks ORDER BY id)"),
              "behind:stale,busy:running,current:review_ready");
  }
}

TEST(InternalEventTest, TwoEventsNeverShareIdsAndAFailureLeavesNothing) {
  ProjectStore ps;
  ps.add_project("p", 1);
  {
    store::Lease db = ps.store().lease();
    store::Transaction tx(db);
    // Both calls carry the same photo and metadata and differ only in revision, yet id, key and
    // fingerprint must all be distinct. The fingerprint covers the generated ids, so it differs as
    // well.
    internal_event(db, "p", "import", nullptr, {{"photoId", "a"}}, "system_import", std::nullopt, 1);
    internal_event(db, "p", "import", nullptr, {{"photoId", "a"}}, "system_import", std::nullopt, 2);
    tx.commit();
  }
  EXPECT_EQ(ps.scalar("SELECT COUNT(DISTINCT id)||COUNT(DISTINCT idempotency_key)||COUNT(DISTINCT request_fingerprint)"
                      " FROM command_events"),
            "222");
  const std::string before = ps.dump();
  {
    store::Lease db = ps.store().lease();
    // Never committed, so leaving the block rolls it back. The two dumps can then be compared for
    // equality.
    store::Transaction tx(db);
    // An event of an unknown project fails at its first insert; the caller rolls back.
    EXPECT_THROW(internal_event(db, "nope", "relink", nullptr, {}, "gui_direct", std::nullopt, 1), AppError);
  }
  EXPECT_EQ(ps.dump(), before);
}

TEST(EventsThroughTest, TheCompactReadIsTheCompactedFullRead) {
  ProjectStore ps;
  ps.add_project("p", 1);
  ps.add_photos("p", {"a"});
  store::Lease db = ps.store().lease();
  // One event of each origin is written, so the compact read is checked on a context with the new
  // commandId, revision and source as well as on an older one with just a revision.
  internal_event(db, "p", "relink", {{"originalPath", "/x"}}, {{"originalPath", "/y"}}, "gui_direct", "a", 1);
  legacy_event(db, {.project_id = "p", .event_type = "note", .actor = "user", .next_json = "{}",
                    .context_json = "{\"revision\":3}", .photo_id = "a", .previous_json = std::nullopt,
                    .reason = "why"});
  store::Project full, compact;
  // The largest possible revision sets no upper bound, so both reads return every event of the
  // project.
  full.events = store::events_through(db, "p", INT64_MAX);
  compact.events = store::events_through(db, "p", INT64_MAX, store::EventTexts::Compact);
  ASSERT_EQ(full.events.size(), 2u);
  // Makes sure the full read really holds context text; if it were empty already, the comparison
  // below would show nothing about compacting.
  EXPECT_NE(full.events[0].contextJson, "{}");
  EXPECT_EQ(store::to_text(compact), store::to_text(images::compact_project(full)));
}

// The ledger on two tables of its own shape: what a replay finds for each pair of ids.
TEST(CommandLedgerTest, AReplayNeedsTheOneRowOfBothIdsHoldingTheSameRequest) {
  ProjectStore ps;
  // The ledger works on tables with other names than the project's own, as long as they have the
  // columns it reads and writes.
  ps.exec(
      "CREATE TABLE ledger_events(command_id TEXT, idempotency_key TEXT, request_json TEXT, receipt_json TEXT);"
      "CREATE TABLE ledger_ops(op_id TEXT PRIMARY KEY, command_id TEXT);"
      "INSERT INTO ledger_events VALUES('c1','k1','{\"a\":1}','{\"r\":1}'),('c2','k2','{\"a\":2}','{\"r\":2}');");
  // The last argument builds the error for a collision, so the owner of the ledger chooses its
  // code and message.
  const CommandLedger ledger("ledger_events", "ledger_ops", [] { return AppError("IDEMPOTENCY_CONFLICT", "used"); });
  struct Case {
    const char* command;
    const char* key;
    const char* request;
    std::optional<std::string> receipt;  // none: no row; "!": the collision
  };
  // One matching id is enough to find the receipt if the request text is the same. If the ids lead
  // to two different rows, the result is a collision even where the request equals one of them, as
  // with c1 and k2.
  const Case cases[] = {
      {"c9", "k9", "{\"a\":1}", std::nullopt},  // neither id recorded
      {"c1", "k1", "{\"a\":1}", "{\"r\":1}"},   // the same command again
      {"c1", "k9", "{\"a\":1}", "{\"r\":1}"},   // found by its command id alone
      {"c9", "k1", "{\"a\":1}", "{\"r\":1}"},   // found by its key alone
      {"c1", "k1", "{\"a\":3}", "!"},           // other content under the same ids
      {"c1", "k1", "{\"a\":1} ", "!"},          // the texts must match byte for byte
      {"c1", "k2", "{\"a\":1}", "!"},           // the ids name two commands
      {"c2", "k1", "{\"a\":2}", "!"},
  };
  store::Lease db = ps.store().lease();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + "/" + c.key + " " + c.request);
    if (c.receipt && *c.receipt == "!") {
      try {
        ledger.replay(db, c.command, c.key, c.request);
        // Without this line a replay that returned normally would let the case pass unnoticed.
        ADD_FAILURE() << "no collision";
      } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "IDEMPOTENCY_CONFLICT");
        EXPECT_EQ(e.message(), "used");
      }
    } else {
      // Compares optionals, so "no row" must come back as an empty optional and not as an empty
      // string.
      EXPECT_EQ(ledger.replay(db, c.command, c.key, c.request), c.receipt);
    }
  }
}

TEST(CommandLedgerTest, OperationIdsOnceRecordedRefuseEveryLaterCommand) {
  ProjectStore ps;
  ps.exec(
      "CREATE TABLE ledger_events(command_id TEXT, idempotency_key TEXT, request_json TEXT, receipt_json TEXT);"
      "CREATE TABLE ledger_ops(op_id TEXT PRIMARY KEY, command_id TEXT);");
  const CommandLedger ledger("ledger_events", "ledger_ops", [] { return AppError("IDEMPOTENCY_CONFLICT", "used"); });
  store::Lease db = ps.store().lease();
  // Checking records nothing by itself; the ids count as used only after record_used.
  EXPECT_NO_THROW(ledger.require_unused(db, {"o1", "o2"}));
  ledger.record_used(db, "c1", {"o1", "o2"});
  // One used id among several refuses the whole command, even though o3 is new.
  EXPECT_THROW(ledger.require_unused(db, {"o3", "o2"}), AppError);
  // The refused check above did not mark o3 as used, so it can still be taken.
  EXPECT_NO_THROW(ledger.require_unused(db, {"o3"}));
  store::Statement st = db.prepare("SELECT group_concat(op_id || '>' || command_id, ',') FROM ledger_ops");
  st.require_row();
  // Each operation id is stored in a row of its own, next to the command that used it.
  EXPECT_EQ(st.text_at(0), "o1>c1,o2>c1");
}

}  // namespace audit_trail_test
