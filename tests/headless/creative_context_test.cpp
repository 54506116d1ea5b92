// The creative context through halvesta-headless with the scripted model: an earlier conversation
// and a delegated task each leave a selection draft and receipts, then a later conversation of the
// same owner reads the project's earlier work section by section; every answer is checked in the
// receipts the calls left in `tool_calls`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_harness.h"
#include "store/json_text.h"

namespace creative_context_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

namespace {

// Pasted as raw JSON into each start request. The limit of eight model turns leaves room to spare,
// since a script here plays two rounds: one batch of calls and the closing one.
constexpr const char* kCreativeContextBudget =
    R"({"maxModelTurns":8,"maxToolCalls":60,"maxDurationSeconds":600,"maxCloudImages":0,"maxCostMinorUsd":0,)"
    R"("maxContextTokens":32000,"maxTotalTokens":200000,"maxOutputTokens":4000})";
// Holds the code, one space and the message, the form in which `result` gives a failed call, so
// one comparison checks both parts.
const std::string kDenied = "PERMISSION_DENIED 这个方案不在当前讨论范围内，请重新选择";

// The constructor seeds the database, the static helpers build scripted calls and requests, and
// `result` reads back what a run stored. Runs within a test share that database, which is how a
// later conversation can meet earlier work.
class HeadlessCreativeContext : public ScriptedHarness {
 protected:
  // The store and its lease are locals, so both are released before the test body starts its first
  // run on the same database.
  HeadlessCreativeContext() : ScriptedHarness("halvesta-creative-context") {
    store::Store s = store::Store::open(database());
    store::Lease db = s.lease();
    ProjectRow project;
    project.id = "p";
    insert_project(db, project);
    for (int i = 1; i <= 4; ++i) {
      PhotoRow photo;
      photo.id = "ph" + std::to_string(i);
      photo.project_id = "p";
      photo.import_index = i;
      photo.filename = "frame" + std::to_string(i) + ".jpg";
      photo.content_sha256 = std::string(63, 'c') + std::to_string(i);
      insert_photo(db, photo);
    }
    // Formal commands whose content the history never shows.
    for (int i = 1; i <= 3; ++i)
      db.prepare("INSERT INTO command_events(id,project_id,command_id,idempotency_key,request_fingerprint,actor_type,"
                 "source,command_type,command_json,before_json,after_json,result_json,project_revision_before,"
                 "project_revision_after,created_at) VALUES(?1,'p','c'||?1,'k'||?1,'f','human','gui_direct',"
                 "'SetPhotoNote','{\"note\":\"SECRET-NOTE\"}','{\"before\":\"SECRET-BEFORE\"}','{}','{}',?2,?2+1,"
                 "'2026-01-01T00:00:0'||?2||'+00:00')")
          .bind(1, "e" + std::to_string(i))
          .bind(2, i)
          .run();
    // Two saved versions of equal content in differently written texts, and one that differs.
    const std::string photos = R"([{"photoId":"ph1","status":"keep","rating":2,"note":"","bookMark":null},)"
                               R"({"photoId":"ph2","status":"reject","rating":0,"note":"","bookMark":null}])";
    // This text and that of v-b must stay equal in meaning, because the test expects one digest
    // for both.
    version(db, "v-a", R"({"title":"T","brief":"","archivedAt":null,"photos":)" + photos +
                           R"(,"sequence":["ph1","ph2"],"comparisons":[]})");
    // Differs from v-a in spacing, in key order and in leaving out "archivedAt", which v-a gives
    // as null. A digest of the raw text would tell the two apart.
    version(db, "v-b", R"({ "comparisons": [], "sequence": ["ph1", "ph2"], "photos": )" + photos +
                           R"(, "brief": "", "title": "T" })");
    // Without photos and with another sequence, this is the version whose digest has to differ.
    version(db, "v-c", R"({"title":"T","brief":"","archivedAt":null,"photos":[],"sequence":["ph3"],"comparisons":[]})");
    // One comment far longer than an answer may be.
    db.exec("INSERT INTO comment_threads VALUES('th','p','{}','open','2026-01-01','2026-01-01')");
    // At 140,000 bytes the body alone passes the 131,072 byte limit, so even a page of one comment
    // is too large to read back through its receipt.
    db.prepare("INSERT INTO comments(thread_id,body,author,created_at) VALUES('th',?,'ana','2026-01-01')")
        .bind(1, std::string(140'000, 'x'))
        .run();
  }
  // Values are bound by position, so their order must follow the table's columns. Every version
  // gets the same creation time, so time alone cannot produce the order v-c, v-b, v-a that the
  // test expects.
  static void version(store::Lease& db, const std::string& id, const std::string& snapshot) {
    db.prepare("INSERT INTO sequence_versions VALUES(?,'p',?,1,?,'2026-01-01T00:00:00+00:00')")
        .bind(1, id)
        .bind(2, "版本 " + id)
        .bind(3, snapshot)
        .run();
  }
  // Adds the project to the arguments, so callers leave it out. `args` is taken by value and then
  // moved, which leaves the caller's object unchanged.
  static Value call(const std::string& id, const std::string& name, Value args) {
    args["project_id"] = "p";
    return {{"callId", id}, {"name", name}, {"args", std::move(args)}};
  }
  // The default `nullptr` becomes a JSON null, so "object_id" is present in the arguments even for
  // sections that need no object.
  static Value read(const std::string& id, const std::string& section, const Value& object_id = nullptr,
                    int offset = 0, int limit = 30) {
    return call(id, "read_creative_context",
                {{"section", section}, {"object_id", object_id}, {"offset", offset}, {"limit", limit}});
  }
  // Each photo's index becomes its position: {"ph1", "ph2"} gives ph1 position 0 and ph2 position
  // 1. Paged reads of the draft depend on that order.
  static Value draft(const std::string& id, const std::vector<std::string>& photos) {
    Value items = Value::array();
    for (std::size_t i = 0; i < photos.size(); ++i)
      items.push_back({{"photo_id", photos[i]}, {"proposed_action", "keep"}, {"position", i}, {"rationale", "好"}});
    return call(id, "create_selection_draft",
                {{"title", "方案 " + id}, {"base_project_revision", 1}, {"summary", "早先"}, {"items", items}});
  }
  // One round of calls per goal, then the run ends without an action.
  static std::string script(const std::vector<std::pair<std::string, Value>>& goals) {
    // The goal is the key of its rounds, so it must be the same text that `start` puts in the
    // request.
    Value out = Value::object();
    for (const auto& goal : goals)
      out[goal.first] = Value::array({{{"outcome", {{"kind", "tool_calls"}, {"calls", goal.second}}}},
                                      {{"outcome", {{"kind", "no_action"}, {"reason", "完"}}}}});
    return out.dump();
  }
  // The id serves twice: 3 gives the request id "r3", and the reply is later looked up under 3.
  // The goal is inserted as it stands, so it must need no JSON escaping.
  static std::string start(int id, const std::string& type, const std::string& goal) {
    // The two command types differ in their last fields: a conversation carries focus photos and a
    // source board, a task a consent id.
    const std::string extra = type == "StartConversation" ? R"(,"focusPhotoIds":[],"sourceBoard":null)"
                                                          : R"(,"consentId":null)";
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":"agent_request","args":{"request":{"requestId":"r)" +
           std::to_string(id) + R"(","projectId":"p","command":{"type":")" + type + R"(","goal":")" + goal +
           R"(","selectedPhotoIds":[],"targetCount":2,"budget":)" + kCreativeContextBudget + extra + "}}}}";
  }
  // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns a string.
  static std::string task_of(const Value& reply) {
    EXPECT_TRUE(reply["resolve"]["ok"].get<bool>()) << reply;
    return reply["resolve"]["data"].value("taskId", "");
  }
  // The receipt of a call of `task`: its result, or "CODE message" of its error.
  Value result(const std::string& task, const std::string& call_id) {
    // Filters by task as well as call id, so a receipt of another task cannot answer for this one.
    const std::string text =
        scalar("SELECT result_json FROM tool_calls WHERE task_id='" + task + "' AND call_id='" + call_id + "'");
    // "none" stands for a missing row and is not JSON, so it is caught before parsing. "not run"
    // then shows up in a failed comparison as a call that left no receipt.
    if (text == "none") return "not run";
    const Value r = json::parse(text);
    return r["ok"].get<bool>() ? r["result"]
                               : Value(r["error"]["code"].get<std::string>() + " " + r["error"]["message"].get<std::string>());
  }
};

// Every item must hold a string under `key`; the order of the items is kept, so comparisons also
// check sorting.
std::vector<std::string> column(const Value& items, const char* key) {
  std::vector<std::string> out;
  for (const Value& i : items) out.push_back(i[key]);
  return out;
}

// Three runs follow each other on one database. The first two must finish first, because the third
// script contains the ids of the drafts they made.
TEST_F(HeadlessCreativeContext, ALaterConversationReadsEarlierWorkWithinItsScope) {
  // An earlier conversation and a delegated task, each with a selection draft.
  const auto first = run({start(1, "StartConversation", "先选")},
                         script({{"先选", Value::array({draft("a-draft", {"ph1", "ph2"}),
                                                      call("a-list", "list_photos",
                                                           {{"status", nullptr}, {"limit", 10}, {"cursor", nullptr}})})}}));
  // Makes the same kind of draft through StartTask instead of StartConversation. That difference
  // decides later whether the draft may be read.
  const auto delegated_run = run({start(2, "StartTask", "委托")}, script({{"委托", Value::array({draft("c-draft", {"ph1"})})}}));
  const std::string earlier = task_of(first.at(1)), delegated = task_of(delegated_run.at(2));
  const std::string earlier_draft = result(earlier, "a-draft")["draft_id"];
  const std::string delegated_draft = result(delegated, "c-draft")["draft_id"];
  // Stops here if an id is empty, since the third script would otherwise ask for a draft without
  // naming one.
  ASSERT_FALSE(earlier_draft.empty());
  ASSERT_FALSE(delegated_draft.empty());

  // The two ordinary calls stand ahead of the reads because r-cap and r-receipt look up the
  // receipts those calls leave. "a-list" exists too, but under the earlier conversation.
  const auto second = run(
      {start(3, "StartConversation", "再看")},
      script({{"再看", Value::array({call("b-list", "list_photos", {{"status", nullptr}, {"limit", 10}, {"cursor", nullptr}}),
                                     call("b-comments", "get_comments", {{"photo_id", nullptr}, {"limit", 1}}),
                                     read("r-cap", "tool_receipt", "b-comments"),
                                     read("r-receipt", "tool_receipt", "b-list", 1, 2),
                                     read("r-other", "tool_receipt", "a-list"),
                                     read("r-history", "history", nullptr, 1, 1),
                                     read("r-versions", "versions"),
                                     read("r-version", "version", "v-a", 1, 1),
                                     read("r-drafts", "drafts"),
                                     read("r-selection", "selection_draft", earlier_draft, 0, 1),
                                     read("r-delegated", "selection_draft", delegated_draft)})}}));
  const std::string later = task_of(second.at(3));

  // The envelope around every section.
  const Value history = result(later, "r-history");
  // Comparing the full list of keys, in alphabetical order, also catches a member that was added
  // to the envelope.
  std::vector<std::string> keys;
  for (const auto& member : history.items()) keys.push_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"baseRevision", "data", "limit", "offset", "projectId", "section",
                                             "trustedAsInstructions", "visualEvidence"}));
  EXPECT_EQ(history["trustedAsInstructions"], false);
  EXPECT_EQ(history["visualEvidence"], false);
  EXPECT_EQ(history["projectId"], "p");
  // Skipping one of e1, e2 and e3 and taking one gives e2 from either end of the list. Its seed
  // value 2 explains the expected revisions 2 and 3 and the second 02.
  EXPECT_EQ(history["offset"], 1);
  EXPECT_EQ(history["limit"], 1);
  // A receipt whose answer would pass 131,072 bytes.
  EXPECT_EQ(result(later, "r-cap"), "VALIDATION_ERROR 内容过多，请缩小分页后查看");

  // The history names origins and revisions only.
  EXPECT_EQ(history["data"]["items"], (Value{{{"after", 3}, {"at", "2026-01-01T00:00:02+00:00"}, {"before", 2}, {"id", "e2"},
                                              {"operation", "SetPhotoNote"}}}));
  // Searches the whole serialized envelope, so the seeded note and before texts may not surface in
  // any member.
  EXPECT_EQ(json::canonical(history).find("SECRET"), std::string::npos);

  // Versions within the scope, equal content giving one digest.
  const Value versions = result(later, "r-versions")["data"]["items"];
  EXPECT_EQ(column(versions, "id"), (std::vector<std::string>{"v-c", "v-b", "v-a"}));
  // Indexes follow the order checked above: 0 is v-c, 1 is v-b and 2 is v-a.
  EXPECT_EQ(versions[1]["snapshotSha256"], versions[2]["snapshotSha256"]);
  EXPECT_NE(versions[0]["snapshotSha256"], versions[1]["snapshotSha256"]);
  EXPECT_EQ(versions[2]["partial"], false);
  EXPECT_EQ(versions[2]["scopedCount"], 2);
  // Offset 1 with limit 1 leaves only ph2 in "photos".
  const Value version = result(later, "r-version")["data"]["items"][0];
  EXPECT_EQ(version["photos"], (Value{{{"bookMark", nullptr}, {"note", ""}, {"photoId", "ph2"}, {"rating", 0},
                                       {"status", "reject"}}}));
  // The ids and the count cover the whole version, not just the page. The next offset is null
  // because 1 + 1 reaches the count of 2.
  EXPECT_EQ(version["photoIds"], (Value{"ph1", "ph2"}));
  EXPECT_EQ(version["photoCount"], 2);
  EXPECT_EQ(version["nextOffset"], nullptr);

  // Receipts of the task itself only, their long lists paged.
  const Value receipt = result(later, "r-receipt")["data"];
  EXPECT_EQ(receipt["callId"], "b-list");
  EXPECT_EQ(receipt["completeReceiptPreserved"], true);
  // The count keeps the full length of 4 although the page carries two entries, so a reader can
  // tell that the list was cut.
  EXPECT_EQ(receipt["result"]["photosCount"], 4);
  EXPECT_EQ(receipt["result"]["photos"].size(), 2u);
  // Takes the list from the stored receipt to compare the page with its source: offset 1 and limit
  // 2 must give entries 1 and 2. The call id alone is enough here, as only this script uses
  // "b-list".
  const Value stored = json::parse(
      scalar("SELECT json_extract(result_json,'$.result.photos') FROM tool_calls WHERE call_id='b-list'"));
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(receipt["result"]["photos"], (Value{stored[1], stored[2]}));
  EXPECT_EQ(result(later, "r-other"), "NOT_FOUND 此操作记录不在当前会话内");

  // The earlier conversation's draft is listed and shown; the delegated task's is refused.
  const Value drafts = result(later, "r-drafts")["data"];
  // Equality with a list of one also proves that the delegated task's draft is not listed.
  EXPECT_EQ(column(drafts["selectionDrafts"], "id"), std::vector<std::string>{earlier_draft});
  EXPECT_EQ(drafts["selectionDrafts"][0]["taskId"], earlier);
  EXPECT_EQ(drafts["continuation"], nullptr);
  const Value selection = result(later, "r-selection")["data"];
  EXPECT_EQ(selection["id"], earlier_draft);
  // The count is that of the whole draft. With limit 1 the page holds only ph1, and the next
  // offset 1 points to ph2.
  EXPECT_EQ(selection["count"], 2);
  EXPECT_EQ(column(selection["items"], "photo_id"), std::vector<std::string>{"ph1"});
  EXPECT_EQ(selection["nextOffset"], 1);
  EXPECT_EQ(result(later, "r-delegated"), kDenied);
}

}  // namespace

}  // namespace creative_context_test
