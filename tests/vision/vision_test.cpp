// The vision records, the image-tool branch, the ledger's reservation, validation, settlement and
// withdrawal, and the preview repair folder, on a migrated store with task "t" of project "p"
// bound to the fake cloud's hosted observation model under a project consent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/store.h"
#include "agent/types.h"
#include "fakes/observation_answers.h"
#include "images/image_pipeline.h"
#include "policy/binding/model_binding.h"
#include "providers/conversation/tamsel_chat.h"
#include "providers/hosted_fixture.h"
#include "store/json_text.h"
#include "support/errors.h"
#include "support/plain_images.h"
#include "support/project_store.h"
#include "support/temp_dir.h"
#include "tools/tools.h"
#include "vision/ledger.h"
#include "vision/prefetch.h"
#include "vision/records.h"

namespace halvesta::testing {
namespace {

using agent::ObservationVersion;
using agent::ToolCall;
using agent::VisionPrefetch;
using agent::vision::VisionReceipt;
using json::Value;

std::string code_message(const AppError& e) { return e.code() + " " + e.message(); }

// Holds one task, one pending call and one consent with a quota of 4. The call names three photos,
// so a single full reservation fits and leaves 1, too little for another. Helpers take a store
// lease of their own, so a test must not lean on one it already holds.
class VisionTest : public ::testing::Test {
 protected:
  VisionTest() {
    db_.add_project("p", 3);
    db_.add_project("q");
    db_.add_photos("p", {"a", "b", "c"});
    db_.add_photos("q", {"z"});
    // Gives the photos distinct hashes of 64 characters: the id in hex, padded with zeros, so "a"
    // becomes 61 followed by 62 zeros. A later test puts a hash back with the same expression, so
    // the two must stay alike.
    db_.exec("UPDATE photos SET content_sha256=lower(substr(hex(id)||printf('%064d',0),1,64))");
    db_.add_task("p", "t", "running", 3);
    db_.exec(
        "UPDATE agent_tasks SET provider_id='openai',allowed_ids_json='[\"a\",\"b\",\"c\"]',budget_json='"
        "{\"maxModelTurns\":8,\"maxToolCalls\":40,\"maxDurationSeconds\":600,\"maxCloudImages\":12,"
        "\"maxCostMinorUsd\":100,\"maxContextTokens\":32000,\"maxTotalTokens\":200000,\"maxOutputTokens\":4000}' "
        "WHERE id='t'");
    identity_ = hosted_.provider->identity();
    {
    // The enclosing block ends this lease before pend() takes its own. The consent's provider is
    // derived from the same identity as the binding step, so the two agree.
    store::Lease db = db_.store().lease();
    agent::step(db, "t", "model_binding", Value(agent::model_binding::text(identity_)), "绑定");
    db.prepare("INSERT INTO privacy_consents(project_id,task_id,mode,provider,quota,used,granted_at) VALUES('p',NULL,'project',?,4,0,'2026-01-01T00:00:00+00:00')")
        .bind(1, agent::model_binding::consent_provider(identity_))
        .run();
    // SQLite keeps this value per connection, so it is read on the same lease, straight after the
    // insert.
    consent_ = db.last_insert_rowid();
    }
    pend(call_);
  }
  // The branches live outside the fixture and would carry over into the next test if they were not
  // reset.
  ~VisionTest() override { agent::tools::branches() = {}; }

  // Makes the call the task's one pending tool call, replacing whatever was pending before.
  void pend(const ToolCall& call) {
    store::Lease db = db_.store().lease();
    agent::Task task = agent::load(db, "t");
    task.pending = agent::ToolCallsOutcome{{call}};
    agent::save(db, task);
  }
  // Reads the task afresh at each use, so changes made by plain SQL in a test are seen.
  agent::Task task() {
    store::Lease db = db_.store().lease();
    return agent::load(db, "t");
  }
  // Builds a receipt that fits the store as it is now. The photo hashes cover all three requested
  // photos, whereas image versions and the uploaded count cover just those in `sent`.
  VisionReceipt receipt(const std::vector<std::string>& sent) {
    VisionReceipt r;
    r.requestId = "0b6f3c1e-8a4d-4c2b-9e1f-5a6b7c8d9e0f";
    r.identity = identity_;
    r.bodySha256 = std::string(64, 'a');
    // The hashes are copied at this moment. A photo row changed afterwards no longer matches the
    // receipt, which is how the conflict tests bring about their refusals.
    for (const char* id : {"a", "b", "c"}) r.photoHashes.emplace_back(id, db_.scalar("SELECT content_sha256 FROM photos WHERE id='" + std::string(id) + "'"));
    r.outputLimit = 1024;
    r.prefetch.kind = "inspect_photos";
    r.prefetch.requested = {"a", "b", "c"};
    for (const std::string& id : sent) r.prefetch.image_versions.push_back({id, std::string(64, '1'), "verified"});
    r.prefetch.uploaded = static_cast<std::uint32_t>(sent.size());
    r.prefetch.consent_id = consent_;
    r.prefetch.model_id = identity_.modelId;
    r.prefetch.cache_version = agent::vision::cache_version_for_tool(identity_, "inspect_photos");
    return r;
  }
  // `images` has to agree with the photos listed as sent in the receipt: the default suits three,
  // and a receipt for one photo passes 1.
  void reserve(const VisionReceipt& r, std::uint32_t images = 3, std::uint32_t estimate = 10) {
    agent::vision::reserve(db_.store(), {"t", call_, images, estimate, 50, agent::policy::RateCard::LegacyConservative, r});
  }
  std::int64_t count(const std::string& sql) { return db_.scalar_int(sql); }

  HostedFixture hosted_;
  ProjectStore db_;
  agent::model_binding::ModelIdentity identity_;
  std::int64_t consent_ = 0;
  ToolCall call_{"v1", "inspect_photos", {{"photo_ids", {"a", "b", "c"}}, {"project_id", "p"}}};
};

TEST(VisionRecords, PrefetchReadsBackFromBothFormsAndTheOptionalMembers) {
  VisionPrefetch p;
  p.kind = "compare_photos";
  p.requested = {"b", "a"};
  p.observations = {{"a", observation("a")}};
  p.image_versions = {{"a", std::nullopt, "unrecorded"}, {"b", "d1", "verified"}};
  p.uploaded = 1;
  p.dropped = {"b"};
  p.unreadable_reasons = {};
  p.tokens = 7;
  p.consent_id = 9;
  p.cost_minor_usd = 2;
  p.model_id = "m";
  p.cache_version = "v@e";
  const json::Ordered written = agent::vision::text(p);
  // The first 40 characters fix the member order, kind and then requested, and show that the
  // requested ids keep their order, "b" before "a", without being sorted.
  EXPECT_EQ(json::write(written).substr(0, 40), R"({"kind":"compare_photos","requested":["b)");
  EXPECT_EQ(agent::vision::read_prefetch(Value(written)), p);
  Value array = Value::array();
  // Drops the names and keeps the values in written order. Position alone then identifies a
  // member, so reordering the members in text() would break the reading of this form.
  for (const auto& [_, v] : written.items()) array.push_back(Value(v));
  EXPECT_EQ(agent::vision::read_prefetch(array), p);
  // Leaves out image_versions, dropped, unreadable_reasons and cache_version, and adds an unknown
  // member. The former read as empty and the latter is ignored.
  Value lean = {{"kind", "inspect_photos"}, {"requested", {"a"}}, {"observations", Value::array()}, {"uploaded", 0},
                {"tokens", 0},            {"consent_id", nullptr}, {"cost_minor_usd", 0},         {"model_id", "m"},
                {"extra", true}};
  const VisionPrefetch read = agent::vision::read_prefetch(lean);
  EXPECT_TRUE(read.image_versions.empty() && read.dropped.empty() && read.cache_version.empty() && !read.consent_id);
  // A null consent_id is accepted above, but an absent one is an error: the member is nullable,
  // not optional.
  lean.erase("consent_id");
  EXPECT_EQ(error_of([&] { agent::vision::read_prefetch(lean); }).message(), "数据契约不合法：missing field `consent_id`");
}

TEST_F(VisionTest, TheImageBranchRecordsEachObservationAndCountsCacheHits) {
  VisionPrefetch p;
  p.kind = "inspect_photos";
  p.requested = {"c", "a"};
  p.observations = {{"a", observation("a")}, {"z", observation("z")}, {"c", observation("c")}};
  p.image_versions = {{"a", "d-a", "verified"}};
  p.uploaded = 1;
  p.dropped = {"b", "x"};  // 1 − 2 stops at 0: every observation counts as a hit
  p.model_id = "m";
  p.cache_version = "ver";
  // Takes `p` by reference, so the change of p.kind further down applies to the later calls.
  auto run = [&](const ToolCall& call) {
    store::Lease db = db_.store().lease();
    agent::Task t = agent::load(db, "t");
    return agent::tools::execute(db, t, call, &p);
  };
  const Value out = run({"i1", "inspect_photos", {{"photo_ids", {"c", "a"}}, {"project_id", "p"}}});
  EXPECT_EQ(out["mode"], "vision_observed");
  EXPECT_EQ(out["cache_hits"], 3);
  EXPECT_EQ(out["requested_photo_ids"], Value({"c", "a"}));
  // The observed ids follow the order of the observations in the prefetch, while the requested ids
  // keep the order of the call. "z" is still listed here although it gets no provenance and no
  // row.
  EXPECT_EQ(out["observed_photo_ids"], Value({"a", "z", "c"}));
  EXPECT_EQ(out["provenance"].size(), 2u);  // z is not a photo of the project
  // The second entry is "c", which has no image version in the prefetch. Its row below stores a
  // null preview digest for the same reason.
  EXPECT_EQ(out["provenance"][1]["pixelVersion"], "unrecorded");
  EXPECT_EQ(out["resolutionPolicy"], "preview512");
  EXPECT_EQ(out["coverageNotice"].get<std::string>().size(), 755u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM photo_observations WHERE kind='inspect_photos' AND prompt_version='ver'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM photo_observations WHERE photo_id='c' AND preview_sha256 IS NULL"), 1);

  // The detail tool stores "inspect_photos" rows and answers the detail policy; a prefetch made
  // for another tool gives the metadata-only answer and writes nothing.
  p.kind = "inspect_photo_detail";
  const Value detail = run({"i2", "inspect_photo_detail", {{"photo_ids", {"a"}}}});
  EXPECT_EQ(detail["resolutionPolicy"], "preview1400-high-v1");
  // From two rows to four: "a" and "c" are stored again next to the earlier rows, although this
  // call names "a" alone. What gets recorded follows the prefetch, not the call's arguments.
  EXPECT_EQ(count("SELECT COUNT(*) FROM photo_observations WHERE kind='inspect_photos'"), 4);
  // p.kind is still "inspect_photo_detail", so this call does not match the prefetch.
  const Value other = run({"i3", "compare_photos", {{"photo_ids", {"a", "b"}}}});
  EXPECT_EQ(other["mode"], "mock_metadata_only");
  EXPECT_EQ(other.size(), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM photo_observations"), 4);
}

TEST_F(VisionTest, AReservationOverHalfTheQuotaLeftStillValidatesAfterSpendingIt) {
  // Three of four images: asking for fresh quota after the spend would refuse the reservation.
  const VisionReceipt r = receipt({"a", "b", "c"});
  reserve(r);
  EXPECT_EQ(count("SELECT used FROM privacy_consents"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_steps WHERE kind='vision_reserved'"), 1);
  {
    // The block gives the lease back before reserve() is called again below.
    store::Lease db = db_.store().lease();
    // Validation passes with 3 of 4 images used, since the reservation itself made that use.
    EXPECT_NO_THROW(agent::vision::validate(db, agent::load(db, "t"), call_, r));
    // A revoked consent no longer validates; a second reservation of the call is refused.
    db.exec("UPDATE privacy_consents SET revoked_at='2026-01-02T00:00:00+00:00'");
    EXPECT_EQ(code_message(error_of([&] { agent::vision::validate(db, agent::load(db, "t"), call_, r); })),
              "PERMISSION_DENIED 照片使用许可已改变，无法续接这次分析");
  }
  // The consent is revoked by now, yet the refusal names the repeated reservation: that check
  // answers first.
  EXPECT_EQ(code_message(error_of([&] { reserve(r); })), "BUDGET_EXCEEDED 视觉请求已预留，不能重复传输");
}

TEST_F(VisionTest, ReplayAnswersByTheLedgerState) {
  const VisionReceipt r = receipt({"a", "b", "c"});
  reserve(r);
  // Reserved but not settled: the request may have reached the service, so replay gives an error
  // in place of an empty result that would invite a second send.
  EXPECT_EQ(code_message(error_of([&] { agent::vision::replay(db_.store(), task(), call_); })),
            "AI_RESULT_UNKNOWN 照片分析结果尚未确认，请先查询处理结果，勿重复发送");
  // The same call id with other arguments. A stored result must not be handed to a call that asked
  // for something else.
  ToolCall other = call_;
  other.args["photo_ids"] = {"a"};
  EXPECT_EQ(code_message(error_of([&] { agent::vision::replay(db_.store(), task(), other); })),
            "IDEMPOTENCY_CONFLICT 视觉调用 ID 已用于不同参数");
  // Starts from the receipt's own prefetch, so that the settled result fits what was reserved.
  VisionPrefetch done = r.prefetch;
  done.observations = {{"a", observation("a")}};
  agent::vision::settle(5, db_.store(), "t", call_, done, 20);
  EXPECT_EQ(agent::vision::replay(db_.store(), task(), call_), done);
  // A second settlement with a cost of 9 changes nothing: there is still one settled step, and the
  // cost stays 5. That 5 also shows that the estimate of 10 from the reservation is no longer in
  // the total.
  agent::vision::settle(9, db_.store(), "t", call_, done, 20);  // settled once only
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_steps WHERE kind='vision_settled'"), 1);
  EXPECT_EQ(count("SELECT json_extract(usage_json,'$.costMinorUsd') FROM agent_tasks"), 5);
}

TEST_F(VisionTest, APaidResultWhoseReceiptNoLongerValidatesIsSettledAsFailed) {
  const VisionReceipt r = receipt({"a", "b", "c"});
  reserve(r, 3, 10);
  // Changes the content behind "b" after the receipt copied its hash, as if the photo had been
  // replaced while the request was under way.
  db_.exec("UPDATE photos SET content_sha256=printf('%064d',7) WHERE id='b'");  // re-imported meanwhile
  VisionPrefetch done = r.prefetch;
  done.observations = {{"a", observation("a")}};
  // The call throws and still leaves its record: the failed step and the cost are in the store
  // afterwards. Rolling them back with the error would lose a charge that was already made.
  EXPECT_EQ(code_message(error_of([&] { agent::vision::settle(13, db_.store(), "t", call_, done, 0); })),
            "REVISION_CONFLICT 照片版本已改变，无法续接这次分析");
  // json_type answers the text "null" for a member that holds a JSON null, but SQL NULL for an
  // absent one, which would turn the whole joined string into NULL. So the member is there and the
  // paid result was not kept.
  EXPECT_EQ(db_.scalar("SELECT json_extract(body_json,'$.status')||' '||json_extract(body_json,'$.reportedCost')||' '||"
                       "json_type(body_json,'$.prefetch') FROM agent_steps WHERE kind='vision_settled'"),
            "failed 13 null");
  // The reported 13 is charged in full, although the estimate was 10.
  EXPECT_EQ(count("SELECT json_extract(usage_json,'$.costMinorUsd') FROM agent_tasks"), 13);
  // The call is closed: a repeated call is refused by the receipt check and sends nothing.
  EXPECT_EQ(code_message(error_of([&] { agent::vision::replay(db_.store(), task(), call_); })),
            "REVISION_CONFLICT 照片版本已改变，无法续接这次分析");
  // Restores the first hash, so the receipt check passes and the failed settlement behind it
  // becomes visible.
  db_.exec("UPDATE photos SET content_sha256=lower(substr(hex(id)||printf('%064d',0),1,64)) WHERE id='b'");
  EXPECT_EQ(code_message(error_of([&] { agent::vision::replay(db_.store(), task(), call_); })),
            "BUDGET_EXCEEDED 此前视觉请求失败；已保留预算记录，不自动重传，请重新委托");
}

// `status` and `body` are what the fake service answers to the withdrawal; `state` is what the
// ledger must then record.
struct WithdrawalCase {
  int status;
  std::string body;
  std::string state;
  bool queued;  // sent with queued recovery allowed
};

class VisionWithdrawal : public VisionTest, public ::testing::WithParamInterface<WithdrawalCase> {};

// With or without queued recovery the service may still hold the request: either is withdrawn.
TEST_P(VisionWithdrawal, AnOpenRequestIsWithdrawnAndRecordedOnce) {
  const WithdrawalCase& c = GetParam();
  VisionReceipt r = receipt({"a"});
  r.allowQueuedRecovery = c.queued;
  // The queued case also has a conversation context in the store, written ahead of the
  // reservation.
  if (c.queued) {
    store::Lease db = db_.store().lease();
    db.prepare("INSERT INTO task_messages(task_id,kind,body,created_at) VALUES('t','conversation_context',?,'x')")
        .bind(1, json::write(agent::tamsel_chat::text(agent::tamsel_chat::ConversationContext{true, std::nullopt, "r", "d", {}, {}})))
        .run();
  }
  reserve(r, 1, 2);
  // The path carries the request id of the receipt, so a withdrawal aimed at any other request
  // would not be counted below.
  const std::string path = HostedFixture::path("/responses/async/") + r.requestId + "/cancel";
  // The task is still running. This call sends its request and then refuses, which accounts for
  // the first of the two requests counted at the end.
  EXPECT_EQ(code_message(error_of([&] { agent::vision::cancel_for_task(db_.store(), *hosted_.provider, "t"); })),
            "RECOVERY_ERROR 本次任务尚未取消");
  db_.exec("UPDATE agent_tasks SET state='cancelled'");
  // The answer is scripted only now, so the refused call above could not receive it.
  hosted_.fake.script("POST " + path, {c.status, c.body});
  agent::vision::cancel_for_task(db_.store(), *hosted_.provider, "t");
  agent::vision::cancel_for_task(db_.store(), *hosted_.provider, "t");  // sends and writes nothing more
  // group_concat would join several states with commas, so equality with a single state also
  // proves that one result was written.
  EXPECT_EQ(db_.scalar("SELECT group_concat(json_extract(body_json,'$.state')) FROM agent_steps WHERE "
                       "kind='vision_cancel_result'"),
            c.state);
  std::size_t sent = 0;
  for (const Recorded& rec : hosted_.fake.requests()) sent += rec.path == path;
  EXPECT_EQ(sent, 2u);  // the refused one before the cancellation, then one
}

// An unconfirmed withdrawal counts as recorded as well: the last call of the test does not try it
// again.
INSTANTIATE_TEST_SUITE_P(Answers, VisionWithdrawal,
                         ::testing::Values(WithdrawalCase{200, R"({"cancelled":true})", "cancelled", true},
                                           WithdrawalCase{200, R"({"cancelled":false})", "already_sent", true},
                                           WithdrawalCase{500, "{}", "unconfirmed", true},
                                           WithdrawalCase{200, R"({"cancelled":true})", "cancelled", false}),
                         [](const ::testing::TestParamInfo<WithdrawalCase>& info) {
                           // The state "cancelled" occurs twice, and GoogleTest needs unique names
                           // made of letters, digits and underscores, hence the suffix.
                           return info.param.state + (info.param.queued ? "" : "_without_queued_recovery");
                         });

// repair_preview_from_original answers with either a reason as text or the finished upload. `root`
// is where it works, and it must be empty after a refusal as well as after a success.
TEST(VisionRepair, ThePrivateFolderIsRemovedAndAChangedOriginalIsRefused) {
  TempDir root, files;
  const std::filesystem::path original = files.path() / "o.jpg";
  std::ofstream(original, std::ios::binary) << flat_jpeg(64, 48);
  // The digest given here is no digest at all, yet the reason is the missing file: existence is
  // looked at before content.
  auto missing = agent::vision::repair_preview_from_original(files.path() / "none.jpg", "x", false, root.path());
  EXPECT_EQ(std::get<std::string>(missing), "original_missing");
  auto changed = agent::vision::repair_preview_from_original(original, std::string(64, '0'), false, root.path());
  EXPECT_EQ(std::get<std::string>(changed), "original_changed");
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));
  // An original read again to the same digest gives the upload of its fresh preview.
  const std::string digest = images::fingerprint(original);
  auto fresh = agent::vision::repair_preview_from_original(original, digest, false, root.path());
  // Asserted, not just expected, because std::get on the next line would throw if the answer were
  // a reason.
  ASSERT_TRUE(std::holds_alternative<agent::UploadImage>(fresh));
  EXPECT_EQ(std::get<agent::UploadImage>(fresh).sha256.size(), 64u);
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

}  // namespace
}  // namespace halvesta::testing

namespace halvesta::testing {
namespace {

// Adds a readable preview for each photo, so prefetch() can go the whole way from the files
// through the reservation to the fake service and the settlement.
class VisionRequest : public VisionTest {
 protected:
  VisionRequest() {
    for (const char* id : {"a", "b", "c"}) {
      const std::filesystem::path preview = previews_.path() / (std::string(id) + ".jpg");
      std::ofstream(preview, std::ios::binary) << flat_jpeg(96, 64);
      // The path is pasted into the SQL text, so it must not contain a single quote.
      db_.exec("UPDATE photos SET preview_path='" + preview.string() + "' WHERE id='" + id + "'");
    }
  }
  // Uses the same call_ each time, so a second run within a test is a repeat of the call and is
  // answered from the ledger.
  std::optional<VisionPrefetch> run() { return agent::vision::prefetch(db_.store(), *hosted_.provider, task(), call_); }
  // Method and path form the key both for scripting an answer and for looking up the requests
  // received.
  const std::string submit_ = "POST " + HostedFixture::path("/responses/async");
  TempDir previews_;
};

TEST_F(VisionRequest, OneSubmitObservesTheSentPhotosAndAReplaySendsNothing) {
  hosted_.fake.script(submit_, {200, completed_job({"a", "b", "z"})});
  const std::optional<VisionPrefetch> p = run();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->uploaded, 3u);
  ASSERT_EQ(p->observations.size(), 2u);  // "z" was not sent
  // "c" was sent but not answered. It counts as dropped, and still as uploaded and against the
  // consent, because its image left the store.
  EXPECT_EQ(p->dropped, std::vector<std::string>{"c"});
  EXPECT_EQ(p->image_versions.size(), 3u);
  EXPECT_EQ(p->consent_id, consent_);
  // The card comes to 0.18, and rounding up charges 1.
  EXPECT_EQ(p->cost_minor_usd, 1u);  // the hosted model's card: ceil(1500 × 1.2e6 / 1e10)
  EXPECT_EQ(count("SELECT used FROM privacy_consents"), 3);
  // The inner query sorts by id, so the joined text shows the order in which the steps were
  // written: the reservation first, then the settlement.
  EXPECT_EQ(db_.scalar("SELECT group_concat(kind) FROM (SELECT kind FROM agent_steps WHERE kind LIKE 'vision%' ORDER BY id)"),
            "vision_reserved,vision_settled");
  const auto submits = hosted_.fake.requests_to(submit_);
  ASSERT_EQ(submits.size(), 1u);
  // The id sent in the header is the one stored with the reservation, so a request whose answer is
  // lost can still be asked about.
  EXPECT_EQ(submits[0].halvesta_headers.at("x-halvesta-request-id"),
            db_.scalar("SELECT json_extract(body_json,'$.hostedRequest.requestId') FROM agent_steps WHERE kind='vision_reserved'"));
  EXPECT_EQ(run(), p);  // the stored result, nothing sent
  EXPECT_EQ(hosted_.fake.requests_to(submit_).size(), 1u);
}

TEST_F(VisionRequest, AnAnswerNamingNoSentPhotoIsSettledAsFailedWithItsCost) {
  hosted_.fake.script(submit_, {200, completed_job({"z"})});
  // "z" was not sent, so nothing usable is left of the answer. The job was still paid for, and its
  // cost of 1 is kept with the failed settlement.
  EXPECT_EQ(code_message(error_of([&] { run(); })), "MODEL_UNAVAILABLE 视觉观察未引用任何请求照片，结果被丢弃");
  EXPECT_EQ(db_.scalar("SELECT json_extract(body_json,'$.status')||' '||json_extract(body_json,'$.reportedCost') FROM "
                       "agent_steps WHERE kind='vision_settled'"),
            "failed 1");
  // The second run meets the failed settlement in the ledger, so its refusal differs from the
  // first and nothing is sent.
  EXPECT_EQ(code_message(error_of([&] { run(); })), "BUDGET_EXCEEDED 此前视觉请求失败；已保留预算记录，不自动重传，请重新委托");
}

TEST_F(VisionRequest, OverTheQuotaLeftNothingIsReservedOrSent) {
  db_.exec("UPDATE privacy_consents SET used=2");  // 2 of 4 left, 3 to send
  // An empty result, not an error. The request is not cut down to the two photos that would still
  // fit.
  EXPECT_FALSE(run());
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_steps WHERE kind LIKE 'vision%'"), 0);
  EXPECT_EQ(count("SELECT used FROM privacy_consents"), 2);
  EXPECT_TRUE(hosted_.fake.requests_to(submit_).empty());
}

TEST_F(VisionRequest, AQueriedResultKeepsOnlyTheSentPhotosOnce) {
  // The submit is never answered usefully: the call stays reserved and the task is paused.
  hosted_.fake.script(submit_, {503, "{}"});
  const AppError e = error_of([&] { run(); });
  EXPECT_EQ(e.code(), "AI_RESULT_UNKNOWN");
  // The failed run returned nothing, so the request id has to come from the reservation.
  const std::string rid =
      db_.scalar("SELECT json_extract(body_json,'$.hostedRequest.requestId') FROM agent_steps WHERE kind='vision_reserved'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_steps WHERE kind='vision_transport_unconfirmed'"), 1);
  EXPECT_EQ(code_message(error_of([&] { agent::vision::query(db_.store(), *hosted_.provider, "p", "t"); })),
            "TASK_BUSY 请先暂停这次分析");
  // A running task may not be queried, as the refusal above shows, so the state is set directly.
  db_.exec("UPDATE agent_tasks SET state='paused'");
  const std::string poll = "GET " + HostedFixture::path("/responses/async/") + rid;
  hosted_.fake.script(poll, {200, json::canonical(Value{{"jobId", rid}, {"state", "PENDING"}})});
  // A pending answer settles nothing, and the same request can be polled again.
  EXPECT_EQ(agent::vision::query(db_.store(), *hosted_.provider, "p", "t").state, "pending");
  hosted_.fake.script(poll, {200, completed_job({"c", "z"}, rid)});
  const agent::VisionRecoveryView done = agent::vision::query(db_.store(), *hosted_.provider, "p", "t");
  EXPECT_EQ(done.state, "completed");
  // Counts the photos that were sent, not the single one that was observed.
  EXPECT_EQ(done.images, 3u);
  // json_extract returns an object as JSON text, which can be parsed again.
  const VisionPrefetch settled = agent::vision::read_prefetch(json::parse(
      db_.scalar("SELECT json_extract(body_json,'$.prefetch') FROM agent_steps WHERE kind='vision_settled'")));
  ASSERT_EQ(settled.observations.size(), 1u);
  EXPECT_EQ(settled.observations[0].first, "c");
  // "a" and "b" were sent without being answered, while "z" was answered without being sent and
  // appears nowhere.
  EXPECT_EQ(settled.dropped, (std::vector<std::string>{"a", "b"}));
  // The service was polled twice, but vision_result_query stands here once: repeated polls do not
  // pile up steps.
  EXPECT_EQ(db_.scalar("SELECT group_concat(kind) FROM (SELECT kind FROM agent_steps WHERE kind LIKE 'vision%' ORDER BY id)"),
            "vision_reserved,vision_transport_unconfirmed,vision_result_query,vision_settled,vision_result_recovered");
  EXPECT_EQ(db_.scalar("SELECT reason FROM agent_tasks"), "照片分析结果已找回，可继续本次任务");
  // After the settlement no open reservation is left to ask about.
  EXPECT_EQ(code_message(error_of([&] { agent::vision::query(db_.store(), *hosted_.provider, "p", "t"); })),
            "RECOVERY_ERROR 这次分析没有可查询的记录，请联系支持");
  EXPECT_EQ(hosted_.fake.requests_to(submit_).size(), 1u);
}

}  // namespace
}  // namespace halvesta::testing
