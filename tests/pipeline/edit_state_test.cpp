// The stored form of a project's editable state.
#include "pipeline/edit_state.h"

#include <gtest/gtest.h>

using namespace halvesta;

// Compares exact text, so member order and escaping count as much as the values. The photo's
// braces fill its fields by position: photoId, status, rating, note, bookMark.
TEST(EditStateText, WritesInOrderAndReadsBack) {
  pipeline::EditState s;
  s.title = "Walk";
  s.brief = "";
  s.photos = {{"a", "keep", 3, "n", "full"}};
  s.sequence = {"a"};
  s.comparisons = {"c1"};
  const std::string text = json::write(pipeline::to_json(s));
  // An unset archivedAt is written as null rather than left out, and an empty brief stays an empty
  // string.
  EXPECT_EQ(text, R"({"title":"Walk","brief":"","archivedAt":null,"photos":[{"photoId":"a","status":"keep",)"
                  R"("rating":3,"note":"n","bookMark":"full"}],"sequence":["a"],"comparisons":["c1"]})");
  // Comparing the rewritten text covers every member at once, and shows that the reader takes a
  // null archivedAt.
  EXPECT_EQ(json::write(pipeline::to_json(pipeline::read_edit_state(text))), text);
}

TEST(EditStateText, ReaderRules) {
  // Any member order, unknown members ignored, "archivedAt" missing or given.
  pipeline::EditState s = pipeline::read_edit_state(
      R"({"comparisons":[],"sequence":["b"],"photos":[],"brief":"x","title":"t","later":{"a":1}})");
  EXPECT_EQ(s.sequence, std::vector<std::string>{"b"});
  EXPECT_FALSE(s.archivedAt);
  EXPECT_EQ(pipeline::read_edit_state(
                R"({"title":"t","brief":"","archivedAt":"2024-01-01T00:00:00+00:00","photos":[],"sequence":[],)"
                R"("comparisons":[]})")
                .archivedAt,
            "2024-01-01T00:00:00+00:00");
  // Each text breaks one rule: a required member missing, a member repeated, a wrong type, an
  // incomplete photo, a top level that is no object, or no JSON at all. All must surface as the
  // same exception type, so a caller needs one handler.
  for (const char* bad : {
           R"({"title":"t","brief":"","photos":[],"sequence":[]})",                               // no comparisons
           R"({"title":"t","title":"u","brief":"","photos":[],"sequence":[],"comparisons":[]})",  // twice
           R"({"title":1,"brief":"","photos":[],"sequence":[],"comparisons":[]})",
           R"({"title":"t","brief":"","photos":[{"photoId":"a"}],"sequence":[],"comparisons":[]})",
           R"(["not an object"])",
           "not json",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(pipeline::read_edit_state(bad), json::JsonError);
  }
}
