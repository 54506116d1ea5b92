/*
 * Refuses a hosted request by throwing at the first condition that fails, and returns quietly when
 * all hold. The recovery, policy, verification and quota tests read one account answer fetched at
 * the start, so they judge the same state. The bound account is compared with the signed-in id
 * instead.
 */
#include "providers/hosted_options.h"

#include "base/json_members.h"

namespace halvesta::agent::providers {
namespace {

// A value that yields no count is taken as 0 and refused like a used-up quota.
bool positive_integer(const json::Value& v) { return json::non_negative(v).value_or(0) > 0; }

bool offers_recovery(const json::Value& account) {
  const json::Value& r = json::member(account, "recovery");
  // JSON numbers compare across kinds, so without the integer test 600.0 would pass as 600.
  const json::Value& seconds = json::member(r, "maxQueueSeconds");
  return json::member(r, "enabled") == true && json::member(r, "policy") == "encrypted-queue-v1" && seconds.is_number_integer() &&
         seconds == 600;
}

}  // namespace

void validate_hosted_options(const OpenAiProvider& provider, bool recovery) {
  if (!provider.is_hosted()) throw AppError("AUTH_REQUIRED", "请先登录 Halvesta");
  cloud::CloudAuth& cloud = *provider.cloud();
  const json::Value account = cloud.ai_account();
  if (recovery && !offers_recovery(account))
    throw AppError("AI_QUEUE_NOT_AVAILABLE", "连接恢复暂不可用，请关闭该选项后发送");
  const std::string signed_in = cloud.account_id();
  if (provider.bound_account() != signed_in) throw AppError("AUTH_CHANGED", "账户已改变，请重新委托");
  if (json::member(account, "policy") != "deepseek-flash-v1" || json::member(account, "enabled") != true)
    throw AppError("AI_NOT_CONFIGURED", "Halvesta AI 暂未开放");
  if (json::member(account, "verified") != true) throw AppError("AI_EMAIL_UNVERIFIED", "请先验证邮箱");
  if (!positive_integer(json::member(account, "available"))) throw AppError("AI_QUOTA_EXHAUSTED", "AI 额度不足，请联系 Halvesta");
}

}  // namespace halvesta::agent::providers
