// The pure node helpers: change kinds, the comparable view, changed attributes with mapped
// children, the three-way attribute merge, cycle detection and the stable ids of added nodes.
#include "review/node_fields.h"

#include <gtest/gtest.h>

#include "store/json_text.h"
#include "support/errors.h"
#include "draft_fixture.h"

namespace node_fields_test {

using namespace halvesta;
using namespace halvesta::review;
using halvesta::testing::error_of;
using halvesta::testing::review_fixture::node;

// Each case edits a fresh copy of the same visible text node, so the expected kinds come from that
// edit alone. The lists are compared in order, which makes the order of kinds part of the
// contract.
TEST(ChangeKinds, NameEachEditInOrder) {
  const CanvasNode base = node("a");
  struct Case {
    const char* name;
    void (*edit)(CanvasNode&);
    std::vector<std::string> kinds;
  };
  // Some rows show precedence. Hiding a node gives just "remove" even when it also moved. An
  // arrow's new text gives "annotation" and then "connector", judged by the type after the edit. A
  // new asset alone gives the general kind "change".
  const Case cases[] = {
      {"moved and resized", [](CanvasNode& n) { n.x = 5, n.width = 7; }, {"move", "resize"}},
      {"rotated", [](CanvasNode& n) { n.rotation = 9; }, {"style"}},
      {"new asset only", [](CanvasNode& n) { n.assetId = "x"; }, {"change"}},
      {"rendition and text", [](CanvasNode& n) { n.renditionRef = "r", n.contentJson = "{}"; },
       {"rendition", "annotation"}},
      {"group members only", [](CanvasNode& n) { n.nodeType = "group", n.childrenJson = "[]"; }, {"group"}},
      {"arrow text", [](CanvasNode& n) { n.nodeType = "arrow", n.contentJson = "{}"; }, {"annotation", "connector"}},
      {"hidden, also moved", [](CanvasNode& n) { n.visible = false, n.x = 3; }, {"remove"}},
  };
  for (const Case& c : cases) {
    CanvasNode after = base;
    c.edit(after);
    EXPECT_EQ(change_kinds(&base, after), c.kinds) << c.name;
  }
  // A null base means the node has no source, so the result is "add" without any comparison.
  EXPECT_EQ(change_kinds(nullptr, base), std::vector<std::string>{"add"});
}

TEST(ChangedFields, MapChildrenAndWriteThemCompact) {
  CanvasNode ref = node("g", 0, 0, "group");
  ref.childrenJson = R"(["a","b"])";
  CanvasNode draft = ref;
  draft.childrenJson = R"(["d-a","d-b"])";
  // Maps draft ids to source ids. The draft list ["d-a","d-b"] is rewritten to ["a","b"] before it
  // is compared, so a plain copy of a group does not count as changed.
  const IdMap map{{"d-a", "a"}, {"d-b", "b"}};
  EXPECT_TRUE(changed_fields(ref, draft, map).empty());
  EXPECT_TRUE(same_geometry(ref, draft, map));
  // A baseline written with a space differs from the compact rewrite.
  ref.childrenJson = R"(["a", "b"])";
  // Both lists name a and b, so the difference lies in the text: the lists are not compared member
  // by member.
  EXPECT_EQ(changed_fields(ref, draft, map), std::vector<std::string>{"children"});
  // The names come back in a fixed order, not in the order of the edits. "children" is still there
  // because the baseline keeps its space.
  draft.x = 1, draft.width = 3, draft.styleJson = "{}";
  EXPECT_EQ(changed_fields(ref, draft, map), (std::vector<std::string>{"position", "size", "style", "children"}));
  // Children that are not a list of texts.
  for (const char* bad : {"{}", "null", "[1]", "nope"}) {
    // The text "null" is a present but invalid value, unlike an unset childrenJson. Wrong shapes
    // and unparseable text end in the same contract error.
    draft.childrenJson = bad;
    const AppError e = error_of([&] { changed_fields(ref, draft, map); });
    EXPECT_EQ(e.code(), "VALIDATION_ERROR") << bad;
    EXPECT_EQ(e.message().rfind("数据契约不合法：", 0), 0u) << e.message();
    // geometry reads the child list too, so it refuses the same texts even with an empty map.
    EXPECT_EQ(error_of([&] { geometry(draft, {}); }).code(), "VALIDATION_ERROR");
  }
}

TEST(MergeAttributes, ThreeWayPerAttribute) {
  CanvasNode base = node("n", 10, 0);
  // Copies the base and changes x alone, so any conflict in these calls can come from the position
  // and nothing else.
  const auto with_x = [&](double x) {
    CanvasNode n = base;
    n.x = x;
    return n;
  };
  // Only the draft moved it.
  AttributeMerge m = merge_attributes("c", base, with_x(10), with_x(20), {}, nullptr);
  // The sides are passed as base, current, proposed. Current still equals the base at 10, so the
  // draft's 20 is taken.
  EXPECT_EQ(m.merged.x, 20);
  EXPECT_TRUE(m.conflicts.empty());
  // Both moved it: the current value stays, one conflict.
  m = merge_attributes("c", base, with_x(15), with_x(20), {}, nullptr);
  EXPECT_EQ(m.merged.x, 15);
  ASSERT_EQ(m.conflicts.size(), 1u);
  // Position is merged as one attribute, so the conflict holds whole pairs although y never
  // changed: base 10, current 15, proposed 20, each with y 0.
  EXPECT_EQ(json::canonical(to_value(m.conflicts[0])),
            R"({"baseline":[10.0,0.0],"changeId":"c","current":[15.0,0.0],"field":"position","nodeId":"n","proposed":[20.0,0.0]})");
  // Resolutions: the first for the pair decides; other pairs do nothing.
  const std::vector<canvas::EditorialResolution> draft_first{
      {"other", "position", "keep_current"}, {"c", "position", "use_draft"}, {"c", "position", "keep_current"}};
  // The entry for change "other" is skipped, then "use_draft" matches and gives 20. The later
  // "keep_current" for the same pair has no effect.
  m = merge_attributes("c", base, with_x(15), with_x(20), draft_first, nullptr);
  EXPECT_EQ(m.merged.x, 20);
  EXPECT_TRUE(m.conflicts.empty());
  // The value is the same 15 as without a resolution; what the resolution changes is that the
  // conflict is gone.
  m = merge_attributes("c", base, with_x(15), with_x(20), {{"c", "position", "keep_current"}}, nullptr);
  EXPECT_EQ(m.merged.x, 15);
  EXPECT_TRUE(m.conflicts.empty());
  // Both sides agree; an empty attribute list merges nothing.
  EXPECT_TRUE(merge_attributes("c", base, with_x(20), with_x(20), {}, nullptr).conflicts.empty());
  const std::vector<std::string> none;
  // A null list leaves the merge open to the attributes that differ, while a pointer to an empty
  // list allows none. That is why 15 against 20 raises no conflict here.
  m = merge_attributes("c", base, with_x(15), with_x(20), {}, &none);
  EXPECT_EQ(m.merged.x, 15);
  EXPECT_TRUE(m.conflicts.empty());
  // Content from nothing to a text; 0 and -0 are the same.
  CanvasNode proposed = base;
  proposed.contentJson = "{\"t\":1}";
  proposed.y = -0.0;
  m = merge_attributes("c", base, base, proposed, {}, nullptr);
  EXPECT_EQ(m.merged.contentJson, proposed.contentJson);
  EXPECT_TRUE(m.conflicts.empty());
}

TEST(Acyclic, FindsCyclesAmongTheSet) {
  // Builds the map from pairs of id and children text; nullopt stands for a node without a child
  // list.
  const auto set = [](std::vector<std::pair<std::string, std::optional<std::string>>> nodes) {
    NodeMap m;
    for (auto& [id, kids] : nodes) {
      CanvasNode n = node(id, 0, 0, "group");
      n.childrenJson = kids;
      m.emplace(id, n);
    }
    return m;
  };
  // In turn: a node that lists itself, a loop of two beside an unrelated node, a child named
  // twice, which is no cycle, and a child outside the set, which is ignored.
  EXPECT_FALSE(acyclic(set({{"a", R"(["a"])"}})));
  EXPECT_FALSE(acyclic(set({{"a", R"(["b"])"}, {"b", R"(["a"])"}, {"c", std::nullopt}})));
  EXPECT_TRUE(acyclic(set({{"arrow", R"(["x","x"])"}, {"x", std::nullopt}})));
  EXPECT_TRUE(acyclic(set({{"g", R"(["elsewhere"])"}})));
  EXPECT_TRUE(acyclic({}));
  // Child lists are parsed on the way, so a malformed one raises the contract error and does not
  // count as having no children.
  EXPECT_EQ(error_of([&] { acyclic(set({{"a", "null"}})); }).code(), "VALIDATION_ERROR");
}

TEST(MappedId, StableUuidFormOfTheTwoIds) {
  // The literal pins the derivation itself. A change to it would give the same pair a new id, and
  // ids made earlier would no longer match.
  EXPECT_EQ(mapped_id("board-1", "node-7"), "0fa39262-5a1c-419a-aa53-09e05ca17f34");
  EXPECT_EQ(mapped_id("board-1", "node-7"), mapped_id("board-1", "node-7"));
  // The two arguments are not interchangeable, and below, a quote inside an id still counts as
  // part of it.
  EXPECT_NE(mapped_id("node-7", "board-1"), mapped_id("board-1", "node-7"));
  EXPECT_NE(mapped_id("b\"", "é"), mapped_id("b", "é"));
}

TEST(CanonicalText, SameTextAsTheNodesValue) {
  // The values are picked to stress the text form: a quote, a line break, non-ASCII letters,
  // negative zero and a very large rotation.
  CanvasNode n = node("n\"é", 1.5, -0.0, "photo");
  n.boardId = "b";
  n.assetId = "a\n";
  n.renditionRef = "r";
  n.contentJson = R"({"t":"第"})";
  n.childrenJson = R"(["x"])";
  n.zOrder = -7;
  n.rotation = 1e16;
  n.locked = true;
  // The direct writer must match the encoded value byte for byte. The second node leaves its
  // optional fields unset to cover that form as well.
  EXPECT_EQ(canonical_text(n), store::encode(canvas::to_value(n)));
  EXPECT_EQ(canonical_text(node("m")), store::encode(canvas::to_value(node("m"))));
}

TEST(ReadNodeText, ReadsAsTheNodeReaderDoes) {
  CanvasNode full = node("n", 1.5, -2);
  full.boardId = "b";
  full.assetId = "a";
  full.childrenJson = R"(["x"])";
  full.zOrder = -3;
  std::string written;
  canvas::append_json(written, full);
  // Holds neither id nor optional fields, so each case adds its own. The numbers mix integer and
  // exponent spellings on purpose.
  const std::string base = R"("boardId":"b","nodeType":"text","x":1,"y":2.5e0,"width":3,"height":4,"rotation":0,"zOrder":7,"locked":false,"visible":true,"createdAt":"c","updatedAt":"u")";
  // The added zOrder, locked and x repeat keys already present in base, so these texts hold more
  // than one fault and both readers must settle on the same one.
  const std::string cases[] = {
      written,
      " {\n\"id\" : \"n\"," + base + "} ",
      R"({"id":"n",)" + base + R"(,"extra":1})",                  // unknown keys ignored
      R"({"id":"n\u00e9",)" + base + "}",                         // an escape
      R"({"id":"é",)" + base + R"(,"assetId":null,"styleJson":"{\"a\":1}"})",
      R"({"id":"n",)" + base + R"(,"extra":{"deep":[1]}})",       // a nested unknown value
      // faults: the reader's own messages
      R"({"id":"n","id":"m",)" + base + "}",
      R"({"id":1,)" + base + "}",
      "{" + base + "}",
      R"({"id":"n",)" + base + R"(,"zOrder":1.0})",
      R"({"id":"n",)" + base + R"(,"locked":0})",
      R"({"id":"n",)" + base + R"(,"x":01})",
      R"({"id":"n",)" + base + R"(,"x":1e999})",
      R"({"id":"n",)" + base + "} x",
      "[]",
      "",
      std::string(R"({"id":")") + "\xff" + "\"," + base + "}",
  };
  for (const std::string& text : cases) {
    std::string expected, got;
    try {
      // The expected result is computed, not written down: the general parser and node reader set
      // the standard for read_node_text. If they throw, nothing has been appended yet, so expected
      // holds just the message.
      canvas::append_json(expected, canvas::read_node(json::parse(text)));
    } catch (const json::JsonError& e) {
      // The general reader throws a bare JsonError, so the prefix is added here to match the
      // message that read_node_text puts in its AppError.
      expected = std::string("数据契约不合法：") + e.what();
    }
    try {
      canvas::append_json(got, read_node_text(text));
    } catch (const AppError& e) {
      got = e.message();
    }
    // Accepted text is compared by writing both nodes out again, refused text by its message. A
    // text that one reader accepts and the other refuses therefore fails too.
    EXPECT_EQ(got, expected) << text;
  }
}

}  // namespace node_fields_test
