// The provider interface's defaults, the OpenAI-style provider's configuration, hosted variant,
// account binding, identity, route, rate card and capability check, and the Anthropic and Gemini
// configuration from the environment.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/fake_cloud.h"
#include "policy/capabilities.h"
#include "providers/mock.h"
#include "providers/native.h"
#include "providers/openai.h"
#include "support/errors.h"
#include "support/scoped_env.h"

namespace halvesta::agent::providers {
namespace {

using testing::error_of;

// Keeps a null pointer apart from an empty string: null stands for an unset variable, "" for one
// that is set but empty.
std::optional<std::string> opt(const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; }

// The credential store starts empty, so there is no session. The origin shows up again in the
// hosted provider's base URL.
std::shared_ptr<cloud::CloudAuth> signed_out(const std::string& origin = "http://127.0.0.1:9") {
  return cloud::CloudAuth::create(origin, "app.test", std::make_shared<testing::MemoryCredentials>());
}

// Saves a session record directly, so no sign-in exchange takes place. Of the user's fields, the
// tests look at the id alone.
std::shared_ptr<cloud::CloudAuth> signed_in(const std::string& user) {
  auto c = signed_out();
  cloud::Record record;
  record.session = cloud::Session{"token", cloud::CloudUser{user, "a@example.com", "A", std::nullopt}};
  c->save(record);
  return c;
}

// Overrides generate and nothing else, so a call of generate_metered reaches the interface's
// default.
struct Fixed : ModelProvider {
  ModelOutcome generate(const ModelTurnRequest&) const override { return NoActionOutcome{"done"}; }
};

TEST(ModelProvider, Defaults) {
  // The loop calls through the base pointer and owns the objects, deleting each at the end of its
  // pass. The EXPECT checks do not leave the loop on failure, so the delete is still reached.
  for (const ModelProvider* p : std::initializer_list<const ModelProvider*>{
           new MockProvider(), new OpenAiProvider(OpenAiProvider::hosted(signed_out()))}) {
    const AppError e = error_of([&] { p->native_route(); });
    EXPECT_EQ(e.code(), "PERMISSION_DENIED");
    EXPECT_EQ(e.message(), "该供应商无原生路由快照");
    EXPECT_FALSE(e.retriable());
    delete p;
  }
  // The default generate_metered passes on the outcome of generate and leaves usage empty, which
  // means "not measured" and not zero tokens.
  const MeteredOutcome m = Fixed().generate_metered({});
  EXPECT_EQ(m.outcome, ModelOutcome(NoActionOutcome{"done"}));
  EXPECT_FALSE(m.usage);
  // The members keep the order in which text() writes them, so modelId comes last and is not
  // sorted in front.
  EXPECT_EQ(json::write(text(ModelTokenUsage{3, 4, 7, "m"})),
            R"({"inputTokens":3,"outputTokens":4,"totalTokens":7,"modelId":"m"})");
}

TEST(OpenAiConfig, FromTheEnvironment) {
  struct Case {
    const char *key, *base, *model;
    bool present;
    std::string expect_base, expect_model;
  };
  // Values are trimmed before they are judged. A blank key counts as no key, and then there is no
  // configuration at all. A base of "  ///  " has nothing left after trimming spaces and slashes,
  // so it falls back to the default just like an unset variable, and so does a blank model.
  const Case cases[] = {
      {"", "https://x.test", "m", false, "", ""},
      {"  ", "https://x.test", "m", false, "", ""},
      {" sk-1 ", "https://x.test/v1///", " m1 ", true, "https://x.test/v1", "m1"},
      {"sk-1", "  ///  ", "   ", true, std::string(policy::kOpenAiBaseUrl), "gpt-4o-mini"},
      {"sk-1", nullptr, nullptr, true, std::string(policy::kOpenAiBaseUrl), "gpt-4o-mini"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that it lives while from_env reads the variables and is
    // destroyed before the next case sets its own.
    testing::ScopedEnv env{{"CORVALEN_OPENAI_API_KEY", opt(c.key)}, {"CORVALEN_AI_BASE_URL", opt(c.base)}, {"CORVALEN_AI_MODEL", opt(c.model)}};
    const std::optional<OpenAiConfig> config = OpenAiConfig::from_env();
    // A wrong presence must end the test here, because the lines below dereference the optional.
    ASSERT_EQ(config.has_value(), c.present) << (c.key ? c.key : "(unset)");
    if (!config) continue;
    EXPECT_EQ(config->apiKey, "sk-1");
    EXPECT_EQ(config->baseUrl, c.expect_base);
    EXPECT_EQ(config->model, c.expect_model);
  }
}

TEST(OpenAiProvider, TheHostedVariant) {
  const OpenAiProvider p = OpenAiProvider::hosted(signed_out());
  EXPECT_TRUE(p.is_hosted());
  // The hosted address is the cloud origin plus a fixed path, and the API key is empty because the
  // hosted variant works through the cloud account.
  EXPECT_EQ(p.base_url(), "http://127.0.0.1:9/api/v2/ai/deepseek-flash-v1");
  EXPECT_EQ(p.model(), "deepseek-flash");
  EXPECT_EQ(p.api_key(), "");
  EXPECT_EQ(p.rate_card(), policy::RateCard::DeepSeekFlashPeak);
  EXPECT_EQ(p.capability_source(), "official_documentation");
  EXPECT_EQ(p.route(), policy::Route::responses("deepseek-flash", {"vision", "tool_calling", "structured_output",
                                                                   "instruction_following"}));
  const model_binding::ModelIdentity id = p.identity();
  // Signed out, the identity still carries an account value, the text "signed-out". The direct
  // variant has no accountId at all, so the two cannot be confused.
  EXPECT_EQ(id.accountId, "signed-out");
  EXPECT_EQ(id.providerId, "openai");
  EXPECT_EQ(id.modelId, "deepseek-flash");
  EXPECT_EQ(id.endpointSha256, policy::endpoint_sha256("http://127.0.0.1:9/api/v2/ai/deepseek-flash-v1"));
  const std::vector<policy::Capability> all(std::begin(policy::kAllCapabilities), std::end(policy::kAllCapabilities));
  // The digest is computed again here from base URL, model and the full capability list, so a
  // change in any of the three shows up as a different identity.
  EXPECT_EQ(id.capabilityProfileSha256, policy::declared(p.base_url(), "deepseek-flash", all).sha256());
  EXPECT_FALSE(id.observation);
  // Having all capabilities does not make a provider fit for each task type: VisionObserve passes
  // and Index is refused. The answer is an optional message and not an exception, so an empty
  // optional means there is no objection.
  EXPECT_FALSE(p.configuration_error_for(policy::TaskType::VisionObserve));
  EXPECT_EQ(p.configuration_error_for(policy::TaskType::Index), "当前模型能力配置不支持该请求；未发送数据或切换提供方");

  // identity() tolerates a missing session but bind_account does not: there must be a real account
  // to bind to.
  const AppError out = error_of([&] { p.bind_account(); });
  EXPECT_EQ(out.code(), "AUTH_REQUIRED");
  EXPECT_EQ(out.message(), "请先登录 Halvesta");

  const OpenAiProvider in = OpenAiProvider::hosted(signed_in("u-7"));
  EXPECT_EQ(in.identity().accountId, "u-7");
  // bind_account leaves `in` as it was and returns another provider that carries the account.
  const OpenAiProvider bound = in.bind_account();
  EXPECT_EQ(bound.bound_account(), "u-7");
  EXPECT_EQ(bound.identity().accountId, "u-7");
}

TEST(OpenAiProvider, TheDirectVariant) {
  // Turns capability names into enum values by comparing them with policy::name. A name that
  // matches nothing is dropped silently, so a typo in a test yields fewer capabilities and no
  // error. No names means no capabilities.
  const auto direct = [](const std::string& base, const std::string& model, std::vector<std::string> caps = {}) {
    std::vector<policy::Capability> c;
    for (const std::string& n : caps)
      for (policy::Capability x : policy::kAllCapabilities)
        if (policy::name(x) == n) c.push_back(x);
    return OpenAiProvider::build({base, "sk-1", model}, policy::ResolvedProfile{policy::declared(base, model, c), "operator_declaration"});
  };
  struct Card {
    std::string base, model;
    policy::RateCard card;
  };
  // The peak card needs both the exact base URL and the exact model. A trailing slash is
  // normalised away and still matches, but "/v1" makes it another endpoint, and the same model
  // name behind another base gets the conservative card.
  const Card cards[] = {
      {std::string(policy::kDeepSeekBaseUrl) + "/", "deepseek-flash", policy::RateCard::DeepSeekFlashPeak},
      {std::string(policy::kDeepSeekBaseUrl) + "/v1", "deepseek-flash", policy::RateCard::LegacyConservative},
      {std::string(policy::kDeepSeekBaseUrl), "deepseek-pro", policy::RateCard::LegacyConservative},
      {std::string(policy::kOpenAiBaseUrl), "deepseek-flash", policy::RateCard::LegacyConservative},
  };
  for (const Card& c : cards) EXPECT_EQ(direct(c.base, c.model).rate_card(), c.card) << c.base << " " << c.model;

  const OpenAiProvider p = direct("https://x.test/v1/", "m", {"tool_calling"});
  EXPECT_EQ(p.base_url(), "https://x.test/v1");
  EXPECT_FALSE(p.identity().accountId);
  // For a direct provider binding is a harmless step: it does not throw, and there is still no
  // bound account afterwards.
  EXPECT_EQ(p.bind_account().bound_account(), std::nullopt);
  // AgentOrchestrate needs instruction_following besides tool_calling, so the first provider fails
  // and the one below, with both, passes.
  EXPECT_EQ(error_of([&] { p.require_capabilities(policy::TaskType::AgentOrchestrate); }).code(), "MODEL_CAPABILITY_MISSING");
  EXPECT_NO_THROW(direct("https://x.test", "m", {"tool_calling", "instruction_following"})
                      .require_capabilities(policy::TaskType::AgentOrchestrate));

  // A failed profile does not stop build. The error is kept in the provider, identity() and
  // capability_source() answer with empty fields, and route() is where the stored code and message
  // are thrown.
  const OpenAiProvider broken = OpenAiProvider::build({"https://x.test", "sk-1", "m"}, ConfigError{"MODEL_CAPABILITY_MISSING", "缺少"});
  EXPECT_FALSE(broken.identity().capabilityProfileSha256);
  EXPECT_FALSE(broken.capability_source());
  const AppError e = error_of([&] { broken.route(); });
  EXPECT_EQ(e.code(), "MODEL_CAPABILITY_MISSING");
  EXPECT_EQ(e.message(), "缺少");
  // The stored error takes the place of the generic capability message seen in the hosted test.
  EXPECT_EQ(broken.configuration_error_for(policy::TaskType::AgentOrchestrate), "缺少");
}

TEST(NativeProviders, FromTheEnvironment) {
  {
    // A blank key and an unset key both mean that the provider is not configured, which is
    // reported as an empty result and not as an error.
    testing::ScopedEnv env{{"CORVALEN_ANTHROPIC_API_KEY", " "}, {"CORVALEN_GEMINI_API_KEY", std::nullopt}};
    EXPECT_FALSE(AnthropicProvider::from_env());
    EXPECT_FALSE(GeminiProvider::from_env());
  }
  {
    // The base URL and model variables are shared between the providers, so they are cleared
    // explicitly. A value left in the environment would hide the defaults tested here.
    testing::ScopedEnv env{{"CORVALEN_ANTHROPIC_API_KEY", "k"}, {"CORVALEN_AI_BASE_URL", std::nullopt}, {"CORVALEN_AI_MODEL", std::nullopt},
            {"CORVALEN_AI_CAPABILITY_PROFILE", std::nullopt}};
    const auto p = *AnthropicProvider::from_env();
    EXPECT_EQ(p->base_url(), policy::kAnthropicBaseUrl);
    EXPECT_EQ(p->model(), "claude-sonnet-4-20250514");
    // No capability profile is set, yet the default endpoint and model have a route, so they need
    // no declaration.
    EXPECT_EQ(p->native_route(), (policy::Route{"anthropic", "claude-sonnet-4-20250514", "unknown", "unmeasured",
                                                {"tool_calling", "structured_output", "instruction_following"}, 0.02}));
  }
  {
    // A custom endpoint and model without a declared profile: the provider is still created, with
    // the slash cut off and the model trimmed, and the missing profile surfaces when the route is
    // asked for.
    testing::ScopedEnv env{{"CORVALEN_GEMINI_API_KEY", "k"}, {"CORVALEN_AI_BASE_URL", "http://127.0.0.1:9/"}, {"CORVALEN_AI_MODEL", " g "},
            {"CORVALEN_AI_CAPABILITY_PROFILE", std::nullopt}};
    const auto p = *GeminiProvider::from_env();
    EXPECT_EQ(p->base_url(), "http://127.0.0.1:9");
    EXPECT_EQ(p->model(), "g");
    const AppError e = error_of([&] { p->native_route(); });
    EXPECT_EQ(e.code(), "CONFIG_INVALID");
    EXPECT_EQ(e.message(), "能力配置无效：当前端点与模型缺少可信能力配置；请由部署端配置后重启，任务不会自动切换服务方");
  }
}

}  // namespace
}  // namespace halvesta::agent::providers
