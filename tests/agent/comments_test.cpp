/*
 * Runs the comment thread functions against a fixture store and checks both what they return and
 * what they leave in the tables. Tests reach `agent::add_tx` and `agent::resolve_tx` through the
 * wrappers `add` and `resolve`, which go through `in_tx` and default to one project and, for
 * `add`, one author. The steps of a test build on each other: later row counts include the threads
 * that earlier steps made. Refusals are caught as `AppError` and compared by exact code and
 * message, so rewording a message breaks these tests.
 */
#include "agent/comments.h"

#include <string>

#include "agent_fixture.h"
#include "store/domain.h"

using namespace halvesta;
using agent::CommentThread;
using json::Value;

namespace {

const char* const kAuthor = "user:local-owner";

Value anchor(const char* text) { return json::parse(text); }

}  // namespace

class CommentsTest : public halvesta::testing::AgentStoreTest {
 protected:
  CommentThread add(const Value& anchor, const std::string& body, const std::string& author = kAuthor) {
    return in_tx([&](store::Lease& db) { return agent::add_tx(db, "proj-1", author, anchor, body); });
  }
  // The project is a parameter so that a test can name a thread from the wrong project.
  CommentThread resolve(const std::string& thread, bool resolved, const std::string& project = "proj-1") {
    return in_tx([&](store::Lease& db) { return agent::resolve_tx(db, project, thread, resolved); });
  }
};

TEST_F(CommentsTest, CommentsGatherInTheOpenThreadOfTheirExactAnchor) {
  const Value at_half = anchor(R"({"type":"photo","photo_id":"p1","x":0.5,"y":1})");
  const CommentThread first = add(at_half, "  Crop tighter \n");
  EXPECT_EQ(first.project_id, "proj-1");
  EXPECT_EQ(first.state, "open");
  EXPECT_TRUE(json::equal(first.anchor, at_half));
  ASSERT_EQ(first.comments.size(), 1u);
  EXPECT_EQ(first.comments[0].body, "Crop tighter");
  EXPECT_EQ(first.comments[0].author, kAuthor);
  // The anchor is stored with its keys sorted, although the input began with `type`. The query has
  // no WHERE clause, so it belongs here, while only one thread exists.
  EXPECT_EQ(db_.scalar("SELECT anchor_json FROM comment_threads"),
            R"({"photo_id":"p1","type":"photo","x":0.5,"y":1})");

  // The padded author must come back trimmed, as the body did above.
  const CommentThread second = add(at_half, "And warmer", " user:local-owner ");
  EXPECT_EQ(second.id, first.id);
  ASSERT_EQ(second.comments.size(), 2u);
  EXPECT_LT(second.comments[0].id, second.comments[1].id);
  EXPECT_EQ(second.comments[1].author, kAuthor);
  // Strictly later, so two comments in quick succession must still get different times.
  EXPECT_GT(second.updated_at, first.updated_at);

  // Only `x` differs, 0.25 against 0.5, and that is enough for a separate thread.
  const CommentThread elsewhere = add(anchor(R"({"type":"photo","photo_id":"p1","x":0.25,"y":1})"), "Here");
  EXPECT_NE(elsewhere.id, first.id);

  // A resolved thread takes no more comments: the next one on its anchor opens a new thread.
  EXPECT_EQ(resolve(first.id, true).state, "resolved");
  const CommentThread after = add(at_half, "Again");
  EXPECT_NE(after.id, first.id);
  EXPECT_EQ(after.comments.size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM comments WHERE thread_id='" + first.id + "'"), 2);

  // Project and publication anchors.
  db_.exec("INSERT INTO publications(id,project_id,created_at,updated_at) VALUES('pub1','proj-1','t','t')");
  EXPECT_EQ(add(anchor(R"({"type":"project"})"), "Overall").state, "open");
  // Revision 100000 is the highest accepted; the refusal table below tries 100001.
  EXPECT_EQ(add(anchor(R"({"type":"publication","publication_id":"pub1","revision":100000})"), "Cover").state, "open");
  // Five threads: the resolved one, its successor on the same anchor, `elsewhere`, the project and
  // the publication.
  EXPECT_EQ(count("SELECT COUNT(*) FROM comment_threads"), 5);
}

TEST_F(CommentsTest, ResolveAndReopenRewriteTheStateAndTime) {
  const CommentThread thread = add(anchor(R"({"type":"project"})"), "Note");
  // The thread is already open, yet reopening it succeeds and still moves `updated_at`.
  const CommentThread reopened = resolve(thread.id, false);
  EXPECT_EQ(reopened.state, "open");
  EXPECT_GT(reopened.updated_at, thread.updated_at);
  const CommentThread resolved = resolve(thread.id, true);
  EXPECT_EQ(resolved.state, "resolved");
  EXPECT_EQ(resolve(thread.id, true).state, "resolved");
  EXPECT_EQ(resolve(thread.id, false).state, "open");

  try {
    resolve(thread.id, true, "proj-2");
    FAIL() << "resolved a thread of another project";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "NOT_FOUND");
    EXPECT_EQ(e.message(), "讨论线程不属于此项目");
  }
  // The last accepted call left the thread open, so a refused resolve that had written anyway
  // would show as "resolved".
  EXPECT_EQ(db_.scalar("SELECT state FROM comment_threads"), "open");
}

TEST_F(CommentsTest, RefusalsWriteNothing) {
  // `pub2` belongs to proj-2 while `add` writes to proj-1. Bad revisions on it still give
  // VALIDATION_ERROR, so the revision is checked before ownership; only the valid revision 1
  // reaches PERMISSION_DENIED.
  db_.exec("INSERT INTO publications(id,project_id,created_at,updated_at) VALUES('pub2','proj-2','t','t')");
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
    // Body and author are cut short to keep the 5001-character case from flooding the failure
    // output.
    SCOPED_TRACE(std::string(c.anchor) + " / " + c.body.substr(0, 10) + " / " + c.author.substr(0, 20));
    try {
      add(json::parse(c.anchor), c.body, c.author);
      // Not FAIL(), which would return from the test and skip the remaining cases.
      ADD_FAILURE() << "accepted";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // Counted before the valid `add` below. A thread row left behind by a refused comment would show
  // here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM comment_threads"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM comments"), 0);

  // Characters are counted, not bytes: 5000 Chinese characters are a valid body.
  std::string wide;
  // Each character is three bytes in UTF-8, so the body is 15000 bytes long but exactly 5000
  // characters.
  for (int i = 0; i < 5000; ++i) wide += "\xE5\xA5\xBD";
  EXPECT_EQ(add(json::parse(R"({"type":"project"})"), wide).comments.at(0).body, wide);
}

TEST_F(CommentsTest, ViewOfAMissingThreadIsADatabaseFailure) {
  store::Lease db = db_.store().lease();
  try {
    agent::thread_view_tx(db, "missing");
    FAIL();
  } catch (const AppError& e) {
    // Unlike resolving a foreign thread, which gives NOT_FOUND, viewing an unknown id reports
    // DATABASE.
    EXPECT_EQ(e.code(), "DATABASE");
  }
}
