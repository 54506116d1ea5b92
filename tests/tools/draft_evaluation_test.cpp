// The draft evaluation: identical content, similar neighbours by their observed facts, which
// observation counts per photo, evidence that no longer matches its preview, the human's
// duplicate notes, ratings and decisions, and the bounds of what the result carries.
#include <fstream>

#include "images/image_pipeline.h"
#include "support/plain_images.h"
#include "support/temp_dir.h"
#include "tool_fixture.h"
#include "vision/observations/observations.h"
#include "vision/observations/upload_compress.h"

namespace draft_evaluation_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

namespace {

// The evaluation reports observations stored under these two versions as current_page_tier and
// current_detail_tier; another one, such as "m2-vision@x", becomes other_prompt_version. observe()
// recognises the second by its prefix "m3-vision-detail" when it picks a digest.
const std::string kPage = "m3-vision-5-upload512-q75@endpoint";
const std::string kDetail = "m3-vision-detail1400-q90-v1@endpoint";

}  // namespace

// Fixture for evaluate_draft. The photos share one real preview file, draft() puts them in order,
// observe() writes observations straight into their table, and evaluate() runs the tool. An
// observation counts as evidence only while its original hash and its preview digest still fit the
// photo, so a test makes evidence stale by changing one side.
class EvaluationTest : public ToolTest {
 protected:
  EvaluationTest() {
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the next line reads it.
    std::ofstream(previews / "preview.jpg", std::ios::binary) << flat_jpeg(64, 48);
    // The same preview is compressed once per tier, false for the page tier and true for the
    // detail tier, and each tier's observations are checked against their own digest.
    digest = agent::compress_profile(previews / "preview.jpg", false).sha256;
    detail_digest = agent::compress_profile(previews / "preview.jpg", true).sha256;
    // This reaches only the photos that exist now. Tests that add more have to set preview_path
    // for them again.
    db_.exec("UPDATE photos SET preview_path='" + (previews / "preview.jpg").string() + "'");
  }
  // A draft of the task holding `photos` in order.
  std::string draft(const std::vector<std::string>& photos) {
    Value items = Value::array();
    for (std::size_t i = 0; i < photos.size(); ++i)
      items.push_back({{"photo_id", photos[i]}, {"proposed_action", "keep"}, {"position", i}, {"rationale", ""}});
    // The counter gives each draft of a test a title of its own.
    return call("create_selection_draft",
                {{"project_id", "p"}, {"title", "d" + std::to_string(++drafts)}, {"base_project_revision", 3}, {"summary", "s"}, {"items", items}})["draft_id"];
  }
  // An observation of the photo's current original with the facts, whose preview digest is the
  // current one unless given.
  void observe(const std::string& photo, const std::vector<std::string>& facts, const std::string& version = kPage,
               const std::string& kind = "inspect_photos", std::optional<std::string> preview = std::nullopt,
               bool current_original = true) {
    const Value observation = {{"photo_id", photo}, {"visible_facts", facts}, {"interpretation", "读作" + photo}, {"uncertainty", ""}};
    store::Lease db = db_.store().lease();
    // The original's hash is read from the photo at insert time, and 'old' stands for an original
    // since replaced. Changing content_sha256 later therefore detaches an observation unless
    // photo_hash is changed too. The creation time is the same in each row, so order of insertion
    // is what makes one newer.
    db.prepare("INSERT INTO photo_observations(photo_id,photo_hash,model_id,prompt_version,kind,observation_json,created_at,"
               "preview_sha256) VALUES(?,(SELECT CASE WHEN ? THEN content_sha256 ELSE 'old' END FROM photos WHERE id=?),'m',?,?,?,"
               "'2026-01-01',?)")
        .bind(1, photo)
        .bind(2, current_original ? 1 : 0)
        .bind(3, photo)
        .bind(4, version)
        .bind(5, kind)
        .bind(6, observation.dump())
        .bind(7, preview ? *preview : version.starts_with("m3-vision-detail") ? detail_digest : digest)
        .run();
  }
  Value evaluate(const std::string& id) { return call("evaluate_draft", {{"project_id", "p"}, {"draft_id", id}}); }

  TempDir previews{"halvesta-previews"};
  std::string digest, detail_digest;
  int drafts = 0;
};

TEST_F(EvaluationTest, IdenticalContentAndTheFixedTexts) {
  // The draft holds c before a, but the group is expected as a, c, so its ids do not follow the
  // draft's order.
  db_.exec("UPDATE photos SET content_sha256='same' WHERE id IN ('a','c','e')");
  const Value out = evaluate(draft({"c", "b", "a", "d"}));
  EXPECT_EQ(out["identical_groups"].dump(), R"([["a","c"]])");  // e is not in the draft
  EXPECT_EQ(out["valid"], true);
  EXPECT_EQ(out["count"], 4);
  EXPECT_EQ(out["draft_revision"], 1);
  EXPECT_EQ(out["mode"], "structured_local_evaluation");
  // rfind with position 0 tests for a prefix, so only the opening words of both texts are fixed.
  EXPECT_EQ(std::string(out["visual_evidence_policy"]).rfind("Only observations matching the current preview pixels", 0), 0u);
  EXPECT_EQ(std::string(out["uncertainty"]).rfind("重复性与结构指标为本地确定性计算", 0), 0u);
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"count", "draft_id", "draft_revision", "human_hint_groups", "identical_groups",
                                            "item_facts", "metrics", "mode", "omitted_visual_evidence", "similar_adjacent",
                                            "uncertainty", "valid", "visual_evidence_policy"}));
  // An unknown draft: nothing, and no revision.
  const Value none = evaluate("gone");
  EXPECT_TRUE(none["draft_revision"].is_null());
  EXPECT_EQ(none["count"], 0);
  // An empty draft must not divide by zero, and comparing the dumped text also tells 0.0 from an
  // integer 0.
  EXPECT_EQ(none["metrics"]["avg_rating"].dump(), "0.0");
}

TEST_F(EvaluationTest, SimilarNeighboursByTheShareOfTheirFacts) {
  // The share is the number of common facts divided by the number of different facts in both
  // photos. For b and c that is 3 of 4, or 0.75, and for d and e 4 of 6, about 0.67; a and b reach
  // only 0.5. The last pair, e and f, shares 2 of 6.
  observe("a", {"x", "y", "z"});
  observe("b", {"x", "y", "w"});            // 2 of 4 with a: not listed
  observe("c", {"x", "y", "w", "v"});       // 3 of 4 with b: listed
  observe("d", {"x", "y", "w", "q", "r"});  // 3 of 6 with c: not listed
  observe("e", {"x", "y", "w", "q", "s"}, kDetail);  // 4 of 6 with d: listed, across tiers
  observe("f", {"x", "y", "z"});            // not next to a
  const Value out = evaluate(draft({"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(out["similar_adjacent"].dump(),
            R"([{"photo_ids":["b","c"],"positions":[1,2],"same_contract":true,"shared_fact_count":3},)"
            R"({"contracts":["current_page_tier","current_detail_tier"],"photo_ids":["d","e"],"positions":[3,4],"same_contract":false,"shared_fact_count":4}])");
  // Both d with e and e with f cross the tiers, yet the metric is 1: it counts only pairs that are
  // also listed as similar.
  EXPECT_EQ(out["metrics"]["cross_contract_adjacent_pairs"], 1);
  EXPECT_EQ(out["metrics"]["observed"], 6);
  EXPECT_EQ(out["metrics"]["evidence_contracts"].dump(),
            R"({"current_detail_tier":1,"current_page_tier":5,"other_prompt_version":0,"other_tool":0})");
}

TEST_F(EvaluationTest, ExactlySixTenthsIsSimilar) {
  observe("a", {"1", "2", "3", "4"});
  // 3 divided by 5 is exactly the bound of 0.6, which must still count as similar.
  observe("b", {"1", "2", "3", "5"});  // shared 3, union 5
  EXPECT_EQ(evaluate(draft({"a", "b"}))["similar_adjacent"][0]["shared_fact_count"], 3);
}

TEST_F(EvaluationTest, OneObservationPerPhotoByContractThenNewest) {
  // Three observations compete for photo a, and the newer of the two page tier ones is expected to
  // win. For b the inspect_photos observation of another version is expected over the one from
  // compare_photos.
  observe("a", {"detail"}, kDetail);
  observe("a", {"page old"});
  observe("a", {"page new"});
  observe("b", {"compared"}, kPage, "compare_photos");
  observe("b", {"other version"}, "m2-vision@x");
  observe("c", {"before replacement"}, kPage, "inspect_photos", std::nullopt, false);
  const Value out = evaluate(draft({"a", "b", "c"}));
  // Photo c has no entry, because its observation belongs to another original. The assertion stops
  // the test before the entries are indexed.
  ASSERT_EQ(out["item_facts"].size(), 2u);
  EXPECT_EQ(out["item_facts"][0].dump(),
            R"({"evidence_contract":"current_page_tier","evidence_prompt_version":"m3-vision-5-upload512-q75@endpoint",)"
            R"("evidence_tool":"inspect_photos","interpretation":"读作a","photo_id":"a","position":0,"top_facts":["page new"]})");
  EXPECT_EQ(out["item_facts"][1]["evidence_contract"], "other_prompt_version");
  EXPECT_EQ(out["metrics"]["unobserved"], 1);  // c's only observation is of another original
  // Invalid stored observations leave the photo without evidence, not omitted.
  db_.exec("UPDATE photo_observations SET observation_json='{\"photo_id\":\"b\",\"visible_facts\":[],\"interpretation\":\"\","
           "\"uncertainty\":\"\"}' WHERE photo_id='b'");
  // Both observations of b now have no facts and are skipped as invalid. The omitted list is only
  // for readable observations whose pixels could not be matched.
  const Value invalid = evaluate(draft({"b"}));
  EXPECT_EQ(invalid["metrics"]["observed"], 0);
  EXPECT_EQ(invalid["omitted_visual_evidence"], Value::array());
}

TEST_F(EvaluationTest, EvidenceThatNoLongerMatchesItsPreviewIsOmitted) {
  // a: never recorded; b: another upload; c: no preview left; d: another upload, original deleted.
  observe("a", {"f"}, kPage, "inspect_photos", std::string());
  // The statement has no WHERE clause, so it must run while a's observation is the only one; those
  // added later keep their digests.
  db_.exec("UPDATE photo_observations SET preview_sha256=NULL");
  observe("b", {"f"}, kPage, "inspect_photos", std::string(64, '0'));
  observe("c", {"f"}, kDetail);
  // The observation was stored with the right digest, but without a preview file there is nothing
  // to compare it with, so it is reported as unreadable and not as a mismatch.
  db_.exec("UPDATE photos SET preview_path='/nonexistent/preview.jpg' WHERE id='c'");
  observe("d", {"f"}, kPage, "inspect_photos", std::string(64, '0'));
  // This text does not have the hash recorded for b, so b's original is reported as changed, while
  // c and d have no original file and are reported as missing.
  std::ofstream(previews / "b.jpg") << "original of b";
  db_.exec("UPDATE photos SET original_path='" + (previews / "b.jpg").string() + "' WHERE id='b'");
  const Value out = evaluate(draft({"a", "b", "c", "d"}));
  // Photo a carries no original_status: without a recorded digest its original is not looked at.
  EXPECT_EQ(out["omitted_visual_evidence"].dump(),
            R"([{"contract":"current_page_tier","photo_id":"a","pixel_version":"unrecorded"},)"
            R"({"contract":"current_page_tier","original_status":"changed","photo_id":"b","pixel_version":"mismatch"},)"
            R"({"contract":"current_detail_tier","original_status":"missing","photo_id":"c","pixel_version":"unreadable"},)"
            R"({"contract":"current_page_tier","original_status":"missing","photo_id":"d","pixel_version":"mismatch"}])");
  EXPECT_EQ(out["metrics"]["observed"], 0);
  EXPECT_EQ(out["metrics"]["unobserved"], 4);
}

TEST_F(EvaluationTest, AtMostEightOriginalsAreFingerprinted) {
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("o" + std::to_string(i));
  db_.add_photos("p", ten);
  scope(ten);
  for (const std::string& id : ten) {
    std::ofstream(previews / (id + ".raw")) << id;
    // The new photos did not exist when the fixture set preview_path, so they get it here,
    // together with an original file of their own.
    db_.exec("UPDATE photos SET preview_path='" + (previews / "preview.jpg").string() + "',original_path='" +
             (previews / (id + ".raw")).string() + "' WHERE id='" + id + "'");
    // Each stored digest differs from the preview's, so all ten observations are mismatches that
    // call for a look at the original.
    observe(id, {"f"}, kPage, "inspect_photos", std::string(64, '0'));
  }
  // o0 still holds its recorded original.
  db_.exec("UPDATE photos SET content_sha256='" + images::fingerprint(previews / "o0.raw") + "' WHERE id='o0'");
  // The new content hash alone would detach o0's observation, which is found by the hash of the
  // original, and o0 would drop out of the omitted list. Its photo_hash has to follow.
  db_.exec("UPDATE photo_observations SET photo_hash=(SELECT content_sha256 FROM photos WHERE id='o0') WHERE photo_id='o0'");
  const Value omitted = evaluate(draft(ten))["omitted_visual_evidence"];
  ASSERT_EQ(omitted.size(), 10u);
  std::vector<std::string> statuses;
  for (const Value& o : omitted) statuses.push_back(o["photo_id"].get<std::string>() + ":" + o["original_status"].get<std::string>());
  // The limit goes by the draft's order and counts a matching original too: o0 to o7 use up the
  // eight checks, and o8 and o9 stay unchecked.
  EXPECT_EQ(statuses, (std::vector<std::string>{"o0:matches", "o1:changed", "o2:changed", "o3:changed", "o4:changed",
                                                "o5:changed", "o6:changed", "o7:changed", "o8:unchecked", "o9:unchecked"}));
}

TEST_F(EvaluationTest, HumanHintsRatingsAndDecisions) {
  // A hint is the word after the marker, up to the next blank; a blank right after the colon is
  // skipped, so a and b both give 雨夜. An empty hint, as for c, counts for nothing. For e only the
  // first marker is read, which leaves 晴 with a single photo and no group.
  rate("a", 4, "重复组:雨夜 第二张", "keep");
  rate("b", 5, "也是 重复组: 雨夜", "reject");
  rate("c", 5, "重复组:", "keep");
  rate("d", 0, "重复组：雨夜");  // full-width colon: no hint
  rate("e", 0, "重复组:晴 重复组:雨夜");
  const Value out = evaluate(draft({"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(out["human_hint_groups"].dump(), R"([["a","b"]])");
  // An unrated photo (rating 0) is no rating.
  EXPECT_EQ(out["metrics"]["rated"], 3);
  // The ratings 4, 5 and 5 add up to 14, and 14 / 3 = 4.67 is rounded to one decimal.
  EXPECT_EQ(out["metrics"]["avg_rating"].dump(), "4.7");
  // Photos d and e were rated without a decision and f has no rating at all; all three count as
  // undecided.
  EXPECT_EQ(out["metrics"]["status_mix"].dump(), R"({"keep":2,"reject":1,"undecided":3})");
  // The draft's own proposed actions do not change the human's mix.
  db_.exec("UPDATE draft_items SET proposed_action='reject'");
  // The id can be read without a condition because the test has made only one draft so far.
  EXPECT_EQ(evaluate(db_.scalar("SELECT id FROM drafts"))["metrics"]["status_mix"], out["metrics"]["status_mix"]);
  // The second case is the edge of rounding: 5 / 4 is exactly 1.25 and must become 1.3, where
  // rounding halves to the even digit would give 1.2. Two zeros leave nothing to average and give
  // 0.0.
  struct Case {
    std::vector<int> ratings;
    const char* average;
  } cases[] = {{{1, 2}, "1.5"}, {{1, 1, 1, 2}, "1.3"}, {{0, 0}, "0.0"}, {{3}, "3.0"}};
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < c.ratings.size(); ++i) {
      ids.push_back(std::string(1, static_cast<char>('a' + i)));
      // Every photo of the round's draft is rated anew, so ratings left from earlier rounds cannot
      // affect the average.
      rate(ids.back(), c.ratings[i]);
    }
    EXPECT_EQ(evaluate(draft(ids))["metrics"]["avg_rating"].dump(), c.average);
  }
}

TEST_F(EvaluationTest, ItemFactsCoverTheFirstTwelveItemsOnly) {
  std::vector<std::string> twenty;
  // Starting at 100 keeps the ids equally long, so their order as text is also their order by
  // number.
  for (int i = 0; i < 20; ++i) twenty.push_back("i" + std::to_string(100 + i));
  db_.add_photos("p", twenty);
  db_.exec("UPDATE photos SET preview_path='" + (previews / "preview.jpg").string() + "'");
  scope(twenty);
  // Items 5 to 19 share four facts and have one of their own, which makes 4 of 6 for each
  // neighbouring pair. Fifteen such items in a row give the 14 similar pairs expected below.
  for (std::size_t i = 5; i < 20; ++i) observe(twenty[i], {"1", "2", "3", "4", twenty[i]});
  const Value out = evaluate(draft(twenty));
  // Only positions 0 to 11 are covered, and the first five of them have no observation, so 7
  // entries remain, from position 5 to 11.
  ASSERT_EQ(out["item_facts"].size(), 7u);
  EXPECT_EQ(out["item_facts"][0]["position"], 5);
  EXPECT_EQ(out["item_facts"][6]["position"], 11);
  // Each observation has five facts, of which the entry carries the first three.
  EXPECT_EQ(out["item_facts"][0]["top_facts"], (Value{"1", "2", "3"}));
  // Similar pairs are listed in full, without their texts.
  EXPECT_EQ(out["similar_adjacent"].size(), 14u);
  // Outside the scope there is no evidence at all.
  scope({"a"});
  // The draft still holds its twenty photos, but none of them is in the new scope, so the stored
  // observations no longer count.
  EXPECT_EQ(evaluate(db_.scalar("SELECT id FROM drafts"))["metrics"]["observed"], 0);
}

}  // namespace draft_evaluation_test
