#pragma once
// The gate before a hosted model request is accepted: the signed-in user's hosted AI account
// must offer the service, be verified, have quota left and, when the request asks for it, offer
// queued recovery; the provider must be bound to the signed-in account.
#include "providers/openai.h"

namespace halvesta::agent::providers {

// Throws the first refusal, checked in this order: hosted mode, the account answer (`ai_account`'s
// own error), the recovery options (only with `recovery`), the bound account, the policy and
// switch, the e-mail verification, the available quota. Nothing is stored.
void validate_hosted_options(const OpenAiProvider& provider, bool recovery);

}  // namespace halvesta::agent::providers
