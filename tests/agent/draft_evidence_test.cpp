// The evidence summaries of a task's drafts: which receipt each draft's summary comes from, the
// byte budgets that send large receipts to the summary pass, the checks on counts and revisions,
// and the per-photo rows checked against the observation cache.
#include "agent/draft_evidence.h"

#include <gtest/gtest.h>

#include "agent/agent_fixture.h"
#include "agent/fixture_rows.h"
#include "agent/receipts.h"
#include "agent/store.h"
#include "store/json_text.h"

namespace halvesta::agent {
namespace {

using json::Value;
using testing::AgentStoreTest;

// Every test starts with task `t1`, allowed photos p1 to p3, and draft `d1` holding all three.
// Receipts and cached observations are added by the tests themselves, and their insertion order
// decides which receipt is the newest.
class DraftEvidenceTest : public AgentStoreTest {
 protected:
  DraftEvidenceTest() {
    db_.add_task("proj-1", "t1", "review_ready", 4);
    db_.exec(R"(UPDATE agent_tasks SET allowed_ids_json='["p1","p2","p3"]' WHERE id='t1')");
    testing::insert_draft(db_, "d1", "proj-1", "t1", 2, "2026-01-02", {"p1", "p2", "p3"});
  }
  // A receipt holding the evaluation, padded with `pad` bytes in a member nobody reads.
  void receipt(const std::string& call, Value evaluation, std::size_t pad = 0, bool ok = true) {
    // This replaces the policy text that `evaluation_value` put there; with a pad of 0 that text
    // stays.
    if (pad) evaluation["visual_evidence_policy"] = std::string(pad, 'x');
    ToolResult r;
    r.callId = call;
    r.ok = ok;
    r.result = std::move(evaluation);
    testing::insert_receipt(db_, "t1", call, "evaluate_draft", store::encode(text(r)));
  }
  void observe(const std::string& photo, const std::string& prompt, const std::string& kind = "inspect_photos") {
    // The hash is copied from the photo row, so the observation belongs to the photo's present
    // content. An unknown photo id selects no row and inserts nothing.
    db_.exec("INSERT INTO photo_observations(photo_id,photo_hash,model_id,prompt_version,kind,observation_json,"
             "created_at) SELECT id,content_sha256,'m','" + prompt + "','" + kind + "','{}','2026-01-01' FROM photos "
             "WHERE id='" + photo + "'");
  }
  std::vector<Value> evidence() {
    // The task is loaded again on each call, so one test can add rows and ask again.
    return in_tx([&](store::Lease& db) { return draft_evidence(db, load(db, "t1")); });
  }
  // An evaluation of three photos whose facts name only p1. With `observed` at 2, one used photo
  // is missing from the facts and can only be found through the observation cache.
  static Value eval(const std::string& draft, std::int64_t observed = 1) {
    Value v = testing::evaluation_value(draft, 2);
    v["count"] = 3;
    v["metrics"]["observed"] = observed;
    v["item_facts"] = Value::array({Value{{"photo_id", "p1"}, {"evidence_contract", "current_page_tier"}}});
    return v;
  }
};

TEST_F(DraftEvidenceTest, WithoutEvaluationsThereIsNoEvidence) {
  // Three receipts that must be passed over: another mode, a failed call, and text that is not
  // JSON. The last must not make the whole call throw.
  receipt("other", Value{{"mode", "something_else"}, {"draft_id", "d1"}});
  receipt("failed", eval("d1"), 0, false);
  testing::insert_receipt(db_, "t1", "broken", "evaluate_draft", "{not json");
  EXPECT_TRUE(evidence().empty());
}

TEST_F(DraftEvidenceTest, TheNewestReceiptOfADraftGivesItsFullSummary) {
  Value older = eval("d1");
  // A count of 1 instead of 3 would give away a summary taken from an older receipt.
  older["count"] = 1;
  receipt("c1", older);
  receipt("c2", older);
  Value newest = eval("d1");
  // p3 is listed twice: `omitted` counts all 3 entries, but `perPhoto` keeps only the first row
  // for p3. Its contract `thumbnail` becomes null, and its original status `unknown` is left out,
  // while p2 keeps `changed`.
  newest["omitted_visual_evidence"] = Value::array(
      {Value{{"photo_id", "p2"}, {"pixel_version", "mismatch"}, {"original_status", "changed"}, {"contract", "other_tool"}},
       Value{{"photo_id", "p3"}, {"pixel_version", "unrecorded"}, {"original_status", "unknown"}, {"contract", "thumbnail"}},
       Value{{"photo_id", "p3"}, {"pixel_version", "verified"}, {"contract", "other_tool"}}});
  receipt("c3", newest);
  const std::vector<Value> out = evidence();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(json::canonical(out[0]),
            R"({"count":3,"crossContractPairs":0,"detailTier":0,"draftId":"d1","draftRevision":2,"observed":1,)"
            R"("omitted":3,"otherTool":0,"otherVersion":0,"pageTier":1,"perPhoto":[)"
            R"({"contract":"current_page_tier","photoId":"p1","used":true},)"
            R"({"contract":"other_tool","originalStatus":"changed","photoId":"p2","pixelVersion":"mismatch","used":false},)"
            R"({"contract":null,"photoId":"p3","pixelVersion":"unrecorded","used":false}],"scanned":1,"unobserved":0})");
}

TEST_F(DraftEvidenceTest, LargeReceiptsFallBackToAnOlderOneOrToTheSqlSummary) {
  // The small receipt fits the full pass and the newer large one does not. The older receipt
  // therefore wins, with its per-photo row and without the `basisSummary` mark.
  receipt("small", eval("d1"), 10'000);
  receipt("large", eval("d1"), 600'000);
  std::vector<Value> out = evidence();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].contains("basisSummary"));
  EXPECT_EQ(out[0]["perPhoto"].size(), 1u);

  testing::insert_draft(db_, "d2", "proj-1", "t1", 1, "2026-01-03", {"p1"});
  // `d2` has no smaller receipt to fall back to, so its summary carries `basisSummary` and no
  // photo rows. `scanned` then takes the observed count, 7, where the full pass above counts the
  // used rows.
  receipt("only-large", eval("d2", 7), 600'000);
  out = evidence();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1]["draftId"], "d2");
  EXPECT_EQ(out[1]["basisSummary"], true);
  EXPECT_EQ(out[1]["perPhoto"], Value::array());
  EXPECT_EQ(out[1]["scanned"], 7);
  EXPECT_EQ(out[1]["observed"], 7);
  EXPECT_EQ(out[1]["count"], 3);
  // The revision comes from the receipt, which says 2, and not from the draft row, which was
  // inserted at revision 1.
  EXPECT_EQ(out[1]["draftRevision"], 2);
}

TEST_F(DraftEvidenceTest, ANewestReceiptThatFailsTheChecksHidesOlderOnes) {
  for (const Value& bad : {Value(-1), Value(2.5), Value("1")}) {
    Value v = eval("d1");
    v["metrics"]["observed"] = bad;
    // A valid receipt goes in just before each bad one. The result must still be empty: a failed
    // check drops the draft, whereas an oversized receipt lets an older one through.
    receipt("ok-" + json::canonical(bad), eval("d1"));
    receipt("bad-" + json::canonical(bad), v);
    EXPECT_TRUE(evidence().empty()) << bad;
    receipt("bad-large-" + json::canonical(bad), v, 600'000);  // the summary pass checks the same
    EXPECT_TRUE(evidence().empty()) << bad;
  }
}

TEST_F(DraftEvidenceTest, OnlyAnIntegerRevisionOfAtLeastOneCounts) {
  int n = 0;
  // 2.0 is refused because it is stored as a floating-point number, even though its value is
  // whole. Unlike a bad count, a bad revision only turns `draftRevision` into null and the summary
  // stays.
  for (const Value& revision : {Value(0), Value("3"), Value(2.5), Value(2.0)}) {
    for (std::size_t pad : {std::size_t(0), std::size_t(600'000)}) {
      Value v = eval("d1");
      v["draft_revision"] = revision;
      receipt("r" + std::to_string(n++), v, pad);
      const std::vector<Value> out = evidence();
      ASSERT_EQ(out.size(), 1u);
      EXPECT_TRUE(out[0]["draftRevision"].is_null()) << revision << " " << pad;
    }
  }
}

TEST_F(DraftEvidenceTest, FurtherUsedRowsComeFromTheCacheOnlyWhileItMatchesTheReceipt) {
  // The receipt: p1 on the page tier from the facts, p2 observed on an older prompt, p3 unobserved.
  observe("p1", "m3-vision-5-upload512-q75@1");
  observe("p2", "old-prompt");
  // Two photos observed, one named in the facts: the cache has exactly p1 and p2, so p2 fills the
  // gap.
  Value v = eval("d1", 2);
  receipt("c1", v);
  std::vector<Value> out = evidence();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(json::canonical(out[0]["perPhoto"]),
            R"([{"contract":"current_page_tier","photoId":"p1","used":true},)"
            R"({"contract":"other_prompt_version","photoId":"p2","used":true}])");
  EXPECT_EQ(out[0]["scanned"], 2);

  // A new observation of the unobserved photo: the cache no longer matches the receipt.
  observe("p3", "m3-vision-detail1400-q90-v1@2");
  out = evidence();
  // Three cached photos no longer fit a receipt that claims two, so the p2 row is dropped and
  // `scanned` falls from 2 to 1.
  EXPECT_EQ(out[0]["perPhoto"].size(), 1u);
  EXPECT_EQ(out[0]["scanned"], 1);

  // With p3 claimed as omitted on its cached contract the receipt matches again and p2 is listed;
  // claimed on a contract that is not a contract name, it does not match.
  for (const std::string contract : {"current_detail_tier", "thumbnail"}) {
    Value w = eval("d1", 2);
    w["omitted_visual_evidence"] =
        Value::array({Value{{"photo_id", "p3"}, {"pixel_version", "mismatch"}, {"contract", contract}}});
    receipt("c-" + contract, w);
    out = evidence();
    const std::string omitted = contract == "thumbnail" ? "null" : "\"" + contract + "\"";
    const std::string further =
        contract == "thumbnail" ? "" : R"({"contract":"other_prompt_version","photoId":"p2","used":true},)";
    // Row order is part of the check: facts first, then rows found through the cache, then omitted
    // photos.
    EXPECT_EQ(json::canonical(out[0]["perPhoto"]),
              R"([{"contract":"current_page_tier","photoId":"p1","used":true},)" + further +
                  R"({"contract":)" + omitted + R"(,"photoId":"p3","pixelVersion":"mismatch","used":false}])");
  }
}

TEST_F(DraftEvidenceTest, AtMostFiftySummariesInDraftIdOrder) {
  for (int i = 0; i < 60; ++i) {
    // Starting at 100 keeps every id three digits long, so text order and number order agree.
    const std::string id = "e" + std::to_string(100 + i);
    testing::insert_draft(db_, id, "proj-1", "t1", 1, "2026-01-02");
    receipt("c" + id, eval(id), i < 5 ? 600'000 : 0);
  }
  const std::vector<Value> out = evidence();
  // The 50 newest of the 60 receipts belong to e110 up to e159. The five large ones, e100 to e104,
  // are among the ten left out, and `d1` has no receipt at all.
  ASSERT_EQ(out.size(), 50u);
  for (std::size_t i = 1; i < out.size(); ++i)
    EXPECT_LT(out[i - 1]["draftId"].get<std::string>(), out[i]["draftId"].get<std::string>());
  // The 50 newest receipts all fit the full pass.
  EXPECT_EQ(out.front()["draftId"], "e110");
  EXPECT_FALSE(out.front().contains("basisSummary"));
}

}  // namespace
}  // namespace halvesta::agent
