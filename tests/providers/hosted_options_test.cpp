// The hosted account options check: each refusal in its order, with the account answers of the
// fake cloud.
#include <gtest/gtest.h>

#include "hosted_fixture.h"
#include "providers/hosted_options.h"
#include "support/errors.h"

namespace halvesta::agent::providers {
namespace {

using testing::error_of;

constexpr const char* kGood = R"({"policy":"deepseek-flash-v1","enabled":true,"verified":true,"available":1})";
constexpr const char* kRecovery =
    R"({"policy":"deepseek-flash-v1","enabled":true,"verified":true,"available":1,)"
    R"("recovery":{"enabled":true,"policy":"encrypted-queue-v1","maxQueueSeconds":600}})";

// The error of the check as "CODE message", or "" when it passes.
std::string outcome(const OpenAiProvider& p, bool recovery) {
  try {
    validate_hosted_options(p, recovery);
    return "";
  } catch (const AppError& e) {
    EXPECT_FALSE(e.retriable());
    EXPECT_FALSE(e.details());
    return e.code() + " " + e.message();
  }
}

TEST(HostedOptions, EachAccountStateInOrder) {
  const std::string queue = "AI_QUEUE_NOT_AVAILABLE 连接恢复暂不可用，请关闭该选项后发送";
  const std::string off = "AI_NOT_CONFIGURED Halvesta AI 暂未开放";
  const std::string unverified = "AI_EMAIL_UNVERIFIED 请先验证邮箱";
  const std::string quota = "AI_QUOTA_EXHAUSTED AI 额度不足，请联系 Halvesta";
  struct Case {
    std::string account;
    bool recovery;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {kGood, false, ""},
      {kGood, true, queue},
      {kRecovery, true, ""},
      {R"({"policy":"deepseek-flash-v1","enabled":true,"verified":true,"available":1,"recovery":{"enabled":true,"policy":"encrypted-queue-v1","maxQueueSeconds":300}})", true, queue},
      {R"({"policy":"deepseek-flash-v1","enabled":true,"verified":true,"available":1,"recovery":{"enabled":true,"policy":"encrypted-queue-v1","maxQueueSeconds":600.0}})", true, queue},
      {R"({"policy":"deepseek-flash-v1","enabled":true,"verified":true,"available":1,"recovery":{"enabled":true,"policy":"encrypted-queue-v1","maxQueueSeconds":"600"}})", true, queue},
      {R"({"policy":"deepseek-flash-v1","enabled":true,"verified":true,"available":1,"recovery":{"enabled":true,"policy":"plain-queue","maxQueueSeconds":600}})", true, queue},
      {R"({"policy":"deepseek-flash-v1","enabled":true,"verified":true,"available":1,"recovery":{"enabled":"true","policy":"encrypted-queue-v1","maxQueueSeconds":600}})", true, queue},
      // The recovery options are ignored when not asked for.
      {R"({"policy":"deepseek-flash-v1","enabled":true,"verified":true,"available":1,"recovery":{"enabled":false}})", false, ""},
      {R"({"policy":"other","enabled":true,"verified":false,"available":0})", false, off},
      {R"({"policy":"deepseek-flash-v1","enabled":false,"verified":true,"available":1})", false, off},
      {R"({"enabled":true,"verified":true,"available":1})", false, off},
      {R"({"policy":"deepseek-flash-v1","enabled":1,"verified":true,"available":1})", false, off},
      {R"({"policy":"deepseek-flash-v1","enabled":true,"verified":false,"available":0})", false, unverified},
      {R"({"policy":"deepseek-flash-v1","enabled":true,"available":1})", false, unverified},
      {R"({"policy":"deepseek-flash-v1","enabled":true,"verified":true,"available":0})", false, quota},
      {R"({"policy":"deepseek-flash-v1","enabled":true,"verified":true,"available":-1})", false, quota},
      {R"({"policy":"deepseek-flash-v1","enabled":true,"verified":true,"available":2.5})", false, quota},
      {R"({"policy":"deepseek-flash-v1","enabled":true,"verified":true,"available":1.0})", false, quota},
      {R"({"policy":"deepseek-flash-v1","enabled":true,"verified":true,"available":"5"})", false, quota},
      {R"({"policy":"deepseek-flash-v1","enabled":true,"verified":true})", false, quota},
      {R"({"policy":"deepseek-flash-v1","enabled":true,"verified":true,"available":18446744073709551615})", false, ""},
  };
  testing::HostedFixture f;
  for (const Case& c : cases) {
    f.fake.ai_account = json::parse(c.account);
    f.cloud->drop_reuse();
    EXPECT_EQ(outcome(*f.provider, c.recovery), c.expect) << c.account << " recovery " << c.recovery;
  }
}

TEST(HostedOptions, TheAccountAndTheModeComeBeforeTheAnswer) {
  testing::HostedFixture f;
  f.fake.ai_account = json::parse(kGood);

  // Not hosted.
  const OpenAiProvider direct = OpenAiProvider::build(OpenAiConfig{"https://api.example.com/v1", "sk-1", "gpt-4o-mini"},
                                                      ConfigError{"X", "x"});
  EXPECT_EQ(outcome(direct, false), "AUTH_REQUIRED 请先登录 Halvesta");

  // Bound to no account, or to another one, while "u-1" is signed in.
  const OpenAiProvider unbound = OpenAiProvider::hosted(f.cloud);
  EXPECT_EQ(outcome(unbound, false), "AUTH_CHANGED 账户已改变，请重新委托");
  f.sign_in("u-2");
  EXPECT_EQ(outcome(*f.provider, false), "AUTH_CHANGED 账户已改变，请重新委托");
  // Recovery asked for and not offered is reported before the changed account.
  EXPECT_EQ(outcome(*f.provider, true), "AI_QUEUE_NOT_AVAILABLE 连接恢复暂不可用，请关闭该选项后发送");

  // Signed out: the account answer's own error, before the bound account is looked at.
  f.sign_out();
  EXPECT_EQ(outcome(unbound, false), "AUTH_REQUIRED 请先登录 Halvesta");

  // A refused account answer is passed on unchanged.
  f.sign_in("u-1");
  f.fake.script("GET /ai/account", {500, "{}"});
  const AppError e = error_of([&] { validate_hosted_options(*f.provider, false); });
  EXPECT_EQ(e.code(), "CLOUD_REJECTED");
  // The check asked the cloud once per call and sent nothing to the AI endpoint.
  for (const testing::Recorded& r : f.fake.requests()) EXPECT_FALSE(r.path.starts_with("/ai/deepseek")) << r.path;
}

}  // namespace
}  // namespace halvesta::agent::providers
