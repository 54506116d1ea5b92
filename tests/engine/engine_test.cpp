// The engine's configuration: which providers it holds, the provider of one round, the identity
// a cloud task is bound to, the AI settings view and the consent pre-checks.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cloud/keychain.h"
#include "engine/engine.h"
#include "fakes/fake_cloud.h"
#include "policy/consent.h"
#include "providers/mock.h"
#include "support/errors.h"
#include "support/keyring_item.h"
#include "support/project_store.h"
#include "support/scoped_env.h"

namespace halvesta::agent::engine {
namespace {

using testing::error_of;


// No native provider unless a test sets one.
testing::ScopedEnv quiet() {
  // The OpenAI key is set to an empty string while the others are unset. A set but blank variable
  // means "no key", whereas an unset one would let the keyring be read, so the tests do not depend
  // on the machine's stored key. The caller must keep the returned object alive for the whole
  // test.
  return testing::ScopedEnv{{"CORVALEN_ANTHROPIC_API_KEY", std::nullopt}, {"CORVALEN_GEMINI_API_KEY", std::nullopt},
             {"CORVALEN_AI_BASE_URL", std::nullopt},       {"CORVALEN_AI_MODEL", std::nullopt},
             {"CORVALEN_AI_CAPABILITY_PROFILE", std::nullopt}, {"CORVALEN_AI_ENGINE", std::nullopt},
             {"CORVALEN_OPENAI_API_KEY", ""}};
}

// Credentials live in memory and start empty, so the client is signed out and the tests touch no
// stored session.
std::shared_ptr<cloud::CloudAuth> cloud_client() {
  return cloud::CloudAuth::create("http://127.0.0.1:9", "app.test", std::make_shared<testing::MemoryCredentials>());
}

// The ceiling is fixed at 100, and cost_used says how much of it is gone, which is what the budget
// refusals depend on.
Task task_of(const std::string& provider, std::uint32_t cost_used = 0) {
  Task t;
  t.id = "t1";
  t.projectId = "proj-1";
  t.providerId = provider;
  t.budget.maxCostMinorUsd = 100;
  t.usage.costMinorUsd = cost_used;
  return t;
}

// Pins the settings of the hosted engine with nobody signed in. It still reports ready, because
// the account is checked when a round asks for its provider, not here.
TEST(Engine, TheStartUpEngineAndItsSettings) {
  testing::ScopedEnv env = quiet();
  testing::ProjectStore db;
  const AgentEngine e = AgentEngine::hosted(db.store(), cloud_client());
  EXPECT_FALSE(e.native_provider());
  ASSERT_TRUE(e.cloud_provider());
  // One provider object serves both roles. That is why the settings describe the observation model
  // with the same capabilities and the binding below carries no separate observation identity.
  EXPECT_EQ(e.cloud_provider(), e.observation_provider());
  const AiConfig c = e.ai_config();
  EXPECT_EQ(c.providerId, "openai");
  EXPECT_EQ(c.modelId, "deepseek-flash");
  EXPECT_TRUE(c.ready);
  EXPECT_EQ(c.keySource, "halvesta");
  EXPECT_FALSE(c.apiKeyTail);
  EXPECT_EQ(c.baseUrl, "http://127.0.0.1:9/api/v2/ai/deepseek-flash-v1");
  EXPECT_EQ(c.promptVersion, "m3-openai-17");
  const std::vector<std::string> all = {"vision", "tool_calling", "structured_output", "instruction_following"};
  EXPECT_EQ(c.capabilities, all);
  EXPECT_EQ(c.capabilitySource, "official_documentation");
  EXPECT_FALSE(c.configurationError);
  ASSERT_TRUE(c.observation);
  EXPECT_EQ(*c.observation, (ObservationModelConfig{"deepseek-flash", all, "official_documentation", std::nullopt}));
  ASSERT_TRUE(c.consentProvider);
  // The recipient id is "openai@" followed by a 64-character digest: 7 + 64 = 71.
  EXPECT_EQ(c.consentProvider->size(), 71u);
  // The settings must show the id computed from the provider's own identity, since a consent that
  // names a different one is refused.
  EXPECT_EQ(*c.consentProvider, model_binding::consent_provider(e.cloud_provider()->identity()));
  const model_binding::ModelIdentity bound = e.model_binding();
  EXPECT_EQ(bound.accountId, "signed-out");
  EXPECT_FALSE(bound.observation);  // the same provider looks at images
}

TEST(Engine, TheLocalEngine) {
  testing::ScopedEnv env = quiet();
  // Declared after the quiet environment so that it overrides the engine variable which that one
  // unsets.
  testing::ScopedEnv local{{"CORVALEN_AI_ENGINE", "local"}};
  testing::ProjectStore db;
  const AgentEngine e = AgentEngine::from_env(db.store(), cloud_client());
  EXPECT_FALSE(e.cloud_provider());
  // Comparing the written text also fixes the order of the keys and shows that absent values are
  // written as null instead of being left out.
  EXPECT_EQ(json::write(agent::text(e.ai_config())),
            R"({"observation":null,"consentProvider":null,"providerId":"mock","modelId":"metadata-mock-1","ready":false,)"
            R"("apiKeyTail":null,"keySource":null,"baseUrl":"","promptVersion":"m2-mock-2","capabilities":[],)"
            R"("capabilitySource":null,"configurationError":null})");
  // A binding describes a cloud provider. Without one the call throws instead of returning an
  // empty identity.
  const AppError err = error_of([&] { e.model_binding(); });
  EXPECT_EQ(err.code(), "MODEL_CAPABILITY_MISSING");
  EXPECT_EQ(err.message(), "云端提供方不可用");
  // Only the exact value selects it.
  for (const char* other : {"Local", " local", "local ", ""}) {
    // Lives for one pass of the loop and overrides the outer "local". Another case, a stray space
    // or an empty value all give the hosted engine.
    testing::ScopedEnv v{{"CORVALEN_AI_ENGINE", other}};
    EXPECT_TRUE(AgentEngine::from_env(db.store(), cloud_client()).cloud_provider()) << other;
  }
}

// The provider key that "store_api_key" keeps in the keyring, under the keyring tests' lock.
TEST(Engine, TheLocalEngineTakesTheStoredKeyUnlessTheVariableIsSet) {
  if (!std::getenv("HALVESTA_TEST_KEYRING")) GTEST_SKIP() << "needs the keyring session of scripts/test.sh";
  // The keyring is shared by the processes of the session, so the lock has to be held before the
  // stored key is changed.
  testing::KeyringLock lock;
  ASSERT_TRUE(lock.take());
  testing::ScopedEnv env = quiet();
  // Here the key variable has to be truly unset. The empty value from quiet() would count as set
  // and keep the stored key from being read.
  testing::ScopedEnv local{{"CORVALEN_AI_ENGINE", "local"}, {"CORVALEN_OPENAI_API_KEY", std::nullopt}};
  testing::ProjectStore db;
  // Starts from an empty slot, so the two checks below show the engine without any key.
  cloud::keychain::remove(cloud::keychain::kApiKeyService);
  EXPECT_FALSE(providers::OpenAiConfig::from_env());
  EXPECT_FALSE(AgentEngine::from_env(db.store(), cloud_client()).cloud_provider());

  // Stored with a space on either side; the key read back is trimmed, so the tail shown in the
  // settings is its last four characters, 7788.
  cloud::keychain::store(cloud::keychain::kApiKeyService, " sk-stored-7788 ");
  ASSERT_TRUE(providers::OpenAiConfig::from_env());
  EXPECT_EQ(providers::OpenAiConfig::from_env()->apiKey, "sk-stored-7788");
  const AgentEngine stored = AgentEngine::from_env(db.store(), cloud_client());
  ASSERT_TRUE(stored.cloud_provider());
  // A provider with its own key is a direct one, not the hosted service, and its base URL is the
  // built-in OpenAI one.
  EXPECT_FALSE(stored.cloud_provider()->is_hosted());
  AiConfig c = stored.ai_config();
  EXPECT_EQ(c.providerId, "openai");
  EXPECT_EQ(c.apiKeyTail, "7788");
  EXPECT_EQ(c.keySource, "keychain");
  EXPECT_EQ(c.baseUrl, std::string(policy::kOpenAiBaseUrl));
  {
    // A set variable decides alone: its key, tagged "env"; the stored key no longer matches.
    testing::ScopedEnv set{{"CORVALEN_OPENAI_API_KEY", "\tsk-env-4321\n"}};
    const AgentEngine from_variable = AgentEngine::from_env(db.store(), cloud_client());
    ASSERT_TRUE(from_variable.cloud_provider());
    EXPECT_EQ(from_variable.cloud_provider()->api_key(), "sk-env-4321");
    EXPECT_EQ(from_variable.ai_config().keySource, "env");
    // The earlier engine still holds the stored key. The source is looked up on each call and
    // named only if the key found now is the provider's own; here the variable's key is found, so
    // there is none.
    EXPECT_FALSE(stored.ai_config().keySource);
  }
  {
    // Blank: no key at all, the stored one is not read.
    testing::ScopedEnv blank{{"CORVALEN_OPENAI_API_KEY", " \u3000 "}};
    // The ideographic space U+3000 counts as blank along with ordinary spaces.
    EXPECT_FALSE(providers::OpenAiConfig::from_env());
    EXPECT_FALSE(AgentEngine::from_env(db.store(), cloud_client()).cloud_provider());
  }
  // Leaves the keyring as the test wants it for the next one, and shows again that the source is
  // read live while the engine object stays unchanged.
  cloud::keychain::remove(cloud::keychain::kApiKeyService);
  EXPECT_FALSE(stored.ai_config().keySource);  // the key is gone from the keyring
}

TEST(Engine, TheNativeProviderFromTheEnvironment) {
  testing::ScopedEnv env = quiet();
  testing::ProjectStore db;
  {
    // With both keys set, Anthropic is chosen and the Gemini key has no effect, so a Gemini task
    // is refused instead of being moved to the other provider.
    testing::ScopedEnv both{{"CORVALEN_ANTHROPIC_API_KEY", "a"}, {"CORVALEN_GEMINI_API_KEY", "g"}};
    const AgentEngine e = AgentEngine::hosted(db.store(), cloud_client());
    ASSERT_TRUE(e.native_provider());
    EXPECT_EQ(e.native_provider()->provider_id(), "anthropic");
    EXPECT_EQ(e.native_provider_route()->provider, "anthropic");
    // A task of another native provider finds no candidate.
    EXPECT_EQ(error_of([&] { e.provider_for(task_of("gemini"), {}); }).code(), "MODEL_CAPABILITY_MISSING");
    EXPECT_EQ(e.provider_for(task_of("anthropic"), {}), e.native_provider());
  }
  {
    testing::ScopedEnv gemini{{"CORVALEN_GEMINI_API_KEY", "g"}, {"CORVALEN_AI_BASE_URL", "http://127.0.0.1:9"}};
    ::testing::internal::CaptureStderr();
    // Built between starting and reading the capture because the warning is written during
    // construction. The overridden base URL has no trusted capability profile for the model.
    const AgentEngine e = AgentEngine::hosted(db.store(), cloud_client());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[agent] 原生供应商能力配置无效：能力配置无效：当前端点与模型缺少可信能力配置；请由部署端配置后重启，"
              "任务不会自动切换服务方\n");
    // The provider object exists but has no route, so a task that names it is refused when a round
    // asks for its provider.
    EXPECT_TRUE(e.native_provider());
    EXPECT_FALSE(e.native_provider_route());
    EXPECT_EQ(error_of([&] { e.provider_for(task_of("gemini"), {}); }).code(), "MODEL_CAPABILITY_MISSING");
  }
}

TEST(Engine, TheProviderOfOneRound) {
  testing::ScopedEnv env = quiet();
  testing::ProjectStore db;
  const AgentEngine e = AgentEngine::hosted(db.store(), cloud_client());
  EXPECT_EQ(e.provider_for(task_of("mock"), {}), e.default_provider());
  EXPECT_EQ(e.provider_for(task_of("mock", 60), {}), e.default_provider());  // the mock costs nothing
  // The cloud provider is bound to the account first: signed out, that fails.
  const AppError out = error_of([&] { e.provider_for(task_of("openai"), {}); });
  // This client stays signed out for the next check too. With nothing used the answer is
  // AUTH_REQUIRED, and with 50 of 100 used it is BUDGET_EXCEEDED, so the cost refusal wins when
  // both apply.
  EXPECT_EQ(out.code(), "AUTH_REQUIRED");
  // Fifty cents used leave no room under the ceiling for a priced route.
  EXPECT_EQ(error_of([&] { e.provider_for(task_of("openai", 50), {}); }).code(), "BUDGET_EXCEEDED");
  EXPECT_EQ(error_of([&] { e.provider_for(task_of("other"), {}); }).code(), "MODEL_CAPABILITY_MISSING");

  // With a null cloud provider an openai task has no candidate. It does not fall back to the mock,
  // which still serves its own tasks.
  const AgentEngine local = AgentEngine::with_providers(db.store(), std::make_shared<providers::MockProvider>(), nullptr);
  EXPECT_EQ(error_of([&] { local.provider_for(task_of("openai"), {}); }).code(), "MODEL_CAPABILITY_MISSING");
  EXPECT_EQ(local.provider_for(task_of("mock"), {}), local.default_provider());
}

TEST(Engine, ADirectCloudProviderInTheSettings) {
  testing::ScopedEnv env = quiet();
  // The spaces around the key are trimmed, so the tail in the settings is 1234.
  testing::ScopedEnv key{{"CORVALEN_OPENAI_API_KEY", " sk-abcd1234 "}};
  testing::ProjectStore db;
  // The optional can be dereferenced because the variable was set just above; the base URL and
  // model come from the defaults, as quiet() unsets their variables.
  const providers::OpenAiConfig config = *providers::OpenAiConfig::from_env();
  auto direct = std::make_shared<const providers::OpenAiProvider>(
      providers::OpenAiProvider::build(config, policy::builtin(config.baseUrl, config.model)));
  const AgentEngine e = AgentEngine::with_providers(db.store(), std::make_shared<providers::MockProvider>(), direct);
  AiConfig c = e.ai_config();
  EXPECT_EQ(c.apiKeyTail, "1234");
  EXPECT_EQ(c.keySource, "env");
  EXPECT_EQ(c.modelId, "gpt-4o-mini");
  // The direct provider is also the observation model: the settings name it and its recipient id,
  // which has no account part.
  ASSERT_TRUE(c.observation);
  EXPECT_EQ(c.observation->modelId, "gpt-4o-mini");
  EXPECT_FALSE(c.observation->configurationError);
  EXPECT_EQ(c.consentProvider, model_binding::consent_provider(direct->identity()));
  EXPECT_EQ(c.consentProvider->size(), 71u);
  // Changes the environment after the engine was built. The provider keeps its key, and only the
  // reported source disappears.
  testing::ScopedEnv other{{"CORVALEN_OPENAI_API_KEY", "sk-other"}};
  EXPECT_FALSE(e.ai_config().keySource);  // the key found is not the provider's

  // A profile that declares tool calling and nothing else, so this provider can hold a
  // conversation but not look at images.
  auto blind = std::make_shared<const providers::OpenAiProvider>(providers::OpenAiProvider::build(
      {"https://x.test", "sk-1", "m"}, policy::ResolvedProfile{policy::declared("https://x.test", "m", {policy::Capability::ToolCalling}), "operator_declaration"}));
  c = AgentEngine::with_providers(db.store(), std::make_shared<providers::MockProvider>(), blind).ai_config();
  EXPECT_EQ(c.configurationError, "当前模型能力配置不支持该请求；未发送数据或切换提供方");
  // The same provider is also the observation model, so both places report the same missing
  // capability.
  EXPECT_EQ(c.observation->configurationError, c.configurationError);
  EXPECT_EQ(c.capabilities, std::vector<std::string>{"tool_calling"});
}

// The recipient is compared before the mode is checked: "Task" with an unknown digest answers that
// the target changed, and "Task" with the right recipient answers that the parameters are invalid.
TEST(Engine, ConsentPreChecks) {
  testing::ScopedEnv env = quiet();
  testing::ProjectStore db;
  db.add_project("proj-1");
  const AgentEngine e = AgentEngine::hosted(db.store(), cloud_client());
  const std::string recipient = *e.ai_config().consentProvider;
  const auto refusal = [&](const AgentEngine& engine, ConsentRequest r) { return error_of([&] { engine.set_consent(r); }); };
  const std::string changed = "图像授权对应的服务或模型已变化，请刷新服务信息并重新授权；未上传";
  std::string upper = recipient;
  // Raises the case of the whole id, then the prefix is put back, so that just the digest's
  // letters differ. The refusal shows that the comparison is exact. The cast to unsigned char
  // keeps toupper within its defined range.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper.replace(0, 7, "openai@");
  // A deny that names the full recipient id is refused too; the denials accepted below name plain
  // "openai" with quota 0.
  EXPECT_EQ(refusal(e, {"r1", "proj-1", "deny", recipient, 0}).message(), changed);
  EXPECT_EQ(refusal(e, {"r2", "proj-1", "project", upper, 1}).message(), changed);
  EXPECT_EQ(refusal(e, {"r3", "proj-1", "Task", "openai@" + std::string(64, '0'), 1}).code(), "CONSENT_TARGET_CHANGED");
  EXPECT_EQ(refusal(e, {"r4", "proj-1", "Task", recipient, 1}).message(), "授权参数不合法");
  // The same project and recipient with a valid mode goes through, so the refusals above come from
  // the altered fields. The quota asked for is the quota returned.
  EXPECT_EQ(e.set_consent({"r5", "proj-1", "project", recipient, 3}).quota, 3);

  const AgentEngine local = AgentEngine::with_providers(db.store(), std::make_shared<providers::MockProvider>(), nullptr);
  // A recipient id taken from the hosted engine means nothing to an engine without a cloud
  // provider, so granting is refused, while a deny still works there.
  EXPECT_EQ(refusal(local, {"r6", "proj-1", "project", recipient, 1}).code(), "CONSENT_TARGET_CHANGED");
  EXPECT_EQ(local.set_consent({"r7", "proj-1", "deny", "openai", 0}).mode, "deny");

  auto blind = std::make_shared<const providers::OpenAiProvider>(providers::OpenAiProvider::build(
      {"https://x.test", "sk-1", "m"}, policy::ResolvedProfile{policy::declared("https://x.test", "m", {policy::Capability::ToolCalling}), "operator_declaration"}));
  const AgentEngine text_only = AgentEngine::with_providers(db.store(), std::make_shared<providers::MockProvider>(), blind);
  // A direct key whose profile lacks vision makes no consent for images; a deny it takes.
  const AppError missing = refusal(text_only, {"r8", "proj-1", "project", *text_only.ai_config().consentProvider, 1});
  EXPECT_EQ(missing.code(), "MODEL_CAPABILITY_MISSING");
  EXPECT_EQ(missing.message(), "当前服务不支持图像观察，未创建授权");
  EXPECT_EQ(text_only.set_consent({"r9", "proj-1", "deny", "openai", 0}).mode, "deny");
}

}  // namespace
}  // namespace halvesta::agent::engine
