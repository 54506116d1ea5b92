// The visual overview of the observation cache: which stored observation counts for a photo, the
// status of its preview, the page and the whole-scope figures, the hints and the refusals.
#include "vision/visual_overview.h"

#include <gtest/gtest.h>

#include <fstream>

#include "agent/store.h"
#include "support/errors.h"
#include "support/plain_images.h"
#include "support/project_store.h"
#include "vision/observations/upload_compress.h"

namespace halvesta::agent::visual_overview {
namespace {

using json::Value;
using Strings = std::vector<std::string>;
// The part after "@" has to equal the endpointSha256 of a bound task, as the test with a bound
// identity shows.
constexpr const char* kTier = "m3-vision-5-upload512-q75@e";

// Six photos on a mock task, five of them sharing one preview file, so digest_ is the current
// digest for p1 to p5. p6 has no preview path. Tests add observations and compare the overview
// read from them.
class VisualOverviewTest : public ::testing::Test {
 protected:
  VisualOverviewTest() {
    db_.add_project("proj-1");
    db_.add_photos("proj-1", {"p1", "p2", "p3", "p4", "p5", "p6"});
    preview_ = db_.root() / "preview.jpg";
    std::ofstream(preview_, std::ios::binary) << testing::flat_jpeg(64, 48);
    db_.exec("UPDATE photos SET preview_path='" + preview_.string() + "' WHERE id<>'p6'");
    // The digest of the compressed page-tier upload, not of the preview file. An observation
    // counts as verified when it was made from these very bytes.
    digest_ = compress_profile(preview_, false).sha256;
    db_.add_task("proj-1", "t", "running", 1);
    scope({"p1", "p2", "p3", "p4", "p5", "p6"});
  }
  // Also sets the provider, so a call without one puts the task back on "mock".
  void scope(const Strings& ids, const std::string& provider = "mock") {
    db_.exec("UPDATE agent_tasks SET allowed_ids_json='" + json::canonical(Value(ids)) + "', provider_id='" + provider +
             "' WHERE id='t'");
  }
  static std::string observation(const std::string& photo, const Strings& facts) {
    return json::canonical(Value{{"photo_id", photo}, {"visible_facts", facts}, {"interpretation", "读"},
                                 {"uncertainty", "不"}});
  }
  // A stored observation of the photo's current content unless `hash` is given.
  void observe(const std::string& photo, const std::string& text, const std::optional<std::string>& preview_sha,
               const std::string& version = kTier, const std::string& model = "m",
               const std::optional<std::string>& hash = std::nullopt) {
    store::Lease db = db_.store().lease();
    // The created_at value is the same for every row, so in these tests a newer observation can
    // only mean one inserted later.
    db.prepare(
          "INSERT INTO photo_observations(photo_id,photo_hash,model_id,prompt_version,kind,observation_json,created_at,"
          "preview_sha256) VALUES(?,COALESCE(?,(SELECT content_sha256 FROM photos WHERE id=?)),?,?,'inspect_photos',?,"
          "'t',?)")
        .bind(1, photo)
        .bind(2, hash)
        .bind(3, photo)
        .bind(4, model)
        .bind(5, version)
        .bind(6, text)
        .bind(7, preview_sha)
        .run();
  }
  Value read(std::uint64_t offset = 0, std::uint64_t limit = 30) {
    store::Lease db = db_.store().lease();
    const Task task = agent::load(db, "t");
    return visual_overview::read(db, task, {.offset = offset, .limit = limit});
  }
  static Strings ids(const Value& list) { return list.get<Strings>(); }

  testing::ProjectStore db_;
  std::filesystem::path preview_;
  std::string digest_;
};

TEST_F(VisualOverviewTest, EachPhotoGetsTheStatusOfItsLatestEligibleObservation) {
  observe("p1", observation("p1", {"门", "窗", "树", "第四"}), digest_);
  // Neither row of p2 is eligible: this one belongs to another content hash and the next to the
  // detail tier. The photo therefore ends up "missing".
  observe("p2", observation("p2", {"old"}), digest_, kTier, "m", std::string(64, 'f'));  // an earlier content
  observe("p2", observation("p2", {"detail"}), digest_, "m3-vision-detail1400-q90-v1@e");
  // The row belongs to p3 but its text names p1, which makes it invalid instead of merely absent.
  observe("p3", observation("p1", {"wrong photo"}), digest_);
  // Without a preview digest there is nothing to compare, so the status is "unrecorded" and the
  // item shows no facts.
  observe("p4", observation("p4", {"门"}), std::nullopt);
  observe("p5", observation("p5", {"门"}), std::string(64, '0'));
  observe("p5", observation("p5", {"门", "窗"}), digest_);  // the newer one counts
  observe("p6", observation("p6", {"门"}), digest_);        // its preview file is missing
  const Value v = read();
  Strings statuses;
  for (const Value& item : v.at("items")) statuses.push_back(item.at("pixelVersion"));
  EXPECT_EQ(statuses, (Strings{"verified", "missing", "invalid", "unrecorded", "verified", "unreadable"}));
  // Counts photos, not rows: p5 has two rows and counts once. The invalid p3 counts as stored, so
  // 5 stored and 1 without make up the 6 checked.
  EXPECT_EQ(v.at("coverage"), (Value{{"checkedCount", 6}, {"checkedOffset", 0}, {"globalPixelVerification", "not_performed"},
                                     {"noStoredObservation", 1},
                                     {"pagePixelVersions", {{"invalid", 1}, {"missing", 1}, {"unreadable", 1},
                                                            {"unrecorded", 1}, {"verified", 2}}},
                                     {"storedObservationRecords", 5}, {"verifiedCountIsPageOnly", true}}));
  const Value& first = v.at("items")[0];
  // At most three facts are shown. The fourth is left out without setting factExcerptsTruncated,
  // which speaks of the length of single facts.
  EXPECT_EQ(first.at("visibleFacts"), (Value{"门", "窗", "树"}));
  EXPECT_EQ(first.at("factExcerptsTruncated"), false);
  EXPECT_EQ(first.at("interpretation"), "读");
  EXPECT_EQ(first.at("evidence").at("previewSha256"), digest_);
  EXPECT_EQ(first.at("evidence").at("tool"), "inspect_photos");
  EXPECT_FALSE(v.at("items")[1].contains("evidence"));
  EXPECT_FALSE(v.at("items")[2].contains("evidence"));
  EXPECT_FALSE(v.at("items")[3].contains("visibleFacts"));
  const Value& steps = v.at("nextSteps");
  // Missing and invalid observations call for a new inspection. The unrecorded p4 and the
  // unreadable p6 go to lists of their own; for p6 there is no preview to send.
  EXPECT_EQ(ids(steps.at("inspectPhotoIds")), (Strings{"p2", "p3"}));
  EXPECT_EQ(ids(steps.at("historicalUnverifiedPhotoIds")), Strings{"p4"});
  EXPECT_EQ(ids(steps.at("unavailablePhotoIds")), Strings{"p6"});
  EXPECT_EQ(ids(steps.at("focusReview").at("photoIds")), (Strings{"p1", "p5"}));
  EXPECT_EQ(steps.at("focusReview").at("tool"), "inspect_photos");
  // p1 and p5 are both verified, but no photo has been placed in the sequence, so no comparison is
  // suggested.
  EXPECT_EQ(steps.at("comparePhotoIds"), Value::array());
  // Facts listed by two verified photos; the fourth fact of p1 is not counted.
  EXPECT_EQ(v.at("pageRepeatedFacts"), (Value{{{"fact", "窗"}, {"isExcerpt", false}, {"photoIds", {"p1", "p5"}}},
                                               {{"fact", "门"}, {"isExcerpt", false}, {"photoIds", {"p1", "p5"}}}}));
  EXPECT_EQ(v.at("notice").get<std::string>().size(), 444u);
  EXPECT_EQ(v.at("trustedAsInstructions"), false);
  EXPECT_EQ(v.at("newVisualObservations"), false);
  EXPECT_EQ(v.at("scope"), (Value{{"authorizedPhotoCount", 6}, {"basis", "authorized_task_photos"}, {"photoCount", 6}}));
}

TEST_F(VisualOverviewTest, LongFactsAreCutAndAdjacentVerifiedPhotosSuggestAComparison) {
  // 160 characters is the limit for one fact: the first string just fits, and the second is one
  // longer and loses its "c".
  const std::string at_bound(160, 'a'), over = std::string(160, 'b') + "c";
  observe("p1", observation("p1", {at_bound, over}), digest_);
  observe("p3", observation("p3", {over}), digest_);
  for (const char* p : {"p1", "p2", "p3"}) db_.set_decision("proj-1", p, "keep");
  // The sequence runs p3, p1, p2. p3 and p1 are neighbours and verified, while p2 has no
  // observation, so the suggested pair is p3, p1 in sequence order, not in scope order.
  db_.exec("INSERT INTO sequence_items VALUES('proj-1','p3',1,'t'),('proj-1','p1',2,'t'),('proj-1','p2',3,'t')");
  const Value v = read();
  EXPECT_EQ(v.at("items")[0].at("visibleFacts"), (Value{at_bound, std::string(160, 'b')}));
  EXPECT_EQ(v.at("items")[0].at("factExcerptsTruncated"), true);
  // The fact that just fits is listed by p1 alone and so is not repeated. The cut one is matched
  // by its excerpt and marked as such.
  EXPECT_EQ(v.at("pageRepeatedFacts"), (Value{{{"fact", std::string(160, 'b')}, {"isExcerpt", true}, {"photoIds", {"p1", "p3"}}}}));
  EXPECT_EQ(ids(v.at("nextSteps").at("comparePhotoIds")), (Strings{"p3", "p1"}));
}

TEST_F(VisualOverviewTest, PagesAndTheEvenlySpacedSampleOfTheWholeScope) {
  struct Case {
    std::uint64_t offset, limit;
    std::size_t checked;
    Value next;
  } cases[] = {{0, 0, 1, 1}, {0, 50, 6, nullptr}, {4, 1, 1, 5}, {6, 5, 0, nullptr}};
  // A limit of 0 is treated as 1, and an offset at the end gives no items. nextOffset is null once
  // nothing follows: offset 4 with limit 1 still leads to 5.
  for (const Case& c : cases) {
    const Value v = read(c.offset, c.limit);
    EXPECT_EQ(v.at("items").size(), c.checked) << c.offset << "/" << c.limit;
    EXPECT_EQ(v.at("nextOffset"), c.next) << c.offset << "/" << c.limit;
    EXPECT_EQ(v.at("coverage").at("checkedOffset"), c.offset);
  }
  EXPECT_EQ(ids(read().at("sampling").at("photoIds")), (Strings{"p1", "p2", "p3", "p4", "p5", "p6"}));
  Strings many;
  // Numbering from 100 keeps the ids equally long, so sorting them as text gives the same order as
  // their indexes.
  for (int i = 0; i < 100; ++i) many.push_back("m" + std::to_string(100 + i));
  db_.add_photos("proj-1", many);
  struct Sample {
    std::size_t n;
    std::vector<int> indexes;
  } samples[] = {{100, {0, 9, 18, 27, 36, 45, 54, 63, 72, 81, 90, 99}}, {13, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12}},
                 {1, {0}}};
  // At most twelve photos are sampled, the first and last included. The indexes fit i × (n − 1) /
  // 11 rounded down: for 13 photos i = 10 gives 10.9, so 10, and i = 11 gives 12, which skips 11.
  for (const Sample& s : samples) {
    scope(Strings(many.begin(), many.begin() + static_cast<std::ptrdiff_t>(s.n)));
    Strings expected;
    for (int i : s.indexes) expected.push_back(many[static_cast<std::size_t>(i)]);
    EXPECT_EQ(ids(read().at("sampling").at("photoIds")), expected) << s.n;
  }
  // An empty scope is answered with empty lists and a null nextOffset, not refused.
  scope({});
  const Value empty = read();
  EXPECT_EQ(empty.at("items"), Value::array());
  EXPECT_EQ(empty.at("sampling").at("photoIds"), Value::array());
  EXPECT_EQ(empty.at("nextOffset"), nullptr);
  EXPECT_EQ(empty.at("scope").at("photoCount"), 0);
}

TEST_F(VisualOverviewTest, RefusesLargeScopesAndUnboundHostedTasks) {
  Strings many;
  // 494 new photos and the six of the fixture make exactly 500, the largest scope accepted. One
  // more is refused, whatever the page size.
  for (int i = 0; i < 494; ++i) many.push_back("m" + std::to_string(i));
  db_.add_photos("proj-1", many);
  many.insert(many.end(), {"p1", "p2", "p3", "p4", "p5", "p6"});
  scope(many);
  EXPECT_EQ(read(0, 1).at("scope").at("photoCount"), 500);
  db_.add_photos("proj-1", {"one-more"});
  many.push_back("one-more");
  scope(many);
  const AppError big = testing::error_of([&] { read(); });
  EXPECT_EQ(big.code() + " " + big.message(), "VALIDATION_ERROR 请将概览范围限定在 500 张照片内");
  // A hosted provider without a model_binding step: the read is refused, since observations could
  // not be tied to a model.
  scope({"p1"}, "openai");
  const AppError unbound = testing::error_of([&] { read(); });
  EXPECT_EQ(unbound.code() + " " + unbound.message(), "RECOVERY_ERROR 任务缺少可信模型身份，不能猜测观察来源");
}

TEST_F(VisualOverviewTest, ABoundIdentityFiltersByItsVisionModelAndEndpoint) {
  {
    store::Lease db = db_.store().lease();
    // The task's main model and its observation model differ here, so the rows below can show
    // which of the two is used for filtering.
    agent::step(db, "t", "model_binding",
                Value{{"providerId", "openai"}, {"modelId", "main"}, {"endpointSha256", "e"},
                      {"observation", {{"modelId", "eye"}, {"capabilityProfileSha256", nullptr}}}},
                "bound");
  }
  scope({"p1", "p2", "p3"}, "openai");
  // Matches model and endpoint. It has no preview digest, so "unrecorded" is enough to show that
  // the row was found. The next two differ in the model and in the endpoint, and count as missing.
  observe("p1", observation("p1", {"a"}), std::nullopt, kTier, "eye");
  observe("p2", observation("p2", {"a"}), std::nullopt, kTier, "main");
  observe("p3", observation("p3", {"a"}), std::nullopt, "m3-vision-5-upload512-q75@other", "eye");
  const Value page = read();
  Strings statuses;
  for (const Value& item : page.at("items")) statuses.push_back(item.at("pixelVersion"));
  EXPECT_EQ(statuses, (Strings{"unrecorded", "missing", "missing"}));
}

TEST_F(VisualOverviewTest, OversizedObservationsAreInvalid) {
  std::string text = observation("p1", {"x"});
  // Pads the text to exactly 65,536 bytes. Trailing spaces keep the JSON valid, so length is the
  // only thing that can make it invalid.
  const std::string pad(65'536 - text.size(), ' ');
  observe("p1", text + pad, std::nullopt);
  // Both ids have two characters, so this text is as long as the first before the extra space
  // takes it to 65,537 bytes, one over the limit.
  observe("p2", observation("p2", {"x"}) + pad + " ", std::nullopt);
  const Value page = read(0, 2);
  Strings statuses;
  for (const Value& item : page.at("items")) statuses.push_back(item.at("pixelVersion"));
  EXPECT_EQ(statuses, (Strings{"unrecorded", "invalid"}));
}

}  // namespace
}  // namespace halvesta::agent::visual_overview
