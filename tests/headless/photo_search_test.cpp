// Photo search and photo judgments through halvesta-headless with the scripted model: a
// conversation of the local engine (no account signed in) asks for "search_photos",
// "search_photos_semantic" and "explain_photo_judgment" over observation rows stored as the image
// tools store them, and the receipts in `tool_calls` hold what each call answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>

#include "agent/types.h"
#include "knowledge/semantic_index.h"
#include "scripted_harness.h"
#include "store/domain.h"
#include "store/json_text.h"
#include "support/plain_images.h"
#include "vision/observations/upload_compress.h"

namespace photo_search_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

namespace {

// Spliced unquoted into the StartConversation request that converse builds, so it has to stay one
// complete JSON object. With maxCloudImages at 0 the run has no image uploads to spend, and the
// searches have to answer from the stored rows.
constexpr const char* kPhotoSearchBudget =
    R"({"maxModelTurns":8,"maxToolCalls":60,"maxDurationSeconds":600,"maxCloudImages":0,"maxCostMinorUsd":0,)"
    R"("maxContextTokens":32000,"maxTotalTokens":200000,"maxOutputTokens":4000})";
// The version observe gives its rows. It must come back unchanged as cache_version in a search's
// evidence, and seen() puts it in the provenance of the receipts it makes.
const std::string kCacheVersion = "m3-vision-5-upload512-q75@" + std::string(64, 'e');
const std::string kEarlier = std::string(64, '0');  // a content the photos no longer have

// 64 characters for a one-digit i: content_of(3) is 63 c's and a 3. It cannot equal kEarlier,
// which is all zeros, so a row of the earlier content fails to match the photo's current one.
std::string content_of(int i) { return std::string(63, 'c') + std::to_string(i); }

// Seeds one project of five photos and their observation rows before any command runs. A test then
// plays a scripted conversation with converse and reads what each call answered through result, by
// the call id it chose itself.
class HeadlessPhotoSearch : public ScriptedHarness {
 protected:
  HeadlessPhotoSearch() : ScriptedHarness("halvesta-photo-search") {
    const std::filesystem::path preview = home.path() / "ph1-preview.jpg";
    std::ofstream(preview, std::ios::binary) << flat_jpeg(64, 48);
    // The digest is of the compressed upload made from the preview, not of the preview file's own
    // bytes. A judgment on ph1 counts as verified when its receipt carries this value.
    upload_digest_ = agent::compress_profile(preview, false).sha256;
    store::Store s = store::Store::open(database());
    store::Lease db = s.lease();
    ProjectRow project;
    project.id = "p";
    insert_project(db, project);
    // Listing order: by rating, then import order.
    const int ratings[] = {5, 4, 3, 0, 4};
    // The ratings make the listing order ph1 (5), ph2 (4), ph5 (4), ph3 (3), ph4 (0); ph2 comes
    // before ph5 because it was imported first.
    for (int i = 1; i <= 5; ++i) {
      PhotoRow photo;
      photo.id = "ph" + std::to_string(i);
      photo.project_id = "p";
      photo.import_index = i;
      photo.filename = "frame" + std::to_string(i) + ".jpg";
      photo.rating = ratings[i - 1];
      photo.content_sha256 = content_of(i);
      // The judgment test works on ph1 alone, so it is the one photo that needs a preview file on
      // the disk.
      if (i == 1) photo.preview_path = preview.string();
      insert_photo(db, photo);
    }
    // ph2's only observation is of an earlier content; ph3's older one is superseded; ph4 has none.
    observe(db, "ph1", content_of(1), {"A red BOAT at the harbour", "gulls"});
    observe(db, "ph2", kEarlier, {"a boat on the quay"});
    // The order of these two rows matters: the next one, for the same photo and content, is newer
    // and takes this one's place. Swapped, ph3 would turn up in the search for boats.
    observe(db, "ph3", content_of(3), {"a boat"});
    observe(db, "ph3", content_of(3), {"a dog asleep on the harbour steps"});
    // Here "boat" occurs just as part of "boats", so finding ph5 shows that the keyword is matched
    // inside a word.
    observe(db, "ph5", content_of(5), {"two boats moored side by side"});
  }
  // One observation row as the image tools write it.
  static void observe(store::Lease& db, const std::string& photo, const std::string& hash,
                      const std::vector<std::string>& facts) {
    const Value entry = {{"photo_id", photo}, {"visible_facts", facts}, {"interpretation", "安静"},
                         {"uncertainty", "逆光"}};
    // The preview digest is left NULL. Searches still count such a row as valid; it is a judgment
    // that needs the digest, and its receipts are made separately by seen().
    db.prepare("INSERT INTO photo_observations(photo_id,photo_hash,model_id,prompt_version,kind,observation_json,"
               "preview_sha256,created_at) VALUES(?,?,'m',?,'inspect_photos',?,NULL,?)")
        .bind(1, photo)
        .bind(2, hash)
        .bind(3, kCacheVersion)
        .bind(4, json::canonical(entry))
        .bind(5, store::timestamp())
        .run();
  }
  // Takes the arguments by value and adds the project to them, so callers give just what is
  // particular to their call. The id becomes the key under which result finds the receipt.
  static Value call(const std::string& id, const std::string& name, Value args) {
    args["project_id"] = "p";
    return {{"callId", id}, {"name", name}, {"args", std::move(args)}};
  }
  // A limit of 10 is above the five photos seeded, so it cuts no result short and the tests can
  // compare whole lists.
  static Value search(const std::string& id, const std::string& name, const std::string& query) {
    return call(id, name, {{"query", query}, {"limit", 10}});
  }
  // Each round is one batch of calls, then the run ends without an action.
  static std::string script(const std::vector<Value>& batches) {
    Value rounds = Value::array();
    // One round per batch: calls that must see what earlier calls stored belong in a later batch,
    // not later in the same one.
    for (const Value& calls : batches) rounds.push_back({{"outcome", {{"kind", "tool_calls"}, {"calls", calls}}}});
    // This closing round lets the task reach "completed". With no batches at all, as in
    // script({}), it is the single round.
    rounds.push_back({{"outcome", {{"kind", "no_action"}, {"reason", "完"}}}});
    return Value{{"*", rounds}}.dump();
  }
  // A conversation over every photo of the project, its id.
  std::string converse(const std::vector<Value>& batches) {
    const auto replies = run({R"({"id":1,"cmd":"agent_request","args":{"request":{"requestId":"r1","projectId":"p",)"
                              R"("command":{"type":"StartConversation","goal":"找照片","selectedPhotoIds":[],)"
                              R"("focusPhotoIds":[],"targetCount":2,"sourceBoard":null,"budget":)" +
                              std::string(kPhotoSearchBudget) + "}}}}"},
                             script(batches));
    const Value& reply = replies.at(1);
    // An expectation and not an assertion, since gtest's fatal assertions cannot be used in a
    // function that returns a value. The reply is printed to show why the start was refused.
    EXPECT_TRUE(reply["resolve"]["ok"].get<bool>()) << reply;
    return reply["resolve"]["data"].value("taskId", "");
  }
  // The receipt of a call: its result, or "CODE message" of its error.
  Value result(const std::string& call_id) {
    // Looked up by call id alone, without the task, so a test must not use the same id for two
    // calls.
    const std::string text = scalar("SELECT result_json FROM tool_calls WHERE call_id='" + call_id + "'");
    // scalar gives "none" when there is no row. Turning it into "not run" makes a call that left
    // no receipt fail the comparison with a readable text instead of a parse error.
    if (text == "none") return "not run";
    const Value r = json::parse(text);
    return r["ok"].get<bool>() ? r["result"]
                               : Value(r["error"]["code"].get<std::string>() + " " + r["error"]["message"].get<std::string>());
  }
  // The highest id is the photo's newest observation, the one a search quotes. It comes as text,
  // so a comparison with the JSON number needs std::stoll.
  std::string observation_id(const std::string& photo) {
    return scalar("SELECT MAX(id) FROM photo_observations WHERE photo_id='" + photo + "'");
  }
  std::string upload_digest_;
};

// Keeps the order of the answer, because the tests check the ranking as well as which photos were
// found.
std::vector<std::string> photo_ids(const Value& result) {
  std::vector<std::string> out;
  for (const Value& p : result["photos"]) out.push_back(p["photo_id"]);
  return out;
}

}  // namespace

TEST_F(HeadlessPhotoSearch, SearchFindsPhotosByTheirCachedFactsOfTheCurrentContent) {
  // Four calls in one batch, each showing one rule: a rating filter, a keyword with outer spaces
  // and capitals, a query of white space alone, and a sentence that no cached fact contains.
  const std::string task = converse({{search("rating", "search_photos", "rating:4"),
                                      search("boat", "search_photos", "  BOAT "),
                                      search("blank", "search_photos", " \t "),
                                      search("semantic", "search_photos_semantic", "a dog sleeping on stone steps")}});
  // The blank query is refused within its own receipt; the task around it still completes.
  EXPECT_EQ(scalar("SELECT state FROM agent_tasks WHERE id='" + task + "'"), "completed");

  // The highly rated in listing order, from metadata alone: the cache is not read.
  const Value rating = result("rating");
  // "rating:4" means four or more: ph1 has 5, ph2 and ph5 have 4, while ph3 with 3 and ph4 with 0
  // stay out. ph2 belongs here although its observation is out of date.
  EXPECT_EQ(photo_ids(rating), (std::vector<std::string>{"ph1", "ph2", "ph5"})) << rating;
  for (const Value& p : rating["photos"]) EXPECT_FALSE(p.contains("match_sources")) << p;
  EXPECT_EQ(rating["cache_coverage"], Value({{"examined", 0}, {"valid", 0}, {"scan_limit", 500}, {"limited", false}}));

  // The trimmed, lower-cased query in a cached fact; ph2's boat was seen in an earlier content and
  // ph3's in an observation superseded since.
  const Value boat = result("boat");
  EXPECT_EQ(photo_ids(boat), (std::vector<std::string>{"ph1", "ph5"})) << boat;
  EXPECT_EQ(boat["photos"][0]["match_sources"], Value({"cached_visual_fact"}));
  // The evidence quotes the matching fact alone: ph1's other fact, "gulls", is left out. The fact
  // keeps its capitals, since lower-casing serves the comparison and not the answer.
  EXPECT_EQ(boat["photos"][0]["visual_evidence"],
            Value({{"source", "cached_model_observation"}, {"observation_id", std::stoll(observation_id("ph1"))},
                   {"model_id", "m"}, {"cache_version", kCacheVersion}, {"kind", "inspect_photos"},
                   {"visible_facts", {"A red BOAT at the harbour"}}, {"uncertainty", "逆光"},
                   {"human_preference_evidence", false}}));
  EXPECT_EQ(boat["photos"][1]["visual_evidence"]["visible_facts"], Value({"two boats moored side by side"}));
  // The three examined are the current observations of ph1, ph3 and ph5. ph2's row of an earlier
  // content, ph3's superseded row and ph4, which has none, do not count.
  EXPECT_EQ(boat["cache_coverage"], Value({{"examined", 3}, {"valid", 3}, {"scan_limit", 500}, {"limited", false}}));
  EXPECT_EQ(boat["new_uploads"], 0);

  // result joins the code and the message of an error with a space, so this one string checks
  // both.
  EXPECT_EQ(result("blank"), "VALIDATION_ERROR 检索关键词不能为空白");

  // No keyword hit: every eligible photo ranked by the similarity of its cached facts, the closest
  // (ph3's dog) first.
  const Value semantic = result("semantic");
  EXPECT_EQ(semantic["mode"], "local_hybrid_sentence_embeddings") << semantic;
  const std::vector<std::string> ranked = photo_ids(semantic);
  ASSERT_EQ(ranked.size(), 3u) << semantic;
  EXPECT_EQ(ranked[0], "ph3");
  // The order of ph1 and ph5 is left open: neither fact is about the dog, and the test should not
  // depend on which scores slightly higher.
  EXPECT_EQ(std::set<std::string>(ranked.begin(), ranked.end()), (std::set<std::string>{"ph1", "ph3", "ph5"}));
  // Starting at 2.0 lets the first photo pass the comparison. After it each similarity may equal
  // the one before but not exceed it.
  double previous = 2.0;
  for (const Value& p : semantic["photos"]) {
    EXPECT_EQ(p["match_sources"], Value({"semantic_cached_visual_fact"})) << p;
    const double similarity = p["visual_evidence"]["semantic_similarity"].get<double>();
    EXPECT_LE(similarity, previous) << p;
    previous = similarity;
  }
  const Value& report = semantic["semantic_retrieval"];
  EXPECT_EQ(report["status"], "available") << report;
  EXPECT_EQ(report["provider"], "local_hashed_ngrams");
  EXPECT_EQ(report["language"], "en");
  EXPECT_EQ(report["candidates"], 3);
  EXPECT_EQ(report["index_write"], "stored");
  EXPECT_EQ(report["index_entries"], 3);
  EXPECT_EQ(scalar("SELECT summary FROM agent_steps WHERE kind='tool' AND json_extract(body_json,'$.name')="
                   "'search_photos_semantic'"),
            "返回 3 张范围内语义候选；本地文本向量，不新增读图或上传");

  // The vectors are kept in the project's file beside the database, one per photo ranked.
  namespace si = agent::knowledge::semantic_index;
  // The index is found from the database's path and the project id, the way the engine places it,
  // so the test does not spell out a file name.
  const si::Loaded index = si::load(si::path_for(database(), "p"));
  ASSERT_EQ(index.status, "loaded");
  std::set<std::string> photos;
  for (const si::Entry& e : index.index.entries) photos.insert(e.photo);
  // Entries name their photo by a fingerprint of its id and not by the id itself, so the expected
  // ids go through the same function.
  EXPECT_EQ(photos, (std::set<std::string>{store::fingerprint(Value("ph1")), store::fingerprint(Value("ph3")),
                                           store::fingerprint(Value("ph5"))}));
  // The set above would hide two entries for one photo; the plain count shows there are none.
  EXPECT_EQ(index.index.entries.size(), 3u);
}

// Runs in two halves: the task stops at a question, image receipts are written into its database
// rows by hand, and the answer then resumes it with the judgment calls. Each refusal is paired
// with a receipt that breaks one condition.
TEST_F(HeadlessPhotoSearch, AJudgmentIsBoundToAVisionReceiptOfTheTaskAndItsPixels) {
  // The first round leaves a search receipt and waits for an answer; meanwhile the task gains the
  // receipts of its image tool calls.
  const std::string task = converse({{search("listed", "search_photos", "rating:4"),
                                      call("ask", "request_feedback", {{"question", "解释哪张？"}, {"options", {"第一张"}}})}});
  // An assertion, because the feedback sent below needs a task that is waiting for it.
  ASSERT_EQ(scalar("SELECT state FROM agent_tasks WHERE id='" + task + "'"), "needs_input");
  // Writes an inspect_photos receipt for ph1 with the given content hash and preview digest.
  // Without a digest the provenance holds null and says "unrecorded". The two facts, at index 0
  // and 1, are the ones the judgments refer to.
  auto seen = [&](const std::string& call_id, const std::string& hash, const std::optional<std::string>& preview) {
    const Value result = {
        {"photos", {{{"photo_id", "ph1"}, {"name", "frame1.jpg"}, {"status", "undecided"}, {"rating", 5}, {"note", ""}}}},
        {"mode", "vision_observed"},
        {"uploaded_images", 1},
        {"cache_hits", 0},
        {"observations", {{{"photo_id", "ph1"}, {"visible_facts", {"A red BOAT at the harbour", "gulls"}},
                           {"interpretation", "安静"}, {"uncertainty", "逆光"}}}},
        {"provenance", {{{"photo_id", "ph1"}, {"photo_hash", hash}, {"model_id", "m"}, {"prompt_version", kCacheVersion},
                         {"preview_sha256", preview ? Value(*preview) : Value(nullptr)},
                         {"pixelVersion", preview ? "verified" : "unrecorded"}}}},
        {"requested_photo_ids", {"ph1"}},
        {"observed_photo_ids", {"ph1"}},
        {"unobserved_photo_ids", Value::array()},
        {"unreadable_photo_ids", Value::array()}};
    // Opened for each receipt and let go when the lambda returns, so the store is not held here
    // when the task is resumed.
    store::Store s = store::Store::open(database());
    store::Lease db = s.lease();
    const agent::ToolResult receipt{call_id, true, result, std::nullopt, {}, 3, 0};
    db.prepare("INSERT INTO tool_calls VALUES(?,?,'inspect_photos',?,?)")
        .bind(1, task)
        .bind(2, call_id)
        .bind(3, std::string(64, 'f'))
        .bind(4, store::encode(agent::text(receipt)))
        .run();
  };
  // Three receipts that differ in one thing each: this one fits the photo as it is, "old" has the
  // hash of an earlier content, and "undigested" lacks the preview digest.
  seen("seen", content_of(1), upload_digest_);
  seen("old", kEarlier, upload_digest_);
  seen("undigested", content_of(1), std::nullopt);

  // The default asks for fact 1 before fact 0, so that the answer shows whether the order asked
  // for is kept.
  auto explain = [](const std::string& id, const std::string& receipt, Value indices = {1, 0}) {
    return call(id, "explain_photo_judgment",
                {{"photo_id", "ph1"}, {"observation_call_id", receipt}, {"fact_indices", std::move(indices)},
                 {"judgment", "克制"}, {"reasoning", "船在留白里"}, {"knowledge_refs", Value::array()},
                 {"uncertainty", "颜色可能失真"}});
  };
  // The first round was the batch that asked.
  const std::string resumed = script({Value::array(),
                                      {explain("verified", "seen"), explain("missing", "nobody"),
                                       explain("not-vision", "listed"), explain("changed", "old"),
                                       explain("unrecorded", "undigested"), explain("past-end", "seen", {2})}});
  // The answer resumes the waiting task. The empty first round of the script stands in for the
  // round already played, and the one after it makes the six judgment calls.
  run({R"({"id":2,"cmd":"agent_request","args":{"request":{"requestId":"r2","projectId":"p","command":{"type":"SubmitFeedback","taskId":")" +
       task + R"(","answer":"第一张"}}}})"},
      resumed);
  EXPECT_EQ(scalar("SELECT state FROM agent_tasks WHERE id='" + task + "'"), "completed");

  const Value verified = result("verified");
  std::vector<std::string> keys;
  for (const auto& [k, _] : verified.items()) keys.push_back(k);
  // The whole list of members is compared, so a member added to or dropped from a judgment has to
  // be changed here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"facts", "imageStatusAtJudgment", "inference", "judgment", "methods",
                                            "notice", "observationCallId", "observationUncertainty", "photoId",
                                            "provenance", "reasoning", "uncertainty"}))
      << verified;
  EXPECT_EQ(verified["imageStatusAtJudgment"], "verified");
  EXPECT_EQ(verified["notice"], "回执绑定只证明引用来路，不证明观察、推理或审美判断正确；方法不是照片的视觉证据。");
  // Asked for as 1, 0 and returned as 1, 0: each fact carries its index in the observation, not
  // its place in this list.
  EXPECT_EQ(verified["facts"], Value::array({{{"index", 1}, {"text", "gulls"}}, {{"index", 0}, {"text", "A red BOAT at the harbour"}}}));
  EXPECT_EQ(verified["observationCallId"], "seen");
  EXPECT_EQ(verified["provenance"]["preview_sha256"], upload_digest_);
  EXPECT_EQ(scalar("SELECT summary FROM agent_steps WHERE kind='tool' AND json_extract(body_json,'$.call.callId')='verified'"),
            "记录单张判断及其观察、方法出处；解释仍为推断");

  struct Refusal {
    // The id of the judgment call that was refused, which is not the id of the observation it
    // cited: "changed" cited "old", and "past-end" cited "seen".
    const char* call;
    std::string answer;
  };
  // In turn: no receipt has the id; the receipt is of a search; its content hash is not the
  // photo's; it has no preview digest; and index 2 is asked of two facts, where 0 and 1 exist.
  const Refusal refusals[] = {
      {"missing", "JUDGMENT_RECEIPT_MISSING 本任务里没有这个编号的工具回执；请先用 inspect_photos 观察这张照片，再引用它返回的编号。"},
      {"not-vision",
       "JUDGMENT_RECEIPT_NOT_VISION 这个编号的回执不是照片观察；请引用 inspect_photos、compare_photos 或 inspect_photo_detail 的回执。"},
      {"changed", "JUDGMENT_ORIGINAL_CHANGED 自这次观察之后原图内容已经改变，旧观察不再对应当前画面；请重新观察这张照片。"},
      {"unrecorded",
       "JUDGMENT_PIXEL_UNRECORDED 这次观察没有记录预览字节指纹（旧缓存），无法核对像素；请用本轮重新观察得到的回执。"},
      {"past-end", "JUDGMENT_FACT_INDEX 这次观察的可见事实共 2 条，序号从 0 到 1；请只引用其中真实存在的条目。"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(result(r.call), r.answer) << r.call;
}

TEST_F(HeadlessPhotoSearch, SemanticSearchNamesItsEncoderAndKeepsItsVectorsInTheIndexFile) {
  const std::string dog = "a dog sleeping on stone steps";
  // "again" stands in a second batch so that the vectors of "first" are in the index file when it
  // runs. The French sentence is long enough to be told from English.
  const std::string task = converse({{search("first", "search_photos_semantic", dog),
                                      search("french", "search_photos_semantic",
                                             "Un chien endormi sur les marches de pierre du vieux port, au soleil du matin")},
                                     {search("again", "search_photos_semantic", dog)}});
  EXPECT_EQ(scalar("SELECT state FROM agent_tasks WHERE id='" + task + "'"), "completed");

  // The local encoder by name; the second search of the same photos reads every vector stored.
  const Value first = result("first")["semantic_retrieval"];
  EXPECT_EQ(first["provider"], "local_hashed_ngrams") << first;
  EXPECT_EQ(first["quality"], "unmeasured");
  EXPECT_EQ(first["language"], "en");
  EXPECT_EQ(first["dimensions"], 512);
  EXPECT_EQ(first["revision"], 1);
  // No index exists yet, so the vectors of ph1, ph3 and ph5 are all made new; the second search
  // below turns this round, with 3 hits and 0 generated.
  EXPECT_EQ(first["cache_hits"], 0);
  EXPECT_EQ(first["generated"], 3);
  const Value again = result("again")["semantic_retrieval"];
  EXPECT_EQ(again["index_read"], "loaded") << again;
  EXPECT_EQ(again["cache_hits"], 3);
  EXPECT_EQ(again["generated"], 0);
  // Vectors read back from the file must rank the photos just as the freshly made ones did.
  EXPECT_EQ(photo_ids(result("again")), photo_ids(result("first")));
  const Value french = result("french")["semantic_retrieval"];
  // A query in an unsupported language is reported as a status with a null language, not as an
  // error of the call, and the encoder is still named.
  EXPECT_EQ(french["status"], "unsupported_language") << french;
  EXPECT_TRUE(french["language"].is_null());
  EXPECT_EQ(french["provider"], "local_hashed_ngrams");

  // The file: "semantic-v1-" and 64 hex digits, owner-only, the compact envelope whose checksum
  // is that of its data.
  namespace si = agent::knowledge::semantic_index;
  const std::optional<std::filesystem::path> file = si::path_for(database(), "p");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->parent_path(), database().parent_path() / "cache");
  const std::string name = file->filename().string();
  // 12 characters of prefix, 64 digits and 5 of ".json" make 81.
  ASSERT_EQ(name.size(), std::string("semantic-v1-.json").size() + 64) << name;
  EXPECT_EQ(name.substr(0, 12), "semantic-v1-");
  // The search starts behind the prefix. The first character that is no lower-case hex digit must
  // be the dot at 12 + 64 = 76; an earlier one would mean a shorter or different digest.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 12), 12u + 64);
  EXPECT_EQ(std::filesystem::status(*file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream in(*file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const si::Loaded stored = si::load(file);
  ASSERT_EQ(stored.status, "loaded");
  EXPECT_EQ(stored.index.entries.size(), 3u);
  // Writing the loaded index out again gives the same bytes, so loading loses nothing and the text
  // has one fixed form.
  EXPECT_EQ(text, si::envelope_text(stored.index));
  EXPECT_EQ(text.substr(0, 13), R"({"checksum":")");
  EXPECT_EQ(json::parse(text)["checksum"], si::checksum(stored.index));

  // Purging the observation cache leaves the empty index, which loads.
  const auto replies = run({R"({"id":1,"cmd":"execute_memory_command","args":{"request":{"requestId":"m1","projectId":"p",)"
                            R"("command":{"type":"PurgeObservationCache"}}}})"},
                           script({}));
  EXPECT_EQ(replies.at(1)["resolve"]["ok"], true) << replies.at(1);
  std::ifstream purged_in(*file, std::ios::binary);
  const std::string purged((std::istreambuf_iterator<char>(purged_in)), std::istreambuf_iterator<char>());
  // The checksum is left out of this comparison; that it fits the empty data is shown by the load
  // below, which still answers "loaded".
  EXPECT_EQ(json::parse(purged)["data"], json::parse(R"({"entries":[],"profile":null,"version":1})")) << purged;
  const si::Loaded empty = si::load(file);
  EXPECT_EQ(empty.status, "loaded");
  EXPECT_TRUE(empty.index.entries.empty());
  // The null profile in the file is read back as no profile at all, so the emptied index is tied
  // to no encoder.
  EXPECT_FALSE(empty.index.profile);
}

}  // namespace photo_search_test
