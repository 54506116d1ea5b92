// The project records written straight to text give the bytes of the value writers: the record
// form (full and compacted), the canonical form of stored receipts, and the edit state.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "images/full_size_view.h"
#include "store/edit_state.h"
#include "store/project_text.h"

namespace halvesta::store {
namespace {

// A view with every kind of member: optional texts present and absent, texts that need escaping
// (quotes, backslashes, control characters, non-ASCII), events with and without their JSON texts,
// history and saved versions.
Project fixture() {
  Project p;
  p.id = "p-1";
  p.archived = true;
  p.title = "婚礼 \"Sommer\" \\ 2026";
  p.brief = "line\nnext\ttab\x01 end";
  p.revision = 1234567890123;
  p.updatedAt = "2026-05-01T10:00:00+00:00";
  p.tags = {"家庭", "Film", "a/b"};
  Photo a;
  a.id = "a";
  a.index = 1;
  a.name = "IMG_0001.CR3";
  a.originalPath = "/home/u/Pictures/Ünïcode/IMG_0001.CR3";
  a.thumbnailPath = "/cache/a-320.jpg";
  a.previewPath = "/cache/a-1400.jpg";
  a.contentSha256 = std::string(64, 'f');
  a.width = 6000;
  a.height = 4000;
  a.fileSize = 24'000'000;
  a.status = "keep";
  a.note = "sharp \"eyes\"";
  a.rating = 5;
  a.bookMark = "spread";
  a.isMissing = false;
  Photo b = a;
  b.id = "b";
  b.index = 2;
  b.status = "undecided";
  b.note = "";
  b.rating = 0;
  b.bookMark.reset();
  b.isMissing = true;
  p.photos = {a, b};
  p.sequence = {"a"};
  DecisionEvent e1{"e1", "a", "user", "rating", R"({"photos":[{"photoId":"a","rating":4}]})",
                   R"({"photos":[{"photoId":"a","rating":5}]})", "because \\ \"", R"({"revision":3})",
                   "2026-05-01T10:00:00+00:00"};
  DecisionEvent e2{"e2", std::nullopt, "system", "import", std::nullopt, "{}", std::nullopt, "{}",
                   "2026-04-01T10:00:00+00:00"};
  p.events = {e1, e2};
  p.history = {"g2", std::nullopt, 2, 0};
  p.versions = {{"v1", "First \"cut\"", 7, "2026-04-02T00:00:00+00:00", {"a"}, {{"a", "keep", 5, "n", "full"}}},
                {"v0", "Empty", 1, "2026-04-01T00:00:00+00:00", {}, {}}};
  return p;
}

TEST(ProjectText, RecordFormsMatchTheValueWriters) {
  const Project p = fixture();
  const Project empty;  // no photos, events, tags or versions
  for (const Project* view : {&p, &empty}) {
    SCOPED_TRACE(view->id);
    std::string full;
    append_json(full, *view);
    EXPECT_EQ(full, to_text(*view));

    std::string compact;
    append_compact(compact, *view);
    EXPECT_EQ(compact, to_text(images::compact_project(*view)));

    // A project whose events are written by the caller (streamed from rows).
    std::string streamed;
    append_json(streamed, *view, [&](std::string& out) { out += json::write(to_json(*view)["events"]); });
    EXPECT_EQ(streamed, full);
  }
  for (const DecisionEvent& e : p.events) {
    std::string one;
    append_json(one, e);
    EXPECT_EQ(one, to_text(e));
  }
}

// The compact text in parts of about a megabyte: the same bytes, in more than one part once the
// view is larger than a part (photos and events both past a part's end).
TEST(ProjectText, CompactPartsAreTheCompactText) {
  Project large = fixture();
  for (int i = 0; i < 8000; ++i) {
    Photo photo = large.photos[static_cast<std::size_t>(i % 2)];
    photo.id = "photo-" + std::to_string(i);
    large.photos.push_back(std::move(photo));
    large.events.push_back(large.events[static_cast<std::size_t>(i % 2)]);
  }
  const Project one = fixture(), empty;
  const Project* views[] = {&one, &empty, &large};
  for (const Project* view : views) {
    std::string compact;
    append_compact(compact, *view);
    const base::TextRope parts = compact_parts(*view);
    EXPECT_EQ(parts.joined(), compact);
    std::vector<std::size_t> sizes;
    parts.each([&](std::string_view part) { sizes.push_back(part.size()); });
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.size() > 1, compact.size() > (std::size_t{1} << 20) + 4096) << compact.size();
    for (std::size_t k = 0; k + 1 < sizes.size(); ++k) {
      EXPECT_GE(sizes[k], std::size_t{1} << 20);
      EXPECT_LT(sizes[k], (std::size_t{1} << 20) + 4096);
    }
  }
  std::string whole;
  append_compact(whole, large);
  EXPECT_GT(whole.size(), std::size_t{3} << 20);  // more than two parts
  large.photos.back().note = std::string("bad \xff byte");
  EXPECT_THROW(compact_parts(large), json::JsonError);
}

TEST(ProjectText, CompactSizeHintCoversTheTextWithoutOverreaching) {
  const Project one = fixture();
  Project many = fixture();
  for (int i = 0; i < 200; ++i) {
    many.photos.push_back(many.photos[static_cast<std::size_t>(i % 2)]);
    many.events.push_back(many.events[static_cast<std::size_t>(i % 2)]);
  }
  const Project empty;
  const Project* views[] = {&one, &many, &empty};
  for (const Project* view : views) {
    std::string compact;
    append_compact(compact, *view);
    EXPECT_GE(compact_size_hint(*view), compact.size());
    EXPECT_LE(compact_size_hint(*view), 2 * compact.size() + 2048);
  }
}

TEST(ProjectText, CanonicalFormMatchesTheSortedValue) {
  const Project p = fixture();
  std::string text;
  append_canonical(text, p);
  EXPECT_EQ(text, json::canonical(to_json(p)));

  json::Ordered without = to_json(p);
  without["events"] = json::Ordered::array();
  text.clear();
  append_canonical(text, p, true);
  EXPECT_EQ(text, json::canonical(without));
}

TEST(ProjectText, EditStateTextMatchesTheRecordWriter) {
  EditState s;
  s.title = "T \"q\"";
  s.brief = "b\n";
  s.archivedAt = "2026-01-01T00:00:00+00:00";
  s.photos = {{"a", "keep", 5, "note \\", "spread"}, {"b", "reject", 0, "", std::nullopt}};
  s.sequence = {"a"};
  s.comparisons = {"c1", "c2"};
  EXPECT_EQ(encode(s), json::write(to_json(s)));
  s = EditState{};
  EXPECT_EQ(encode(s), json::write(to_json(s)));
  EXPECT_EQ(encode(s), R"({"title":"","brief":"","archivedAt":null,"photos":[],"sequence":[],"comparisons":[]})");
}

TEST(ProjectText, InvalidTextFailsLikeTheValueWriter) {
  Project p = fixture();
  p.photos[1].note = std::string("bad \xff byte");
  std::string out;
  EXPECT_THROW(append_json(out, p), json::JsonError);
  EXPECT_THROW(to_text(p), json::JsonError);
  EditState s;
  s.title = "\xc3";
  try {
    encode(s);
    FAIL() << "an invalid text was written";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "VALIDATION_ERROR");
  }
}

}  // namespace
}  // namespace halvesta::store
