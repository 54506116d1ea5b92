// The review bridges through halvesta-headless: sequence proposals made on the v2 path and
// listed by "get_proposals", publication review threads written and read by "pub_review_write"
// and "pub_review", and the frozen selection review of a revision task read page by page.
#include <gtest/gtest.h>

#include <string>

#include "harness_process.h"
#include "platform/paths.h"
#include "store/db.h"
#include "store/json_text.h"
#include "support/project_fixture.h"
#include "support/project_store.h"
#include "support/temp_dir.h"

namespace review_bridges_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

namespace {

// The fixture seeds the database under this directory before the process starts, and sql() opens
// it there again later, so both must build the path the same way.
std::filesystem::path root_of(const std::filesystem::path& home) {
  return home / std::string(platform::kApplicationIdentifier) / "Corvalen";
}

class HeadlessReviewBridges : public ::testing::Test {
 protected:
  // Seeds every row first and starts the harness last, so its first command already finds the
  // projects, photos, publications and the frozen review.
  HeadlessReviewBridges() {
    const auto root = root_of(home_.path());
    std::filesystem::create_directories(root / "cache");
    store::Store s = store::Store::open(database_in(root));
    store::Lease db = s.lease();
    // Both projects sit at revision 3, the number v2() sends as expected_revision and the seeded
    // tasks and drafts carry as base_revision. Project "q" owns no photos; it is there to check
    // that answers for "p" and "q" stay apart.
    for (const char* id : {"p", "q"}) {
      ProjectRow p;
      p.id = id;
      p.revision = 3;
      insert_project(db, p);
    }
    // Raised before use, so a, b and c get import indexes 1, 2 and 3.
    int index = 0;
    for (const char* id : {"a", "b", "c"}) {
      PhotoRow photo;
      photo.id = id;
      photo.project_id = "p";
      photo.import_index = ++index;
      insert_photo(db, photo);
    }
    // "pub" belongs to "p" and "other" to "q". A request that pairs project "p" with "other"
    // therefore names an existing publication of the wrong project.
    db.exec("INSERT INTO publications(id,project_id,revision,created_at,updated_at) VALUES('pub','p',1,'t','t'),"
            "('other','q',1,'t','t')");
    seed_frozen_review(db);
    harness_ = std::make_unique<HarnessProcess>(home_.path());
  }
  // Closing the input is what lets the process end, so it must come before wait_exit(). The check
  // is an EXPECT because gtest's fatal assertions can't be used in a destructor.
  ~HeadlessReviewBridges() override {
    harness_->close_input();
    EXPECT_EQ(harness_->wait_exit(), 0) << harness_->error_output();
  }

  // A revision task "child" of the selection draft "parent-draft", with its frozen review as the
  // creative context writes it: 75 items, 10 feedback messages, 40 reviews, 3 observations.
  static void seed_frozen_review(store::Lease& db) {
    for (const auto& [task, state] : {std::pair{"parent", "completed"}, std::pair{"child", "review_ready"}})
      db.prepare("INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,"
                 "target_count,state,reason,budget_json,usage_json,created_at,updated_at) VALUES(?,'p','g',3,"
                 "'[\"a\",\"b\",\"c\"]','[]',1,?,'r',?,?,'t','t')")
          .bind(1, task)
          .bind(2, state)
          .bind(3, kTaskBudgetJson)
          .bind(4, kTaskUsageJson)
          .run();
    // The draft name is turned into a std::string before the comparison, since == on two char
    // pointers would compare addresses. "parent-draft" goes to task "parent" and "child-draft" to
    // task "child".
    for (const char* draft : {"parent-draft", "child-draft"})
      db.prepare("INSERT INTO drafts(id,project_id,task_id,title,base_revision,revision,state,summary,created_at,"
                 "updated_at) VALUES(?,'p',?,'方案',3,1,'pending','摘要','t','t')")
          .bind(1, draft)
          .bind(2, std::string(draft) == "parent-draft" ? "parent" : "child")
          .run();
    // One value used in the review body, the continuation and the lineage, so that all three name
    // the same parent at the same revision.
    const Value reference = {{"id", "parent-draft"}, {"kind", "selection"}, {"revision", 1}};
    Value body = {{"parent", reference}, {"parentTaskId", "parent"}, {"parentTitle", "父版"},
                  {"parentSummary", "摘要"}, {"parentState", "pending"}, {"parentBaseRevision", 3},
                  {"items", Value::array()}, {"feedback", Value::array()}, {"reviews", Value::array()},
                  {"observations", Value::array()}};
    // Item 0 names the stored photo "a"; "gone1" to "gone74" match no photo row, so the pages must
    // also cope with photos that no longer exist. With 75 items, pages of 30 start at 0, 30 and
    // 60, and the last one holds 15.
    for (int i = 0; i < 75; ++i)
      body["items"].push_back({{"photoId", i == 0 ? "a" : "gone" + std::to_string(i)},
                               {"photoHash", std::string(64, '0')}, {"photoName", "x.jpg"}, {"position", i},
                               {"action", "keep"}, {"rationale", "r"}});
    for (int i = 0; i < 10; ++i)
      body["feedback"].push_back({{"messageId", i}, {"role", "user"}, {"content", "c"}, {"createdAt", "t"}});
    for (int i = 0; i < 40; ++i)
      body["reviews"].push_back({{"commandId", "c" + std::to_string(i)}, {"kind", "discard"}, {"createdAt", "t"},
                                 {"mode", nullptr}, {"photoIds", Value::array()}, {"photoNames", Value::array()},
                                 {"partial", false}, {"undoneAtDelegation", nullptr}});
    for (const char* photo : {"a", "b", "c"})
      body["observations"].push_back({{"photoId", photo}, {"photoHash", std::string(64, '0')}, {"modelId", "m"},
                                      {"promptVersion", "v"}, {"taskId", "parent"}, {"callId", "k"},
                                      {"visibleFacts", {"f"}}, {"interpretation", ""}, {"uncertainty", ""},
                                      {"matchedAtDelegation", false}});
    // The fingerprint is taken over the finished body, so this must stay below all the push_back
    // loops. An item added to the body later would no longer match it, and the review would be
    // refused as in the last test.
    const Value continuation = {{"reference", reference}, {"parentTaskId", "parent"},
                                {"snapshotSha256", std::string(64, '5')},
                                {"selectionContextSha256", store::fingerprint(body)},
                                {"selectionContextPreview", Value::object()}};
    // The parent hash here repeats snapshotSha256 of the continuation; keep the two equal when
    // changing either.
    const Value lineage = {{"childId", "child-draft"}, {"kind", "selection"}, {"parent", reference},
                           {"parentTaskId", "parent"}, {"parentSnapshotSha256", std::string(64, '5')}};
    // One statement inserts two rows: parameter 1 is the review body and parameter 2 the
    // continuation that holds its fingerprint. The body is stored in canonical form.
    db.prepare("INSERT INTO task_messages(task_id,kind,body,created_at) VALUES('child','selection_review_context',?,'t'),"
               "('child','creative_continuation',?,'t')")
        .bind(1, json::canonical(body))
        .bind(2, json::canonical(continuation))
        .run();
    db.prepare("INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES('child','draft_lineage',?,'s','t')")
        .bind(1, json::canonical(lineage))
        .run();
  }

  // Sends one request and waits for the reply with the same id. The whole reply comes back, so the
  // caller picks "resolve" or "reject" itself.
  Value call(const std::string& cmd, const Value& args) {
    const std::int64_t id = ++calls_;
    harness_->send(json::canonical(Value{{"id", id}, {"cmd", cmd}, {"args", args}}));
    return harness_->reply_to(id);
  }
  // Each envelope gets its own command id and idempotency key from the counter, so that two equal
  // payloads count as two commands and not as a repeat of one. The result is the "resolve" part,
  // in which a command's own success is the field "ok". The expected revision is fixed at 3, so a
  // test that raises the project's revision can't go on using this helper unchanged.
  Value v2(const std::string& kind, const Value& payload) {
    ++envelopes_;
    return call("execute_v2_command",
                {{"principal", "local-owner"},
                 {"envelope",
                  {{"version", "2.0"}, {"command_id", "command-" + std::to_string(envelopes_)},
                   {"workspace_id", "local-workspace"}, {"project_id", "p"}, {"expected_revision", 3},
                   {"idempotency_key", "idempotency-" + std::to_string(envelopes_)}, {"kind", kind},
                   {"payload", payload}}}})["resolve"];
  }
  // The project stays "p" whatever publication is named, which is how the test asks for a
  // publication of another project.
  Value review_write(const Value& request, const std::string& publication = "pub") {
    return call("pub_review_write", {{"projectId", "p"}, {"publicationId", publication}, {"request", request}});
  }
  // Changes rows while the harness is running, to reach states that no command in these tests
  // produces. The next command must then see the new row.
  void sql(const std::string& statement) {
    store::Store s = store::Store::open_pool(database_in(root_of(home_.path())));
    s.lease().exec(statement);
  }

  // Members are destroyed in reverse order, so the process object goes before the directory it
  // worked in. Keep home_ declared ahead of harness_.
  TempDir home_{"halvesta-review-bridges"};
  std::unique_ptr<HarnessProcess> harness_;
  std::int64_t calls_ = 0, envelopes_ = 0;
};

TEST_F(HeadlessReviewBridges, ProposalsMadeOnTheV2PathListNewestFirst) {
  // A project without proposals answers with an empty array, not null or a refusal.
  EXPECT_EQ(call("get_proposals", {{"projectId", "p"}})["resolve"], Value({{"proposals", Value::array()}}));
  std::vector<std::string> ids;
  // Sixty is ten more than the list returns. By creation alone the newest fifty would be ids[10]
  // to ids[59], which leaves ids[5] out.
  for (int i = 0; i < 60; ++i) {
    // The first operation leaves out to_index and the second gives 0, so the list can be checked
    // for keeping "absent" and "zero" apart.
    const Value created = v2("proposal.create",
                             {{"base_revision", 3}, {"title", "P" + std::to_string(i)},
                              {"operations", {{{"operation_id", "o1"}, {"photo_id", "a"}, {"op", "remove"}},
                                              {{"operation_id", "o2"}, {"photo_id", "b"}, {"op", "add"}, {"to_index", 0}}}}});
    ASSERT_EQ(created["ok"], true) << created.dump();
    ids.push_back(created["proposal_id"]);
  }
  // A new proposal is at revision 1. Submitting ids[5] lifts it from outside the newest fifty to
  // the head of the list, so the order follows the last change and not the creation.
  ASSERT_EQ(v2("proposal.submit", {{"proposal_id", ids[5]}, {"expected_proposal_revision", 1}})["ok"], true);
  const Value listed = call("get_proposals", {{"projectId", "p"}})["resolve"]["proposals"];
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed[0]["id"], ids[5]);
  EXPECT_EQ(listed[0]["state"], "submitted");
  EXPECT_EQ(listed[1]["id"], ids[59]);
  // No agent task made this proposal, so taskId is null, and the author is built from the
  // envelope's principal "local-owner". The commands take snake_case names, while the list answers
  // in camelCase.
  EXPECT_TRUE(listed[1]["taskId"].is_null());
  EXPECT_EQ(listed[1]["author"], "user:local-owner");
  EXPECT_EQ(listed[1]["operations"][0]["operationId"], "o1");
  EXPECT_TRUE(listed[1]["operations"][0]["toIndex"].is_null());
  EXPECT_EQ(listed[1]["operations"][1]["toIndex"], 0);
  EXPECT_EQ(call("get_proposals", {{"projectId", "q"}})["resolve"]["proposals"], Value::array());
}

TEST_F(HeadlessReviewBridges, PublicationThreadsFollowTheRevision) {
  // The first comment opens a thread for revision 1 of "pub"; the second "add" names no thread and
  // still lands in the same one.
  const Value first = review_write({{"action", "add"}, {"data", {{"body", "封面偏暗"}}}})["resolve"];
  ASSERT_EQ(first["threads"].size(), 1u) << first.dump();
  EXPECT_EQ(first["threads"][0]["comments"][0]["author"], "user:local-owner");
  const Value second = review_write({{"action", "add"}, {"data", {{"body", "同意"}}}})["resolve"];
  ASSERT_EQ(second["threads"].size(), 1u);
  EXPECT_EQ(second["threads"][0]["comments"].size(), 2u);
  // A v2 comment on the same revision, its number written 1.0, joins the same thread.
  const Value v2_comment = v2("comment.add", {{"body", "v2"},
                                              {"anchor", {{"type", "publication"}, {"publication_id", "pub"}, {"revision", 1.0}}}});
  EXPECT_EQ(v2_comment["thread_id"], second["threads"][0]["id"]) << v2_comment.dump();

  // A new revision gets a thread of its own, while the older thread stays listed and open. That
  // makes two threads and an open count of 2.
  sql("UPDATE publications SET revision=2 WHERE id='pub'");
  const Value next = review_write({{"action", "add"}, {"data", {{"body", "新版"}}}})["resolve"];
  ASSERT_EQ(next["threads"].size(), 2u);
  EXPECT_EQ(next["open"], 2);
  EXPECT_EQ(next["revision"], 2);
  const Value page = call("pub_review", {{"projectId", "p"}, {"publicationId", "pub"}})["resolve"];
  // A write answers with the same page that a read gives afterwards, so a caller needs no second
  // request.
  EXPECT_EQ(page, next);

  // Refusals, each leaving every thread as it was.
  sql("INSERT INTO comment_threads(id,project_id,anchor_json,state,created_at,updated_at) VALUES('photo-thread','p',"
      "'{\"photo_id\":\"a\",\"type\":\"photo\"}','open','t','t')");
  // The thread is in the right project but is anchored to a photo, so the refusal must come from
  // the anchor and not from the project.
  const Value foreign = review_write({{"action", "resolve"}, {"data", {{"thread_id", "photo-thread"}, {"resolved", true}}}});
  EXPECT_EQ(foreign["reject"]["code"], "PERMISSION_DENIED");
  EXPECT_EQ(foreign["reject"]["message"], "这条讨论不属于当前出版物");
  // A body of spaces counts as empty although it is two characters long.
  EXPECT_EQ(review_write({{"action", "add"}, {"data", {{"body", "  "}}}})["reject"]["message"], "评论正文须为 1–5000 字");
  std::string wide;
  // Each round adds one character of three UTF-8 bytes, 15,000 bytes in the end. That this is
  // accepted shows the limit of 5,000 counts characters, not bytes.
  for (int i = 0; i < 5000; ++i) wide += "\xE5\xA5\xBD";
  EXPECT_TRUE(review_write({{"action", "add"}, {"data", {{"body", wide}}}}).contains("resolve"));
  const Value elsewhere = review_write({{"action", "add"}, {"data", {{"body", "x"}}}}, "other");
  EXPECT_EQ(elsewhere["reject"]["code"], "NOT_FOUND");
  EXPECT_EQ(elsewhere["reject"]["message"], "出版物不存在或不属于此项目");
  // An unknown field beside a valid body is refused, not ignored.
  EXPECT_TRUE(review_write({{"action", "add"}, {"data", {{"body", "x"}, {"more", 1}}}}).contains("reject"));
  // Written straight into the row, because the check under test is on the stored revision and not
  // on anything the request carries.
  sql("UPDATE publications SET revision=100001 WHERE id='pub'");
  EXPECT_EQ(review_write({{"action", "add"}, {"data", {{"body", "x"}}}})["reject"]["message"],
            "出版物锚点缺少合法的版本号");
  // Back to revision 2, so that the page read next is again the one the refusals must have left
  // alone.
  sql("UPDATE publications SET revision=2 WHERE id='pub'");
  const Value after = call("pub_review", {{"projectId", "p"}, {"publicationId", "pub"}})["resolve"];
  // The thread of revision 1 holds three comments by now, two reviews and the v2 one. Two comments
  // in threads[0] therefore also show that the current revision's thread comes first.
  EXPECT_EQ(after["open"], 2);
  EXPECT_EQ(after["threads"][0]["comments"].size(), 2u);  // "新版" and the 5,000 characters

  // While the project is being promoted, review comments are refused like v2 comments.
  sql("INSERT INTO v2_promotions(id,project_id,initiated_by,state,from_revision,created_at,updated_at) "
      "VALUES('pr','p','u','uploading',3,'t','t')");
  EXPECT_EQ(review_write({{"action", "add"}, {"data", {{"body", "迁移中"}}}})["reject"]["code"], "AUTHORITY_MISMATCH");
}

TEST_F(HeadlessReviewBridges, TheFrozenSelectionReviewPagesByThirty) {
  // Returns the whole reply, since some offsets are expected to resolve and others to be rejected.
  const auto page = [&](std::int64_t offset) {
    return call("selection_revision_context", {{"projectId", "p"}, {"draftId", "child-draft"}, {"offset", offset}});
  };
  const Value first = page(0)["resolve"];
  // Offset 0 plus a page of 30 gives 30. The failure message is cut to 300 characters because a
  // full page is long.
  EXPECT_EQ(first["nextOffset"], 30) << first.dump().substr(0, 300);
  // Neither currentHashMatches nor thumbnailPath is in the seeded body; both are added when the
  // page is read, from the photo as it is now.
  EXPECT_EQ(first["items"][0]["currentHashMatches"], false);
  EXPECT_TRUE(first["items"][0].contains("thumbnailPath"));
  EXPECT_EQ(first["observations"].size(), 3u);
  EXPECT_EQ(page(30)["resolve"]["nextOffset"], 60);
  // From 60 only 15 of the 75 items are left, and a null nextOffset tells the reader to stop.
  const Value last = page(60)["resolve"];
  EXPECT_TRUE(last["nextOffset"].is_null());
  EXPECT_EQ(last["items"].size(), 15u);
  EXPECT_EQ(page(5001)["reject"]["message"], "页码无效");
  // A draft that exists but has no frozen review resolves to null, while an unknown draft id is an
  // error. The call also leaves out the offset, which is allowed.
  EXPECT_TRUE(call("selection_revision_context", {{"projectId", "p"}, {"draftId", "parent-draft"}})["resolve"].is_null());
  EXPECT_EQ(call("selection_revision_context", {{"projectId", "p"}, {"draftId", "board-1"}})["reject"]["message"],
            "这份方案不存在");
  // Changes the parent title inside the stored body and leaves the continuation row as it was. The
  // body no longer has the fingerprint recorded there, so the page must be refused and not shown
  // with the altered text.
  sql("UPDATE task_messages SET body=replace(body,'父版','改过') WHERE kind='selection_review_context'");
  const Value changed = page(0)["reject"];
  EXPECT_EQ(changed["code"], "RECOVERY_ERROR");
  EXPECT_EQ(changed["message"], "修订依据与委托不一致");
}

}  // namespace

}  // namespace review_bridges_test
