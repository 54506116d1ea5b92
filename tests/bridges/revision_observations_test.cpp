/*
 * Checks how the photo observations of a parent task are frozen for a child task that revises its
 * work, and how the frozen records are shown later. The tests put tool receipts under a parent
 * task; collect merges them with inherited records into one observation per photo in the child's
 * scope and stamps each against the photos table and the preview. The paging calls make that
 * comparison again at reading time, so a page can differ from the stamp. Stored records pass a
 * strict reader, which the board review pages share. The fixture's database holds the state common
 * to a test's steps.
 */
#include "bridges/revision_observations.h"

#include "bridges/board_review_pages.h"

#include "bridge_fixture.h"

namespace revision_observations_test {

using namespace halvesta;
using agent::revision_observations::RevisionObservation;
using halvesta::testing::hex64;
using json::Value;
namespace ro = agent::revision_observations;

namespace {

// The scope limits what collect may return, for receipts and inherited records alike. The id and
// project match the running task that the fixture's constructor adds.
agent::Task child_task(std::vector<std::string> scope) {
  agent::Task t;
  t.id = "child";
  t.projectId = "proj-1";
  t.allowedPhotoIds = std::move(scope);
  return t;
}

}  // namespace

class RevisionObservationsTest : public halvesta::testing::BridgeStoreTest {
 protected:
  // Each limit test needs one parent exactly at the limit and one just above it. Receipts are
  // counted per parent, so separate parents keep the cases from adding up: parent3 passes with its
  // 1000 receipts whatever the other parents hold.
  RevisionObservationsTest() {
    for (const char* t : {"parent", "parent2", "parent3", "parent4"}) db_.add_task("proj-1", t, "completed", 4);
    db_.add_task("proj-1", "child", "running", 4);
  }
  // Runs the collection inside a transaction of the fixture's store. Passing std::nullopt as
  // parent means that no receipts are consulted and only the inherited records remain.
  std::vector<RevisionObservation> collect(const std::vector<RevisionObservation>& inherited,
                                           std::vector<std::string> scope,
                                           std::optional<std::string> parent = std::string("parent")) {
    return in_tx([&](store::Lease& db) { return ro::collect(inherited, db, child_task(std::move(scope)), parent); });
  }
  // The scope is a single photo, so the refusal can only come from the amount of receipts. Both
  // the byte limits and the count limit answer with this same code and text. FAIL returns from the
  // function it stands in, which is why the helper returns void.
  void expect_too_many(const std::string& parent) {
    try {
      collect({}, {"p1"}, parent);
      FAIL() << "collected";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "VALIDATION_ERROR");
      EXPECT_EQ(e.message(), "这份方案的观察记录较多，请缩小修改范围");
    }
  }
};

TEST_F(RevisionObservationsTest, TheNewestObservationOfEachPhotoInScopeIsFrozenAndStamped) {
  // Both c1 and c2 show p1 with the same hash, so only their order decides between them. The later
  // one has to win, which the facts "新 p1" and the call id c2 prove below.
  add_receipt("parent", "c1", "inspect_photos", vision_result({{"p1", hex64('a')}}, "旧"));
  add_receipt("parent", "c2", "compare_photos",
              vision_result({{"p1", hex64('a')}, {"p3", hex64('c')}}, "新", upload_digest_));
  // Contribute nothing: metadata only, a failed call, a short hash, a photo outside the scope.
  add_receipt("parent", "c3", "inspect_photos", vision_result({{"p2", hex64('b')}}, "元数据", {}, "metadata_only"));
  add_receipt("parent", "c4", "inspect_photos", vision_result({{"p2", hex64('b')}}, "失败"), false);
  add_receipt("parent", "c5", "inspect_photo_detail", vision_result({{"p2", std::string(63, 'b')}}, "短"));
  add_receipt("parent", "c6", "inspect_photos", vision_result({{"q9", hex64('b')}}, "外"));
  // The shape of a result is not enough; the tool that made it counts too. Had c3, c4, c5 or c7
  // been accepted, p2 would come back with that call id instead of the inherited g1.
  add_receipt("parent", "c7", "get_board", vision_result({{"p2", hex64('b')}}, "非视觉"));
  // The receipt c2 recorded the hash of c's for p3 and the table now holds d's, so the stamp for
  // p3 must say that the content no longer matches.
  db_.exec("UPDATE photos SET content_sha256='" + hex64('d') + "' WHERE id='p3'");  // changed since

  // No previewSha256 is set here. That is why p2 is later stamped "unrecorded" although its
  // content hash still matches.
  RevisionObservation inherited;
  inherited.photoId = "p2";
  inherited.photoHash = hex64('b');
  inherited.taskId = "grandparent";
  inherited.callId = "g1";
  inherited.visibleFacts = {"继承"};
  RevisionObservation gone = inherited;
  gone.photoId = "p9";  // not in the scope: dropped

  const auto frozen = collect({inherited, gone}, {"p1", "p2", "p3"});
  // One record for each photo in scope: p1 and p3 come from c2, p2 from the inherited list.
  ASSERT_EQ(frozen.size(), 3u);
  EXPECT_EQ(frozen[0].photoId, "p1");
  EXPECT_EQ(frozen[0].callId, "c2");
  EXPECT_EQ(frozen[0].taskId, "parent");
  EXPECT_EQ(frozen[0].visibleFacts, std::vector<std::string>{"新 p1"});
  EXPECT_EQ(frozen[0].previewSha256, upload_digest_);
  // Content and pixels are stamped separately. The content hash decides matchedAtDelegation, the
  // preview digest decides the pixel version: p1 passes both, p2 passes only the first.
  EXPECT_EQ(frozen[0].pixelVersionAtDelegation, "verified");
  EXPECT_TRUE(frozen[0].matchedAtDelegation);
  EXPECT_EQ(frozen[0].modelId, "m");
  // The photo the parent observed in a failed or metadata-only call keeps its inherited entry, stamped anew.
  EXPECT_EQ(frozen[1].photoId, "p2");
  EXPECT_EQ(frozen[1].callId, "g1");
  EXPECT_EQ(frozen[1].pixelVersionAtDelegation, "unrecorded");
  EXPECT_TRUE(frozen[1].matchedAtDelegation);
  EXPECT_EQ(frozen[2].photoId, "p3");
  EXPECT_FALSE(frozen[2].matchedAtDelegation);
  EXPECT_EQ(frozen[2].pixelVersionAtDelegation, "unreadable");  // a digest, but no preview to make it from

  // Without a parent the inherited observations in scope come back, stamped again; a deleted photo is unreadable.
  RevisionObservation deleted = inherited;
  deleted.photoId = "p8";
  // Set to true on purpose: the expectation of false below shows that an old stamp is overwritten
  // and not carried along.
  deleted.matchedAtDelegation = true;
  const auto again = collect({inherited, deleted}, {"p2", "p8"}, std::nullopt);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].photoId, "p8");
  EXPECT_FALSE(again[1].matchedAtDelegation);
  EXPECT_EQ(again[1].pixelVersionAtDelegation, "unreadable");
}

TEST_F(RevisionObservationsTest, TheParentsReceiptsAreMeasuredBeforeAnyIsRead) {
  // Four receipts of 2 MiB each: 8 MiB in all, both limits reached exactly; one byte more fails.
  const std::string small = receipt_json("x", vision_result({{"p1", hex64('a')}}, "f"));
  for (const char* parent : {"parent", "parent2"})
    for (int i = 0; i < 4; ++i) {
      std::string padded = small;
      // Trailing spaces keep the JSON valid, so only the size changes. The first receipt of
      // parent2 becomes 2,097,153 bytes and breaks the single and the total limit at once.
      padded.resize(2'097'152 + (std::string(parent) == "parent2" && i == 0 ? 1 : 0), ' ');
      insert_receipt(db_, parent, "big" + std::to_string(i), "inspect_photos", padded);
    }
  EXPECT_EQ(collect({}, {"p1"}, "parent").size(), 1u);
  expect_too_many("parent2");

  // Unpadded receipts, so that the number of rows meets the limit and not their size. All of them
  // show p1, hence one observation from 1000 receipts.
  for (int i = 0; i < 1000; ++i) insert_receipt(db_, "parent3", "c" + std::to_string(i), "inspect_photos", small);
  for (int i = 0; i < 1001; ++i) insert_receipt(db_, "parent4", "c" + std::to_string(i), "inspect_photos", small);
  EXPECT_EQ(collect({}, {"p1"}, "parent3").size(), 1u);
  expect_too_many("parent4");
}

TEST_F(RevisionObservationsTest, AStoredReceiptThatIsNoToolResultFailsTheCollection) {
  // The closing brace is missing, so the text cannot be parsed. One broken receipt fails the whole
  // collection; it is not skipped like a failed call.
  insert_receipt(db_, "parent", "c1", "inspect_photos", "{\"callId\":\"c1\"");
  try {
    collect({}, {"p1"});
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "VALIDATION_ERROR");
    // rfind with position 0 tests for a prefix. The rest of the message is left open and printed
    // on failure.
    EXPECT_EQ(e.message().rfind("数据契约不合法：", 0), 0u) << e.message();
  }
}

TEST_F(RevisionObservationsTest, APageShowsThePhotosAsTheyAreNow) {
  RevisionObservation seen;
  seen.photoId = "p1";
  seen.photoHash = hex64('a');
  seen.previewSha256 = upload_digest_;
  seen.promptVersion = "m3-vision-5-upload512-q75@" + hex64('e');
  seen.taskId = "parent";
  seen.callId = "c1";
  seen.visibleFacts = {"河"};
  RevisionObservation changed = seen;
  // The table holds the hash of b's for p2, as the first test shows, so the copied hash of a's is
  // a mismatch. Without a digest the pixel version becomes "unrecorded".
  changed.photoId = "p2";
  changed.previewSha256.reset();
  RevisionObservation deleted = seen;
  deleted.photoId = "p7";
  const std::vector<RevisionObservation> list = {seen, changed, deleted};

  const Value page = in_tx([&](store::Lease& db) { return ro::project_json(db, "proj-1", Value::array({ro::to_json(seen), ro::to_json(changed), ro::to_json(deleted)}), 0, 30); });
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0]["currentPixelVersion"], "verified");
  EXPECT_EQ(page[0]["currentHashMatches"], true);
  EXPECT_EQ(page[0]["photoName"], "p1.jpg");
  EXPECT_EQ(page[0]["thumbnailPath"], preview_.string());
  EXPECT_EQ(page[1]["currentPixelVersion"], "unrecorded");
  EXPECT_EQ(page[1]["currentHashMatches"], false);
  // A changed photo gets no thumbnail, so old facts do not stand beside a picture they were not
  // written for.
  EXPECT_TRUE(page[1]["thumbnailPath"].is_null());
  EXPECT_FALSE(page[1].contains("previewSha256"));
  // Comparing the whole record catches any added or lost key. A deleted photo stays in the page
  // with an empty name and a null thumbnail, and its frozen fields are kept.
  EXPECT_EQ(page[2], Value({{"callId", "c1"}, {"currentHashMatches", false}, {"currentPixelVersion", "unreadable"},
                            {"interpretation", ""}, {"matchedAtDelegation", false}, {"modelId", ""},
                            {"photoHash", hex64('a')}, {"photoId", "p7"}, {"photoName", ""},
                            {"previewSha256", upload_digest_}, {"promptVersion", seen.promptVersion},
                            {"taskId", "parent"}, {"thumbnailPath", nullptr}, {"uncertainty", ""},
                            {"visibleFacts", {"河"}}}));
  // An offset equal to the list's length gives an empty page and no error. Offset 1 with limit 1
  // gives just the middle record.
  EXPECT_TRUE(in_tx([&](store::Lease& db) { return ro::project(db, "proj-1", list, 3, 30); }).empty());
  EXPECT_EQ(in_tx([&](store::Lease& db) { return ro::project(db, "proj-1", list, 1, 1); }).size(), 1u);
}

TEST_F(RevisionObservationsTest, RecordsReadStrictly) {
  RevisionObservation o;
  o.photoId = "p1";
  o.photoHash = hex64('a');
  o.visibleFacts = {"a", "b"};
  const Value written = ro::to_json(o);
  EXPECT_FALSE(written.contains("previewSha256"));
  EXPECT_FALSE(written.contains("pixelVersionAtDelegation"));
  EXPECT_EQ(ro::from_json(json::Ordered(written)), o);

  // Two leniencies of the reader: a missing matchedAtDelegation reads as false, and a null digest
  // reads the same as an absent one.
  Value without_match = written;
  without_match.erase("matchedAtDelegation");
  without_match["previewSha256"] = nullptr;
  EXPECT_EQ(ro::from_json(json::Ordered(without_match)), o);
  // In the array form the position names the field, so unset optional fields must be written as
  // null and cannot be left out.
  const json::Ordered as_array = json::parse_ordered(
      R"(["p1",")" + hex64('a') + R"(",null,null,"","","","",["a","b"],"","",false])");
  EXPECT_EQ(ro::from_json(as_array), o);

  // In turn: required fields missing, an unknown key inserted after the opening brace, an array
  // with one element too many, and a number among the facts. The last replaces the nine characters
  // of ["a","b"] with [1].
  for (const std::string& bad : {std::string(R"({"photoId":"p1"})"),
                                json::canonical(written).insert(1, R"("extra":1,)"),
                                R"(["p1",")" + hex64('a') + R"(",null,null,"","","","",["a"],"","",false,1])",
                                json::canonical(written).replace(json::canonical(written).find("[\"a\",\"b\"]"), 9, "[1]")}) {
    SCOPED_TRACE(bad);
    try {
      ro::from_json(json::parse_ordered(bad));
      ADD_FAILURE() << "read";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "VALIDATION_ERROR");
    }
  }
}

// A board draft's frozen review reads its observations through the same strict reader and page.
TEST_F(RevisionObservationsTest, TheBoardReviewPagesAreTheStrictReaderAndThePage) {
  RevisionObservation o;
  o.photoId = "p1";
  o.photoHash = hex64('a');
  o.taskId = "parent";
  o.callId = "c1";
  const ro::BoardReviewPages pages;
  Value stored = ro::to_json(o);
  stored["previewSha256"] = nullptr;
  // Reading also normalizes: the null digest is gone from the result, because the writer omits
  // unset optional fields.
  EXPECT_EQ(pages.read(stored), ro::to_json(o));
  Value extra = ro::to_json(o);
  extra["extra"] = 1;
  EXPECT_THROW(pages.read(extra), AppError);
  const std::vector<Value> page = in_tx([&](store::Lease& db) { return pages.project(db, "proj-1", {stored}, 0, 30); });
  // The stored form with its null digest goes to both calls, so the board pages must yield the
  // very record that the direct call yields.
  const Value same = in_tx([&](store::Lease& db) { return ro::project_json(db, "proj-1", Value::array({stored}), 0, 30); });
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0], same[0]);
}

}  // namespace revision_observations_test
