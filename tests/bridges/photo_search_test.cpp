/*
 * Drives the two halves of photo search against a real store: ps::search, which matches the
 * listing and cached observations inside a transaction, and ps::prepare, which scores candidates
 * beforehand and hands them over as a SemanticPrefetch. A prefetch is used by search just when its
 * task id and call fingerprint fit the call; otherwise the semantic tool falls back to keywords.
 * Ranking and index publishing go through hooks in ps::semantic_services(), which outlive a single
 * test, so tests that set a hook put it back to null.
 */
#include "bridges/photo_search.h"

#include "bridge_fixture.h"
#include "store/json_text.h"

namespace photo_search_test {

using namespace halvesta;
using halvesta::testing::hex64;
using json::Value;
namespace ps = agent::photo_search;

namespace {

// Default version for observe(). With the mock provider a different digest after the @ is still
// accepted, whereas the detail-tier name in front of it makes a row ineligible.
const std::string kVersion = "m3-vision-5-upload512-q75@" + hex64('e');

// A prefetch is tied to the fingerprint of the whole call value, so a test that wants a match must
// pass the same call to both sides. The default id call-1 matters to the replay test, which stores
// a receipt under it.
agent::ToolCall call(const std::string& name, const std::string& query, const std::string& id = "call-1",
                     std::int64_t limit = 10) {
  agent::ToolCall c;
  c.callId = id;
  c.name = name;
  c.args = {{"project_id", "proj-1"}, {"query", query}, {"limit", limit}};
  return c;
}

// The file name is derived from the id, so the query "jpg" matches every listed photo.
agent::tools::PhotoSummary summary(const std::string& id, std::int64_t rating, const std::string& note = "") {
  return {id, id + ".jpg", "undecided", rating, note};
}

}  // namespace

class PhotoSearchTest : public halvesta::testing::BridgeStoreTest {
 protected:
  PhotoSearchTest() {
    task_.id = "task-1";
    task_.projectId = "proj-1";
    task_.allowedPhotoIds = {"p1", "p2", "p3"};
    task_.providerId = "mock";
    // The order p2, p1, p3 differs from id order, so a result sorted by id would be noticed.
    // Ratings 5, 4 and 2 lie on both sides of the rating:4 threshold.
    listing_ = {summary("p2", 5, "Harbour at dusk"), summary("p1", 4), summary("p3", 2)};
  }
  // One observation row as the vision layer stores it.
  std::int64_t observe(const std::string& photo, const std::vector<std::string>& facts,
                       const std::string& hash = "", const std::string& model = "m",
                       const std::string& version = kVersion) {
    // Without an explicit hash the row takes the photo's current content hash and so counts as
    // current. Passing another hash imitates an observation made before the image changed.
    const std::string photo_hash =
        hash.empty() ? db_.scalar("SELECT content_sha256 FROM photos WHERE id='" + photo + "'") : hash;
    const Value entry = {{"photo_id", photo}, {"visible_facts", facts}, {"interpretation", "读法"},
                         {"uncertainty", "光线不足"}};
    {
    // The inner block ends the lease before the MAX(id) query below.
    store::Lease db = db_.store().lease();
    db.prepare("INSERT INTO photo_observations(photo_id,photo_hash,model_id,prompt_version,kind,observation_json,"
               "created_at,preview_sha256) VALUES(?,?,?,?,'inspect_photos',?,'t',NULL)")
        .bind(1, photo)
        .bind(2, photo_hash)
        .bind(3, model)
        .bind(4, version)
        .bind(5, json::canonical(entry))
        .run();
    }
    // Nothing else inserts here, so the largest id is the row just written. Insertion order is
    // also what makes one observation newer than another in these tests.
    return std::stoll(db_.scalar("SELECT MAX(id) FROM photo_observations"));
  }
  // Query and limit are taken from the call's own arguments, so the values searched for cannot
  // drift from those the fingerprint covers.
  Value search(const agent::ToolCall& c, const agent::SemanticPrefetch* prefetch = nullptr) {
    return in_tx([&](store::Lease& db) {
      return ps::search(db, task_, c, c.args["query"].get<std::string>(), c.args["limit"].get<std::uint64_t>(),
                        listing_, prefetch);
    });
  }
  static std::vector<std::string> ids(const Value& result) {
    std::vector<std::string> out;
    for (const auto& p : result["photos"]) out.push_back(p["photo_id"]);
    return out;
  }
  // Recomputes the key under which a prefetch scores an observation, from the same cache rows and
  // parser that the module exposes. It returns an empty string if the row is not among the task's
  // cache rows, and it needs a payload that parses, since the parse result is dereferenced.
  std::string key_of(std::int64_t id) {
    return in_tx([&](store::Lease& db) {
      for (const auto& row : ps::cache_rows(db, task_))
        if (row.id == id) return ps::document_key(row, *ps::parse_observation(row));
      return std::string();
    });
  }

  agent::Task task_;
  std::vector<agent::tools::PhotoSummary> listing_;
};

TEST_F(PhotoSearchTest, KeywordsMatchNamesNotesAndCachedFactsInListingOrder) {
  // The query is trimmed and matched without regard to case: " Harbour " finds HARBOUR and harbour
  // wall but not gulls, and only matching facts are returned as evidence. p2 matches through its
  // note as well as a fact, hence its two sources.
  const std::int64_t obs = observe("p1", {"A red boat on the HARBOUR", "gulls", "harbour wall"});
  observe("p2", {"harbour lights"});
  const Value result = search(call("search_photos", "  Harbour "));
  EXPECT_EQ(ids(result), (std::vector<std::string>{"p2", "p1"}));
  EXPECT_EQ(result["photos"][0]["match_sources"], Value({"metadata", "cached_visual_fact"}));
  const Value& p1 = result["photos"][1];
  EXPECT_EQ(p1["match_sources"], Value({"cached_visual_fact"}));
  EXPECT_EQ(p1["visual_evidence"], Value({{"source", "cached_model_observation"}, {"observation_id", obs},
                                          {"model_id", "m"}, {"cache_version", kVersion}, {"kind", "inspect_photos"},
                                          {"visible_facts", {"A red boat on the HARBOUR", "harbour wall"}},
                                          {"uncertainty", "光线不足"}, {"human_preference_evidence", false}}));
  // p3 has no observation, so two rows are examined for three listed photos.
  EXPECT_EQ(result["cache_coverage"], Value({{"examined", 2}, {"valid", 2}, {"scan_limit", 500}, {"limited", false}}));
  EXPECT_EQ(result["mode"], "local_metadata_and_cached_facts");
  EXPECT_EQ(result["new_uploads"], 0);
  EXPECT_EQ(result["remaining"], 0);
  EXPECT_FALSE(result.contains("semantic_retrieval"));

  // A note alone: metadata, no evidence; the limit cuts and counts the rest.
  const Value by_note = search(call("search_photos", "dusk"));
  EXPECT_EQ(by_note["photos"][0]["match_sources"], Value({"metadata"}));
  EXPECT_FALSE(by_note["photos"][0].contains("visual_evidence"));
  // All three names contain "jpg". A limit of 1 returns the first in listing order and reports the
  // other two as remaining.
  const Value cut = search(call("search_photos", "jpg", "c2", 1));
  EXPECT_EQ(ids(cut), std::vector<std::string>{"p2"});
  EXPECT_EQ(cut["remaining"], 2);

  try {
    search(call("search_photos", " \t "));
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "VALIDATION_ERROR");
    EXPECT_EQ(e.message(), "检索关键词不能为空白");
  }
}

TEST_F(PhotoSearchTest, RatingFourListsTheHighlyRatedWithoutReadingTheCache) {
  // p3 is rated 2 but has a cached fact spelling out the query. It would appear if rating:4 were
  // treated as a keyword, and the examined count of 0 confirms that the cache is not read.
  observe("p3", {"rating:4"});
  for (const char* q : {"rating:4", "  RATING:4 "}) {
    SCOPED_TRACE(q);
    const Value result = search(call("search_photos", q));
    // Ratings 5 and 4 are both listed, so the query means four or higher.
    EXPECT_EQ(ids(result), (std::vector<std::string>{"p2", "p1"}));
    EXPECT_FALSE(result["photos"][0].contains("match_sources"));
    EXPECT_EQ(result["cache_coverage"], Value({{"examined", 0}, {"valid", 0}, {"scan_limit", 500}, {"limited", false}}));
  }
}

TEST_F(PhotoSearchTest, OnlyTheNewestUsableObservationOfTheCurrentContentCounts) {
  observe("p1", {"boat"}, hex64('0'));          // an earlier content of p1
  observe("p3", {"boat"});                       // superseded by the next one
  // Once a newer row exists the older one is not consulted as a fallback, so "boat" no longer
  // finds p3.
  observe("p3", {"dog"});
  observe("p2", {"boat"}, "", "m", "m3-vision-detail1400-q90-v1@" + hex64('e'));  // detail tier: never eligible
  // The word sits at the end of a 1,005-character fact. The row is examined, but a fact this long
  // is not matched.
  observe("p2", {std::string(1001, 'x') + "boat"});
  const Value result = search(call("search_photos", "boat"));
  EXPECT_TRUE(result["photos"].empty()) << result.dump();
  EXPECT_EQ(result["cache_coverage"]["examined"], 2);  // p3's newest and p2's long fact

  // A bad payload is examined but not valid.
  db_.exec("UPDATE photo_observations SET observation_json='{' WHERE id=(SELECT MAX(id) FROM photo_observations)");
  // The damaged row is the last one inserted, p2's long fact. p3's "dog" observation is the one
  // still valid.
  EXPECT_EQ(search(call("search_photos", "boat"))["cache_coverage"]["valid"], 1);
}

TEST_F(PhotoSearchTest, AtMostFiveHundredPhotosAreLookedAt) {
  std::vector<std::string> many;
  // One photo more than the scan limit of 500.
  for (int i = 0; i < 501; ++i) many.push_back("m" + std::to_string(i));
  db_.add_photos("proj-1", many);
  task_.allowedPhotoIds = many;
  // Gives each new photo its own 64-digit content hash. This has to happen before observe(), which
  // copies the hash into the observation.
  db_.exec("UPDATE photos SET content_sha256=printf('%064d', import_index) WHERE id LIKE 'm%'");
  listing_.clear();
  for (const auto& id : many) {
    listing_.push_back(summary(id, 0));
    observe(id, {"boat " + id});
  }
  const Value result = search(call("search_photos", "boat", "c", 100));
  EXPECT_EQ(result["cache_coverage"], Value({{"examined", 500}, {"valid", 500}, {"scan_limit", 500}, {"limited", true}}));
  // Of the 500 matches, 100 are returned and 400 counted. The photo beyond the scan limit is not
  // part of that number.
  EXPECT_EQ(result["remaining"], 400);
  // m0 heads the listing, so it would be among the 100 returned had its row been read.
  for (const auto& p : result["photos"]) EXPECT_NE(p["photo_id"], "m0");  // its observation is the oldest
}

TEST_F(PhotoSearchTest, TheModelIdentityChoosesTheCache) {
  observe("p1", {"boat"}, "", "other-model", "m3-vision-5-upload512-q75@" + hex64('9'));
  EXPECT_EQ(ids(search(call("search_photos", "boat"))), std::vector<std::string>{"p1"});  // mock: every model
  // The task names a cloud provider but carries no model identity, so search refuses instead of
  // using rows of an arbitrary model.
  task_.providerId = "openai";
  try {
    search(call("search_photos", "boat"));
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "RECOVERY_ERROR");
    EXPECT_EQ(e.message(), "云任务缺少模型身份，不能猜测缓存来源；请重新委托");
  }
}

TEST_F(PhotoSearchTest, TheSemanticToolWithoutAPrefetchFallsBackToKeywords) {
  observe("p1", {"boat"});
  const Value result = search(call("search_photos_semantic", "boat"));
  EXPECT_EQ(result["mode"], "local_keyword_fallback");
  EXPECT_EQ(result["semantic_facts_per_photo_limit"], 2);
  const Value& report = result["semantic_retrieval"];
  EXPECT_EQ(report["status"], "not_prepared");
  EXPECT_EQ(report["provider"], "local_hashed_ngrams");
  EXPECT_EQ(report["index_write"], "not_written");
  EXPECT_EQ(report["index_entries"], 0);
  EXPECT_EQ(report["revalidated"], 0);
  EXPECT_EQ(report["discarded_prepared"], 0);
  EXPECT_EQ(report["index_read"], "not_requested");
  // The report has its full set of fields even when no semantic work was done, so readers need not
  // test for missing keys.
  EXPECT_EQ(report.size(), 16u);
  // rfind with start position 0 returning 0 is a prefix test; the rest of the notice is left open.
  EXPECT_EQ(result["notice"].get<std::string>().rfind("本地缓存描述的语义候选排序", 0), 0u);
}

TEST_F(PhotoSearchTest, APrefetchForThisCallRanksSemanticHitsAfterKeywordHits) {
  const std::int64_t boat = observe("p1", {"a boat"});
  const std::int64_t dog = observe("p3", {"a dog"});
  const std::int64_t cat = observe("p2", {"a cat"});
  const agent::ToolCall c = call("search_photos_semantic", "boat");
  agent::SemanticPrefetch prefetch;
  prefetch.report = ps::default_report();
  prefetch.report["status"] = "available";
  prefetch.report["embedded"] = 4;
  prefetch.task_id = task_.id;
  prefetch.call_fingerprint = store::fingerprint(agent::value(c));
  // The keyword hit has the lowest score of the three photos, to show that it still comes first.
  // The last key belongs to no current observation and has the highest score, so using it without
  // checking would be visible.
  prefetch.scores = {{key_of(boat), 0.2}, {key_of(dog), 0.9}, {key_of(cat), 0.5}, {hex64('7'), 0.99}};
  prefetch.profile = agent::VectorProfile{1, 1, 512};
  prefetch.index_path = db_.root() / "index.json";
  // One vector for a live observation and one for the stale key. Search must drop the second
  // before publishing, which is why the hook sees a single entry.
  prefetch.entries = {{key_of(dog), "photo", {0.5f}}, {hex64('7'), "gone", {0.1f}}};
  std::vector<std::size_t> published;
  // This hook holds a reference to the local vector published, so it must be replaced or cleared
  // before the test returns.
  ps::semantic_services().publish = [&](const std::filesystem::path&, const agent::VectorProfile&,
                                        std::vector<agent::PreparedVector> entries) {
    published.push_back(entries.size());
    return entries.size();
  };

  const Value result = search(c, &prefetch);
  // p1 by keyword first; p3 and p2 by similarity alone, the closer first.
  EXPECT_EQ(ids(result), (std::vector<std::string>{"p1", "p3", "p2"}));
  EXPECT_EQ(result["mode"], "local_hybrid_sentence_embeddings");
  EXPECT_EQ(result["photos"][0]["match_sources"], Value({"cached_visual_fact"}));
  // The photo has a score of 0.2, but as a keyword hit it is shown without a similarity.
  EXPECT_FALSE(result["photos"][0]["visual_evidence"].contains("semantic_similarity"));
  EXPECT_EQ(result["photos"][1]["match_sources"], Value({"semantic_cached_visual_fact"}));
  EXPECT_EQ(result["photos"][1]["visual_evidence"]["semantic_similarity"], 0.9);
  EXPECT_EQ(result["photos"][1]["visual_evidence"]["visible_facts"], Value({"a dog"}));
  const Value& report = result["semantic_retrieval"];
  EXPECT_EQ(report["revalidated"], 3);  // the keyword hit with a score counts too; the stale key does not
  EXPECT_EQ(report["discarded_prepared"], 1);
  EXPECT_EQ(report["index_write"], "stored");
  EXPECT_EQ(report["index_entries"], 1);
  EXPECT_EQ(published, std::vector<std::size_t>{1});

  // A metadata-only hit (similarity -1) stays ahead of every semantic-only hit.
  listing_.push_back(summary("p9", 0, "boat trip"));
  // p9 is last in the listing yet comes second. Keyword hits are ordered by score among
  // themselves, p1 with 0.2 before p9, and the semantic-only hits follow at 0.9 and 0.5.
  EXPECT_EQ(ids(search(c, &prefetch)), (std::vector<std::string>{"p1", "p9", "p3", "p2"}));
  listing_.pop_back();

  ps::semantic_services().publish = [](const std::filesystem::path&, const agent::VectorProfile&,
                                       std::vector<agent::PreparedVector>) -> std::size_t {
    throw std::runtime_error("disk full");
  };
  // Publishing the index is optional for the answer: an exception from the hook is absorbed and
  // shows up only in the report.
  const Value failed = search(c, &prefetch);
  EXPECT_EQ(failed["semantic_retrieval"]["index_write"], "unavailable");
  EXPECT_EQ(failed["semantic_retrieval"]["index_entries"], 0);
  ps::semantic_services().publish = nullptr;

  // A prefetch of another call or task is ignored.
  prefetch.call_fingerprint = hex64('1');
  // With a foreign fingerprint the scores are ignored entirely, so p3 and p2 disappear and just
  // the keyword hit is left.
  const Value other = search(c, &prefetch);
  EXPECT_EQ(other["mode"], "local_keyword_fallback");
  EXPECT_EQ(ids(other), std::vector<std::string>{"p1"});
  EXPECT_EQ(other["semantic_retrieval"]["status"], "not_prepared");
}

TEST_F(PhotoSearchTest, SemanticFactsAreTwoShortNonBlankOnes) {
  // Blank text, 401 characters and an embedded NUL each disqualify a fact; the explicit length 3
  // keeps the NUL in the string. Of the remaining three the first two are taken, with their spaces
  // untouched. The next check shows that 400 characters still pass.
  const Value entry = {{"visible_facts", {"  ", std::string(401, 'a'), std::string("a\0b", 3), "one", " two ", "three"}}};
  EXPECT_EQ(ps::semantic_facts(entry), (std::vector<std::string>{"one", " two "}));
  EXPECT_EQ(ps::semantic_facts(Value{{"visible_facts", {std::string(400, 'a')}}}).size(), 1u);
}

class SemanticPrefetchTest : public PhotoSearchTest {
 protected:
  SemanticPrefetchTest() {
    db_.add_task("proj-1", "task-1", "running", 4);
    db_.exec("UPDATE agent_tasks SET allowed_ids_json='[\"p1\",\"p2\",\"p3\"]' WHERE id='task-1'");
    ps::semantic_services().rank = [this](const std::string& query, std::vector<std::string> texts,
                                          std::vector<std::string> keys, std::optional<std::filesystem::path>,
                                          std::uint32_t budget_ms) {
      ranked_query_ = query;
      ranked_texts_ = texts;
      budget_ms_ = budget_ms;
      ps::Ranked r;
      r.report = ps::default_report();
      r.report["status"] = "available";
      for (std::size_t i = 0; i < keys.size(); ++i) {
        // A zero time budget yields no scores but still one vector per key, imitating a ranker
        // that ran out of time.
        r.scores.push_back(budget_ms > 0 ? std::optional<double>(0.5) : std::nullopt);
        r.vectors.push_back(std::vector<float>{1.0f});
      }
      return r;
    };
  }
  // The ranker captures this, so it must not stay installed after the fixture is gone.
  ~SemanticPrefetchTest() override { ps::semantic_services().rank = nullptr; }
  std::optional<agent::SemanticPrefetch> prepare(const agent::ToolCall& c) {
    return ps::prepare(db_.store(), "task-1", c);
  }
  // Stays empty until the ranker is called, which lets tests prove that it was not.
  std::optional<std::string> ranked_query_;
  std::vector<std::string> ranked_texts_;
  // Starts at a value that neither expected budget has, so a 0 or 3000 must have come from the
  // ranker call.
  std::uint32_t budget_ms_ = 99;
};

TEST_F(SemanticPrefetchTest, CandidatesAreRankedOutsideTheTransactionForOneCall) {
  observe("p1", {"a boat", "gulls", "sky"});
  observe("p2", {std::string(401, 'x')});  // no candidate: only findable by keyword
  const agent::ToolCall c = call("search_photos_semantic", "  Boats ");
  const auto prefetch = prepare(c);
  ASSERT_TRUE(prefetch);
  EXPECT_EQ(ranked_query_, "Boats");  // trimmed, case kept
  // A photo's text is its first two usable facts joined by a newline; "sky" is the third and is
  // left out. p2's only fact is too long, so p2 is not sent at all.
  EXPECT_EQ(ranked_texts_, std::vector<std::string>{"a boat\ngulls"});
  EXPECT_EQ(budget_ms_, 3000u);
  EXPECT_EQ(prefetch->task_id, "task-1");
  EXPECT_EQ(prefetch->call_fingerprint, store::fingerprint(agent::value(c)));
  EXPECT_EQ(prefetch->scores.size(), 1u);
  EXPECT_EQ(prefetch->entries.size(), 1u);
  // The index entry holds a fingerprint of the photo id, not the id itself.
  EXPECT_EQ(prefetch->entries[0].photo, store::fingerprint(Value("p1")));

  // The time left bounds the ranking; nothing scored falls back to keywords.
  db_.exec("UPDATE agent_tasks SET elapsed_ms=600000 WHERE id='task-1'");
  // With the elapsed time this high the ranker is still called, but with a budget of 0, and a
  // prefetch is still returned.
  const auto late = prepare(c);
  ASSERT_TRUE(late);
  EXPECT_EQ(budget_ms_, 0u);
  task_.allowedPhotoIds = {"p1", "p2", "p3"};
  // The prefetch fits the call, yet without a single score search chooses the keyword mode.
  EXPECT_EQ(search(c, &*late)["mode"], "local_keyword_fallback");
}

TEST_F(SemanticPrefetchTest, NoPrefetchForReplaysSpentBudgetsBlankQueriesOrRatingFour) {
  observe("p1", {"a boat"});
  for (const char* q : {"  ", "Rating:4"}) {
    ranked_query_.reset();
    EXPECT_FALSE(prepare(call("search_photos_semantic", q)));
    EXPECT_FALSE(ranked_query_);
  }
  // A stored receipt for call-1 makes the next request a replay, so ranking again would be wasted.
  halvesta::testing::insert_receipt(db_, "task-1", "call-1", "search_photos_semantic", "{}");
  EXPECT_FALSE(prepare(call("search_photos_semantic", "boat")));
  EXPECT_FALSE(ranked_query_);
  db_.exec(std::string("UPDATE agent_tasks SET usage_json=json_set(usage_json,'$.toolCalls',40) WHERE id='task-1'"));
  // A new call id is needed here, because call-1 would already be turned away by its receipt and
  // the spent tool budget would go untested.
  EXPECT_FALSE(prepare(call("search_photos_semantic", "boat", "call-2")));
  EXPECT_FALSE(ranked_query_);

  // The budget is still spent at this point, yet the result is an error and not an empty prefetch,
  // so the task state is checked before the budget.
  db_.exec("UPDATE agent_tasks SET state='paused' WHERE id='task-1'");
  try {
    prepare(call("search_photos_semantic", "boat", "call-3"));
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "CANCELLED");
    EXPECT_EQ(e.message(), "任务已暂停或停止");
  }
}

}  // namespace photo_search_test
