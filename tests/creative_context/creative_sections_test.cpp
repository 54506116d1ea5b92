// The reader's sections of variants, publications, selection drafts and tool receipts.
#include "creative_context/creative_sections.h"

#include <gtest/gtest.h>

#include "context_fixture.h"

namespace halvesta::agent::context {
namespace {

using json::Value;
using Strings = std::vector<std::string>;
// Several different causes are compared with this one text, so a caller cannot tell a draft that
// does not exist from one it may not see.
const std::string kCreativeSectionsDenied = "PERMISSION_DENIED 这个方案不在当前讨论范围内，请重新选择";

// The constructor creates task "t" with the scope {p1, p2} before any derived fixture adds rows.
// The tests store p3 as the photo outside that scope and read as "t".
class CreativeSectionsTest : public testing::ContextTest {
 protected:
  CreativeSectionsTest() { add_task("t", {"p1", "p2"}); }
  void asset(const std::string& id, const Strings& photos) {
    store::Lease db = db_.store().lease();
    testing::insert_asset(db, id, "proj-1", std::string(64 - id.size(), '0') + id, photos);
  }
  // Returns just the "data" part of the reader's answer. Calls that are expected to fail go
  // through refusal instead, which yields the error code and message as one string.
  Value data(const std::string& section, const Value& object_id = nullptr, std::int64_t offset = 0,
             std::int64_t limit = 30) {
    return read("t", section, object_id, offset, limit).at("data");
  }
  // A null is written as the word "null", so a row without a value keeps its place in the compared
  // list.
  static Strings column(const Value& items, const char* key) {
    Strings out;
    for (const Value& i : items) out.push_back(i.at(key).is_null() ? "null" : i.at(key).get<std::string>());
    return out;
  }
};

// A variant gives one row for each rendition, and one row with null rendition fields if it has
// none. So v1 gives two rows, v2 gives one, and v3 gives none because its asset shows only p3.
TEST_F(CreativeSectionsTest, VariantsListOneRowPerRenditionOfInScopePhotos) {
  asset("a1", {"p1"});
  asset("a3", {"p3"});
  db_.exec(
      "INSERT INTO edit_variants(id,asset_id,name,external_software,is_current,created_at) VALUES"
      "('v1','a1','main','darkroom',1,'t'),('v2','a1','bw',NULL,0,'t'),('v3','a3','other',NULL,0,'t');"
      "INSERT INTO renditions(id,variant_id,sha256,width,height,bit_depth,icc_digest,source_type,file_path,file_size,"
      "created_at) VALUES('r-old','v1','s1',10,20,8,'icc','self_render','f',1,'2026-01-01'),"
      "('r-new','v1','s2',30,40,16,NULL,'self_render','f',1,'2026-01-02'),"
      "('r-3','v3','s3',1,1,8,NULL,'self_render','f',1,'2026-01-02')");
  const Value all = data("variants");
  EXPECT_EQ(column(all.at("items"), "renditionId"), (Strings{"r-new", "r-old", "null"}));
  // Nulls in the table stay nulls in the answer: r-new has no icc_digest, so the key is present
  // with a null value.
  EXPECT_EQ(all.at("items")[0], (Value{{"bitDepth", 16}, {"current", true}, {"height", 40}, {"iccDigest", nullptr},
                                       {"name", "main"}, {"photoId", "p1"}, {"renditionId", "r-new"}, {"sha256", "s2"},
                                       {"software", "darkroom"}, {"variantId", "v1"}, {"width", 30}}));
  for (const char* key : {"renditionId", "sha256", "width", "height", "bitDepth", "iccDigest"})
    EXPECT_TRUE(all.at("items")[2].at(key).is_null()) << key;
  EXPECT_EQ(all.at("pixelInspection"), false);
  EXPECT_EQ(all.at("notice"), "版本元数据，不证明已检查调色像素");
  // Offset and limit count rows, not variants: the three rows come from two variants, and one of
  // them is returned here.
  EXPECT_EQ(data("variants", nullptr, 1, 1).at("items").size(), 1u);
  // The object id of this section is a photo id. All three rows stem from a1, which shows p1, so
  // the filter removes nothing.
  EXPECT_EQ(data("variants", "p1").at("items").size(), 3u);
  // A photo outside the scope gives an empty list with the usual notice, not a refusal as a draft
  // would.
  const Value outside = data("variants", "p3");
  EXPECT_EQ(outside.at("items"), Value::array());
  EXPECT_EQ(outside.at("notice"), "版本元数据，不证明已检查调色像素");
}

class PublicationTest : public CreativeSectionsTest {
 protected:
  // The base constructor has already run, so "t" exists. pub-b gets two pages and all the frames,
  // while pub-a stays without pages, to show that a publication is listed even when it has nothing
  // to display.
  PublicationTest() {
    asset("a1", {"p1"});
    asset("a3", {"p3"});
    db_.exec(
        "INSERT INTO publications(id,project_id,title,spec_json,state,created_at,updated_at) VALUES"
        "('pub-b','proj-1','B','{\"size\":\"a4\"}','draft','t','u1'),('pub-a','proj-1','A','[1]','finalized','t','u2');"
        "INSERT INTO publication_pages(id,publication_id,page_number,created_at,updated_at) VALUES"
        "('pg1','pub-b',1,'t','t'),('pg2','pub-b',2,'t','t')");
    // Five in-scope frames over two pages, one frame of a photo outside the scope, one without asset.
    for (const char* f : {"f1", "f2", "f3"}) frame(f, "pg1", "a1");
    for (const char* f : {"f4", "f5"}) frame(f, "pg2", "a1");
    frame("hidden", "pg1", "a3");
    db_.exec("INSERT INTO publication_frames(id,page_id,created_at,updated_at) VALUES('empty','pg1','t','t')");
  }
  // Ids are joined into the SQL text and must not contain a quote. The insert sets no size or
  // position, so the measurements expected of f4 further down are defaults and not values chosen
  // by the test.
  void frame(const std::string& id, const std::string& page, const std::string& asset) {
    db_.exec("INSERT INTO publication_frames(id,page_id,asset_id,created_at,updated_at) VALUES('" + id + "','" + page +
             "','" + asset + "','t','t')");
  }
};

TEST_F(PublicationTest, PublicationsListMetadataWithoutFrames) {
  const Value all = data("publications");
  // The stored spec text is returned as parsed JSON, and it may be an array as well as an object:
  // '[1]' becomes a list with one number.
  EXPECT_EQ(all.at("items"), (Value{{{"id", "pub-a"}, {"spec", {1}}, {"state", "finalized"}, {"title", "A"},
                                      {"type", "photobook"}, {"updatedAt", "u2"}},
                                     {{"id", "pub-b"}, {"spec", {{"size", "a4"}}}, {"state", "draft"}, {"title", "B"},
                                      {"type", "photobook"}, {"updatedAt", "u1"}}}));
  EXPECT_EQ(all.at("notice"), "只读版式，不是印刷色彩验收；只展示授权照片的图片框");
  EXPECT_EQ(column(data("publications", "pub-b").at("items"), "id"), Strings{"pub-b"});
  // One unreadable spec fails the whole section, even though pub-a could still be shown.
  db_.exec("UPDATE publications SET spec_json='{broken' WHERE id='pub-b'");
  EXPECT_TRUE(refusal("t", "publications").starts_with("VALIDATION_ERROR 数据契约不合法：")) << refusal("t", "publications");
}

// Offsets run over the in-scope frames of the whole publication, across its pages. With five such
// frames, offset 0 and limit 2 continue at 2, while offset 4 returns f5 and a null nextOffset. An
// offset past the end still returns the publication, with an empty frame list.
TEST_F(PublicationTest, PublicationPagesItsInScopeFrames) {
  struct Case {
    std::int64_t offset, limit;
    Strings frames;
    Value next;
  } cases[] = {{0, 2, {"f1", "f2"}, 2}, {4, 2, {"f5"}, nullptr}, {5, 2, {}, nullptr}, {0, 30, {"f1", "f2", "f3", "f4", "f5"}, nullptr}};
  for (const Case& c : cases) {
    const Value d = data("publication", "pub-b", c.offset, c.limit);
    ASSERT_EQ(d.at("items").size(), 1u);
    EXPECT_EQ(column(d.at("items")[0].at("frames"), "id"), c.frames) << c.offset;
    EXPECT_EQ(d.at("items")[0].at("nextOffset"), c.next) << c.offset;
  }
  // Skipping three frames lands on f4, the first one of page 2. If "hidden" or "empty" on page 1
  // were counted, the offset would fall on an earlier frame.
  const Value first = data("publication", "pub-b", 3, 1).at("items")[0].at("frames")[0];
  EXPECT_EQ(first, (Value{{"bleedMm", 3.0}, {"cropZoom", 1.0}, {"fit", "fit"}, {"heightMm", 100.0}, {"id", "f4"},
                          {"marginMm", 15.0}, {"page", 2}, {"pageHeightMm", 297.0}, {"pageWidthMm", 210.0},
                          {"photoId", "p1"}, {"renditionId", nullptr}, {"widthMm", 100.0}, {"xMm", 10.0},
                          {"yMm", 10.0}}));
  // Without an id: the project's first publication by id, which holds no frame.
  const Value none = data("publication");
  EXPECT_EQ(none.at("items")[0].at("id"), "pub-a");
  EXPECT_EQ(none.at("items")[0].at("frames"), Value::array());
  // An unknown publication id gives an empty list and no error.
  EXPECT_EQ(data("publication", "nothing").at("items"), Value::array());
}

class SelectionDraftTest : public CreativeSectionsTest {
 protected:
  // Stores the draft at revision 2 on base revision 3, with the photos at positions 0, 1 and so
  // on. Nothing here compares the photos with the task's scope, which lets tests store drafts that
  // reach beyond it.
  void draft(const std::string& id, const std::string& task, const Strings& photos, const std::string& project = "proj-1") {
    db_.exec("INSERT INTO drafts(id,project_id,task_id,title,base_revision,revision,state,summary,created_at,updated_at) "
             "VALUES('" + id + "','" + project + "','" + task + "','T " + id + "',3,2,'pending','S','t','t')");
    for (std::size_t i = 0; i < photos.size(); ++i)
      db_.exec("INSERT INTO draft_items VALUES('" + id + "','" + photos[i] + "','keep'," + std::to_string(i) + ",'r')");
  }
};

TEST_F(SelectionDraftTest, DraftsListTheAuthorisedTasksDraftsNewestFirst) {
  add_task("other", {"p1"});
  draft("mine-1", "t", {"p1"});
  draft("theirs", "other", {"p1"});
  draft("mine-2", "t", {});
  // The drafts all carry the same created_at, so "newest first" rests on the order of insertion.
  // "theirs" was stored between the other two but is left out, since no conversation links the
  // tasks yet.
  Value d = data("drafts");
  EXPECT_EQ(column(d.at("selectionDrafts"), "id"), (Strings{"mine-2", "mine-1"}));
  EXPECT_EQ(d.at("selectionDrafts")[0], (Value{{"id", "mine-2"}, {"kind", "selection"}, {"revision", 2},
                                                {"state", "pending"}, {"taskId", "t"}, {"title", "T mine-2"}}));
  // Null because no creative_continuation message has been stored for the task.
  EXPECT_EQ(d.at("continuation"), nullptr);
  // Two conversations of one owner share their drafts.
  converse("t", "u");
  converse("other", "u");
  // The full order is now mine-2, theirs, mine-1. Offset 1 drops the first, so paging applies to
  // the combined list and not to each task separately.
  d = data("drafts", nullptr, 1, 30);
  EXPECT_EQ(column(d.at("selectionDrafts"), "id"), (Strings{"theirs", "mine-1"}));
}

TEST_F(SelectionDraftTest, MissingForeignAndOutOfScopeDraftsAreRefusedAlike) {
  add_task("stranger", {});
  add_task("friend", {"p1"});
  converse("t", "u");
  converse("friend", "u");
  draft("foreign", "stranger", {});
  draft("wide", "friend", {"p1", "p2"});
  // Widening the scope to p3 takes "friend" out of the authorised tasks, because it no longer fits
  // inside {p1, p2}. The draft is then refused although both of its photos are in scope.
  db_.exec("UPDATE agent_tasks SET allowed_ids_json='[\"p1\",\"p2\",\"p3\"]' WHERE id='friend'");
  // Owning the draft does not help: a single item outside the scope, p3, refuses all of it.
  draft("outside", "t", {"p1", "p3"});
  add_task("q", {}, "mock", "proj-2");
  draft("elsewhere", "q", {}, "proj-2");
  // The remaining ids stand for a task without a conversation, a draft in another project, an
  // unknown id and no id at all.
  for (const Value& id : {Value("foreign"), Value("wide"), Value("outside"), Value("elsewhere"), Value("none"),
                          Value(nullptr)})
    EXPECT_EQ(refusal("t", "selection_draft", id), kCreativeSectionsDenied) << id.dump();
}

TEST_F(SelectionDraftTest, TheLiveViewPagesItemsAndCountsThemAll) {
  draft("d", "t", {"p1", "p2"});
  draft("e", "t", {});
  struct Case {
    std::int64_t offset, limit;
    Strings photos;
    Value next;
  } cases[] = {{0, 1, {"p1"}, 1}, {1, 1, {"p2"}, nullptr}, {5, 1, {}, nullptr}};
  // The count stays at 2 on every page, even at offset 5 where no items are left, so a reader can
  // tell an empty page from an empty draft.
  for (const Case& c : cases) {
    const Value v = data("selection_draft", "d", c.offset, c.limit);
    EXPECT_EQ(column(v.at("items"), "photo_id"), c.photos) << c.offset;
    EXPECT_EQ(v.at("count"), 2);
    EXPECT_EQ(v.at("nextOffset"), c.next) << c.offset;
  }
  const Value v = data("selection_draft", "d", 0, 1);
  // Items carry the column names of draft_items, such as photo_id, while the fields around them
  // use camel case.
  EXPECT_EQ(v.at("items")[0], (Value{{"photo_id", "p1"}, {"position", 0}, {"proposed_action", "keep"}, {"rationale", "r"}}));
  EXPECT_EQ(v.at("baseRevision"), 3);
  EXPECT_EQ(v.at("revision"), 2);
  EXPECT_EQ(v.at("summary"), "S");
  EXPECT_EQ(v.at("title"), "T d");
  // A draft without items is a valid answer with count 0.
  EXPECT_EQ(data("selection_draft", "e").at("count"), 0);
}

TEST_F(SelectionDraftTest, TheContinuedDraftIsShownThroughItsFrozenReview) {
  // p3 is outside the scope on purpose: the live view has to refuse this draft, so a later answer
  // can come only from the frozen review.
  draft("parent", "t", {"p1", "p3"});
  message("t", "creative_continuation",
          json::canonical(Value{{"reference", {{"kind", "selection"}, {"id", "parent"}, {"revision", 2}}}}));
  // Empty stands for "no review stored". The callback returns the current value of this variable,
  // so assigning it later changes the answer without setting the callback again.
  std::optional<Value> frozen;
  std::vector<std::uint64_t> asked;
  set_frozen_selection_page([&](store::Lease&, std::string_view task_id, std::uint64_t offset, std::uint64_t limit) {
    EXPECT_EQ(task_id, "t");
    asked = {offset, limit};
    return frozen;
  });
  // No frozen review stored: the live view, whose photo outside the scope refuses it.
  EXPECT_EQ(refusal("t", "selection_draft", "parent"), kCreativeSectionsDenied);
  frozen = Value{{"source", "frozen_selection_review"}};
  // The review is returned exactly as the callback gave it. The offset and limit are handed on
  // unchanged, so the callback has to do the paging itself.
  EXPECT_EQ(data("selection_draft", "parent", 4, 2), *frozen);
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{4, 2}));
  // The callback holds references to local variables of this test and must be removed before they
  // go out of scope.
  set_frozen_selection_page(nullptr);
}

class ToolReceiptTest : public CreativeSectionsTest {
 protected:
  void store_result(const std::string& task_id, const std::string& call_id, const Value& result) {
    ToolResult r;
    r.callId = call_id;
    r.ok = true;
    r.result = result;
    // A non-zero duration is stored so that its absence from the answer shows the field was
    // dropped.
    r.durationMs = 12;
    r.observationRefs = {"o1"};
    receipt(task_id, call_id, r);
  }
};

TEST_F(ToolReceiptTest, LongListsArePagedAndCounted) {
  Value photos = Value::array();
  for (int i = 0; i < 45; ++i) photos.push_back(i);
  store_result("t", "call-1",
               {{"photos", photos}, {"nodes", {{"a", 1}}}, {"items", {1, 2}}, {"itemsCount", "stale"}, {"deep", {{"photos", photos}}}});
  const Value v = data("tool_receipt", "call-1", 30, 30);
  EXPECT_EQ(v.at("callId"), "call-1");
  EXPECT_EQ(v.at("ok"), true);
  EXPECT_EQ(v.at("error"), nullptr);
  EXPECT_EQ(v.at("completeReceiptPreserved"), true);
  EXPECT_FALSE(v.contains("durationMs"));
  const Value& result = v.at("result");
  // Offset 30 of 45 entries leaves 15, starting with the value 30, and photosCount still reports
  // the full length.
  EXPECT_EQ(result.at("photos").size(), 15u);
  EXPECT_EQ(result.at("photos")[0], 30);
  EXPECT_EQ(result.at("photosCount"), 45);
  // The value is an object and not a list, so it is neither paged nor given a count.
  EXPECT_EQ(result.at("nodes"), (Value{{"a", 1}}));
  EXPECT_FALSE(result.contains("nodesCount"));
  EXPECT_EQ(result.at("items"), Value::array());
  // The computed count replaces the "stale" one that came with the result.
  EXPECT_EQ(result.at("itemsCount"), 2);
  // Only lists directly inside the result are paged; the nested one keeps its 45 entries.
  EXPECT_EQ(result.at("deep").at("photos").size(), 45u);
  EXPECT_EQ(data("tool_receipt", "call-1", 0, 2).at("result").at("photos"), (Value{0, 1}));
  // The stored receipt itself is unchanged.
  EXPECT_EQ(data("tool_receipt", "call-1", 0, 30).at("result").at("photos").size(), 30u);
  store_result("t", "list", {1, 2, 3});
  // A result that is itself a list is returned whole, in spite of offset 1 and limit 1.
  EXPECT_EQ(data("tool_receipt", "list", 1, 1).at("result"), (Value{1, 2, 3}));
}

TEST_F(ToolReceiptTest, FailedCallsShowTheirErrorAndOtherTasksReceiptsAreNotFound) {
  receipt("t", "failed", failure("failed", AppError("CONFLICT", "已变化").with_retriable(true)));
  const Value v = data("tool_receipt", "failed");
  EXPECT_EQ(v.at("ok"), false);
  EXPECT_EQ(v.at("result"), nullptr);
  EXPECT_EQ(v.at("error"), (Value{{"code", "CONFLICT"}, {"message", "已变化"}, {"retryable", true}}));
  add_task("friend", {"p1"});
  converse("t", "u");
  converse("friend", "u");
  // The two tasks share a conversation and would share drafts, but receipts belong to the one task
  // that made the call.
  store_result("friend", "theirs", {});
  for (const Value& id : {Value("theirs"), Value(""), Value(nullptr), Value("none")})
    EXPECT_EQ(refusal("t", "tool_receipt", id), "NOT_FOUND 此操作记录不在当前会话内") << id.dump();
  db_.exec("INSERT INTO tool_calls VALUES('t','bad','t','f','{nope')");
  // A stored but unparsable receipt gives a validation error, which keeps it distinct from one
  // that was not found.
  EXPECT_TRUE(refusal("t", "tool_receipt", "bad").starts_with("VALIDATION_ERROR 数据契约不合法："));
}

TEST_F(ToolReceiptTest, OversizedReceiptsAreNeverLoaded) {
  // Head and tail form a complete receipt around the filler, so a row that is loaded also parses.
  const std::string head = R"({"callId":"big","ok":true,"result":")";
  const std::string tail = R"(","error":null,"observationRefs":[],"durationMs":0,"billingEstimate":0})";
  // The extra 1 puts the "big" row at 2,097,153 bytes, one over the bound. Dropping one filler
  // character below gives "fits" exactly 2,097,152. The text is plain ASCII, so characters and
  // bytes agree.
  const std::string fill(2'097'152 - head.size() - tail.size() + 1, 'x');
  {
    store::Lease db = db_.store().lease();
    db.prepare("INSERT INTO tool_calls VALUES('t','big','t','f',?)").bind(1, head + fill + tail).run();
    db.prepare("INSERT INTO tool_calls VALUES('t','fits','t','f',?)").bind(1, head + fill.substr(1) + tail).run();
  }
  // A receipt over the bound is reported in the same words as one that does not exist.
  EXPECT_EQ(refusal("t", "tool_receipt", "big"), "NOT_FOUND 此操作记录不在当前会话内");
  // The one at the bound is read, and then too large for one answer.
  EXPECT_EQ(refusal("t", "tool_receipt", "fits"), "VALIDATION_ERROR 内容过多，请缩小分页后查看");
}

}  // namespace
}  // namespace halvesta::agent::context
