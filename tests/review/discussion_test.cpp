// The discussion of a draft revision folded from audit rows written as the pipeline writes them:
// threads, replies and their states, paging with the cursor, revisions apart, the read cap and
// the refusals.
#include "review/canvas_editorial_comments.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "review/editorial_fixture.h"
#include "support/errors.h"

namespace discussion_test {

using namespace halvesta;
using namespace halvesta::testing::editorial;
using halvesta::testing::error_of;
namespace ht = halvesta::testing;
using canvas::AddEditorialComment;
using canvas::ResolveEditorialThread;

namespace {

// Stores comment and resolution rows directly in the audit table and checks the discussion that
// the reader folds from them. The writing helpers skip the command checks, so a test can store
// rows that the pipeline would refuse, such as a reply without a root. Unless told otherwise they
// write to draft d of project p at revision 4, and read asks for that same revision. A row's rowid
// serves as the cursor: a reading takes in rows up to and including it, which lets a test hide
// later rows.
class Discussion : public ::testing::Test {
 protected:
  void SetUp() override {
    s.add_project("p");
    s.add_project("q");
    // The 4 is the draft's current revision: the helpers default to it, and asking for 5 is
    // refused.
    draft_board(s, "p", "d", "t1", "review_ready", 4);
    store::Lease db = s.store().lease();
    // A board of the same project that is not set up as a draft, for the refusal of boards without
    // a discussion.
    ht::BoardRow plain;
    plain.id = "plain";
    plain.project_id = "p";
    ht::insert_board(db, plain);
  }

  // A comment (a root without `thread`); its id.
  std::string comment(const std::string& body, std::optional<std::string> thread = std::nullopt,
                      std::optional<std::string> change = std::nullopt, std::int64_t revision = 4) {
    store::Lease db = s.store().lease();
    // Here too the action takes the change before the thread, unlike the parameters above.
    return record_command(db, "p", "d", AddEditorialComment{"d", revision, change, thread, body});
  }
  // The thread is not looked up, so an id that names no thread can be stored as well.
  void resolve(const std::string& thread, bool resolved, std::int64_t revision = 4) {
    store::Lease db = s.store().lease();
    record_command(db, "p", "d", ResolveEditorialThread{"d", revision, thread, resolved});
  }
  // Gives 0 on an empty table, the same cursor that a first reading of an empty discussion
  // returns.
  std::int64_t last_event() { return s.scalar_int("SELECT COALESCE(MAX(rowid),0) FROM canvas_command_events"); }

  review::EditorialDiscussion read(std::int64_t revision = 4, std::optional<std::int64_t> cursor = std::nullopt,
                                   std::uint64_t offset = 0, std::uint64_t limit = 30,
                                   const std::string& project = "p", const std::string& draft = "d") {
    store::Lease db = s.store().lease();
    return review::discussion_tx(db, project, draft, revision, cursor, offset, limit);
  }
  // Joins code and message so that one comparison covers both.
  std::string refusal(const std::function<void()>& f) {
    const AppError e = error_of(f);
    return e.code() + " " + e.message();
  }

  ht::ProjectStore s;
};

TEST_F(Discussion, EmptyRevision) {
  const std::string text = review::editorial_discussion(s.store(), "p", "d", 4, std::nullopt, std::nullopt);
  EXPECT_EQ(text,
            R"({"draftId":"d","draftRevision":4,"cursor":0,"messages":[],"totalMessages":0,"eventCount":0,)"
            R"("nextOffset":null})");
  comment("later");
  // Read again with the first reading's cursor 0: no event at all.
  const auto d = read(4, 0);
  EXPECT_EQ(d.cursor, 0);
  EXPECT_EQ(d.eventCount, 0u);
}

TEST_F(Discussion, RepliesCarryTheirRootAndTheThreadState) {
  const std::string root = comment("whole draft?", std::nullopt, "change-1");
  const std::string other = comment("another");
  const std::string reply = comment("yes", root, "change-1");
  // The last resolution decides the thread's state: resolved, reopened, resolved again ends as
  // resolved.
  resolve(root, true);
  resolve(root, false);
  resolve(root, true);
  resolve("no-such-thread", true);  // ignored by the fold, still an event
  // The pipeline would refuse a reply to a resolved thread; stored directly, it takes on the
  // thread's resolved state.
  const std::string after = comment("after the resolution", root, "change-1");
  const auto d = read();
  ASSERT_EQ(d.messages.size(), 4u);
  // Four comments and four resolutions, the one for the unknown thread included.
  EXPECT_EQ(d.eventCount, 8u);
  EXPECT_EQ(d.totalMessages, 4u);
  EXPECT_EQ(d.cursor, last_event());
  // The messages compared below share this time, so their order cannot come from it.
  const std::string created = "2026-01-02T10:00:00+00:00";
  // A root names itself as its thread and repeats its own body as rootBody, where a reply carries
  // the body of its root.
  EXPECT_EQ(json::write(review::to_json(d.messages[0])),
            R"({"id":")" + root + R"(","threadId":")" + root + R"(","changeId":"change-1","body":"whole draft?",)"
            R"("rootBody":"whole draft?","createdAt":")" + created + R"(","resolved":true,"isReply":false})");
  EXPECT_EQ(json::write(review::to_json(d.messages[1])),
            R"({"id":")" + other + R"(","threadId":")" + other + R"(","changeId":null,"body":"another",)"
            R"("rootBody":"another","createdAt":")" + created + R"(","resolved":false,"isReply":false})");
  EXPECT_EQ(json::write(review::to_json(d.messages[2])),
            R"({"id":")" + reply + R"(","threadId":")" + root + R"(","changeId":"change-1","body":"yes",)"
            R"("rootBody":"whole draft?","createdAt":")" + created + R"(","resolved":true,"isReply":true})");
  EXPECT_EQ(d.messages[3].id, after);
  EXPECT_TRUE(d.messages[3].resolved);
}

TEST_F(Discussion, PagesShareTheFirstCursor) {
  // One more than the default page of 30, so the second page holds just m30.
  for (int i = 0; i < 31; ++i) comment("m" + std::to_string(i));
  const auto first = read();
  EXPECT_EQ(first.messages.size(), 30u);
  EXPECT_EQ(first.nextOffset, std::optional<std::uint64_t>(30));
  // Written meanwhile: invisible to pages read with the first cursor, resolutions included.
  resolve(first.messages[30 - 1].id, true);
  comment("new");
  const auto second = read(4, first.cursor, 30);
  ASSERT_EQ(second.messages.size(), 1u);
  EXPECT_EQ(second.messages[0].body, "m30");
  EXPECT_EQ(second.nextOffset, std::nullopt);
  EXPECT_EQ(second.totalMessages, 31u);
  EXPECT_EQ(second.cursor, first.cursor);
  // The resolution was written after the first cursor, so the thread still reads as open here.
  EXPECT_FALSE(read(4, first.cursor).messages[29].resolved);
  // Past the end, not above 5000: an empty last page. A cursor above every row: kept, hides nothing.
  EXPECT_TRUE(read(4, first.cursor, 5000).messages.empty());
  EXPECT_EQ(read(4, first.cursor, 5000).nextOffset, std::nullopt);
  const auto high = read(4, 1'000'000, 0, 100);
  EXPECT_EQ(high.cursor, 1'000'000);
  // The 31 first comments and the one written meanwhile; the resolution is no message.
  EXPECT_EQ(high.totalMessages, 32u);
}

TEST_F(Discussion, ExactlyOnePageHasNoNextOffset) {
  // A full page alone must not promise another one: the next offset depends on messages being left
  // over.
  for (int i = 0; i < 30; ++i) comment("m");
  EXPECT_EQ(read().nextOffset, std::nullopt);
}

TEST_F(Discussion, RevisionsAreApart) {
  // The draft itself is at revision 4; the revision stored in each comment decides which
  // discussion it belongs to.
  comment("of three", std::nullopt, std::nullopt, 3);
  comment("of four");
  EXPECT_EQ(read(3).messages.at(0).body, "of three");
  EXPECT_EQ(read(3).messages.size(), 1u);
  EXPECT_EQ(read(4).messages.at(0).body, "of four");
  EXPECT_EQ(read(4).messages.size(), 1u);
}

TEST_F(Discussion, Refusals) {
  const std::string invalid_page = "VALIDATION_ERROR 讨论页码无效";
  const std::string reopen = "VALIDATION_ERROR 请重新打开要讨论的方案";
  const std::string missing = "NOT_FOUND 这份方案的讨论不存在";
  struct Case {
    std::function<void()> read;
    std::string expected;
  };
  // The offset may be at most 5,000 and the limit 1 to 100. The case with project q asks for
  // revision 1, which d has passed, so the refusal comes from the project and not from a revision
  // too high.
  const Case cases[] = {
      {[&] { read(4, std::nullopt, 5001); }, invalid_page},
      {[&] { read(4, std::nullopt, 0, 0); }, invalid_page},
      {[&] { read(4, std::nullopt, 0, 101); }, invalid_page},
      {[&] { read(0); }, reopen},
      {[&] { read(-1); }, reopen},
      {[&] { read(4, -1); }, reopen},
      {[&] { read(5); }, missing},
      {[&] { read(1, std::nullopt, 0, 30, "q"); }, missing},
      {[&] { read(1, std::nullopt, 0, 30, "p", "plain"); }, missing},
      {[&] { read(1, std::nullopt, 0, 30, "p", "nothing"); }, missing},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.read), c.expected);
  // Both upper bounds are themselves accepted.
  EXPECT_EQ(read(4, std::nullopt, 5000, 100).messages.size(), 0u);
  EXPECT_EQ(read(1).totalMessages, 0u);  // an older revision stays readable
  // A project marked as deleted gives the same answer as a draft that does not exist.
  s.exec("UPDATE projects SET deleted_at='2026-02-01T00:00:00Z' WHERE id='p'");
  EXPECT_EQ(refusal([&] { read(); }), missing);
}

TEST_F(Discussion, BrokenRecords) {
  comment("fine");
  {
    store::Lease db = s.store().lease();
    // Written without the command checks, which would refuse a reply to an unknown thread.
    record_command(db, "p", "d", AddEditorialComment{"d", 4, std::nullopt, std::string("no-root"), "orphan"});
  }
  // One orphan fails the whole reading; the sound comment before it is not returned on its own.
  EXPECT_EQ(refusal([&] { read(); }), "DATABASE 批注关联记录不完整");
  // Read up to the orphan's row only.
  const std::int64_t orphan = last_event();
  // The cursor includes its own row, so one less leaves the orphan out and the reading succeeds.
  EXPECT_EQ(read(4, orphan - 1).totalMessages, 1u);
}

TEST_F(Discussion, CorruptRequestIsAContractError) {
  comment("fine");
  // The stored request breaks off inside a key, so it is not valid JSON, and the reading fails
  // instead of skipping the row.
  s.exec("INSERT INTO canvas_command_events(command_id,idempotency_key,project_id,board_id,actor,base_revision,"
         "revision,request_json,receipt_json,created_at) VALUES('bad','bad','p','d','human',1,1,'{\"schema','{}','t')");
  const AppError e = error_of([&] { read(); });
  EXPECT_EQ(e.code(), "VALIDATION_ERROR");
  EXPECT_TRUE(e.message().starts_with("数据契约不合法：")) << e.message();
}

// Stored requests whose members are of other types or values: those that are no comment or
// resolution of this revision are passed over, the others fold or fail as contract errors.
TEST_F(Discussion, StoredRequestMembersOfOtherTypes) {
  // This comment stays for the whole test, so a case whose row is passed over reads "1 1 0": one
  // event, one message, not resolved.
  const std::string root = comment("root");
  s.exec("DROP TRIGGER canvas_commands_no_delete");  // each case's row is taken out again
  // The stored operation's "action", and "events messages resolved" or the refusal's start.
  const std::string r = "\"" + root + "\"";
  // A folded comment gives "2 2 0", and a folded resolution "2 1 1", since it adds an event but no
  // message. Refusals list only the start of the text where details follow.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // passed over: another action, another revision, a revision that is text or an object
      {R"({"type":"MoveNodes","data":{"draftRevision":4}})", "1 1 0"},
      {R"({"type":3,"data":{"draftRevision":4,"body":"x"}})", "1 1 0"},
      {R"({"type":"AddEditorialComment","data":{"draftRevision":3,"body":"x"}})", "1 1 0"},
      {R"({"type":"AddEditorialComment","data":{"draftRevision":"4","body":"x"}})", "1 1 0"},
      {R"({"type":"AddEditorialComment","data":{"draftRevision":{"n":4},"body":"x"}})", "1 1 0"},
      {R"({"type":"AddEditorialComment","data":{"body":"x"}})", "1 1 0"},
      // folded: the revision as a float of the same value; absent and null optional members
      {R"({"type":"AddEditorialComment","data":{"draftRevision":4.0,"body":"x"}})", "2 2 0"},
      {R"({"type":"AddEditorialComment","data":{"draftRevision":4,"threadId":null,"changeId":null,"body":"x"}})", "2 2 0"},
      {R"({"type":"AddEditorialComment","data":{"draftRevision":4,"threadId":)" + r + R"(,"body":"y"}})", "2 2 0"},
      {R"({"type":"ResolveEditorialThread","data":{"draftRevision":4,"threadId":)" + r + R"(,"resolved":true}})", "2 1 1"},
      // refused: members of other types
      {R"({"type":"AddEditorialComment","data":{"draftRevision":4,"body":5}})", "VALIDATION_ERROR 数据契约不合法："},
      {R"({"type":"AddEditorialComment","data":{"draftRevision":4}})", "VALIDATION_ERROR 数据契约不合法："},
      {R"({"type":"AddEditorialComment","data":{"draftRevision":4,"threadId":{},"body":"x"}})", "VALIDATION_ERROR 数据契约不合法："},
      {R"({"type":"AddEditorialComment","data":{"draftRevision":4,"changeId":7,"body":"x"}})", "VALIDATION_ERROR 数据契约不合法："},
      {R"({"type":"ResolveEditorialThread","data":{"draftRevision":4,"threadId":)" + r + R"(,"resolved":"yes"}})", "VALIDATION_ERROR 数据契约不合法："},
      {R"({"type":"ResolveEditorialThread","data":{"draftRevision":4,"resolved":true}})", "VALIDATION_ERROR 数据契约不合法："},
      {R"({"type":"AddEditorialComment","data":{"draftRevision":4,"threadId":"elsewhere","body":"x"}})", "DATABASE 批注关联记录不完整"},
  };
  for (const auto& [action, outcome] : cases) {
    SCOPED_TRACE(action);
    // Each action is stored twice, once with an operation id and once with null in its place.
    for (const std::string op : {R"("opId":"o1",)", R"("opId":null,)"}) {
      const bool bad_op = op.find("null") != std::string::npos;
      // The JSON is pasted between single quotes in the SQL, so a new case must not contain a
      // single quote.
      s.exec("INSERT INTO canvas_command_events(command_id,idempotency_key,project_id,board_id,actor,base_revision,"
             "revision,request_json,receipt_json,created_at) VALUES('c','c','p','d','human',1,1,'{\"operations\":[{" +
             op + "\"action\":" + action + "}]}','{}','t')");
      std::string got;
      try {
        const auto d = read();
        got = std::to_string(d.eventCount) + " " + std::to_string(d.messages.size()) + " " +
              std::to_string(d.messages.at(0).resolved);
      } catch (const AppError& e) {
        got = e.code() + " " + e.message();
      }
      // A missing operation id fails every row the fold keeps.
      const std::string expected = bad_op && outcome != "1 1 0" ? "VALIDATION_ERROR 数据契约不合法：" : outcome;
      // Compares only as many characters as expected has, because contract errors go on with
      // details after the colon.
      EXPECT_EQ(got.substr(0, expected.size()), expected) << op << " " << got;
      // Frees the command id for the next row and brings the counts back to the root alone.
      s.exec("DELETE FROM canvas_command_events WHERE command_id='c'");
    }
  }
}

TEST_F(Discussion, ReadCapOfFiveThousandEvents) {
  {
    store::Lease db = s.store().lease();
    store::Transaction tx(db);
    const std::string root = record_command(db, "p", "d", AddEditorialComment{"d", 4, {}, {}, "root"});
    // The root and 4,999 resolutions make 5,000 events. Odd steps resolve and even ones reopen, so
    // the last, 4,999, leaves the thread resolved.
    for (int i = 1; i < 5000; ++i) record_command(db, "p", "d", ResolveEditorialThread{"d", 4, root, i % 2 == 1});
    tx.commit();
  }
  const auto d = read();
  EXPECT_EQ(d.eventCount, 5000u);
  EXPECT_TRUE(d.messages.at(0).resolved);
  // Event 5,001. It names no known thread, yet it counts towards the cap.
  resolve("x", true);
  EXPECT_EQ(refusal([&] { read(); }), "VALIDATION_ERROR 本版讨论较多，请创建下一版方案后继续");
  // The cap applies to the rows up to the cursor, so leaving out the newest one makes the
  // discussion readable again.
  EXPECT_EQ(read(4, last_event() - 1).eventCount, 5000u);
}

}  // namespace

}  // namespace discussion_test
