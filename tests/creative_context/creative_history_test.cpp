// The reader's formal history: commands without their content, and saved versions within scope.
#include "creative_context/creative_history.h"

#include <gtest/gtest.h>

#include "context_fixture.h"

namespace halvesta::agent::context {
namespace {

using json::Value;
using Strings = std::vector<std::string>;

// Goes through the reader's tool call as task "t" rather than calling the history code directly,
// so scope, paging and refusals are those a task would meet.
class CreativeHistoryTest : public testing::ContextTest {
 protected:
  CreativeHistoryTest() { add_task("t", {"p1", "p2"}); }
  // The last character of `id` becomes the day of created_at, so ids have to end in a digit from 1
  // to 9: "e3" is dated 2026-01-03. The revision after is always `before` plus one. The JSON
  // columns hold marked content that must not reach the reader.
  void command(const std::string& id, const std::string& type, std::int64_t before) {
    db_.exec("INSERT INTO command_events(id,project_id,command_id,idempotency_key,request_fingerprint,actor_type,source,"
             "command_type,command_json,before_json,after_json,result_json,project_revision_before,"
             "project_revision_after,created_at) VALUES('" + id + "','proj-1','c" + id + "','k" + id + "','f','human',"
             "'gui_direct','" + type + "','{\"secret\":\"content\"}','{\"b\":1}','{\"a\":1}','{\"r\":1}'," +
             std::to_string(before) + "," + std::to_string(before + 1) + ",'2026-01-0" + id.back() + "')");
  }
  static Value photo(const std::string& id, const std::string& status = "keep") {
    return {{"photoId", id}, {"status", status}, {"rating", 0}, {"note", ""}, {"bookMark", nullptr}};
  }
  static std::string snapshot(const Value& photos, const Strings& sequence) {
    return json::canonical(Value{{"title", "T"}, {"brief", ""}, {"archivedAt", nullptr}, {"photos", photos},
                                 {"sequence", sequence}, {"comparisons", Value::array()}});
  }
  // Stores `text` exactly as given, so a test can save JSON with unusual spacing or JSON that does
  // not parse. All versions share one timestamp and revision 3; the tests below expect them back
  // with the last saved first.
  void saved(const std::string& id, const std::string& text) {
    store::Lease db = db_.store().lease();
    db.prepare("INSERT INTO sequence_versions VALUES(?,'proj-1',?,3,?,'2026-01-01')")
        .bind(1, id)
        .bind(2, "label " + id)
        .bind(3, text)
        .run();
  }
  Value data(const std::string& section, const Value& object_id = nullptr, std::int64_t offset = 0,
             std::int64_t limit = 30) {
    return read("t", section, object_id, offset, limit).at("data");
  }
};

TEST_F(CreativeHistoryTest, HistoryShowsOriginsAndRevisionsNeverContent) {
  command("e1", "SetDecision", 1);
  command("e2", "SetDecision", 2);
  command("e3", "ReorderSequence", 3);
  // Three commands and a limit of 2 give e3 and e2, newest first. The read at offset 2 further
  // down then has one left, e1.
  const Value d = data("history", nullptr, 0, 2);
  EXPECT_EQ(d.at("notice"), "只返回操作来源和版本；不将历史决定当作永久偏好");
  EXPECT_EQ(d.at("items"), (Value{{{"after", 4}, {"at", "2026-01-03"}, {"before", 3}, {"id", "e3"}, {"operation", "ReorderSequence"}},
                                  {{"after", 3}, {"at", "2026-01-02"}, {"before", 2}, {"id", "e2"}, {"operation", "SetDecision"}}}));
  EXPECT_EQ(data("history", nullptr, 2, 2).at("items").size(), 1u);
  // Searches the whole encoded reply, not just its items, so content leaking through another
  // member would be caught too.
  EXPECT_EQ(store::encode(read("t", "history")).find("secret"), std::string::npos);
}

TEST_F(CreativeHistoryTest, VersionsTellHowMuchOfEachVersionTheScopeShows) {
  saved("whole", snapshot(Value::array({photo("p1"), photo("p2")}), {"p2", "p1"}));
  // The scope is p1 and p2. Here the sole photo record is in scope but the sequence names p3; in
  // the next version it is the other way round. Either is enough to make a version partial, and p1
  // alone is counted for both.
  saved("seq-outside", snapshot(Value::array({photo("p1")}), {"p1", "p3"}));
  saved("record-outside", snapshot(Value::array({photo("p1"), photo("p3")}), {"p1"}));
  const Value items = data("versions").at("items");
  ASSERT_EQ(items.size(), 3u);
  struct Expect {
    const char* id;
    bool partial;
    int scoped;
  } expected[] = {{"record-outside", true, 1}, {"seq-outside", true, 1}, {"whole", false, 2}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(items[i].at("id"), expected[i].id);
    EXPECT_EQ(items[i].at("partial"), expected[i].partial) << expected[i].id;
    EXPECT_EQ(items[i].at("scopedCount"), expected[i].scoped) << expected[i].id;
    EXPECT_EQ(items[i].at("revision"), 3);
    EXPECT_EQ(items[i].at("label"), std::string("label ") + expected[i].id);
    EXPECT_FALSE(items[i].contains("photos"));
  }
  EXPECT_EQ(data("versions", "whole").at("items").size(), 1u);
  // An unknown id gives an empty list and not a refusal, as does an offset equal to the number of
  // versions.
  EXPECT_EQ(data("versions", "unknown").at("items"), Value::array());
  EXPECT_EQ(data("versions", nullptr, 3).at("items"), Value::array());
}

TEST_F(CreativeHistoryTest, EqualContentHasEqualDigestWhateverItsText) {
  const std::string canonical = snapshot(Value::array({photo("p1")}), {"p1"});
  saved("a", canonical);
  // The same content as "a" with other spacing and member order, and without archivedAt and
  // bookMark, which "a" holds as null. Equal digests therefore need the snapshot to be parsed and
  // its absent members filled in before hashing.
  saved("b", R"({ "sequence": ["p1"], "comparisons": [], "photos": [{"note": "", "rating": 0, "status": "keep",
      "photoId": "p1"}], "brief": "", "title": "T" })");
  saved("c", snapshot(Value::array({photo("p1", "reject")}), {"p1"}));
  const Value items = data("versions").at("items");
  // With the last saved first, index 2 is "a", 1 is "b" and 0 is "c", which differs from "a" in
  // the status of its photo.
  EXPECT_EQ(items[1].at("snapshotSha256"), items[2].at("snapshotSha256"));
  EXPECT_NE(items[0].at("snapshotSha256"), items[1].at("snapshotSha256"));
  EXPECT_EQ(items[2].at("snapshotSha256").get<std::string>().size(), 64u);
}

TEST_F(CreativeHistoryTest, VersionPagesItsInScopeDecisions) {
  Value photos = Value::array();
  Strings sequence;
  // Makes p0 to p24, which the scope set below covers, and x25 and x26, which it does not. Those
  // two make the version partial and must stay out of the counts and pages.
  for (int i = 0; i < 27; ++i) {
    const std::string id = i < 25 ? "p" + std::to_string(i) : "x" + std::to_string(i);
    photos.push_back(photo(id));
    sequence.push_back(id);
  }
  // Saved first, so a read of "version" without an id has to pick "big", the later one.
  saved("old", snapshot(Value::array(), {}));
  saved("big", snapshot(photos, sequence));
  Strings scope;
  for (int i = 0; i < 25; ++i) scope.push_back("p" + std::to_string(i));
  db_.exec("UPDATE agent_tasks SET allowed_ids_json='" + json::canonical(Value(scope)) + "' WHERE id='t'");
  struct Case {
    std::int64_t offset, limit;
    std::size_t shown;
    // nextOffset is null once the page reaches the last photo in scope. 10+10=20 leaves five of
    // the 25, so 20 follows; 20+10 runs past the end and shows 5; 15+10 is exactly 25 and also
    // ends the paging.
    Value next;
  } cases[] = {{0, 10, 10, 10}, {10, 10, 10, 20}, {20, 10, 5, nullptr}, {15, 10, 10, nullptr}};
  for (const Case& c : cases) {
    const Value items = data("version", nullptr, c.offset, c.limit).at("items");
    ASSERT_EQ(items.size(), 1u);
    const Value& v = items[0];
    EXPECT_EQ(v.at("id"), "big");
    EXPECT_EQ(v.at("photos").size(), c.shown) << c.offset;
    EXPECT_EQ(v.at("nextOffset"), c.next) << c.offset;
    // The count and the ids cover all 25 photos in scope on whichever page is read; the photo
    // records alone are paged.
    EXPECT_EQ(v.at("photoCount"), 25);
    EXPECT_EQ(v.at("photoIds").size(), 25u);
    EXPECT_EQ(v.at("partial"), true);
    EXPECT_EQ(v.at("photos")[0].at("photoId"), "p" + std::to_string(c.offset));
  }
  // With an empty scope nothing of a version is shown.
  db_.exec("UPDATE agent_tasks SET allowed_ids_json='[]' WHERE id='t'");
  const Value v = data("version", "big").at("items")[0];
  EXPECT_EQ(v.at("photoIds"), Value::array());
  EXPECT_EQ(v.at("photos"), Value::array());
  EXPECT_EQ(v.at("photoCount"), 0);
  EXPECT_EQ(v.at("nextOffset"), nullptr);
  EXPECT_EQ(v.at("scopedCount"), 0);
  EXPECT_EQ(v.at("partial"), true);
}

TEST_F(CreativeHistoryTest, OversizedSnapshotsAreInvisibleAndCorruptOnesFailThePage) {
  // Padding inside the title: the bound counts characters, not bytes.
  auto padded = [&](std::size_t chars) {
    const std::string base = snapshot(Value::array(), {});
    std::string title;
    // The base text is ASCII with a title of one character, so base.size() - 1 is the length of
    // everything but the title, and the loop fills up to exactly `chars`. Each 字 takes three bytes
    // in UTF-8, so a bound on bytes would already reject the text that is meant to fit.
    for (std::size_t i = 0; i < chars - (base.size() - 1); ++i) title += "字";
    return json::canonical(Value{{"title", title + ""}, {"brief", ""}, {"archivedAt", nullptr},
                                 {"photos", Value::array()}, {"sequence", Value::array()},
                                 {"comparisons", Value::array()}});
  };
  const std::string at_bound = padded(2'097'152);
  // SQL length() counts the characters of a text. Checking it first makes sure that the padding is
  // exact and that 字 was not written as an escape sequence.
  ASSERT_EQ(testing::ContextTest::db_.scalar_int("SELECT length('" + at_bound + "')"), 2'097'152);
  saved("fits", at_bound);
  saved("over", padded(2'097'153));
  // One character over the bound, and the version is missing even when asked for by its id,
  // without a refusal.
  EXPECT_EQ(data("versions", "over").at("items"), Value::array());
  EXPECT_EQ(data("versions", "fits").at("items").size(), 1u);
  saved("broken", "{\"title\":");
  // The prefix alone is compared, as the rest of the message describes the particular parse
  // failure.
  EXPECT_TRUE(refusal("t", "versions").starts_with("VALIDATION_ERROR 数据契约不合法：")) << refusal("t", "versions");
  // A read by id still works next to the broken row, so that row is not parsed when another
  // version is asked for.
  EXPECT_EQ(data("versions", "fits").at("items").size(), 1u);
}

}  // namespace
}  // namespace halvesta::agent::context
