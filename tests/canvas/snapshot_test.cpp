// The board snapshot written straight from its rows against the records it is read into: the same
// text byte for byte, and the same failure (code and message) when a row cannot be mapped or a
// record cannot be written, over one board changed case by case.
#include "canvas/snapshot.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/json.h"
#include "support/canvas_rows.h"
#include "support/project_store.h"

namespace snapshot_test {

using namespace halvesta;
using namespace halvesta::canvas;
namespace ht = halvesta::testing;

namespace {

// A reply or the failure in its place.
struct Outcome {
  std::string text;
  std::string code;
  std::string message;
  bool operator==(const Outcome&) const = default;
};

template <typename Read>
Outcome outcome_of(Read read) {
  try {
    return {read(), "", ""};
  } catch (const AppError& e) {
    return {"", e.code(), e.message()};
  }
}

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << (o.code.empty() ? o.text : o.code + " " + o.message);
}

class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override { fill(); }
  // A fresh store holding the board.
  void fill() {
    store_ = std::make_unique<ht::ProjectStore>();
    ht::ProjectStore& s = *store_;
    s.add_project("p");
    s.add_project("q");
    s.add_photos("p", {"ph1", "ph2"});
    store::Lease db = s.store().lease();
    ht::insert_board(db, {"b", "p"});
    ht::insert_board(db, {"bq", "q"});
    ht::insert_asset(db, "a1", "p", std::string(64, 'a'), {"ph1", "ph2"});
    // Equal z_order in insertion order, a hidden node, text that needs escaping.
    ht::insert_node(db, {.id = "n3", .board_id = "b", .z_order = 2, .content_json = R"({"text":"<b>\"引号\"</b>"})"});
    ht::insert_node(db, {.id = "n1", .board_id = "b", .node_type = "photo", .z_order = 1, .asset_id = "a1"});
    ht::insert_node(db, {.id = "n2", .board_id = "b", .node_type = "photo", .z_order = 1, .asset_id = "a1"});
    ht::insert_node(db, {.id = "n-hidden", .board_id = "b", .z_order = 0, .visible = false});
    ht::insert_annotation(db, {.id = "c2", .board_id = "b", .body = "第二条\n", .created_at = "2026-01-02T00:00:00+00:00"});
    ht::insert_annotation(db, {.id = "c1", .board_id = "b", .body = "第一条", .resolved = true});
    ht::insert_annotation(db, {.id = "c-hidden", .board_id = "b", .visible = false});
  }
  // Both readings of one board: the records written afterwards, and the text written row by row.
  std::pair<Outcome, Outcome> both(const std::string& project = "p", const std::string& board = "b") {
    ht::ProjectStore& s = *store_;
    const Outcome records = outcome_of([&] {
      const CanvasSnapshot snap = canvas_snapshot(s.store(), project, board);
      return written_text([&](std::string& out) { append_json(out, snap); });
    });
    return {records, outcome_of([&] { return snapshot_text(s.store(), project, board); })};
  }
  ht::ProjectStore& store() { return *store_; }
  std::unique_ptr<ht::ProjectStore> store_;
};

TEST_F(Snapshot, TextIsTheRecordsWrittenInOrder) {
  const auto [records, text] = both();
  ASSERT_EQ(text, records);
  ASSERT_TRUE(text.code.empty()) << text;
  const json::Value v = json::parse(text.text);
  std::vector<std::string> nodes, notes;
  for (const json::Value& n : v["nodes"]) nodes.push_back(n["id"]);
  for (const json::Value& c : v["annotations"]) notes.push_back(c["id"]);
  EXPECT_EQ(nodes, (std::vector<std::string>{"n1", "n2", "n3"}));
  EXPECT_EQ(notes, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(v["photoSources"].size(), 1u);
  EXPECT_EQ(v["nodes"][2]["contentJson"], R"({"text":"<b>\"引号\"</b>"})");

  // An empty board and a board of another project.
  {
    store::Lease db = store().store().lease();
    ht::insert_board(db, {"empty", "p"});
  }
  const auto [empty_records, empty_text] = both("p", "empty");
  EXPECT_EQ(empty_text, empty_records);
  EXPECT_NE(empty_text.text.find(R"("nodes":[],"annotations":[],"photoSources":[]})"), std::string::npos);
}

TEST_F(Snapshot, FailsAsTheRecordPathFails) {
  struct Case {
    const char* name;
    std::vector<std::string> sql;
    std::string code;
  };
  const std::string not_utf8 = "CAST(X'22FF22' AS TEXT)";
  const Case cases[] = {
      {"text in x", {"UPDATE canvas_nodes SET x='left' WHERE id='n2'"}, "DATABASE"},
      {"the board row", {"UPDATE boards SET revision='one' WHERE id='b'"}, "DATABASE"},
      {"a comment row", {"UPDATE board_annotations SET created_at=X'37' WHERE id='c2'"}, "DATABASE"},
      {"a node that cannot be written", {"UPDATE canvas_nodes SET content_json=" + not_utf8 + " WHERE id='n3'"},
       "VALIDATION_ERROR"},
      {"two nodes that cannot be written",
       {"UPDATE canvas_nodes SET content_json=" + not_utf8 + " WHERE id='n3'",
        "UPDATE canvas_nodes SET rendition_ref=CAST(X'FE' AS TEXT) WHERE id='n1'"},
       "VALIDATION_ERROR"},
      {"an unwritable node before an unmappable comment",
       {"UPDATE canvas_nodes SET content_json=" + not_utf8 + " WHERE id='n1'",
        "UPDATE board_annotations SET resolved='yes' WHERE id='c1'"},
       "DATABASE"},
      {"an unwritable board before an unmappable node",
       {"UPDATE boards SET title=" + not_utf8 + " WHERE id='b'", "UPDATE canvas_nodes SET y=X'00' WHERE id='n3'"},
       "DATABASE"},
      {"two unmappable rows", {"UPDATE canvas_nodes SET z_order=1.5 WHERE id='n3'",
                               "UPDATE board_annotations SET x='far' WHERE id='c1'"},
       "DATABASE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fill();
    for (const std::string& sql : c.sql) store().exec(sql);
    const auto [records, text] = both();
    EXPECT_EQ(text, records);
    EXPECT_EQ(text.code, c.code) << text;
    EXPECT_TRUE(text.text.empty());
  }
  // Not in the project, or not at all.
  for (const auto& [project, board] : {std::pair{"p", "bq"}, std::pair{"q", "b"}, std::pair{"p", "nope"}}) {
    const auto [records, text] = both(project, board);
    EXPECT_EQ(text, records);
    EXPECT_EQ(text, (Outcome{"", "NOT_FOUND", "画布不存在"}));
  }
}

}  // namespace

}  // namespace snapshot_test
