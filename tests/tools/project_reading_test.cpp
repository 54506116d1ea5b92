// The project reading tools: the task's photo list, the project context, pages of the list with
// their cursors, the sequence with the task's selection, and the review threads of the scope.
#include "tool_fixture.h"

namespace project_reading_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

namespace {

// Status and cursor are JSON values because null is meaningful for both: no filter, and the first
// page.
Value page_args(Value status, int limit, Value cursor) {
  return {{"project_id", "p"}, {"status", std::move(status)}, {"limit", limit}, {"cursor", std::move(cursor)}};
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the
// membership. Comment threads name their id differently, hence `key`.
std::vector<std::string> ids_of(const Value& photos, const char* key = "photo_id") {
  std::vector<std::string> out;
  for (const Value& p : photos) out.push_back(p[key]);
  return out;
}

}  // namespace

// Photos c and e tie at rating 5 and keep their import order, b follows with 2, and the unrated a
// and d come last, again as imported.
TEST_F(ToolTest, ThePhotoListFollowsRatingThenImportWithinTheScope) {
  rate("c", 5);
  rate("e", 5);
  rate("b", 2, std::string(200, 'n'));
  // The name is cut to 80 characters, counted as characters and not bytes: 79 x's plus one Chinese
  // character take 82 bytes in UTF-8. A cut by bytes could split that character.
  const std::string long_name = std::string(79, 'x') + "雨天街头";  // 83 characters
  db_.exec("UPDATE photos SET filename='" + long_name + "' WHERE id='a'");
  scope({"a", "b", "c", "d", "e", "nowhere"});
  const Value context = call("get_project_context", {{"project_id", "p"}});
  EXPECT_EQ(ids_of(context["human_facts"]), (std::vector<std::string>{"c", "e", "b", "a", "d"}));
  EXPECT_EQ(context["human_facts"][3]["name"], std::string(79, 'x') + "雨");
  EXPECT_EQ(context["human_facts"][2]["note"], std::string(160, 'n'));
  // Photos c and e count with rating 5; b with 2 does not.
  EXPECT_EQ(context["high_rated_count"], 2);
  EXPECT_EQ(context["scope_count"], 6);  // also the id that names no photo
  EXPECT_EQ(context["mock"], true);
  EXPECT_EQ(context["revision"], 3);
  EXPECT_EQ(context["project_id"], "p");
  EXPECT_EQ(context["selected_ids"], Value::array());
  EXPECT_EQ(context["human_facts"][0].dump(), R"({"name":"c.jpg","note":"","photo_id":"c","rating":5,"status":"undecided"})");
  // The brief is read anew on each call, so a change between two calls shows up in the second.
  db_.exec("UPDATE projects SET brief='雨' WHERE id='p'");
  EXPECT_EQ(call("get_project_context", {{"project_id", "p"}})["brief"], "雨");
}

// A cursor is a decimal offset into the list. With six photos and a limit of 2, the first page
// leaves 4, and offset 3 starts at d.
TEST_F(ToolTest, ListPhotosPagesWithTheCursorRules) {
  const Value first = call("list_photos", page_args(nullptr, 2, nullptr));
  EXPECT_EQ(ids_of(first["photos"]), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(first["remaining"], 4);
  EXPECT_EQ(first["mock"], true);
  EXPECT_EQ(call("list_photos", page_args(nullptr, 2, "0")), first);
  // A single leading plus sign is accepted and means the same offset; two of them are refused
  // below.
  EXPECT_EQ(call("list_photos", page_args(nullptr, 2, "+3")), call("list_photos", page_args(nullptr, 2, "3")));
  EXPECT_EQ(ids_of(call("list_photos", page_args(nullptr, 2, "3"))["photos"]), (std::vector<std::string>{"d", "e"}));
  // This is 2^64-1, the largest offset that still parses. Adding the limit of 2 in 64 bits would
  // wrap around to 1, so the empty page with nothing remaining pins the behaviour at that edge.
  // One more, 18446744073709551616, is refused below.
  const Value beyond = call("list_photos", page_args(nullptr, 2, "18446744073709551615"));
  EXPECT_EQ(beyond["photos"], Value::array());
  EXPECT_EQ(beyond["remaining"], 0);
  const std::string message =
      "VALIDATION_ERROR 分页 cursor 不合法：首个分页请传 JSON null（不加引号）或字符串 \"0\"；续页为十进制偏移字符串，如 "
      "\"100\"；空串和字符串 \"null\" 均不合法。";
  // `size()` counts UTF-8 bytes, not characters; the error code and its space are taken off first.
  EXPECT_EQ(message.size() - std::string("VALIDATION_ERROR ").size(), 180u);
  // Nothing is trimmed or guessed: spaces on either side, a minus sign, a fraction, a hex prefix
  // and numbers beyond 64 bits all get the same message as the empty string.
  for (const char* cursor : {"", "null", "-1", "1.0", " 1", "1 ", "++1", "0x1", "18446744073709551616", "99999999999999999999"})
    EXPECT_EQ(refusal("list_photos", page_args(nullptr, 2, cursor)), message) << cursor;
}

TEST_F(ToolTest, ListPhotosCountsWhatRemainsAfterTheStatusFilter) {
  std::vector<std::string> many;
  // Starting at 1000 gives all ids the same width, m1000 to m1249, so their text order and their
  // numeric order agree.
  for (int i = 0; i < 250; ++i) many.push_back("m" + std::to_string(1000 + i));
  db_.add_photos("p", many);
  // Every second photo is kept, which makes 125 of 250.
  for (int i = 0; i < 250; i += 2) db_.set_decision("p", many[static_cast<std::size_t>(i)], "keep");
  scope(many);
  EXPECT_EQ(call("list_photos", page_args(nullptr, 100, nullptr))["remaining"], 150);
  EXPECT_EQ(call("list_photos", page_args(nullptr, 100, "100"))["remaining"], 50);
  // Offset 200 plus 100 goes past the 250 photos; the remainder stops at 0 and does not turn
  // negative or wrap.
  EXPECT_EQ(call("list_photos", page_args(nullptr, 100, "200"))["remaining"], 0);
  const Value kept = call("list_photos", page_args("keep", 100, nullptr));
  // Counted after the filter: 125 kept photos less the 100 on this page.
  EXPECT_EQ(kept["remaining"], 25);
  for (const Value& p : kept["photos"]) EXPECT_EQ(p["status"], "keep");
  // The cursor too counts in the filtered list, leaving photos 100 to 124 of it. An offset applied
  // before the filter would leave 75 kept photos instead.
  EXPECT_EQ(call("list_photos", page_args("keep", 100, "100"))["photos"].size(), 25u);
}

// The sequence a, b, c loses b, which is outside the scope. Of the selection c, d, d, the c is
// already there and d is added once, which gives a, c, d. The base revision is the task's own, set
// to 2 here to tell it from the project's 3.
TEST_F(ToolTest, TheSequenceKeepsTheScopeAndAppendsTheSelection) {
  for (const char* id : {"a", "b", "c"}) db_.set_decision("p", id, "keep");
  db_.exec("INSERT INTO sequence_items VALUES('p','a',0,'t'),('p','b',1,'t'),('p','c',2,'t')");
  db_.exec("UPDATE agent_tasks SET selected_ids_json='[\"c\",\"d\",\"d\"]',base_revision=2 WHERE id='t'");
  scope({"a", "c", "d"});
  EXPECT_EQ(call("get_sequence", {{"project_id", "p"}}).dump(), R"({"base_revision":2,"photo_ids":["a","c","d"]})");
}

TEST_F(ToolTest, CommentsOnlyOfTheScopeAndMatchedLiterally) {
  // Creation and update get the same time, so `at` alone decides the order among threads of one
  // state.
  auto thread = [&](const std::string& id, const std::string& anchor, const std::string& state, const std::string& at) {
    db_.exec("INSERT INTO comment_threads VALUES('" + id + "','p','" + anchor + "','" + state + "','" + at + "','" + at + "')");
  };
  thread("t-a", R"({"photo_id":"a","type":"photo"})", "resolved", "2024-05-03");
  thread("t-b", R"({"photo_id":"b","type":"photo"})", "open", "2024-05-01");
  thread("t-out", R"({"photo_id":"f","type":"photo"})", "open", "2024-05-09");  // outside the scope
  thread("t-project", R"({"type":"project"})", "open", "2024-05-02");
  // An anchor that cannot be parsed must not break the listing: the thread stays in the unfiltered
  // list, and its anchor comes back as null.
  thread("t-broken", "not json", "resolved", "2024-05-04");
  db_.exec("INSERT INTO comments(thread_id,body,author,created_at) VALUES('t-a','好','编辑','2024-05-03'),"
           "('t-a','再看','作者','2024-05-04')");
  scope({"a", "b", "c"});
  auto listed = [&](Value photo, int limit = 10) {
    return ids_of(call("get_comments", {{"project_id", "p"}, {"photo_id", std::move(photo)}, {"limit", limit}})["threads"], "id");
  };
  // Open threads come first, then the resolved ones, each group with the latest update on top. A
  // thread about the whole project needs no photo in the scope.
  EXPECT_EQ(listed(nullptr), (std::vector<std::string>{"t-project", "t-b", "t-broken", "t-a"}));
  // t-out is open and the newest of all, so a limit applied before the scope check would have lost
  // one of these two.
  EXPECT_EQ(listed(nullptr, 2), (std::vector<std::string>{"t-project", "t-b"}));
  // Asking for one photo leaves out the project thread and the one with the broken anchor.
  EXPECT_EQ(listed("a"), (std::vector<std::string>{"t-a"}));
  EXPECT_EQ(listed("f"), (std::vector<std::string>{}));  // pinned outside the grant
  EXPECT_EQ(listed("%"), (std::vector<std::string>{}));  // no pattern matching
  EXPECT_EQ(listed("_"), (std::vector<std::string>{}));
  const Value all = call("get_comments", {{"project_id", "p"}, {"photo_id", "a"}, {"limit", 10}});
  EXPECT_EQ(all["notice"], "评论为人工审稿记录；Agent 只读，不构成偏好证据");
  EXPECT_EQ(all["threads"][0]["anchor"], (Value{{"photo_id", "a"}, {"type", "photo"}}));
  EXPECT_EQ(all["threads"][0]["comments"][1].dump(), R"({"author":"作者","body":"再看","createdAt":"2024-05-04","id":2})");
  // The thread's own column is reported, not the time of its latest comment, which is a day later.
  EXPECT_EQ(all["threads"][0]["updated_at"], "2024-05-03");
  // Index 2 is the place of t-broken in the order checked above.
  const Value broken = call("get_comments", {{"project_id", "p"}, {"photo_id", nullptr}, {"limit", 10}})["threads"][2];
  EXPECT_EQ(broken["id"], "t-broken");
  EXPECT_TRUE(broken["anchor"].is_null());
}

TEST_F(ToolTest, CommentsListAtMostFiftyOpenFirst) {
  // Every third thread is open, so there are 20 open and 40 resolved ones. A limit of 50 must
  // return all 20 open ones followed by 30 resolved.
  for (int i = 0; i < 60; ++i)
    db_.exec("INSERT INTO comment_threads VALUES('th" + std::to_string(i) + "','p','{\"type\":\"project\"}','" +
             (i % 3 == 0 ? "open" : "resolved") + "','2024-05-01','2024-05-" + std::to_string(10 + i % 20) + "')");
  const Value out = call("get_comments", {{"project_id", "p"}, {"photo_id", nullptr}, {"limit", 50}});
  // Stops the test if the count is wrong, because the checks below index into the list.
  ASSERT_EQ(out["threads"].size(), 50u);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(out["threads"][i]["state"], "open") << i;
  EXPECT_EQ(out["threads"][20]["state"], "resolved");
  db_.exec("DELETE FROM comment_threads");
  // Without threads the reply keeps its shape, with the notice and an empty array.
  EXPECT_EQ(call("get_comments", {{"project_id", "p"}, {"photo_id", nullptr}, {"limit", 50}}).dump(),
            R"({"notice":"评论为人工审稿记录；Agent 只读，不构成偏好证据","threads":[]})");
}

}  // namespace project_reading_test
