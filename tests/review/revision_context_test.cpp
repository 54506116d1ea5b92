// The frozen review of a board draft read beside its child draft, over the continuation, review
// context and lineage rows stored as the delegation writes them: the page and its paging, the
// checks of the frozen body against its delegation, `hasEarlier`, `preview`, and the refusals.
#include "review/canvas_editorial_revision_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "review/editorial_fixture.h"
#include "support/errors.h"

namespace revision_context_test {

using namespace halvesta;
using namespace halvesta::testing::editorial;
using halvesta::testing::error_of;
namespace ht = halvesta::testing;

namespace {

// Stands in for the observation bridge: an observation is any object with a text `photoId`; a
// page item adds the photo's state now.
class FakePages : public review::RevisionObservationPages {
 public:
  // Throwing a JsonError is how an observation is turned down. An accepted one is handed back
  // unchanged, so the frozen record can be written out again as it was read.
  json::Value read(const json::Value& o) const override {
    if (!o.is_object() || !o.contains("photoId") || !o["photoId"].is_string()) throw json::JsonError("not one");
    return o;
  }
  // Cuts the page out of the whole list itself. An offset past the end gives an empty page: with
  // 10 observations, offset 30 returns nothing. `currentProject` is added to a copy, so the frozen
  // observation stays as it was.
  std::vector<json::Value> project(store::Lease&, std::string_view project_id, const std::vector<json::Value>& list,
                                   std::uint64_t offset, std::uint64_t limit) const override {
    std::vector<json::Value> out;
    for (std::size_t i = offset; i < list.size() && i < offset + limit; ++i) {
      json::Value item = list[i];
      item["currentProject"] = std::string(project_id);
      out.push_back(std::move(item));
    }
    return out;
  }
};

json::Value reference(const std::string& id, std::int64_t revision) {
  return json::Value{{"kind", "board"}, {"id", id}, {"revision", revision}};
}

// Ids count up from c0 and ph0, so a body with fewer entries holds the first entries of a larger
// one. `revision` and `cursor` have to match those given to `delegate`, or the frozen body and its
// delegation disagree.
json::Value frozen(const std::string& parent, std::int64_t revision, std::int64_t cursor, int decisions,
                   int observations) {
  json::Value v = json::Value::object();
  v["parent"] = reference(parent, revision);
  v["parentTitle"] = "上一版";
  v["reviewCursor"] = cursor;
  v["decisions"] = json::Value::array();
  for (int i = 0; i < decisions; ++i)
    v["decisions"].push_back(json::Value{{"changeId", "c" + std::to_string(i)},
                                         {"nodeType", "photo"},
                                         {"kind", "change"},
                                         {"decision", "partial"},
                                         {"fieldDecisions", {{"size", "rejected"}, {"position", "accepted"}}}});
  v["observations"] = json::Value::array();
  for (int i = 0; i < observations; ++i)
    v["observations"].push_back(json::Value{{"photoId", "ph" + std::to_string(i)}, {"visibleFacts", {"a"}}});
  return v;
}

class RevisionContext : public ::testing::Test {
 protected:
  // The hook gets the address of a member, so TearDown must clear it before the fixture is
  // destroyed. Project q stays without drafts and serves for asking from the wrong project.
  void SetUp() override {
    review::set_revision_observation_pages(&pages);
    s.add_project("p");
    s.add_project("q");
    draft_board(s, "p", "parent", "tp");
    draft_board(s, "p", "child", "tc");
  }
  void TearDown() override { review::set_revision_observation_pages(nullptr); }

  // The body is stored as given, with no check, which lets tests write incomplete or contradictory
  // records.
  void message(const std::string& task, const std::string& kind, const std::string& body) {
    store::Lease db = s.store().lease();
    db.prepare("INSERT INTO task_messages(task_id,kind,body,created_at) VALUES(?,?,?,'2026-01-03T00:00:00Z')")
        .bind(1, task)
        .bind(2, kind)
        .bind(3, body)
        .run();
  }
  // The default snapshot "snap" equals the one `delegate` writes into the continuation; the two
  // have to agree for the link to hold. `parentTaskId` is "tp" whatever the parent, again the same
  // on both sides.
  void lineage(const std::string& task, const std::string& child, const json::Value& parent,
               const std::string& kind = "board", const std::string& snapshot = "snap") {
    const json::Value body{{"childId", child},
                           {"kind", kind},
                           {"parent", parent},
                           {"parentTaskId", "tp"},
                           {"parentSnapshotSha256", snapshot}};
    store::Lease db = s.store().lease();
    db.prepare("INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES(?,'draft_lineage',?,'',"
               "'2026-01-03T00:00:00Z')")
        .bind(1, task)
        .bind(2, json::canonical(body))
        .run();
  }
  // The delegation of `child` (task `task`) from `parent`: continuation, frozen body, lineage.
  void delegate(const std::string& task, const std::string& child, const std::string& parent,
                const json::Value& body, std::int64_t revision = 1, std::int64_t cursor = 0) {
    // The continuation ties the three records together: it names the parent and cursor that the
    // frozen body repeats, the snapshot that the lineage repeats, and the digest of the frozen
    // body. Changing any one record afterwards breaks the agreement.
    const json::Value continuation{{"reference", reference(parent, revision)},
                                   {"parentTaskId", "tp"},
                                   {"snapshotSha256", "snap"},
                                   {"reviewCursor", {{"cursor", cursor}}},
                                   {"reviewContextSha256", store::fingerprint(body)}};
    message(task, "creative_continuation", json::canonical(continuation));
    message(task, "creative_review_context", json::canonical(body));
    lineage(task, child, reference(parent, revision));
  }
  // Returns the raw text, which is needed for checks of key order and for the bare "null" of a
  // draft without a frozen review. `page_value` parses it for the rest.
  std::string page(std::optional<std::uint64_t> offset = std::nullopt, const std::string& draft = "child",
                   const std::string& project = "p") {
    return review::editorial_revision_context(s.store(), project, draft, offset);
  }
  json::Value page_value(std::optional<std::uint64_t> offset = std::nullopt) { return json::parse(page(offset)); }
  std::string refusal(const std::function<void()>& f) {
    const AppError e = error_of(f);
    return e.code() + " " + e.message();
  }
  // Goes through record_command on the parent at revision 1 and so leaves a row in
  // canvas_command_events. The rowids of that table are what the review cursor counts in.
  std::string comment(const std::string& body) {
    store::Lease db = s.store().lease();
    return record_command(db, "p", "parent", canvas::AddEditorialComment{"parent", 1, {}, {}, body});
  }

  FakePages pages;
  ht::ProjectStore s;
};

TEST_F(RevisionContext, PagesThroughDecisionsObservationsAndTheFrozenDiscussion) {
  for (int i = 0; i < 40; ++i) comment("m" + std::to_string(i));
  // The cursor is the last event at the time of the delegation. It has to be read before the next
  // comment is added.
  const std::int64_t cursor = s.scalar_int("SELECT MAX(rowid) FROM canvas_command_events");
  // This comment lies past the cursor, so the discussion below has 40 messages and not 41.
  comment("after the delegation");
  // The lists have 75, 10 and 40 entries, so with pages of 30 they run out on different pages.
  delegate("tc", "child", "parent", frozen("parent", 1, cursor, 75, 10), 1, cursor);

  const json::Value first = page_value();
  EXPECT_EQ(first["draftId"], "child");
  EXPECT_EQ(first["parent"], reference("parent", 1));
  EXPECT_EQ(first["parentTitle"], "上一版");
  EXPECT_EQ(first["decisions"].size(), 30u);
  EXPECT_EQ(first["decisions"][0],
            json::parse(R"({"changeId":"c0","nodeType":"photo","kind":"change","decision":"partial",)"
                        R"("fieldDecisions":{"position":"accepted","size":"rejected"}})"));
  // All 10 observations fit on the first page. `currentProject` shows that they went through the
  // installed pages object and weren't copied from the frozen body.
  EXPECT_EQ(first["observations"].size(), 10u);
  EXPECT_EQ(first["observations"][0]["currentProject"], "p");
  EXPECT_EQ(first["discussion"]["messages"].size(), 30u);
  EXPECT_EQ(first["discussion"]["totalMessages"], 40);
  EXPECT_EQ(first["discussion"]["cursor"], cursor);
  EXPECT_EQ(first["totalDecisions"], 75);
  EXPECT_EQ(first["totalObservations"], 10);
  EXPECT_EQ(first["nextOffset"], 30);
  // The parent has no delegation of its own, so there is no earlier review to go back to.
  EXPECT_EQ(first["hasEarlier"], false);
  // Key order of the page.
  EXPECT_TRUE(page().starts_with(R"({"draftId":"child","parent":{"kind":"board","id":"parent","revision":1},)"
                                 R"("parentTitle":"上一版","discussion":{"draftId":"parent")"));

  // One offset moves through all three lists at once. At 30 there are decisions 30 to 59, no
  // observations, since there are only 10, and messages 30 to 39.
  const json::Value second = page_value(30);
  EXPECT_EQ(second["nextOffset"], 60);
  EXPECT_EQ(second["observations"].size(), 0u);
  EXPECT_EQ(second["discussion"]["messages"].size(), 10u);
  const json::Value third = page_value(60);
  // Decisions 60 to 74 are the last 15, and the other two lists have already ended, so there is no
  // next page.
  EXPECT_EQ(third["nextOffset"], nullptr);
  EXPECT_EQ(third["decisions"].size(), 15u);
  EXPECT_EQ(third["observations"].size(), 0u);
  EXPECT_EQ(third["discussion"]["messages"].size(), 0u);
  // 5000 is the highest offset accepted. It lies past the end of every list and gives an empty
  // page, while 5001 is refused outright.
  EXPECT_EQ(page_value(5000)["decisions"].size(), 0u);
  EXPECT_EQ(refusal([&] { page(5001); }), "VALIDATION_ERROR 页码无效");
}

TEST_F(RevisionContext, FrozenBodyIsCheckedAgainstItsDelegation) {
  const json::Value body = frozen("parent", 1, 0, 2, 1);
  delegate("tc", "child", "parent", body);
  // The same value re-stored with other spacing and key order still passes.
  s.exec("UPDATE task_messages SET body='" + json::pretty(body) + "' WHERE kind='creative_review_context'");
  // The digest is taken over the value and not the stored text, so indentation makes no
  // difference.
  EXPECT_EQ(page_value()["totalDecisions"], 2);
  struct Case {
    const char* what;
    std::string sql;
    std::string expected;
  };
  const std::string disagree = "RECOVERY_ERROR 修订依据与原委托不一致";
  // One decision differs from the body whose digest the continuation holds; everything else, the
  // parent and cursor included, stays equal.
  json::Value changed = body;
  changed["decisions"][0]["decision"] = "rejected";
  // The first three cases set the frozen body against the continuation, and the fourth sets the
  // continuation against the lineage. The last two break the number of records: a missing body and
  // a second lineage step.
  const Case cases[] = {
      {"one changed value", "UPDATE task_messages SET body='" + json::canonical(changed) +
                                "' WHERE kind='creative_review_context'", disagree},
      {"another cursor", "UPDATE task_messages SET body=json_set(body,'$.reviewCursor.cursor',9) WHERE "
                         "kind='creative_continuation'", disagree},
      {"another parent", "UPDATE task_messages SET body=json_set(body,'$.reference.revision',2) WHERE "
                         "kind='creative_continuation'", disagree},
      {"another snapshot", "UPDATE task_messages SET body=json_set(body,'$.snapshotSha256','x') WHERE "
                           "kind='creative_continuation'",
       "RECOVERY_ERROR 方案来源与修订依据不一致"},
      {"no frozen body", "UPDATE task_messages SET kind='other' WHERE kind='creative_review_context'",
       "RECOVERY_ERROR 修订依据记录不完整"},
      {"two lineage steps", "INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) SELECT "
                            "task_id,kind,body_json,summary,created_at FROM agent_steps",
       "RECOVERY_ERROR 方案来源记录不一致"},
  };
  for (const Case& c : cases) {
    store::Lease db = s.store().lease();
    // The transaction is never committed, so leaving the loop body undoes the edit and each case
    // starts from the intact records. `linked` is called with the same lease because it has to see
    // the uncommitted change.
    store::Transaction tx(db);
    db.exec(c.sql);
    const AppError e = error_of([&] { review::linked(db, "tc", "child"); });
    EXPECT_EQ(e.code() + " " + e.message(), c.expected) << c.what;
    // Trying again can't help when stored records contradict each other.
    EXPECT_FALSE(e.retriable());
  }  // each case rolls back
  // The untouched delegation still reads, which shows that no case left its edit behind.
  EXPECT_EQ(page_value()["totalDecisions"], 2);
}

TEST_F(RevisionContext, NoFrozenReviewGivesNull) {
  EXPECT_EQ(page(), "null");  // no continuation
  // There is a continuation here, but without `reviewContextSha256` it promises no frozen body.
  // That is a valid state and gives null, unlike a promised body that can't be found.
  message("tc", "creative_continuation", R"({"reference":{"kind":"board","id":"parent","revision":1}})");
  EXPECT_EQ(page(), "null");  // a continuation that names no review context
  // A fork of a selection draft, even with a valid frozen context of its own.
  draft_board(s, "p", "fork", "tf");
  const json::Value body = frozen("parent", 1, 0, 1, 0);
  // The context belongs to the fork's task but its lineage names "other-child". The next line adds
  // the fork's own lineage, of kind "selection", and that decides: the task's valid context isn't
  // shown for the fork.
  delegate("tf", "other-child", "parent", body);
  lineage("tf", "fork", reference("parent", 1), "selection");
  EXPECT_EQ(page(std::nullopt, "fork"), "null");
  EXPECT_EQ(refusal([&] { page(std::nullopt, "missing"); }), "NOT_FOUND 这份方案不存在");
  // A draft of another project is answered exactly like one that doesn't exist.
  EXPECT_EQ(refusal([&] { page(std::nullopt, "child", "q"); }), "NOT_FOUND 这份方案不存在");
}

TEST_F(RevisionContext, EarlierRevisionOfTheParent) {
  draft_board(s, "p", "grandparent", "tg");
  delegate("tc", "child", "parent", frozen("parent", 1, 0, 1, 0));
  // This makes a chain from grandparent over parent to child, so the parent has a frozen review as
  // well.
  delegate("tp", "parent", "grandparent", frozen("grandparent", 1, 0, 1, 0));
  EXPECT_EQ(page_value()["hasEarlier"], true);
  // Only the parent's own delegation is damaged; the child's records still agree with each other.
  // The child's page is refused all the same, because `hasEarlier` checks the parent's link in
  // full and doesn't answer false for a broken one.
  s.exec("UPDATE task_messages SET body=json_set(body,'$.snapshotSha256','x') WHERE task_id='tp' AND "
         "kind='creative_continuation'");
  EXPECT_EQ(refusal([&] { page(); }), "RECOVERY_ERROR 方案来源与修订依据不一致");
}

TEST_F(RevisionContext, BodyThatIsNotAFrozenReview) {
  json::Value body = frozen("parent", 1, 0, 1, 0);
  // `delegate` takes the digest after this key is added, so the records agree and only the shape
  // of the body is wrong. That is why the code is VALIDATION_ERROR and not the RECOVERY_ERROR of a
  // mismatch.
  body["extra"] = 1;
  delegate("tc", "child", "parent", body);
  const AppError e = error_of([&] { page(); });
  EXPECT_EQ(e.code(), "VALIDATION_ERROR");
  EXPECT_TRUE(e.message().starts_with("数据契约不合法：")) << e.message();
}

TEST_F(RevisionContext, PreviewForTheModel) {
  // Read straight from the value, with no store or delegation involved.
  const review::FrozenRevisionContext c = review::read_frozen_revision_context(frozen("parent", 1, 0, 2, 12));
  // The numbers are offset and limit, and they apply to the observations: 5 of the 12 are
  // returned, while the totals still count everything.
  const json::Value v = review::preview(c, 0, 5);
  EXPECT_EQ(v["source"], "frozen_parent_review");
  EXPECT_EQ(v["visualEvidence"], false);
  EXPECT_EQ(v["decisions"].size(), 2u);
  EXPECT_EQ(v["historicalObservations"].size(), 5u);
  // The observation is the frozen one as it stands, without the `currentProject` that a page adds.
  EXPECT_EQ(v["historicalObservations"][0], frozen("parent", 1, 0, 0, 1)["observations"][0]);
  EXPECT_EQ(v["totalDecisions"], 2);
  EXPECT_EQ(v["totalObservations"], 12);
  EXPECT_EQ(v["notice"], "决定属于父版，不能自动重锚或视为长期偏好；观察属于原照片哈希和旧任务，未重新观察当前版本");
  // From offset 10 only 2 of the 12 are left, so the limit of 5 isn't reached.
  EXPECT_EQ(review::preview(c, 10, 5)["historicalObservations"].size(), 2u);
  // The frozen record writes back to the value it was read from.
  EXPECT_EQ(json::parse(json::write(review::to_json(c))), frozen("parent", 1, 0, 2, 12));
}

}  // namespace

}  // namespace revision_context_test
