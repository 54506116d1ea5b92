/*
 * Checks two decisions about one task: which tasks' drafts it may see, and whether it may read a
 * given board. Each test fills a database through the fixture and then asks authorized_tasks or
 * board_allowed through a small helper. The helpers load the task from the store on every call, so
 * its rows have to be written before the question is put. The board tests pass a hand-written list
 * of task ids, which keeps the two decisions independent of each other.
 */
#include "creative_context/creative_scope.h"

#include <gtest/gtest.h>

#include "context_fixture.h"

namespace halvesta::agent::context {
namespace {

using Strings = std::vector<std::string>;

class CreativeScopeTest : public testing::ContextTest {
 protected:
  Strings authorized(const std::string& id) {
    const Task t = task(id);
    store::Lease db = db_.store().lease();
    return authorized_tasks(db, t);
  }
  // The board is built in memory with just an id and a project, so a test can ask about a stored
  // board under another project without changing its row.
  bool allowed(const std::string& id, const Strings& list, const std::string& board, const std::string& project = "proj-1") {
    const Task t = task(id);
    store::Lease db = db_.store().lease();
    canvas::Board b;
    b.id = board;
    b.project_id = project;
    return board_allowed(db, t, list, b);
  }
  // Without an owner the board is an ordinary one; with an owner it gets a board_draft_tasks row
  // and counts as that task's draft.
  void board(const std::string& id, const std::optional<std::string>& owner = std::nullopt) {
    store::Lease db = db_.store().lease();
    testing::insert_board(db, {.id = id, .project_id = "proj-1"});
    if (owner)
      db.prepare("INSERT INTO board_draft_tasks(board_id,task_id,created_at) VALUES(?,?,'2026-01-01T00:00:00+00:00')")
          .bind(1, id)
          .bind(2, *owner)
          .run();
  }
  void photo_node(const std::string& id, const std::string& board, const std::string& asset, bool visible = true) {
    store::Lease db = db_.store().lease();
    testing::insert_node(db, {.id = id, .board_id = board, .node_type = "photo", .asset_id = asset, .visible = visible});
  }
  void asset(const std::string& id, const Strings& photos, const std::string& project = "proj-1") {
    store::Lease db = db_.store().lease();
    // Pads the id with leading zeros to 64 characters: "a1" becomes 62 zeros followed by "a1". The
    // id must not be longer than 64, or the unsigned subtraction wraps around.
    testing::insert_asset(db, id, project, std::string(64 - id.size(), '0') + id, photos);
  }
};

TEST_F(CreativeScopeTest, TaskWithoutConversationSeesOnlyItself) {
  add_task("a", {"p1"});
  add_task("b", {"p1"});
  converse("b", "u");
  EXPECT_EQ(authorized("a"), Strings{"a"});
}

TEST_F(CreativeScopeTest, ConversationTasksShareDraftsByOwnerRecipientIdentityAndScope) {
  add_task("cur", {"p1", "p2"});
  converse("cur", "u");
  add_task("same", {"p1"});
  converse("same", "u");
  // An empty scope is a subset of any other, so this task is shared.
  add_task("empty-scope", {});
  converse("empty-scope", "u");
  // Sharing p1 is not enough: p3 lies outside {p1, p2}, and the whole scope has to fit inside the
  // current task's.
  add_task("wider", {"p1", "p3"});
  converse("wider", "u");
  add_task("no-conversation", {"p1"});
  add_task("other-owner", {"p1"});
  converse("other-owner", "v");
  add_task("no-owner", {"p1"});
  converse("no-owner", std::nullopt);
  add_task("other-recipient", {"p1"});
  converse("other-recipient", "u", "someone");
  // Owner and scope both match here; the bound model alone sets this task apart from the unbound
  // "cur".
  add_task("bound", {"p1"});
  converse("bound", "u");
  bind_model("bound", "m");
  // The empty scope would pass, which leaves the project as the reason for exclusion.
  add_task("other-project", {}, "mock", "proj-2");
  converse("other-project", "u");
  add_task("newest", {"p2"});
  converse("newest", "u");
  // Newest first, the task's own id at its own place.
  EXPECT_EQ(authorized("cur"), (Strings{"newest", "empty-scope", "same", "cur"}));
}

// Two absent owners count as equal, which a plain SQL equality on NULL would not give, while an
// absent owner and "u" differ.
TEST_F(CreativeScopeTest, OwnersAndIdentitiesCompareAbsentWithAbsentOnly) {
  add_task("cur", {"p1"});
  converse("cur", std::nullopt);
  add_task("no-owner", {"p1"});
  converse("no-owner", std::nullopt);
  add_task("owner", {"p1"});
  converse("owner", "u");
  EXPECT_EQ(authorized("cur"), (Strings{"no-owner", "cur"}));
}

TEST_F(CreativeScopeTest, UnboundTasksShareOnlyUnderTheMockProvider) {
  struct Case {
    const char* provider;
    bool bind_current;
    bool bind_other;
    Strings expected;
  } cases[] = {
      {"mock", false, false, {"other", "cur"}},
      {"openai", false, false, {"cur"}},
      {"openai", true, true, {"other", "cur"}},
      {"openai", true, false, {"cur"}},
      {"mock", false, true, {"cur"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Both names take the same number, because the first initialiser is finished before n++ runs
    // in the second.
    const std::string cur = "cur" + std::to_string(n), other = "other" + std::to_string(n++);
    add_task(cur, {"p1"}, c.provider);
    // The owner is unique to this row of the table, so tasks left in the database by earlier rows
    // cannot join the result.
    converse(cur, "u" + cur);
    if (c.bind_current) bind_model(cur, "m");
    add_task(other, {"p1"}, c.provider);
    converse(other, "u" + cur);
    if (c.bind_other) bind_model(other, "m");
    Strings expected;
    for (const std::string& e : c.expected) expected.push_back(e == "cur" ? cur : other);
    EXPECT_EQ(authorized(cur), expected) << c.provider << c.bind_current << c.bind_other;
  }
}

// Owner, scope and provider agree, so m1 against m2 is the sole difference.
TEST_F(CreativeScopeTest, DifferentIdentitiesAreNotShared) {
  add_task("cur", {"p1"}, "openai");
  converse("cur", "u");
  bind_model("cur", "m1");
  add_task("other", {"p1"}, "openai");
  converse("other", "u");
  bind_model("other", "m2");
  EXPECT_EQ(authorized("cur"), Strings{"cur"});
}

TEST_F(CreativeScopeTest, OnlyTheTwoHundredNewestAreScannedAndTheTaskKeepsItsOwnId) {
  add_task("old", {"p1"});
  converse("old", "u");
  add_task("cur", {"p1"});
  converse("cur", "u");
  // The limit counts tasks before they are filtered. With "recent" on top, the 200 newest are
  // "recent" and n199 down to n1, so fillers that could never be shared still push "cur" and "old"
  // out.
  for (int i = 0; i < 200; ++i) add_task("n" + std::to_string(i), {"p9"});
  add_task("recent", {"p1"});
  converse("recent", "u");
  // "cur" lies beyond the scan: it is still listed (at the end), "old" is not.
  EXPECT_EQ(authorized("cur"), (Strings{"recent", "cur"}));
  // A task inside the scan sees the newer one but not the ones beyond.
  add_task("latest", {"p1"});
  converse("latest", "u");
  EXPECT_EQ(authorized("latest"), (Strings{"latest", "recent"}));
}

// One unparsable context among the candidates raises an error instead of being skipped, even
// though the current task's own record is fine.
TEST_F(CreativeScopeTest, UnreadableRecordsFailTheWholeCall) {
  add_task("cur", {"p1"});
  converse("cur", "u");
  add_task("broken", {"p1"});
  message("broken", "conversation_context", "{not json");
  try {
    authorized("cur");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "VALIDATION_ERROR");
    EXPECT_TRUE(e.message().starts_with("数据契约不合法：")) << e.message();
  }
}

TEST_F(CreativeScopeTest, BoardsAreReadableOnlyInsideProjectOwnersAndScope) {
  add_task("cur", {"p1", "p2"});
  add_task("other", {"p1"});
  add_task("friend", {"p1"});
  asset("a1", {"p1"});
  asset("a3", {"p3"});
  // One alias in scope is enough: p2 covers this asset although p4 is not in the task's scope.
  asset("a24", {"p2", "p4"});
  // With no alias at all there is nothing to match against the scope, so a visible node showing
  // this asset refuses the board.
  asset("orphan", {});
  const Strings list = {"cur", "friend"};
  board("empty");
  board("hidden-only");
  photo_node("h", "hidden-only", "a3", false);
  board("text-only");
  {
    store::Lease db = db_.store().lease();
    testing::insert_node(db, {.id = "t", .board_id = "text-only"});
  }
  board("covered");
  photo_node("c1", "covered", "a1");
  photo_node("c2", "covered", "a24");
  board("outside");
  photo_node("o1", "outside", "a1");
  photo_node("o2", "outside", "a3");
  board("no-alias");
  photo_node("na", "no-alias", "orphan");
  board("own-draft", "cur");
  photo_node("od", "own-draft", "a1");
  board("friend-draft", "friend");
  // The board has no nodes, so the refusal can come only from its owner being absent from the
  // list.
  board("stranger-draft", "other");
  struct Case {
    const char* board;
    bool readable;
  } cases[] = {{"empty", true},       {"hidden-only", true},  {"text-only", true},      {"covered", true},
               {"outside", false},    {"no-alias", false},    {"own-draft", true},      {"friend-draft", true},
               {"stranger-draft", false}};
  for (const Case& c : cases) EXPECT_EQ(allowed("cur", list, c.board), c.readable) << c.board;
  // The same board id was readable under proj-1, so the project decides.
  EXPECT_FALSE(allowed("cur", list, "empty", "proj-2"));
  // With an empty scope any visible photo node refuses the board.
  add_task("none", {});
  EXPECT_FALSE(allowed("none", {"none"}, "covered"));
  EXPECT_TRUE(allowed("none", {"none"}, "hidden-only"));
}

// The photo id q1 is in the task's scope, but its asset is stored under proj-2, and an id match
// across projects does not open a board of proj-1.
TEST_F(CreativeScopeTest, AliasesToAnotherProjectDoNotCover) {
  add_task("cur", {"p1", "q1"});
  asset("foreign", {"q1"}, "proj-2");
  board("b");
  photo_node("n", "b", "foreign");
  EXPECT_FALSE(allowed("cur", {"cur"}, "b"));
}

}  // namespace
}  // namespace halvesta::agent::context
