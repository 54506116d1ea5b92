// The board records: the rectangle rule, strict reading in both forms, the two writers, and the
// mapping of rows (with the revision triggers that write a board's second time form).
#include "canvas/canvas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "canvas/board_reads.h"
#include "support/canvas_rows.h"
#include "support/errors.h"
#include "support/project_store.h"

namespace records_test {

using namespace halvesta;
using namespace halvesta::canvas;
using halvesta::testing::error_of;
namespace ht = halvesta::testing;

namespace {

TEST(ValidateRectangle, BoundsAreInclusiveAndSizesPositive) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double x, y, w, h;
    bool ok;
  };
  // Exactly 1e9 passes, and -1e9 does for a coordinate, while half a unit beyond fails for each of
  // the four values. Sizes must be greater than zero, so 0.001 passes and -0.0 fails because it
  // equals zero. NaN and infinity are refused as well.
  const Case cases[] = {
      {1e9, -1e9, 1e9, 1e9, true},         {-5, -7, 0.001, 3, true},
      {1000000000.5, 0, 1, 1, false},      {0, 1000000000.5, 1, 1, false},
      {0, 0, 1000000000.5, 1, false},      {0, 0, 1, 1000000000.5, false},
      {0, -1000000000.5, 1, 1, false},     {0, 0, 0, 1, false},
      {0, 0, 1, -0.0, false},              {0, 0, -1, 1, false},
      {nan, 0, 1, 1, false},               {0, inf, 1, 1, false},
      {0, 0, nan, 1, false},               {0, 0, 1, inf, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + " " + std::to_string(c.y) + " " + std::to_string(c.w) + " " +
                 std::to_string(c.h));
    if (c.ok) {
      EXPECT_NO_THROW(validate_rectangle(c.x, c.y, c.w, c.h));
    } else {
      const AppError e = error_of([&] { validate_rectangle(c.x, c.y, c.w, c.h); });
      EXPECT_EQ(e.code(), "VALIDATION_ERROR");
      EXPECT_EQ(e.message(), "节点位置须为有限数值，尺寸须大于零");
      // The same rectangle would fail again, so the error must not invite a retry.
      EXPECT_FALSE(e.retriable());
    }
  }
}

// The exact text the writer gives: fields in declared order, doubles with a decimal point, absent
// values as null. Tests below compare against it byte for byte or edit a copy, so a change here
// reaches them too.
const char* const kNode =
    R"({"id":"n1","boardId":"b1","nodeType":"photo","x":1.5,"y":-2.0,"width":100.0,"height":50.0,)"
    R"("rotation":0.0,"zOrder":3,"assetId":"a1","renditionRef":null,"contentJson":"{\"text\":\"hi\"}",)"
    R"("styleJson":null,"childrenJson":"[\"n2\"]","locked":true,"visible":true,"createdAt":"t1","updatedAt":"t2"})";

TEST(CanvasNodeJson, WritesFieldOrderAndReadsItBack) {
  const CanvasNode node = read_node(json::parse(kNode));
  EXPECT_EQ(node.x, 1.5);
  EXPECT_EQ(node.zOrder, 3);
  // The outer string is unescaped, but its content stays text and is not parsed into an object.
  EXPECT_EQ(node.contentJson, std::optional<std::string>(R"({"text":"hi"})"));
  EXPECT_FALSE(node.renditionRef);
  EXPECT_TRUE(node.locked);
  std::string out;
  append_json(out, node);
  EXPECT_EQ(out, kNode);
  // The value form sorts its keys; the JSON texts stay strings.
  const std::string sorted = json::canonical(to_value(node));
  // The expected prefix is 52 characters long and stops inside childrenJson, just far enough to
  // show the sorted order and the inner quotes still escaped.
  EXPECT_EQ(sorted.substr(0, 52), R"({"assetId":"a1","boardId":"b1","childrenJson":"[\"n2)");
  // The positional form: one element per field in order.
  json::Value positional = json::Value::array();
  const json::Value object = json::parse(kNode);
  // An array carries no names, so this order is the format. Swapping x and y here would still read
  // without an error but give a different node.
  for (const char* k : {"id", "boardId", "nodeType", "x", "y", "width", "height", "rotation", "zOrder", "assetId",
                        "renditionRef", "contentJson", "styleJson", "childrenJson", "locked", "visible",
                        "createdAt", "updatedAt"})
    positional.push_back(object[k]);
  std::string again;
  append_json(again, read_node(positional));
  EXPECT_EQ(again, kNode);
}

// Strict applies to types and required fields. An unknown key is ignored, a missing optional is
// absent, and an integer is accepted where a double is expected, but nothing is converted from
// text and 1 is not a boolean.
TEST(CanvasNodeJson, StrictReading) {
  struct Case {
    const char* edit;  // a member to drop ("-key") or set ("key=json")
    const char* failure;  // empty: reads
  };
  const Case cases[] = {
      {"-assetId", ""},
      {"extra=1", ""},
      {"x=3", ""},
      {"-locked", "missing field `locked`"},
      {"x=\"1\"", "invalid type: string \"1\", expected f64"},
      {"zOrder=1.5", "invalid type: floating point `1.5`, expected i64"},
      {"locked=1", "invalid type: integer `1`, expected a boolean"},
      {"id=null", "invalid type: null, expected a string"},
      {"styleJson={}", "invalid type: map, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edit);
    json::Value v = json::parse(kNode);
    const std::string edit = c.edit;
    if (edit[0] == '-') {
      v.erase(edit.substr(1));
    } else {
      // Splits at the first equals sign and parses the rest as JSON, so x="1" sets x to a string,
      // while x=3 sets a number.
      const auto eq = edit.find('=');
      v[edit.substr(0, eq)] = json::parse(edit.substr(eq + 1));
    }
    if (!*c.failure) {
      EXPECT_NO_THROW(read_node(v));
      continue;
    }
    try {
      read_node(v);
      // Reached only if the bad value was read without an exception.
      ADD_FAILURE() << "read";
    } catch (const json::JsonError& e) {
      // Searches for the message instead of comparing it whole, so text around it does not matter.
      EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
    }
  }
  // Every optional key missing at once reads as absent.
  json::Value bare = json::parse(kNode);
  for (const char* k : {"assetId", "renditionRef", "contentJson", "styleJson", "childrenJson"}) bare.erase(k);
  const CanvasNode n = read_node(bare);
  EXPECT_FALSE(n.assetId || n.renditionRef || n.contentJson || n.styleJson || n.childrenJson);
  // An array is a valid form, but this one is too short for a node; a bare string is neither form.
  EXPECT_THROW(read_node(json::parse("[1,2]")), json::JsonError);
  EXPECT_THROW(read_node(json::parse("\"n1\"")), json::JsonError);
}

// Ink points follow other rules than nodes: an unknown key is an error, and an absent pressure is
// left out of the text instead of being written as null.
TEST(InkPointJson, PressureIsLeftOutWhenAbsentAndUnknownKeysAreRefused) {
  const InkPoint p = read_ink_point(json::parse(R"({"x":1,"y":2})"));
  EXPECT_FALSE(p.pressure);
  std::string out;
  append_json(out, p);
  EXPECT_EQ(out, R"({"x":1.0,"y":2.0})");
  // In the value form the keys are sorted, so pressure comes before x.
  EXPECT_EQ(json::canonical(to_value(InkPoint{1, 2, 0.5})), R"({"pressure":0.5,"x":1.0,"y":2.0})");

  // The positional form always has three elements, with null for no pressure. Leaving the third
  // out fails, as "[1,2]" shows below.
  const InkPoint q = read_ink_point(json::parse("[1,2,null]"));
  EXPECT_EQ(q.x, 1);
  EXPECT_EQ(q.y, 2);
  EXPECT_FALSE(q.pressure);
  const struct {
    const char* text;
    const char* failure;
  } bad[] = {
      {R"({"x":1,"y":2,"z":3})", "unknown field `z`, expected one of `x`, `y`, `pressure`"},
      {"[1,2]", "invalid length 2, expected struct InkPoint with 3 elements"},
      {R"({"x":1})", "missing field `y`"},
  };
  for (const auto& c : bad) {
    try {
      read_ink_point(json::parse(c.text));
      ADD_FAILURE() << c.text;
    } catch (const json::JsonError& e) {
      EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
    }
  }
}

TEST(BoardJson, SnakeCaseKeysAndNullTask) {
  // owning_task_id is missing and reads as absent, and the extra key x is ignored. Unlike a
  // node's, these keys are in snake case.
  const Board b = read_board(json::parse(
      R"({"id":"b","project_id":"p","title":"T","state":"frozen","revision":4,"created_at":"c","updated_at":"u","x":0})"));
  EXPECT_FALSE(b.owning_task_id);
  std::string out;
  append_json(out, b);
  // The absent task is written as an explicit null, so the key is present even for a board without
  // one.
  EXPECT_EQ(out, R"({"id":"b","project_id":"p","title":"T","state":"frozen","owning_task_id":null,"revision":4,)"
                 R"("created_at":"c","updated_at":"u"})");
  EXPECT_THROW(read_board(json::parse(R"({"id":"b","project_id":"p","title":"T","state":"draft","revision":"4",)"
                                      R"("created_at":"c","updated_at":"u"})")),
               json::JsonError);
}

TEST(RecordWriters, AnnotationAndPhotoSourceAndUnwritableValues) {
  // Members are filled by position, so a new field in the middle of the struct would shift these
  // values. The point is anchored to n1 by nx and ny, and x and y stay empty.
  BoardAnnotation a{"c1", "b1", "normalized", std::nullopt, std::nullopt, "n1", 0.25, 1.0, "", "看", true, "t"};
  std::string out;
  append_json(out, a);
  EXPECT_EQ(out, R"({"id":"c1","boardId":"b1","anchorType":"normalized","x":null,"y":null,"nodeId":"n1",)"
                 R"("nx":0.25,"ny":1.0,"author":"","body":"看","resolved":true,"createdAt":"t"})");
  // append_json adds to the end of the string, so the annotation has to be cleared first.
  out.clear();
  append_json(out, CanvasPhotoSource{"a1", "/c/t.jpg", 40, 30});
  EXPECT_EQ(out, R"({"assetId":"a1","thumbnailPath":"/c/t.jpg","width":40,"height":30})");

  // A text that is not UTF-8 cannot be written: the writer's failure, as a validation error.
  CanvasNode bad = read_node(json::parse(kNode));
  // The byte 0xff never occurs in UTF-8. Reading could not produce such an id, so it is set on the
  // record directly.
  bad.id = "\xff";
  const AppError e = error_of([&] { array_text(std::vector<CanvasNode>{bad}); });
  EXPECT_EQ(e.code(), "VALIDATION_ERROR");
}

class BoardRows : public ::testing::Test {
 protected:
  void SetUp() override {
    s.add_project("p");
    store::Lease db = s.store().lease();
    ht::insert_board(db, {"b1", "p"});
  }
  ht::ProjectStore s;
};

TEST_F(BoardRows, TriggersRaiseTheRevisionPerRowAndWriteTheirOwnTimeForm) {
  {
    store::Lease db = s.store().lease();
    for (const char* id : {"n1", "n2", "n3"}) ht::insert_node(db, {id, "b1"});
  }
  // Read after the block has ended the lease used for the inserts.
  const std::vector<Board> boards = list_boards(s.store(), "p");
  ASSERT_EQ(boards.size(), 1u);
  // The board starts at revision 1 and each of the three inserts adds one.
  EXPECT_EQ(boards[0].revision, 4);
  // The triggers write the time with a space between date and time and no zone, so code that reads
  // updated_at must accept this form too.
  EXPECT_TRUE(std::regex_match(boards[0].updated_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << boards[0].updated_at;
  s.exec("UPDATE canvas_nodes SET x=x");
  // Setting x to itself changes no value, yet the trigger fires for each of the three rows: 4 + 3
  // = 7.
  EXPECT_EQ(s.scalar_int("SELECT revision FROM boards"), 7);
  s.exec("UPDATE canvas_nodes SET z_order=5, content_json='{}'");
  // z_order and content_json are not watched, so the revision stays at 7 and cannot be used to
  // notice such edits.
  EXPECT_EQ(s.scalar_int("SELECT revision FROM boards"), 7);
}

TEST_F(BoardRows, AnUnmappableRowFailsTheWholeRead) {
  {
    store::Lease db = s.store().lease();
    ht::insert_node(db, {"n1", "b1"});
    ht::insert_node(db, {"n2", "b1"});
  }
  s.exec("UPDATE canvas_nodes SET x='left' WHERE id='n2'");
  // SQLite keeps 'left' as text in the REAL column, so the fault only shows when the row is
  // mapped. The read then throws instead of returning n1 alone, which would pass for a complete
  // board.
  const AppError e = error_of([&] { board_nodes(s.store(), "b1"); });
  EXPECT_EQ(e.code(), "DATABASE");
  EXPECT_TRUE(e.retriable());
  EXPECT_EQ(e.message(), "本地数据库操作失败：error occurred while decoding column x: mismatched types; expected "
                         "REAL, found TEXT");
  // Any non-zero flag reads as true.
  s.exec("UPDATE canvas_nodes SET x=1, locked=7");
  const std::vector<CanvasNode> nodes = board_nodes(s.store(), "b1");
  // An assertion that stops the test, because the next line indexes both elements.
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_TRUE(nodes[0].locked && nodes[1].locked);
}

}  // namespace

}  // namespace records_test
