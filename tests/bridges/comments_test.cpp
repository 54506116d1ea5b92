/*
 * Exercises comment threads on photos, projects and publications, from adding and resolving to
 * listing, together with the publication review page built on the same rows. The base tests call
 * the thread functions through in_tx, while the publication tests send review requests to the
 * store and read back the page that each write returns. Both kinds also query the tables directly,
 * because a refusal must leave the stored rows as they were as well as raise the right code and
 * text.
 */
#include "bridges/records/comments.h"

#include <string>

#include "agent/agent_fixture.h"
#include "store/domain.h"

namespace comments_test {

using namespace halvesta;
using agent::CommentThread;
using json::Value;

namespace {

const char* const kAuthor = "user:local-owner";

Value anchor(const char* text) { return json::parse(text); }

}  // namespace

// Each add or resolve runs in its own in_tx call, so a test sees the effect of one before it
// starts the next.
class CommentsTest : public halvesta::testing::AgentStoreTest {
 protected:
  CommentThread add(const Value& anchor, const std::string& body, const std::string& author = kAuthor) {
    return in_tx([&](store::Lease& db) { return agent::add_tx(db, "proj-1", author, anchor, body); });
  }
  // The project can be named apart from the thread, which lets a test ask for a thread through the
  // wrong project.
  CommentThread resolve(const std::string& thread, bool resolved, const std::string& project = "proj-1") {
    return in_tx([&](store::Lease& db) { return agent::resolve_tx(db, project, thread, resolved); });
  }
};

// A comment joins a thread only when the anchor is the same and the thread is open. Moving x from
// 0.5 to 0.25 on the same photo is enough for a new thread.
TEST_F(CommentsTest, CommentsGatherInTheOpenThreadOfTheirExactAnchor) {
  const Value at_half = anchor(R"({"type":"photo","photo_id":"p1","x":0.5,"y":1})");
  const CommentThread first = add(at_half, "  Crop tighter \n");
  EXPECT_EQ(first.project_id, "proj-1");
  EXPECT_EQ(first.state, "open");
  EXPECT_TRUE(json::equal(first.anchor, at_half));
  ASSERT_EQ(first.comments.size(), 1u);
  // The body is stored without its surrounding blanks and line break.
  EXPECT_EQ(first.comments[0].body, "Crop tighter");
  EXPECT_EQ(first.comments[0].author, kAuthor);
  // The anchor was given with `type` first but is stored with its keys in ascending order, so a
  // caller's key order does not show in the stored text.
  EXPECT_EQ(db_.scalar("SELECT anchor_json FROM comment_threads"),
            R"({"photo_id":"p1","type":"photo","x":0.5,"y":1})");

  // The blanks around the author are trimmed too, as the check on the second comment shows.
  const CommentThread second = add(at_half, "And warmer", " user:local-owner ");
  EXPECT_EQ(second.id, first.id);
  ASSERT_EQ(second.comments.size(), 2u);
  EXPECT_LT(second.comments[0].id, second.comments[1].id);
  EXPECT_EQ(second.comments[1].author, kAuthor);
  // Strictly later, even for two writes in quick succession; lists that put the latest change
  // first depend on it.
  EXPECT_GT(second.updated_at, first.updated_at);

  const CommentThread elsewhere = add(anchor(R"({"type":"photo","photo_id":"p1","x":0.25,"y":1})"), "Here");
  EXPECT_NE(elsewhere.id, first.id);

  // A resolved thread takes no more comments: the next one on its anchor opens a new thread.
  EXPECT_EQ(resolve(first.id, true).state, "resolved");
  const CommentThread after = add(at_half, "Again");
  EXPECT_NE(after.id, first.id);
  EXPECT_EQ(after.comments.size(), 1u);
  // The resolved thread keeps its two comments; "Again" went to the new one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM comments WHERE thread_id='" + first.id + "'"), 2);

  // Project and publication anchors.
  db_.exec("INSERT INTO publications(id,project_id,created_at,updated_at) VALUES('pub1','proj-1','t','t')");
  EXPECT_EQ(add(anchor(R"({"type":"project"})"), "Overall").state, "open");
  // 100000 is the highest revision an anchor may carry; the refusals below include 100001.
  EXPECT_EQ(add(anchor(R"({"type":"publication","publication_id":"pub1","revision":100000})"), "Cover").state, "open");
  // Two threads on the x=0.5 anchor, one at x=0.25, one for the project and one for the
  // publication.
  EXPECT_EQ(count("SELECT COUNT(*) FROM comment_threads"), 5);
}

TEST_F(CommentsTest, ResolveAndReopenRewriteTheStateAndTime) {
  const CommentThread thread = add(anchor(R"({"type":"project"})"), "Note");
  // Reopening a thread that is already open is not refused and still moves its time forward.
  const CommentThread reopened = resolve(thread.id, false);
  EXPECT_EQ(reopened.state, "open");
  EXPECT_GT(reopened.updated_at, thread.updated_at);
  const CommentThread resolved = resolve(thread.id, true);
  EXPECT_EQ(resolved.state, "resolved");
  // Resolving twice is accepted as well, so a repeated request does no harm to the state.
  EXPECT_EQ(resolve(thread.id, true).state, "resolved");
  EXPECT_EQ(resolve(thread.id, false).state, "open");

  try {
    // The thread exists, but under proj-1. Another project gets NOT_FOUND, and the state read at
    // the end is still the "open" set before this call.
    resolve(thread.id, true, "proj-2");
    FAIL() << "resolved a thread of another project";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "NOT_FOUND");
    EXPECT_EQ(e.message(), "讨论线程不属于此项目");
  }
  EXPECT_EQ(db_.scalar("SELECT state FROM comment_threads"), "open");
}

TEST_F(CommentsTest, RefusalsWriteNothing) {
  // pub2 exists but belongs to proj-2. The rows with a bad revision for it get the revision text
  // rather than PERMISSION_DENIED, so the form of an anchor is checked before its owner.
  db_.exec("INSERT INTO publications(id,project_id,created_at,updated_at) VALUES('pub2','proj-2','t','t')");
  // One character past the limit of 5000.
  const std::string long_body = std::string(5001, 'b');
  struct Case {
    const char* anchor;
    std::string body;
    std::string author;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {R"({"type":"project"})", " \t\n ", kAuthor, "VALIDATION_ERROR", "评论正文须为 1–5000 字"},
      {R"({"type":"project"})", long_body, kAuthor, "VALIDATION_ERROR", "评论正文须为 1–5000 字"},
      {R"({"type":"project"})", "ok", "  ", "VALIDATION_ERROR", "作者标识不合法"},
      {R"({"type":"project"})", "ok", std::string(161, 'a'), "VALIDATION_ERROR", "作者标识不合法"},
      {R"({"type":"sequence","sequence_item_id":"i1","revision_id":"r1"})", "ok", kAuthor, "VALIDATION_ERROR",
       "锚点类型须为 photo、project 或 publication"},
      {R"({"type":"revision","revision_id":"r1"})", "ok", kAuthor, "VALIDATION_ERROR",
       "锚点类型须为 photo、project 或 publication"},
      {R"({"photo_id":"p1"})", "ok", kAuthor, "VALIDATION_ERROR", "锚点类型须为 photo、project 或 publication"},
      {R"("photo")", "ok", kAuthor, "VALIDATION_ERROR", "锚点类型须为 photo、project 或 publication"},
      {R"({"type":"photo","photo_id":""})", "ok", kAuthor, "VALIDATION_ERROR", "照片锚点缺少 photo_id"},
      {R"({"type":"photo","photo_id":"q1","x":0,"y":0})", "ok", kAuthor, "PERMISSION_DENIED", "锚点照片不属于此项目"},
      {R"({"type":"publication","revision":1})", "ok", kAuthor, "VALIDATION_ERROR", "出版物锚点缺少 publication_id"},
      {R"({"type":"publication","publication_id":"pub2","revision":-1})", "ok", kAuthor, "VALIDATION_ERROR",
       "出版物锚点缺少合法的版本号"},
      {R"({"type":"publication","publication_id":"pub2","revision":2.5})", "ok", kAuthor, "VALIDATION_ERROR",
       "出版物锚点缺少合法的版本号"},
      {R"({"type":"publication","publication_id":"pub2","revision":100001})", "ok", kAuthor, "VALIDATION_ERROR",
       "出版物锚点缺少合法的版本号"},
      {R"({"type":"publication","publication_id":"pub2","revision":1})", "ok", kAuthor, "PERMISSION_DENIED",
       "锚点出版物不属于此项目"},
  };
  for (const auto& c : cases) {
    // Body and author are cut so that the 5001-character row does not flood the trace.
    SCOPED_TRACE(std::string(c.anchor) + " / " + c.body.substr(0, 10) + " / " + c.author.substr(0, 20));
    try {
      add(json::parse(c.anchor), c.body, c.author);
      ADD_FAILURE() << "accepted";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // All rows ran against the same store, so a single row that wrote something before its refusal
  // would show in these counts.
  EXPECT_EQ(count("SELECT COUNT(*) FROM comment_threads"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM comments"), 0);

  // Characters are counted, not bytes: 5000 Chinese characters are a valid body.
  std::string wide;
  // One character of three bytes, so the body is 15000 bytes long and would be refused if bytes
  // were counted.
  for (int i = 0; i < 5000; ++i) wide += "\xE5\xA5\xBD";
  EXPECT_EQ(add(json::parse(R"({"type":"project"})"), wide).comments.at(0).body, wide);
}

TEST_F(CommentsTest, ViewOfAMissingThreadIsADatabaseFailure) {
  store::Lease db = db_.store().lease();
  try {
    // Reading a view expects the thread to be there, so a missing one is DATABASE here, whereas
    // resolving through the wrong project answers NOT_FOUND.
    agent::thread_view_tx(db, "missing");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "DATABASE");
  }
}

// The publication review commands: one thread per publication revision, the page order, the
// refusals and the promotion gate.
class PublicationReviewTest : public CommentsTest {
 protected:
  // pub1 is the publication under review, at revision 1; pub2 belongs to another project and
  // serves the ownership refusals.
  PublicationReviewTest() {
    db_.exec("INSERT INTO publications(id,project_id,revision,created_at,updated_at) VALUES('pub1','proj-1',1,'t','t')");
    db_.exec("INSERT INTO publications(id,project_id,created_at,updated_at) VALUES('pub2','proj-2','t','t')");
  }
  // Sends the JSON through read_review_request first, so the tests cover the request's form and
  // the command together. The page that comes back is turned into JSON for the checks.
  Value write(const Value& request, const std::string& publication = "pub1", const std::string& project = "proj-1") {
    return Value(agent::publication_review_write(db_.store(), kAuthor, project, publication,
                                                 agent::read_review_request(request)));
  }
  Value add_comment(const std::string& body) { return write({{"action", "add"}, {"data", {{"body", body}}}}); }
  Value set_resolved(const std::string& thread, bool resolved) {
    return write({{"action", "resolve"}, {"data", {{"thread_id", thread}, {"resolved", resolved}}}});
  }
  Value page() { return Value(agent::publication_review(db_.store(), "proj-1", "pub1")); }
  // Expects an AppError with exactly this code and text. An exception of another type passes
  // through and fails the test by itself.
  void expect_refused(const std::function<void()>& call, const char* code, const char* message) {
    try {
      call();
      ADD_FAILURE() << "accepted";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), code);
      EXPECT_EQ(e.message(), message);
    }
  }
};

// The request carries only a body; the revision in the anchor comes from the publication's row.
// Changing that row is therefore enough to send the next comment to a new thread.
TEST_F(PublicationReviewTest, AddsJoinTheThreadOfTheCurrentRevisionAndTheNextRevisionOpensAnother) {
  const Value first = add_comment(" 封面太暗 ");
  ASSERT_EQ(first["threads"].size(), 1u);
  EXPECT_EQ(first["publicationId"], "pub1");
  EXPECT_EQ(first["revision"], 1);
  EXPECT_EQ(first["open"], 1);
  const Value& thread = first["threads"][0];
  EXPECT_EQ(thread["revision"], 1);
  EXPECT_EQ(thread["state"], "open");
  EXPECT_EQ(thread["comments"][0]["body"], "封面太暗");
  EXPECT_EQ(thread["comments"][0]["author"], "user:local-owner");
  EXPECT_EQ(db_.scalar("SELECT anchor_json FROM comment_threads"),
            R"({"publication_id":"pub1","revision":1,"type":"publication"})");

  const Value second = add_comment("第二条");
  ASSERT_EQ(second["threads"].size(), 1u);
  EXPECT_EQ(second["threads"][0]["comments"].size(), 2u);

  // The v2 path may send the revision as 1.0: the same anchor, the same thread.
  in_tx([&](store::Lease& db) {
    // Calls the thread function directly because the review request has no place for a revision.
    return agent::add_tx(db, "proj-1", kAuthor, json::parse(R"({"type":"publication","publication_id":"pub1","revision":1.0})"),
                         "third");
  });
  EXPECT_EQ(page()["threads"][0]["comments"].size(), 3u);

  db_.exec("UPDATE publications SET revision=2 WHERE id='pub1'");
  const Value later = add_comment("新版本");
  ASSERT_EQ(later["threads"].size(), 2u);
  EXPECT_EQ(later["revision"], 2);
  // The thread of revision 1 is still open and still counted; a new revision does not resolve it.
  EXPECT_EQ(later["open"], 2);
  EXPECT_EQ(later["threads"][0]["revision"], 2);  // the most recently changed first
  EXPECT_EQ(later["threads"][1]["revision"], 1);

  // Resolving sends the thread below the open ones; a reopened one comes back to the top.
  const std::string old_thread = later["threads"][1]["id"];
  const Value resolved = set_resolved(old_thread, true);
  EXPECT_EQ(resolved["open"], 1);
  // Resolving also makes this thread the latest changed, so by time alone it would come first. It
  // stays second because the state is compared before the time.
  EXPECT_EQ(resolved["threads"][1]["id"], old_thread);
  EXPECT_EQ(resolved["threads"][1]["state"], "resolved");
  const Value reopened = set_resolved(old_thread, false);
  EXPECT_EQ(reopened["threads"][0]["id"], old_thread);
  EXPECT_EQ(reopened["open"], 2);
}

// Covers threads anchored elsewhere, missing threads, bad bodies, foreign publications, revisions
// out of range and malformed requests.
TEST_F(PublicationReviewTest, RefusalsLeaveEveryThreadAsItWas) {
  add_comment("基线");
  const std::string photo_thread =
      in_tx([&](store::Lease& db) {
        return agent::add_tx(db, "proj-1", kAuthor, json::parse(R"({"type":"photo","photo_id":"p1"})"), "photo");
      }).id;
  const std::string project_thread =
      in_tx([&](store::Lease& db) { return agent::add_tx(db, "proj-1", kAuthor, json::parse(R"({"type":"project"})"), "all"); })
          .id;
  std::string wide;
  for (int i = 0; i < 5000; ++i) wide += "\xE5\xA5\xBD";
  // Index 1 because the baseline comment came first in the same thread. The photo and project
  // threads do not appear on the page.
  EXPECT_EQ(add_comment(wide)["threads"][0]["comments"][1]["body"], wide);

  // The thread is in the right project but anchored to a photo, so it is refused by permission; an
  // id that does not exist gives NOT_FOUND below.
  expect_refused([&] { set_resolved(photo_thread, true); }, "PERMISSION_DENIED", "这条讨论不属于当前出版物");
  expect_refused([&] { set_resolved(project_thread, true); }, "PERMISSION_DENIED", "这条讨论不属于当前出版物");
  // Whatever order the command checks and writes in, a refused resolve must leave the state
  // unchanged.
  EXPECT_EQ(count("SELECT COUNT(*) FROM comment_threads WHERE state='resolved'"), 0);
  expect_refused([&] { set_resolved("missing", true); }, "NOT_FOUND", "讨论线程不属于此项目");
  expect_refused([&] { add_comment(" \n\t "); }, "VALIDATION_ERROR", "评论正文须为 1–5000 字");
  expect_refused([&] { write({{"action", "add"}, {"data", {{"body", "x"}}}}, "pub2"); }, "NOT_FOUND",
                 "出版物不存在或不属于此项目");
  expect_refused([&] { agent::publication_review(db_.store(), "proj-1", "pub2"); }, "NOT_FOUND",
                 "出版物不存在或不属于此项目");
  // Puts the publication's own revision one past the limit, so a well-formed request now fails on
  // the anchor built from it.
  db_.exec("UPDATE publications SET revision=100001 WHERE id='pub1'");
  expect_refused([&] { add_comment("太新"); }, "VALIDATION_ERROR", "出版物锚点缺少合法的版本号");
  // The baseline, the photo comment, the project comment and the wide one; none of the refused
  // adds is among them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM comments"), 4);

  // The request has exactly its form.
  for (const char* bad : {R"({"action":"add"})", R"({"action":"add","data":{"body":"x"},"extra":1})",
                          R"({"action":"add","data":{"body":"x","more":1}})", R"({"action":"add","data":{"body":3}})",
                          R"({"action":"resolve","data":{"thread_id":"t"}})", R"({"action":"delete","data":{}})",
                          R"(["add",{"body":"x"}])"}) {
    SCOPED_TRACE(bad);
    // Only the request reader runs here, without the store. A missing, extra or mistyped member is
    // refused, and so are an unknown action and the array form, though the strict record reader
    // can take arrays for other records.
    EXPECT_THROW(agent::read_review_request(json::parse(bad)), AppError);
  }
}

// A promotion row in any of the three states stops the write, including "completed", and no
// comment may be stored.
TEST_F(PublicationReviewTest, APromotedProjectTakesNoReviewComment) {
  for (const char* state : {"pending", "verifying", "completed"}) {
    SCOPED_TRACE(state);
    db_.exec(std::string("INSERT INTO v2_promotions(id,project_id,initiated_by,state,from_revision,created_at,updated_at) "
                         "VALUES('pr','proj-1','u','") +
             state + "',4,'t','t')");
    expect_refused([&] { add_comment("迁移中"); }, "AUTHORITY_MISMATCH",
                   "迁移中的项目暂停本地写入；共享项目由云端持有写入权威");
    // The next round inserts the same id again, so the row must go first. After the last round its
    // absence lets the local comment at the end through.
    db_.exec("DELETE FROM v2_promotions");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM comments"), 0);
  EXPECT_EQ(add_comment("本地")["open"], 1);
}

TEST_F(PublicationReviewTest, APageListsSixtyThreadsOpenOnesFirst) {
  // 70 threads of pub1: 40 resolved, 30 open, written directly so their times are fixed.
  for (int i = 0; i < 70; ++i) {
    // Starting at 100 keeps the ids at three digits, t100 to t169, so their text order is also
    // their number order.
    const std::string id = "t" + std::to_string(100 + i);
    const std::string state = i < 40 ? "resolved" : "open";
    // Each thread gets its own revision, hence its own anchor. The open threads 40 to 69 get
    // seconds 10 to 39 and the resolved ones 0 to 39 get seconds 10 to 49, so the newest resolved
    // thread is later than every open one and only the state can put the open ones first.
    db_.exec("INSERT INTO comment_threads(id,project_id,anchor_json,state,created_at,updated_at) VALUES('" + id +
             "','proj-1','{\"publication_id\":\"pub1\",\"revision\":" + std::to_string(i) +
             ",\"type\":\"publication\"}','" + state + "','t','2026-01-01T00:00:" + std::to_string(10 + i % 40) + "Z')");
    db_.exec("INSERT INTO comments(thread_id,body,author,created_at) VALUES('" + id + "','b','a','t')");
  }
  const Value p = page();
  // The 30 open threads and the 30 newest resolved ones fit; the ten oldest resolved, t100 to
  // t109, are cut.
  ASSERT_EQ(p["threads"].size(), 60u);
  EXPECT_EQ(p["open"], 30);
  for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(p["threads"][i]["state"], "open") << i;
  // Within a group the most recently changed come first, ties by descending id.
  EXPECT_EQ(p["threads"][0]["id"], "t169");
  // The first place after the 30 open threads goes to the newest resolved one, i = 39 at second
  // 49.
  EXPECT_EQ(p["threads"][30]["id"], "t139");
  // The separate count agrees with the page's own.
  EXPECT_EQ(in_tx([&](store::Lease& db) { return agent::open_count_tx(db, "proj-1", "pub1"); }), 30);
}

TEST_F(CommentsTest, AFailingOwnershipCountIsADatabaseFailureNotARefusal) {
  // With the table renamed, the query for the owner fails. That must not be taken for "not in this
  // project", which would give PERMISSION_DENIED.
  db_.exec("ALTER TABLE publications RENAME TO publications_gone");
  try {
    add(json::parse(R"({"type":"publication","publication_id":"pub1","revision":1})"), "x");
    FAIL() << "accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "DATABASE");
  }
  // The same for the photo check, which reads its own table.
  db_.exec("ALTER TABLE photos RENAME TO photos_gone");
  try {
    add(json::parse(R"({"type":"photo","photo_id":"p1"})"), "x");
    FAIL() << "accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "DATABASE");
  }
}

TEST_F(CommentsTest, TheListFiltersByAnchorTextOpenThreadsFirst) {
  const CommentThread photo = add(json::parse(R"({"type":"photo","photo_id":"p1"})"), "a");
  const CommentThread other = add(json::parse(R"({"type":"photo","photo_id":"p2"})"), "b");
  const CommentThread project = add(json::parse(R"({"type":"project"})"), "c");
  // Makes the photo thread both resolved and the latest changed, so its last place in the list
  // shows that state outranks time.
  resolve(photo.id, true);
  // Both the filter and the limit are passed on each call; nullopt means no filter.
  const auto list = [&](std::optional<std::string> filter, std::int64_t limit) {
    return in_tx([&](store::Lease& db) { return agent::list_tx(db, "proj-1", filter, limit); })["threads"];
  };
  const Value all = list(std::nullopt, 50);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["id"], project.id);  // open ones, most recently changed first
  EXPECT_EQ(all[1]["id"], other.id);
  EXPECT_EQ(all[2]["id"], photo.id);
  EXPECT_EQ(all[2]["state"], "resolved");
  EXPECT_EQ(all[2]["anchor"], json::parse(R"({"type":"photo","photo_id":"p1"})"));
  EXPECT_EQ(all[2]["comments"][0]["body"], "a");
  // The filter is matched against the anchor's stored text, so the photo id alone finds its
  // thread.
  EXPECT_EQ(list(std::string("p1"), 50).size(), 1u);
  // The quotes are part of the pattern, so it needs a whole two-character value: "p1" and "p2"
  // match, while "photo" and "project" are too long.
  EXPECT_EQ(list(std::string("\"P_\""), 50).size(), 2u);  // LIKE rules: case-blind ASCII, "_" a wildcard
  EXPECT_EQ(list(std::nullopt, 1).size(), 1u);
}

}  // namespace comments_test
