/*
 * Checks how the frozen basis of a selection revision is read back, page by page, from the draft
 * that the revision produced. A test freezes a body with the parent's items, feedback, reviews and
 * observations for the child task, then asks for a page by draft id and offset. The read has to
 * find the draft, agree with its lineage and with what the delegation recorded, and only then
 * compares photos with their present state. Several tests alter the stored rows through SQL
 * between two reads to see which error appears. The last ones call the preview and the review
 * reader directly, without stored rows.
 */
#include "bridges/selection_revision_context.h"

#include "bridge_fixture.h"

namespace selection_revision_context_test {

using namespace halvesta;
using halvesta::testing::hex64;
using json::Value;
namespace src = agent::selection_revision_context;

namespace {

// The caller chooses the hash, because comparing it with the photo's present one decides
// currentHashMatches and the thumbnail.
Value item(const std::string& photo, const std::string& hash, std::int64_t position) {
  return {{"photoId", photo}, {"photoHash", hash}, {"photoName", photo + ".jpg"},
          {"position", position}, {"action", "keep"}, {"rationale", "理由"}};
}

// Both optional keys, mode and undoneAtDelegation, are present, so a test can erase them from a
// record that is otherwise complete.
Value review_event(int i) {
  return {{"commandId", "cmd" + std::to_string(i)}, {"kind", "apply"}, {"createdAt", "t"}, {"mode", "all"},
          {"photoIds", {"p1"}}, {"photoNames", {"p1.jpg"}}, {"partial", false}, {"undoneAtDelegation", false}};
}

// The hash is fixed, and it is the one stored for p1. No preview digest is given, which the record
// allows.
Value observation(const std::string& photo) {
  return {{"photoId", photo}, {"photoHash", hex64('a')}, {"modelId", "m"}, {"promptVersion", "v"},
          {"taskId", "parent"}, {"callId", "c1"}, {"visibleFacts", {"河"}}, {"interpretation", ""},
          {"uncertainty", ""}, {"matchedAtDelegation", true}};
}

// The frozen body as the creative context writes it.
Value body(const std::string& parent_draft, const std::string& parent_task, std::size_t items, std::size_t feedback,
           std::size_t reviews, std::size_t observations) {
  // The ids passed in must name the same parent as the freeze call that stores the body. The four
  // counts set only the lengths of the lists.
  Value b = {{"parent", {{"kind", "selection"}, {"id", parent_draft}, {"revision", 1}}},
             {"parentTaskId", parent_task},
             {"parentTitle", "父版"},
             {"parentSummary", "摘要"},
             {"parentState", "pending"},
             {"parentBaseRevision", 4},
             {"items", Value::array()},
             {"feedback", Value::array()},
             {"reviews", Value::array()},
             {"observations", Value::array()}};
  for (std::size_t i = 0; i < items; ++i) {
    // Three items cover the three states of a photo: p1 unchanged, p2 with a hash other than the
    // stored one, and from index 2 on ids such as "gone2" that no photo has.
    if (i == 0) b["items"].push_back(item("p1", hex64('a'), 0));
    else if (i == 1) b["items"].push_back(item("p2", hex64('f'), 1));  // replaced since
    else b["items"].push_back(item("gone" + std::to_string(i), hex64('a'), static_cast<std::int64_t>(i)));
  }
  for (std::size_t i = 0; i < feedback; ++i)
    b["feedback"].push_back(
        {{"messageId", static_cast<std::int64_t>(i)}, {"role", "user"}, {"content", "c"}, {"createdAt", "t"}});
  for (std::size_t i = 0; i < reviews; ++i) b["reviews"].push_back(review_event(static_cast<int>(i)));
  for (std::size_t i = 0; i < observations; ++i) b["observations"].push_back(observation("p" + std::to_string(i + 1)));
  return b;
}

}  // namespace

class SelectionRevisionContextTest : public halvesta::testing::BridgeStoreTest {
 protected:
  // Both drafts exist but nothing is frozen yet, so a read answers null until a test calls freeze.
  SelectionRevisionContextTest() {
    db_.add_task("proj-1", "parent", "completed", 4);
    db_.add_task("proj-1", "child", "running", 4);
    halvesta::testing::insert_draft(db_, "parent-draft", "proj-1", "parent", 1, "t", {"p1"});
    halvesta::testing::insert_draft(db_, "child-draft", "proj-1", "child", 1, "t", {"p1"});
  }
  json::Ordered page(std::uint64_t offset, const std::string& draft = "child-draft") {
    return src::selection_revision_context(db_.store(), "proj-1", draft, offset);
  }
  // ADD_FAILURE does not leave the calling test, so the checks after a wrong answer still run. The
  // message is compared too, since several failures share the code RECOVERY_ERROR.
  void expect_refused(std::uint64_t offset, const std::string& draft, const char* code, const char* message) {
    try {
      page(offset, draft);
      ADD_FAILURE() << "answered";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), code);
      EXPECT_EQ(e.message(), message);
    }
  }
};

TEST_F(SelectionRevisionContextTest, AllFourListsPageTogetherByThirty) {
  // The counts make the lists end on different pages: 75 items need three pages of 30, 30 and 15,
  // 40 reviews need two, and 10 feedback entries and 3 observations fit on the first.
  freeze("child", "child-draft", "parent", "parent-draft", body("parent-draft", "parent", 75, 10, 40, 3));
  const json::Ordered first = page(0);
  std::vector<std::string> keys;
  for (const auto& [k, _] : first.items()) keys.push_back(k);
  // The result is an ordered object, so this comparison fixes the order of the keys as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"draftId", "parent", "parentTitle", "parentSummary", "parentState",
                                            "parentBaseRevision", "items", "feedback", "reviews", "observations",
                                            "totalItems", "totalFeedback", "totalReviews", "totalObservations",
                                            "nextOffset", "hasEarlier"}));
  EXPECT_EQ(first["items"].size(), 30u);
  EXPECT_EQ(first["feedback"].size(), 10u);
  EXPECT_EQ(first["reviews"].size(), 30u);
  EXPECT_EQ(first["observations"].size(), 3u);
  EXPECT_EQ(first["totalItems"], 75);
  EXPECT_EQ(first["nextOffset"], 30);
  EXPECT_EQ(first["hasEarlier"], false);
  EXPECT_EQ(first["parent"]["id"], "parent-draft");
  EXPECT_EQ(first["items"][0]["currentHashMatches"], true);
  EXPECT_EQ(first["items"][0]["thumbnailPath"], preview_.string());
  EXPECT_EQ(first["items"][1]["currentHashMatches"], false);  // replaced by other content
  EXPECT_TRUE(first["items"][1]["thumbnailPath"].is_null());
  // The page keeps the frozen hash; the photo's present one does not replace it.
  EXPECT_EQ(first["items"][1]["photoHash"], hex64('f'));
  EXPECT_EQ(first["items"][2]["currentHashMatches"], false);  // deleted
  EXPECT_EQ(first["observations"][0]["photoName"], "p1.jpg");

  const json::Ordered second = page(30);
  EXPECT_EQ(second["nextOffset"], 60);
  EXPECT_EQ(second["feedback"].size(), 0u);
  // One offset serves all lists: reviews 30 to 39 are left here, while feedback, with only 10
  // entries, is already past its end.
  EXPECT_EQ(second["reviews"].size(), 10u);
  const json::Ordered last = page(60);
  // 60 + 30 is beyond 75, so there is no further offset.
  EXPECT_TRUE(last["nextOffset"].is_null());
  EXPECT_EQ(last["items"].size(), 15u);
  EXPECT_EQ(last["feedback"].size() + last["reviews"].size() + last["observations"].size(), 0u);
  // An offset past the end is valid and gives empty lists. Only the fixed bound refuses: 5000 is
  // accepted, 5001 is not, whatever the body holds.
  EXPECT_EQ(page(5000)["items"].size(), 0u);
  expect_refused(5001, "child-draft", "VALIDATION_ERROR", "页码无效");
}

TEST_F(SelectionRevisionContextTest, TheBodyMustBeTheOneTheDelegationRecorded) {
  const Value b = body("parent-draft", "parent", 3, 1, 1, 0);
  freeze("child", "child-draft", "parent", "parent-draft", b);
  // Other spacing and key order, same content: still valid.
  json::Ordered reversed = json::Ordered::object();
  std::vector<std::string> names;
  for (const auto& [k, _] : b.items()) names.push_back(k);
  for (auto k = names.rbegin(); k != names.rend(); ++k) reversed[*k] = json::Ordered(b.at(*k));
  // The JSON is pasted into an SQL literal, which works only as long as the body contains no
  // single quote.
  db_.exec("UPDATE task_messages SET body=' " + json::write(reversed) +
           "  ' WHERE kind='selection_review_context'");
  EXPECT_EQ(page(0)["totalItems"], 3);

  // The altered title leaves valid JSON of the right shape, so only the comparison with the
  // delegation's record can notice it. A missing row, tested next, has its own message.
  db_.exec("UPDATE task_messages SET body=replace(body,'父版','改过') WHERE kind='selection_review_context'");
  expect_refused(0, "child-draft", "RECOVERY_ERROR", "修订依据与委托不一致");
  db_.exec("DELETE FROM task_messages WHERE kind='selection_review_context'");
  expect_refused(0, "child-draft", "RECOVERY_ERROR", "修订依据记录不完整");
}

TEST_F(SelectionRevisionContextTest, TheBodySizeLimitIsExact) {
  const Value b = body("parent-draft", "parent", 1, 0, 0, 0);
  freeze("child", "child-draft", "parent", "parent-draft", b);
  std::string text = json::canonical(b);
  text.resize(2'097'152, ' ');
  {
    store::Lease db = db_.store().lease();
    // The text is bound as a parameter, and the block ends the lease before page goes to the store
    // again.
    db.prepare("UPDATE task_messages SET body=? WHERE kind='selection_review_context'").bind(1, text).run();
  }
  EXPECT_EQ(page(0)["totalItems"], 1);
  // One more space leaves the content equal and makes 2,097,153 bytes, so the size alone causes
  // the refusal.
  db_.exec("UPDATE task_messages SET body=body||' ' WHERE kind='selection_review_context'");
  expect_refused(0, "child-draft", "VALIDATION_ERROR", "这份方案的修改记录较多，请缩小修改范围");
}

TEST_F(SelectionRevisionContextTest, DraftsWithoutAFrozenSelectionReviewAnswerNull) {
  EXPECT_TRUE(page(0).is_null());  // no continuation
  db_.exec("INSERT INTO task_messages(task_id,kind,body,created_at) VALUES('child','creative_continuation','{}','t')");
  EXPECT_TRUE(page(0).is_null());  // a continuation without a selection context
  db_.exec("DELETE FROM task_messages");

  freeze("child", "child-draft", "parent", "parent-draft", body("parent-draft", "parent", 1, 0, 0, 0), "board");
  EXPECT_TRUE(page(0).is_null());  // a board lineage, though the task holds a valid selection context

  // An unknown draft is an error, whereas a known draft without a selection basis is answered with
  // null. Deleting the project turns the null of the same draft into that error.
  expect_refused(0, "board-draft-id", "NOT_FOUND", "这份方案不存在");
  expect_refused(0, "parent-draft-of-other", "NOT_FOUND", "这份方案不存在");
  db_.exec("UPDATE projects SET deleted_at='t' WHERE id='proj-1'");
  expect_refused(0, "child-draft", "NOT_FOUND", "这份方案不存在");
}

TEST_F(SelectionRevisionContextTest, LineageDisagreementsAreRecoveryErrors) {
  // Only the last argument differs from a plain freeze. It makes the lineage disagree with a body
  // that is otherwise acceptable.
  freeze("child", "child-draft", "parent", "parent-draft", body("parent-draft", "parent", 1, 0, 0, 0), "selection",
         hex64('6'));
  expect_refused(0, "child-draft", "RECOVERY_ERROR", "方案来源与修订依据不一致");
  // Copies every step, so the lineage is now recorded twice. The disagreement from above still
  // exists, yet the message changes: the duplicate is noticed first.
  db_.exec("INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) SELECT task_id,kind,body_json,summary,"
           "created_at FROM agent_steps");
  expect_refused(0, "child-draft", "RECOVERY_ERROR", "方案来源记录不一致");
}

TEST_F(SelectionRevisionContextTest, AParentThatIsItselfARevisionHasEarlierContext) {
  db_.add_task("proj-1", "grandparent", "completed", 4);
  halvesta::testing::insert_draft(db_, "grand-draft", "proj-1", "grandparent", 1, "t", {"p1"});
  // Gives the parent a frozen basis of its own, one generation up. That is what hasEarlier reports
  // for the child.
  freeze("parent", "parent-draft", "grandparent", "grand-draft", body("grand-draft", "grandparent", 1, 0, 0, 0));
  freeze("child", "child-draft", "parent", "parent-draft", body("parent-draft", "parent", 1, 0, 0, 0));
  EXPECT_EQ(page(0)["hasEarlier"], true);
  // A broken frozen context of the parent fails the whole read with the parent's error.
  db_.exec("UPDATE task_messages SET body=replace(body,'父版','改过') WHERE task_id='parent' AND "
           "kind='selection_review_context'");
  expect_refused(0, "child-draft", "RECOVERY_ERROR", "修订依据与委托不一致");
}

TEST_F(SelectionRevisionContextTest, ThePreviewCountsItemsForItsContinuation) {
  const auto context = [](std::size_t items, std::size_t feedback, std::size_t reviews) {
    // Builds the context straight from a body, so the ids "d" and "t" need no rows in the
    // database.
    return src::read_context(json::Ordered(body("d", "t", items, feedback, reviews, 0)));
  };
  const Value a = src::preview(context(12, 2, 7), 0, 5);
  EXPECT_EQ(a["items"].size(), 5u);
  EXPECT_EQ(a["feedback"].size(), 2u);
  EXPECT_EQ(a["reviews"].size(), 5u);
  // The count is that of the items alone, 12, although the page carries feedback and reviews too.
  // The next offset is 0 + 5, as 5 is below 12.
  EXPECT_EQ(a["count"], 12);
  EXPECT_EQ(a["totalItems"], 12);
  EXPECT_EQ(a["nextOffset"], 5);
  EXPECT_EQ(a["source"], "frozen_selection_review");
  // The preview has its own key names and leaves out the photo's name, so it cannot be exchanged
  // with an item of the page.
  EXPECT_EQ(a["items"][0], Value({{"photo_id", "p1"}, {"position", 0}, {"proposed_action", "keep"},
                                  {"rationale", "理由"}, {"sourceHash", hex64('a')}}));
  // Five items fit the limit exactly, so the continuation ends, although only 5 of the 9 reviews
  // can have been shown.
  EXPECT_TRUE(src::preview(context(5, 0, 9), 0, 5)["nextOffset"].is_null());
}

TEST_F(SelectionRevisionContextTest, ReviewEventsReadWithOptionalModeAndUndoneOnly) {
  Value event = review_event(1);
  event.erase("mode");
  event.erase("undoneAtDelegation");
  const auto read = src::read_review(json::Ordered(event));
  EXPECT_FALSE(read.mode.has_value());
  EXPECT_FALSE(read.undoneAtDelegation.has_value());
  // An unset mode is written as null and not omitted, so the key is there for every event.
  EXPECT_TRUE(src::to_json(read)["mode"].is_null());
  // Unlike the two optional keys, partial has no default, and its absence refuses the record.
  event.erase("partial");
  EXPECT_THROW(src::read_review(json::Ordered(event)), AppError);
  Value extra = review_event(1);
  extra["more"] = 1;
  EXPECT_THROW(src::read_review(json::Ordered(extra)), AppError);
}

}  // namespace selection_revision_context_test
