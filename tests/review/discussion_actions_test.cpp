// Comments and thread resolutions through the canvas command pipeline on a draft board written as
// the board tools write it: what each action accepts, its refusals in their order, and that the
// audit row is the only record (no board revision, no log row).
#include <gtest/gtest.h>

#include <string>

#include "canvas/canvas_executor.h"
#include "draft_fixture.h"
#include "review/canvas_editorial_comments.h"
#include "review/editorial_actions.h"
#include "review/editorial_fixture.h"

namespace discussion_actions_test {

using namespace halvesta;
using namespace halvesta::testing::review_fixture;
using canvas::AddEditorialComment;
using canvas::ResolveEditorialThread;
using halvesta::testing::error_of;

namespace {

// Runs comments and thread resolutions as canvas commands on a draft forked from a one-node
// source, and checks them by the receipt, the audit rows, the folded discussion or the text of the
// refusal. SetUp moves the copied node so that the comparison yields a change that comments can
// name. The helpers stamp each action with the draft's revision at the moment it is built. The
// size test writes its rows directly, past the command checks, and sends only the deciding
// commands through the pipeline.
class DiscussionActions : public Drafts {
 protected:
  void SetUp() override {
    Drafts::SetUp();
    review::wire_editorial_review();
    put(node("a"));
    fork();
    draft_sql("UPDATE canvas_nodes SET x=50 WHERE id='d-a'");
    // The order above matters: d-a exists only after the fork, and a change id covers both node
    // states and the draft's revision, so it is taken after the last edit.
    change_id = change(compare(), "d-a").id;
  }
  // These hooks live outside the fixture, so they are cleared here to keep them from reaching the
  // next test in the process.
  void TearDown() override {
    canvas::set_editorial_actions(nullptr);
    canvas::set_merge_restorer(nullptr);
  }
  // Only builds the action; nothing is stored until it is run. The action lists the change before
  // the thread, the reverse of these parameters. Both are optional strings, so swapping them would
  // still compile.
  AddEditorialComment comment(std::string body, std::optional<std::string> thread = std::nullopt,
                              std::optional<std::string> change = std::nullopt) {
    return {draft, revision(draft), std::move(change), std::move(thread), std::move(body)};
  }
  // The new comment's id: the operation id of its command.
  std::string add(AddEditorialComment c) {
    // The query below trusts that this command wrote the newest audit row, so nothing may record
    // another command in between. A refusal throws here and no stale id is returned.
    run(std::move(c), draft);
    return s.scalar(
        "SELECT json_extract(request_json,'$.operations[0].opId') FROM canvas_command_events ORDER BY rowid DESC "
        "LIMIT 1");
  }
  void resolve(const std::string& thread, bool resolved) {
    run(ResolveEditorialThread{draft, revision(draft), thread, resolved}, draft);
  }
  review::EditorialDiscussion discussion() {
    const std::int64_t rev = revision(draft);
    store::Lease db = s.store().lease();
    return review::full_discussion_tx(db, "p", draft, rev, std::nullopt);
  }

  // Stays valid through a test because comments and resolutions leave the draft's revision alone.
  std::string change_id;
};

TEST_F(DiscussionActions, CommentsAndResolutionsAreAuditRowsOnly) {
  const std::int64_t before = revision(draft);
  const std::string log_rows = s.scalar("SELECT COUNT(*) FROM canvas_op_log");
  const canvas::CanvasReceipt r = run(comment("  看这里  ", std::nullopt, change_id), draft);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.revision, before);
  const std::string root = discussion().messages.at(0).id;
  EXPECT_EQ(discussion().messages.at(0).body, "  看这里  ");  // stored untrimmed
  const std::string reply = add(comment("好", root, change_id));
  resolve(root, true);
  resolve(root, true);  // resolving a resolved thread is accepted
  EXPECT_EQ(revision(draft), before);
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM canvas_op_log"), log_rows);
  const review::EditorialDiscussion d = discussion();
  ASSERT_EQ(d.messages.size(), 2u);
  EXPECT_EQ(d.messages[1].id, reply);
  EXPECT_EQ(d.messages[1].changeId, std::optional<std::string>(change_id));
  EXPECT_TRUE(d.messages[1].resolved);
  // Root, reply and two resolutions: the repeated resolution changes no state but still gets its
  // own row.
  EXPECT_EQ(d.eventCount, 4u);
}

TEST_F(DiscussionActions, BodyLengthCountsUtf16Units) {
  std::string emoji;
  // Each of these takes two UTF-16 units but four UTF-8 bytes, so 1,000 of them reach the limit of
  // 2,000 units exactly; a count of bytes would refuse them.
  for (int i = 0; i < 1000; ++i) emoji += "😀";
  const std::string invalid = "VALIDATION_ERROR 请为当前建议填写有效的批注意见";
  struct Case {
    const char* what;
    std::string body;
    bool accepted;
  };
  // Surrounding spaces count towards the length although they are not trimmed away: 1 + 1,999 + 1
  // is 2,001 units. A body of white space alone is refused too, the ideographic space U+3000
  // included.
  const Case cases[] = {
      {"1,000 characters outside the BMP: 2,000 units", emoji, true},
      {"1,001 of them", emoji + "😀", false},
      {"2,000 characters of which one outside the BMP", std::string(1999, 'a') + "😀", false},
      {"1,999 characters and two spaces around", " " + std::string(1999, 'a') + " ", false},
      {"2,000 plain characters", std::string(2000, 'a'), true},
      {"white space only", " \t\u3000 ", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    if (c.accepted)
      EXPECT_NO_THROW(run(comment(c.body), draft)) << c.what;
    else
      EXPECT_EQ(refused(comment(c.body), draft), invalid) << c.what;
  }
  // An unknown change id gets the same refusal as a bad body.
  EXPECT_EQ(refused(comment("x", std::nullopt, std::string("no-such-change")), draft), invalid);
}

TEST_F(DiscussionActions, RepliesNeedAnOpenThreadOfTheSameChange) {
  const std::string root = add(comment("whole draft"));
  const std::string on_change = add(comment("this one", std::nullopt, change_id));
  EXPECT_EQ(refused(comment("r", std::string("unknown")), draft), "NOT_FOUND 这条批注不属于当前方案");
  const std::string reply = add(comment("r", root));
  // A reply's id is no thread of its own.
  EXPECT_EQ(refused(comment("r", reply), draft), "NOT_FOUND 这条批注不属于当前方案");
  const std::string reopen = "CONFLICT 请先重新打开这条批注，再继续回复";
  // The thread is open here. A reply must name what its root names, so a change given for a
  // whole-draft thread is refused, and so is a change left out below.
  EXPECT_EQ(refused(comment("r", root, change_id), draft), reopen);
  EXPECT_EQ(refused(comment("r", on_change), draft), reopen);
  resolve(root, true);
  EXPECT_EQ(refused(comment("r", root), draft), reopen);
  resolve(root, false);
  EXPECT_NO_THROW(add(comment("again", root)));
  EXPECT_EQ(refused(ResolveEditorialThread{draft, revision(draft), reply, true}, draft),
            "NOT_FOUND 这条批注不属于当前方案");
}

TEST_F(DiscussionActions, TheRevisionMustBeCurrentAndTheDraftFinished) {
  // Another board's draft id: refused by the request check.
  EXPECT_EQ(refused(AddEditorialComment{source, 1, {}, {}, "x"}, draft), "VALIDATION_ERROR 批注不属于当前方案");
  const std::int64_t current = revision(draft);
  s.exec("UPDATE agent_tasks SET state='needs_input'");
  EXPECT_EQ(refused(comment("x"), draft), "CONFLICT 请等方案生成完成后再添加意见");
  EXPECT_EQ(refused(ResolveEditorialThread{draft, current, "t", true}, draft),
            "CONFLICT 请等方案生成完成后再添加意见");
  // A moved-on draft is refused before its task is looked at; the error is retriable.
  const store::AppError e = error_of([&] { run(AddEditorialComment{draft, current - 1, {}, {}, "x"}, draft); });
  EXPECT_EQ(e.code() + " " + e.message(), "REVISION_CONFLICT 方案已更新，请重新查看后讨论");
  EXPECT_TRUE(e.retriable());
  // With the task finished and the revision untouched, the same comment goes through.
  s.exec("UPDATE agent_tasks SET state='completed'");
  EXPECT_NO_THROW(run(comment("x"), draft));
}

TEST_F(DiscussionActions, DiscussionFullAtTwoThousandMessagesOrFiveThousandEvents) {
  const std::string full = "VALIDATION_ERROR 本版讨论较多，请创建下一版方案后继续";
  std::string root;
  const AddEditorialComment m = comment("m");
  const std::int64_t rev = revision(draft);
  {
    store::Lease db = s.store().lease();
    store::Transaction tx(db);
    // Each comment is a thread of its own, and root ends as the last of them.
    for (int i = 0; i < 2000; ++i) root = halvesta::testing::editorial::record_command(db, "p", draft, m);
    tx.commit();
  }
  EXPECT_EQ(refused(comment("one more"), draft), full);
  EXPECT_NO_THROW(resolve(root, true));  // resolutions count only as events
  {
    store::Lease db = s.store().lease();
    store::Transaction tx(db);
    // 2,000 comments, the one resolution above and these 2,999 make exactly 5,000 events.
    for (int i = 2001; i < 5000; ++i)
      halvesta::testing::editorial::record_command(db, "p", draft, ResolveEditorialThread{draft, rev, root, false});
    tx.commit();
  }
  EXPECT_EQ(discussion().eventCount, 5000u);
  EXPECT_EQ(refused(ResolveEditorialThread{draft, revision(draft), root, true}, draft), full);
}

}  // namespace

}  // namespace discussion_actions_test
