// Capability profiles, route selection, rate cards and the task-type vocabulary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/budget.h"
#include "base/digest.h"
#include "policy/capabilities.h"
#include "policy/pricing.h"
#include "policy/quality.h"
#include "policy/router.h"
#include "support/errors.h"
#include "support/temp_dir.h"

namespace halvesta::agent::policy {
namespace {

using testing::error_of;

// One text covers both a file that cannot be used and a profile that does not match the endpoint
// or model.
constexpr const char* kFileMessage = "模型能力配置无效或与当前端点/模型不符；请由部署端检查后重启，未使用默认配置代替";
// A miss in the built-in table has the same error code as a bad file, so only the message tells
// them apart.
constexpr const char* kNoRow = "当前端点与模型缺少可信能力配置；请由部署端配置后重启，任务不会自动切换服务方";

const std::vector<Capability> kAll(std::begin(kAllCapabilities), std::end(kAllCapabilities));

TEST(Capabilities, EndpointAndProfileDigests) {
  const std::string bare = endpoint_sha256("https://api.example.test/v1");
  EXPECT_EQ(bare, base::sha256_hex("https://api.example.test/v1"));
  // Surrounding white space and all trailing slashes are removed before hashing, so different
  // spellings of one endpoint share a digest.
  EXPECT_EQ(endpoint_sha256(" \thttps://api.example.test/v1///\n"), bare);
  // Nothing is left after trimming, and the empty text is hashed instead of being refused.
  EXPECT_EQ(endpoint_sha256(" / "), base::sha256_hex(""));
  const CapabilityProfile p{1, bare, "m\"1", {Capability::InstructionFollowing, Capability::Vision}};
  // The digest is taken over this exact JSON text. Capabilities are written in a fixed order with
  // vision first, whatever the order in the profile, and the quote in the model id is escaped. A
  // change to any of this would change every profile digest.
  EXPECT_EQ(p.sha256(), base::sha256_hex(R"({"version":1,"endpointSha256":")" + bare +
                                         R"(","modelId":"m\"1","capabilities":["vision","instruction_following"]})"));
  CapabilityProfile reordered = p;
  reordered.capabilities = {Capability::Vision, Capability::InstructionFollowing};
  EXPECT_EQ(reordered.sha256(), p.sha256());
  // The endpoint is normalised and the capabilities are sorted, but the model id keeps its spaces.
  EXPECT_EQ(declared("https://api.example.test/v1/", " m ", {Capability::ToolCalling, Capability::Vision}),
            (CapabilityProfile{1, bare, " m ", {Capability::Vision, Capability::ToolCalling}}));
}

TEST(Capabilities, TheBuiltInTable) {
  struct Case {
    std::string endpoint, model;
    const char* source;  // null: no row
    std::size_t count;
  };
  // Endpoints are compared after normalising, so added spaces and slashes still match, while an
  // extra /v1 makes another endpoint. Model ids are not trimmed: a trailing space loses the row.
  // The model must also belong to the endpoint, so claude-x has no row under the Gemini address.
  const Case cases[] = {
      {std::string(kOpenAiBaseUrl), "gpt-4o-mini", "official_documentation", 4},
      {" " + std::string(kOpenAiBaseUrl) + "//", "gpt-4o-mini-2024-07-18", "official_documentation", 4},
      {std::string(kOpenAiBaseUrl), "gpt-4o-mini ", nullptr, 0},
      {std::string(kDeepSeekBaseUrl), "deepseek-flash", "local_protocol_smoke", 4},
      {std::string(kDeepSeekBaseUrl) + "/v1", "deepseek-flash", nullptr, 0},
      {std::string(kAnthropicBaseUrl), "claude-", "official_documentation", 3},
      {std::string(kAnthropicBaseUrl), "Claude-3", nullptr, 0},
      {std::string(kGeminiBaseUrl), "gemini-2.0-flash", "official_documentation", 3},
      {std::string(kGeminiBaseUrl), "claude-x", nullptr, 0},
      {"", "gpt-4o-mini", nullptr, 0},
  };
  for (const Case& c : cases) {
    if (!c.source) {
      // A miss throws; there is no empty result for a caller to check.
      const AppError e = error_of([&] { builtin(c.endpoint, c.model); });
      EXPECT_EQ(e.code(), "MODEL_CAPABILITY_MISSING") << c.endpoint << c.model;
      EXPECT_EQ(e.message(), kNoRow);
      continue;
    }
    const ResolvedProfile r = builtin(c.endpoint, c.model);
    EXPECT_EQ(r.source, c.source) << c.model;
    EXPECT_EQ(r.profile.capabilities.size(), c.count) << c.model;
    EXPECT_EQ(r.profile.endpointSha256, endpoint_sha256(c.endpoint));
    // Vision sorts first when present, so tool_calling at the front shows that it is absent.
    if (c.count == 3) {
      EXPECT_EQ(r.profile.names().front(), "tool_calling");  // no vision for these
    }
  }
}

TEST(Capabilities, TheOperatorFile) {
  testing::TempDir dir;
  const std::string endpoint = "https://models.example.test/v1";
  const std::string digest = endpoint_sha256(endpoint);
  // Vision is listed twice on purpose, to show that reading removes repeats. `extra` goes in just
  // before the closing brace. An empty hash stands for the right digest, because a default
  // argument cannot use the local variable.
  const auto profile = [&](const std::string& extra, const std::string& version = "1", std::string hash = "") {
    if (hash.empty()) hash = digest;
    return R"({"version":)" + version + R"(,"endpointSha256":")" + hash +
           R"(","modelId":"m1","capabilities":["vision","tool_calling","vision"])" + extra + "}";
  };
  // Binary mode keeps the byte count exact for the size limit. The temporary stream is closed at
  // the end of its statement, so the file is complete before the path is returned.
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  };
  // Exactly 16,384 bytes with trailing white space is read; one byte more is refused.
  std::string full = profile("");
  // JSON allows white space after the object, so padding with spaces changes the size and not the
  // content.
  full.resize(16384, ' ');
  const CapabilityProfile read = from_file(write("full.json", full), endpoint + "/", "m1");
  EXPECT_EQ(read.capabilities, (std::vector<Capability>{Capability::Vision, Capability::ToolCalling}));
  // A symbolic link to a regular file is followed and gives the same profile.
  std::filesystem::create_symlink(dir / "full.json", dir / "link.json");
  EXPECT_EQ(from_file(dir / "link.json", endpoint, "m1"), read);
  std::filesystem::create_directory(dir / "folder");
  std::string upper = digest;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Each entry has one defect: a byte too many, an unknown key, another version, an uppercase
  // digest, a capability in the wrong case, a repeated key, text after the object, a directory, a
  // missing file and an empty path. All of them must end in the same error, with no partial
  // profile.
  const std::filesystem::path refused[] = {
      write("big.json", full + " "),
      write("extra.json", profile(R"(,"region":"x")")),
      write("v2.json", profile("", "2")),
      write("upper.json", profile("", "1", upper)),
      write("name.json", R"({"version":1,"endpointSha256":")" + digest + R"(","modelId":"m1","capabilities":["Vision"]})"),
      write("twice.json", R"({"version":1,"version":1,"endpointSha256":")" + digest + R"(","modelId":"m1","capabilities":[]})"),
      write("trailing.json", profile("") + "x"),
      dir / "folder",
      dir / "missing.json",
      "",
  };
  for (const auto& path : refused) {
    const AppError e = error_of([&] { from_file(path, endpoint, "m1"); });
    EXPECT_EQ(e.code(), "MODEL_CAPABILITY_MISSING") << path;
    EXPECT_EQ(e.message(), kFileMessage) << path;
  }
  // Another model, or a blank one, is refused by validation.
  EXPECT_EQ(error_of([&] { from_file(dir / "full.json", endpoint, "m2"); }).message(), kFileMessage);
  // validate is called directly with the same blank model on both sides. The two match, so the
  // refusal comes from the rule against blank ids.
  EXPECT_EQ(error_of([&] { validate({1, endpoint_sha256(endpoint), " ", {}}, endpoint, " "); }).message(), kFileMessage);
  // An empty list is a valid declaration of a model with no capabilities, not a faulty file.
  EXPECT_TRUE(from_file(write("empty.json", R"({"version":1,"endpointSha256":")" + digest +
                                               R"(","modelId":"m1","capabilities":[]})"),
                        endpoint, "m1")
                  .capabilities.empty());

  // With the variable present, even empty, the table is not consulted.
  ::setenv("CORVALEN_AI_CAPABILITY_PROFILE", "", 1);
  // The table has a row for this pair, so falling back to it would succeed and hide the bad
  // setting. The empty value has to fail like any other unusable path.
  EXPECT_EQ(error_of([&] { resolve(kOpenAiBaseUrl, "gpt-4o-mini"); }).message(), kFileMessage);
  ::setenv("CORVALEN_AI_CAPABILITY_PROFILE", (dir / "full.json").c_str(), 1);
  EXPECT_EQ(resolve(endpoint, "m1").source, "operator_declaration");
  ::unsetenv("CORVALEN_AI_CAPABILITY_PROFILE");
  // The variable belongs to the whole process, so it must be removed before this call and before
  // any later test that resolves a profile.
  EXPECT_EQ(resolve(kOpenAiBaseUrl, "gpt-4o-mini").source, "official_documentation");
}

// The fixed "V" and 12 come back in the quality label as @V(n=12).
QualityEvaluation evaluation(const std::string& provider, const std::string& model, TaskType type, double score,
                             bool hard_fail = false) {
  return {provider, model, type, "V", score, 12, hard_fail};
}

// Each request is set up so that a single rule can refuse it, and the full message is compared to
// show which one did.
TEST(Router, RefusalsAndTheirMessages) {
  const Route cloud = Route::responses("m", {"vision", "tool_calling", "structured_output", "instruction_following"});
  // The names between the two halves are all the capabilities that the task needs, not just those
  // lacking. The mock serves a plain request, yet its refusal for images still lists tool_calling
  // and instruction_following.
  const std::string missing = "当前可用提供方缺少所需能力：";
  const std::string tail = "；请检查模型能力配置，服务档位不会自动赋予能力。";
  const std::string images =
      "此任务需要图像，但当前没有云端图像授权；路由不会自动扩大授权范围。请先在授权界面明确授权，或改用本地模式。";
  const std::string region = "部署区域策略不允许当前提供方；请在设置中调整区域/驻留策略。";
  struct Case {
    const char* what;
    RouteRequest request;
    std::vector<Route> candidates;
    const char* code;
    std::string message;
  };
  RouteRequest index;
  index.taskType = TaskType::Index;
  // A generous price cap here and in the requests below keeps cost from being the reason for a
  // refusal.
  index.maxPriceUsd = 1;
  RouteRequest orchestrate_images;
  orchestrate_images.needsImages = true;
  // Consent is given, so the missing vision capability is what stops this request.
  orchestrate_images.cloudImageConsent = true;
  RouteRequest vision;
  vision.taskType = TaskType::VisionObserve;
  vision.maxPriceUsd = 1;
  RouteRequest vision_no_consent = vision;
  // The cloud route has vision and the price fits; what is missing is the consent to send images.
  vision_no_consent.needsImages = true;
  RouteRequest failed;
  failed.maxPriceUsd = 1;
  // The second evaluation has the same score and no hard fail, but it does not cancel the first.
  // One hard fail for the task type is enough to exclude the route, and the refusal uses the
  // region text.
  failed.evaluations = {evaluation("openai", "m", TaskType::AgentOrchestrate, 5, true),
                        evaluation("openai", "m", TaskType::AgentOrchestrate, 5)};
  RouteRequest resident;
  resident.maxPriceUsd = 1;
  // Only a residency demand is set, with no list of allowed regions, and that already rules out
  // the cloud route.
  resident.regionPolicy.residency = {"cn"};
  const Case cases[] = {
      {"index never routes", index, {cloud, Route::mock()}, "MODEL_CAPABILITY_MISSING", missing + "embedding_or_multimodal" + tail},
      {"no candidates", RouteRequest{}, {}, "MODEL_CAPABILITY_MISSING", missing + "tool_calling, instruction_following" + tail},
      {"the mock has no vision", orchestrate_images, {Route::mock()}, "MODEL_CAPABILITY_MISSING",
       missing + "tool_calling, instruction_following, vision" + tail},
      {"the mock cannot observe", vision, {Route::mock()}, "MODEL_CAPABILITY_MISSING",
       missing + "vision, structured_output, instruction_following" + tail},
      {"images without consent", vision_no_consent, {cloud}, "PRIVACY_REGION_REJECTED", images},
      {"an old hard fail stays", failed, {cloud}, "PRIVACY_REGION_REJECTED", region},
      {"residency without allowed regions", resident, {cloud}, "PRIVACY_REGION_REJECTED", region},
  };
  for (const Case& c : cases) {
    const AppError e = error_of([&] { router::route_candidates(c.request, c.candidates); });
    EXPECT_EQ(e.code(), c.code) << c.what;
    EXPECT_EQ(e.message(), c.message) << c.what;
    // The same request would be refused again, so the error must not invite a retry.
    EXPECT_FALSE(e.retriable()) << c.what;
  }
  EXPECT_EQ(router::route_candidates(resident, {Route::mock()}).provider, "mock");  // never refused for region
}

TEST(Router, OrderingAndTheMeasuredLabel) {
  RouteRequest req;
  req.maxPriceUsd = 1;
  const Route a = Route::responses("a", {"tool_calling", "instruction_following"});
  const Route b = Route::responses("b", {"tool_calling", "instruction_following"});
  EXPECT_EQ(router::route_candidates(req, {Route::mock(), a}).model, "a");  // unmeasured: not the mock first
  // 22 / 25 × 5 gives 4.4 for b. Route a has the higher score of 5, but for curation, so it does
  // not count for this request. Route a also comes first in the list, so b cannot win by position.
  req.evaluations = {evaluation("openai", "b", TaskType::AgentOrchestrate, 22.0 / 25 * 5),
                     evaluation("openai", "a", TaskType::Curation, 5)};
  const Route chosen = router::route_candidates(req, {a, b});
  EXPECT_EQ(chosen.model, "b");  // only b is measured for this task type
  // The label holds the score, the evaluation's version and its sample count.
  EXPECT_EQ(chosen.quality, "measured:4.4@V(n=12)");
  EXPECT_EQ(router::route_candidates(req, {a}).quality, "unmeasured");
}

TEST(Router, ThePriceCap) {
  const Route cloud = Route::responses("m", {"tool_calling", "instruction_following"});
  RouteRequest req;
  // The cap equals the route's price of 0.02 and is accepted, so the limit is inclusive.
  req.maxPriceUsd = 0.02;
  EXPECT_EQ(router::route_candidates(req, {cloud}).model, "m");
  req.maxPriceUsd = 0.019;
  const AppError e = error_of([&] { router::route_candidates(req, {cloud}); });
  const std::optional<budget::BudgetIssue> i = budget::issue(e);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->kind, budget::LimitKind::Cost);
  EXPECT_EQ(i->used, 0u);
  EXPECT_EQ(i->requested, 2u);
  // The issue is given in whole cents, and the cap is rounded down: 0.019 becomes 1, against 2
  // requested.
  EXPECT_EQ(i->limit, 1u);
  EXPECT_EQ(i->stage, "model");
  // A cost of 49 cents leaves 0.01 under the 0.5 ceiling, whatever the budget.
  EXPECT_DOUBLE_EQ(router::max_price_usd(10000, 49, false), 0.5 - 0.49);
  req.maxPriceUsd = router::max_price_usd(10000, 49, false);
  // The remaining 0.01 is less than the route's 0.02, so the computed cap really stops the route.
  EXPECT_EQ(error_of([&] { router::route_candidates(req, {cloud}); }).code(), "BUDGET_EXCEEDED");
  // With 50 cents spent nothing is left under the ceiling, and the result is exactly 0.
  EXPECT_EQ(router::max_price_usd(10000, 50, false), 0.0);
  // A budget below the ceiling sets the cap itself: 7 cents with nothing spent gives 0.07.
  EXPECT_EQ(router::max_price_usd(7, 0, true), 0.07);
  // Whole cents stay whole although 0.29 × 100 is 28.999… in floating point.
  Route dear = cloud;
  dear.priceUsd = 0.3;
  req.maxPriceUsd = 0.29;
  const std::optional<budget::BudgetIssue> whole = budget::issue(error_of([&] { router::route_candidates(req, {dear}); }));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->requested, 30u);
  EXPECT_EQ(whole->limit, 29u);
  // needsImages stays unset, so consent is not asked for and the price alone causes the refusal.
  // The task type makes the stage "vision" instead of "model".
  RouteRequest vision = req;
  vision.taskType = TaskType::VisionObserve;
  vision.maxPriceUsd = 0.01;
  const Route seeing = Route::responses("m", {"vision", "structured_output", "instruction_following"});
  EXPECT_EQ(budget::issue(error_of([&] { router::route_candidates(vision, {seeing}); }))->stage, "vision");
  EXPECT_EQ(router::route_candidates(RouteRequest{}, {Route::mock()}).provider, "mock");  // price 0 always passes
}

TEST(Router, CandidatesByProvider) {
  RouteRequest req;
  req.maxPriceUsd = 1;
  // Filled by position; the last value is the price in US dollars, within the cap of 1 set above.
  const Route gemini{"gemini", "gemini-2.0-flash", "unknown", "unmeasured", {"tool_calling", "instruction_following"}, 0.02};
  EXPECT_EQ(router::route_for_provider(req, "gemini", gemini).provider, "gemini");
  // The configured route belongs to another provider and must not be used as a substitute, so no
  // candidate is left.
  EXPECT_EQ(error_of([&] { router::route_for_provider(req, "anthropic", gemini); }).code(), "MODEL_CAPABILITY_MISSING");
  // The mock needs no configured route, so the one passed in is ignored.
  EXPECT_EQ(router::route_for_provider(req, "mock", gemini), Route::mock());
  // An unknown provider name ends like a missing route and never falls back to the mock.
  EXPECT_EQ(error_of([&] { router::route_for_provider(req, "other", gemini); }).code(), "MODEL_CAPABILITY_MISSING");
}

// The reservation is worked out before a call, from the estimated input and the largest output the
// budget allows.
TEST(Pricing, Reservation) {
  struct Case {
    const char* provider;
    RateCard card;
    std::uint32_t in, out, expected;
  };
  // Providers other than openai reserve 0 on either card. The default card takes one cent per 1000
  // tokens, rounded up, so 1000 gives 1 and 1001 gives 2. The sum of input and output stops at the
  // 32-bit maximum: 4294967295 tokens give 4294968, where a wrapped sum would give about 16. The
  // per-million card also rounds up to whole cents.
  const Case cases[] = {
      {"mock", RateCard::LegacyConservative, 5000, 5000, 0},
      {"anthropic", RateCard::DeepSeekFlashPeak, 5000, 5000, 0},
      {"gemini", RateCard::LegacyConservative, 5000, 5000, 0},
      {"openai", RateCard::LegacyConservative, 1, 0, 1},
      {"openai", RateCard::LegacyConservative, 1000, 0, 1},
      {"openai", RateCard::LegacyConservative, 1001, 0, 2},
      {"openai", RateCard::LegacyConservative, 0, 0, 0},
      {"openai", RateCard::LegacyConservative, 4294967295u, 16000, 4294968},
      {"openai", RateCard::DeepSeekFlashPeak, 10000, 128, 1},
      {"openai", RateCard::DeepSeekFlashPeak, 0, 16000, 2},
  };
  for (const Case& c : cases) {
    Task t;
    t.providerId = c.provider;
    t.budget.maxOutputTokens = c.out;
    EXPECT_EQ(pricing::reservation(c.card, t, c.in), c.expected) << c.provider << " " << c.in << "+" << c.out;
  }
  EXPECT_EQ(parse_rate_card("deepseek_flash_peak20261016"), RateCard::DeepSeekFlashPeak);
  EXPECT_EQ(name(RateCard::LegacyConservative), "legacy_conservative");
  // Names are matched by case, and an unknown card gives an empty result instead of an error.
  EXPECT_FALSE(parse_rate_card("Legacy_conservative"));
}

TEST(Quality, TaskTypes) {
  EXPECT_EQ(parse_task_type("curation"), TaskType::Curation);
  EXPECT_EQ(name(TaskType::ReviewSummary), "review_summary");
  // Unlike rate cards, an unknown task type throws, and the message repeats the rejected name as
  // it was given.
  const AppError e = error_of([] { parse_task_type("Curation"); });
  EXPECT_EQ(e.code(), "VALIDATION_ERROR");
  EXPECT_EQ(e.message(), "未知任务类型：Curation");
}

}  // namespace
}  // namespace halvesta::agent::policy
