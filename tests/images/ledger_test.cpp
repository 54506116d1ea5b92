/*
 * Checks the JSON summaries that preview_audit::ledger and observation_backfill::ledger build from
 * results held in memory, with no store or image files behind them. The helpers entry and row make
 * one result at a time; the tests pass vectors of these along with a separately given total, then
 * compare counts and text. json::canonical sorts the keys, so it suits whole-object comparison,
 * while json::write is used where the field order itself is under test. Both ledgers cap the item
 * list at fifty but count the whole input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "images/observation_backfill.h"
#include "images/preview_audit.h"

namespace halvesta::images {
namespace {

// The number goes into the id and the file name, so a test can tell which entries reached the item
// list: 30 gives p30 and f30.jpg.
PreviewRepair entry(int n, std::string outcome) {
  return {"p" + std::to_string(n), "f" + std::to_string(n) + ".jpg", std::move(outcome), {}, "d"};
}

TEST(PreviewAuditLedger, EmptyProjectCountsNothing) {
  EXPECT_EQ(json::canonical(preview_audit::ledger({}, 0)),
            R"({"blocked":0,"healthy":0,"items":[],"needsRepair":0,"reasons":{},"scanned":0,"total":0})");
}

TEST(PreviewAuditLedger, CountsOutcomesAndListsTheFirstFiftyUnhealthyEntries) {
  std::vector<PreviewRepair> entries;
  for (int i = 0; i < 30; ++i) entries.push_back(entry(i, "healthy"));
  for (int i = 30; i < 70; ++i) entries.push_back(entry(i, "needs_repair"));
  // Even numbers give five cache_path_suspicious and odd ones five original_missing; with entry 80
  // that makes the 11 blocked.
  for (int i = 70; i < 80; ++i) entries.push_back(entry(i, i % 2 ? "original_missing" : "cache_path_suspicious"));
  entries.push_back(entry(80, "original_changed"));
  // The total is passed in, not counted from the entries, so it may exceed the 81 scanned.
  const json::Value l = preview_audit::ledger(entries, 6000);
  EXPECT_EQ(l["total"], 6000);
  EXPECT_EQ(l["scanned"], 81);
  EXPECT_EQ(l["healthy"], 30);
  EXPECT_EQ(l["needsRepair"], 40);
  EXPECT_EQ(l["blocked"], 11);
  EXPECT_EQ(json::canonical(l["reasons"]),
            R"({"cache_path_suspicious":5,"original_changed":1,"original_missing":5})");
  ASSERT_EQ(l["items"].size(), 50u);
  EXPECT_EQ(l["items"][0]["photoId"], "p30");
  // Entries p30 to p80 are unhealthy, 51 in all, so the cap drops just p80 and index 49 holds p79.
  EXPECT_EQ(l["items"][49]["photoId"], "p79");
  EXPECT_EQ(json::canonical(l["items"][0]),
            R"({"detail":"d","filename":"f30.jpg","outcome":"needs_repair","photoId":"p30","rebuilt":[]})");
}

TEST(PreviewRepairRecord, KeysInFieldOrder) {
  PreviewRepair r{"id-1", "a.jpg", "repaired", {"thumbnail", "preview"}, "已只读原图重新算出派生文件"};
  EXPECT_EQ(json::write(to_json(r)),
            R"({"photoId":"id-1","filename":"a.jpg","outcome":"repaired","rebuilt":["thumbnail","preview"],)"
            R"("detail":"已只读原图重新算出派生文件"})");
}

namespace ob = observation_backfill;

// An empty reason makes a proven row with a 64-character version; any other text makes a refusal
// with no version set.
std::pair<ob::ObservationCandidate, ob::Proof> row(std::int64_t id, std::string photo, std::string reason) {
  ob::ObservationCandidate c;
  c.observation_id = id;
  c.photo_id = std::move(photo);
  c.filename = "n.jpg";
  ob::Proof p;
  if (reason.empty())
    p.version = std::string(64, 'a');
  else
    p.reason = std::move(reason);
  return {c, p};
}

TEST(ObservationLedger, EmptyAuditAndBackfill) {
  EXPECT_EQ(json::canonical(ob::ledger({}, 0, false, 0)),
            R"({"items":[],"photos":0,"ready":0,"reasons":{},"refused":0,"rows":0,"scanned":0})");
  // The third argument selects the backfill form, which carries backfilled and remaining even when
  // both are zero.
  EXPECT_EQ(json::canonical(ob::ledger({}, 0, true, 0)),
            R"({"backfilled":0,"items":[],"photos":0,"ready":0,"reasons":{},"refused":0,"remaining":0,)"
            R"("rows":0,"scanned":0})");
}

TEST(ObservationLedger, CountsRowsPhotosAndReasons) {
  std::vector<std::pair<ob::ObservationCandidate, ob::Proof>> rows;
  // The remainder spreads 700 rows over three photos; the two refusals share photo-9, hence four
  // photos.
  for (int i = 0; i < 700; ++i) rows.push_back(row(i + 1, "photo-" + std::to_string(i % 3), ""));
  rows.push_back(row(701, "photo-9", "cache_differs"));
  rows.push_back(row(702, "photo-9", "pipeline_changed"));
  const json::Value l = ob::ledger(rows, 9000, true, 500);
  EXPECT_EQ(l["rows"], 9000);
  EXPECT_EQ(l["scanned"], 702);
  EXPECT_EQ(l["photos"], 4);
  EXPECT_EQ(l["ready"], 700);
  EXPECT_EQ(l["refused"], 2);
  EXPECT_EQ(l["backfilled"], 500);
  // Proven rows less written ones: 700 - 500. Refused rows are left out of it.
  EXPECT_EQ(l["remaining"], 200);
  EXPECT_EQ(json::canonical(l["reasons"]), R"({"cache_differs":1,"pipeline_changed":1})");
  ASSERT_EQ(l["items"].size(), 50u);
  EXPECT_EQ(json::canonical(l["items"][0]),
            R"({"filename":"n.jpg","observationId":1,"outcome":"ready","photoId":"photo-0"})");
  // More written than proven (another writer raced ahead) never makes `remaining` negative.
  EXPECT_EQ(ob::ledger(rows, 9000, true, 800)["remaining"], 0);
  EXPECT_FALSE(ob::ledger(rows, 9000, false, 0).contains("backfilled"));
}

TEST(ObservationLedger, DetailTierNeedsTheAtSign) {
  EXPECT_TRUE(ob::is_detail_tier("m3-vision-detail1400-q90-v1@abc"));
  EXPECT_TRUE(ob::is_detail_tier("m3-vision-detail1400-q90-v1@"));
  EXPECT_FALSE(ob::is_detail_tier("m3-vision-detail1400-q90-v1"));
  // This name shares everything up to v1, so a prefix test without the at sign would wrongly
  // accept it.
  EXPECT_FALSE(ob::is_detail_tier("m3-vision-detail1400-q90-v12@abc"));
  EXPECT_FALSE(ob::is_detail_tier("m3-vision-5-upload512-q75@abc"));
}

}  // namespace
}  // namespace halvesta::images
