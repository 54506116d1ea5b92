// The editorial history of a board over rows written as the pipeline writes them: the entry's
// fields, paging, the compensation flags, the refusals, and the record of one adopted merge.
#include "review/canvas_editorial_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "review/editorial_fixture.h"
#include "support/errors.h"

namespace history_test {

using namespace halvesta;
using namespace halvesta::testing::editorial;
using halvesta::testing::error_of;
namespace ht = halvesta::testing;

namespace {

// Builds the recorded node as text, with id and type spliced in unescaped, so both must be free of
// quotes and backslashes. The board is fixed to "b", the board whose history most tests read.
std::string node_text(const std::string& id, const std::string& type) {
  return R"({"id":")" + id + R"(","boardId":"b","nodeType":")" + type +
         R"(","x":0.0,"y":0.0,"width":10.0,"height":10.0,"rotation":0.0,"zOrder":1,"assetId":null,)"
         R"("renditionRef":null,"contentJson":null,"styleJson":null,"childrenJson":null,"locked":false,)"
         R"("visible":true,"createdAt":"t","updatedAt":"t"})";
}

// Patches go in as raw JSON, which lets a test store something that is not a list, such as 7. The
// draft argument carries its own trailing comma, so passing an empty string drops the draftId key
// and still leaves valid JSON.
std::string merge_data(const std::string& patches, const std::string& draft = R"("draftId":"d",)") {
  return "{" + draft + R"("draftRevision":1,"changes":["c1"],"patches":)" + patches + R"(,"annotationPatches":[]})";
}

class History : public ::testing::Test {
 protected:
  // Both boards belong to "p". Project "q" exists but owns neither, so asking for "b" under "q"
  // tests ownership and not a missing project.
  void SetUp() override {
    s.add_project("p");
    s.add_project("q");
    store::Lease db = s.store().lease();
    for (const char* id : {"b", "other"}) {
      ht::BoardRow row;
      row.id = id;
      row.project_id = "p";
      row.state = "official";
      ht::insert_board(db, row);
    }
  }

  // Takes its own lease for each call; the tests end theirs in an inner block before they read.
  // Without a cursor it returns the newest entries.
  std::vector<review::EditorialHistoryEntry> page(std::optional<std::int64_t> before = std::nullopt,
                                                  const std::string& project = "p", const std::string& board = "b") {
    store::Lease db = s.store().lease();
    return review::history_page_tx(db, project, board, before);
  }
  json::Value data(const std::string& command, const std::string& board = "b") {
    store::Lease db = s.store().lease();
    return review::history_data(db, "p", board, command);
  }
  // Joins code and message so that one comparison pins both.
  std::string refusal(const std::function<void()>& f) {
    const AppError e = error_of(f);
    return e.code() + " " + e.message();
  }

  ht::ProjectStore s;
};

TEST_F(History, EntryCountsNodePatchesAndNamesTheirTypes) {
  // Declared outside the block because the id is still needed after the lease there has ended.
  std::string command;
  {
    store::Lease db = s.store().lease();
    // Two photo nodes (one removed: its type comes from `before`) and one text node.
    command = adopt(db, "p", "b", "d",
                    merge_data("[" + std::string(R"({"id":"n1","before":null,"after":)") + node_text("n1", "photo") +
                               R"(},{"id":"n2","before":)" + node_text("n2", "text") + R"(,"after":)" + node_text("n2", "text") +
                               R"(},{"id":"n3","before":)" + node_text("n3", "photo") + R"(,"after":null}])"));
    // This is the later row, so it comes back as entries[0] and the well-formed merge as
    // entries[1].
    adopt(db, "p", "b", "", merge_data("7", ""));  // no draftId, patches not a list
  }
  const auto entries = page();
  ASSERT_EQ(entries.size(), 2u);
  // Three patches give changeCount 3 but two type names, since n1 and n3 are both photos and a
  // type is named once. The cursor is copied from the entry because its value depends on the rowid
  // the store gave out.
  EXPECT_EQ(json::write(review::to_json(entries[1])),
            R"({"cursor":)" + std::to_string(entries[1].cursor) + R"(,"commandId":")" + command +
                R"(","draftId":"d","changeCount":3,"createdAt":"2026-01-02T10:00:00+00:00","undone":false,)"
                R"("compensated":false,"isCompensation":false,"nodeTypes":["photo","text"]})");
  // Wrong-shaped but parseable data degrades to an empty draft id, zero changes and no types; it
  // does not fail the page. Text that cannot be parsed is treated differently, see
  // CorruptRecordIsAContractError.
  EXPECT_EQ(entries[0].draftId, "");
  EXPECT_EQ(entries[0].changeCount, 0u);
  EXPECT_TRUE(entries[0].nodeTypes.empty());
  EXPECT_GT(entries[0].cursor, entries[1].cursor);
}

TEST_F(History, PagesOfAHundredNewestFirst) {
  std::vector<std::int64_t> cursors;
  {
    store::Lease db = s.store().lease();
    store::Transaction tx(db);
    // 250 merges split into pages of 100, 100 and 50, so the last page is a partial one.
    for (int i = 0; i < 250; ++i) adopt(db, "p", "b", "d", merge_data("[]"));
    // Rows that are never listed: another op type, an unstamped row, another board.
    db.exec("INSERT INTO canvas_op_log(id,project_id,board_id,op_type,op_data,undo_data,created_at) "
            "VALUES('m1','p','b','move','{}','{}','t'),('m2','p','b','editorial_merge','{}','{}','t')");
    adopt(db, "p", "other", "d", merge_data("[]"));
    tx.commit();
  }
  const auto first = page();
  ASSERT_EQ(first.size(), 100u);
  // The cursor of the last entry on a page is the bound for the next. The bound is exclusive: the
  // next page starts strictly below it, so no entry shows up twice.
  const auto second = page(first.back().cursor);
  ASSERT_EQ(second.size(), 100u);
  EXPECT_LT(second.front().cursor, first.back().cursor);
  const auto third = page(second.back().cursor);
  ASSERT_EQ(third.size(), 50u);
  // A bound at the oldest entry, at zero or below zero is an ordinary empty page and not a
  // refusal.
  for (const std::int64_t before : {third.back().cursor, std::int64_t{0}, std::int64_t{-5}})
    EXPECT_TRUE(page(before).empty()) << before;
  EXPECT_TRUE(page(std::nullopt, "p", "other").size() == 1);
}

TEST_F(History, RevertMarksTheMergeCompensatedWhileItIsNotUndone) {
  std::string merge, reverting;
  {
    store::Lease db = s.store().lease();
    merge = adopt(db, "p", "b", "d", merge_data("[]"));
    reverting = revert(db, "p", "b", merge);
  }
  // Newest first, so the revert is entries[0] and the merge it names through revertsCommandId is
  // entries[1].
  auto entries = page();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].commandId, reverting);
  EXPECT_TRUE(entries[0].isCompensation);
  EXPECT_FALSE(entries[0].compensated);
  EXPECT_TRUE(entries[1].compensated);
  // A compensated merge is still found but refused as a conflict, while the revert's own id below
  // is reported as not found.
  EXPECT_EQ(refusal([&] { data(merge); }), "CONFLICT 这次采纳已撤回，无需再次撤回");
  // A revert is never itself revertible.
  EXPECT_EQ(refusal([&] { data(reverting); }), "NOT_FOUND 找不到这次采纳记录");

  // Undoing the revert puts the merge back in force: its compensated flag clears and its record
  // can be read again, while the revert stays listed as undone.
  s.exec("UPDATE canvas_op_log SET undone=1 WHERE command_group='" + reverting + "'");
  entries = page();
  EXPECT_TRUE(entries[0].undone);
  EXPECT_FALSE(entries[1].compensated);
  EXPECT_EQ(data(merge)["draftId"], "d");

  // The revert is already undone here, so this refusal comes from the merge's own undone flag. It
  // shares its message with the compensated case.
  s.exec("UPDATE canvas_op_log SET undone=1 WHERE command_group='" + merge + "'");
  EXPECT_TRUE(page()[1].undone);
  EXPECT_EQ(refusal([&] { data(merge); }), "CONFLICT 这次采纳已撤回，无需再次撤回");
}

TEST_F(History, Refusals) {
  std::string merge;
  {
    store::Lease db = s.store().lease();
    merge = adopt(db, "p", "b", "d", merge_data("[]"));
  }
  // A board without merges gives an empty page; the refusals below are for boards that the project
  // cannot reach.
  EXPECT_TRUE(page(std::nullopt, "p", "other").empty());
  // A board of another project gets the same answer as one that does not exist.
  EXPECT_EQ(refusal([&] { page(std::nullopt, "q", "b"); }), "NOT_FOUND 画布不存在");
  EXPECT_EQ(refusal([&] { page(std::nullopt, "p", "missing"); }), "NOT_FOUND 画布不存在");
  EXPECT_EQ(refusal([&] { data(merge, "other"); }), "NOT_FOUND 找不到这次采纳记录");
  EXPECT_EQ(refusal([&] { data("unknown"); }), "NOT_FOUND 找不到这次采纳记录");
  // The record comes back whole, equal to the op_data that was stored.
  EXPECT_EQ(data(merge), json::parse(merge_data("[]")));
  // Kept last because marking the project deleted makes its boards unreachable, which would turn
  // the earlier checks into this same refusal.
  s.exec("UPDATE projects SET deleted_at='2026-02-01T00:00:00Z' WHERE id='p'");
  EXPECT_EQ(refusal([&] { page(); }), "NOT_FOUND 画布不存在");
}

// One corrupt record fails the page that lists it as a contract error, not as a retriable
// database error of the JSON functions, and leaves the records of other merges readable.
TEST_F(History, CorruptRecordIsAContractError) {
  std::string merge, corrupt;
  {
    store::Lease db = s.store().lease();
    merge = adopt(db, "p", "b", "d", merge_data("[]"));
    corrupt = adopt(db, "p", "b", "d", merge_data("[]"));
  }
  // Cuts the JSON off after the first key. The row keeps its type, board and command id, so it is
  // still selected for the page and fails when its data is read.
  s.exec("UPDATE canvas_op_log SET op_data='{\"draftId\":' WHERE command_group='" + corrupt + "'");
  const AppError e = error_of([&] { page(); });
  EXPECT_EQ(e.code(), "VALIDATION_ERROR");
  EXPECT_TRUE(e.message().starts_with("数据契约不合法：")) << e.message();
  EXPECT_FALSE(e.retriable());
  EXPECT_EQ(data(merge)["draftId"], "d");
  const AppError d = error_of([&] { data(corrupt); });
  EXPECT_EQ(d.code(), "VALIDATION_ERROR");
  // The page below the corrupt row still reads.
  const std::int64_t cursor =
      s.scalar_int("SELECT rowid FROM canvas_op_log WHERE command_group='" + corrupt + "'");
  // The rowid serves as the cursor. Since the bound is exclusive, the corrupt row is skipped and
  // the one older merge remains.
  EXPECT_EQ(page(cursor).size(), 1u);
}

}  // namespace

}  // namespace history_test
