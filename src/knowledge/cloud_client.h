#pragma once
// The client side of the maker's cloud knowledge service: a search over knowledge entities and a
// detail record per entity, each a GET below "/api/v2/knowledge/" with the account's bearer token,
// no redirects, 10 seconds and at most 262,144 bytes of answer. Failures never fail a tool call:
// `cloud` and `with_details` report them inside their records.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/client.h"
#include "base/json.h"
#include "policy/binding/model_binding.h"

namespace halvesta::cloud {
class CloudAuth;
}

namespace halvesta::agent::knowledge {

inline constexpr std::size_t kMaxAnswerBytes = 262'144;

// The cloud knowledge client of one tool call: the hosted provider's model identity and the
// shared account service. Immutable.
class KnowledgeClient {
 public:
  // `http` is for tests; its time-out is always 10 seconds.
  KnowledgeClient(model_binding::ModelIdentity identity, std::shared_ptr<cloud::CloudAuth> auth,
                  base::http::ClientOptions http = {});

  const model_binding::ModelIdentity& identity() const { return identity_; }

  // The signed-in account (read locally) must be the identity's account: its error unchanged, or
  // "AUTH_CHANGED" "账户已改变，请重新委托". Throws AppError.
  void check_account() const;
  // Same account (both absent or equal), endpoint and provider.
  bool matches(const model_binding::ModelIdentity& other) const;
  // One GET of `path` (beginning "/api/v2/knowledge/", already encoded) on the account's cloud
  // origin; the answer as one JSON value. Throws AppError.
  json::Value get(std::string_view path) const;

 private:
  model_binding::ModelIdentity identity_;
  std::shared_ptr<cloud::CloudAuth> auth_;
  base::http::ClientOptions http_;
};

// Bytes other than A–Z a–z 0–9 - . _ ~ as %XX (upper-case hex), over the UTF-8 form.
std::string utf8_percent_encode(std::string_view text);

// The search outcome {available, error?, results (≤ 5 result records), trustedAsInstructions,
// visualEvidence}. A blank kind or movement is not sent. Never fails.
json::Value cloud(const KnowledgeClient* client, std::string_view query, const std::optional<std::string>& kind,
                  const std::optional<std::string>& movement);

// The search outcome of one answer of the search endpoint: its first five entries' result
// records, or unavailable when it is not a list of entries with a text `id`, `title` and `kind`.
json::Value search_outcome(const json::Value& list);

// The records again, the first two with `citations` or `detailError`. Without a client, copies.
json::Value with_details(const json::Value& records, const KnowledgeClient* client);

// The entity citations {claims, entitySources, reviewStatus} of an entity detail.
json::Value citations(const json::Value& detail);

// The photographer entries of detailed result records, same order.
json::Value photographer_entries(const json::Value& records);

}  // namespace halvesta::agent::knowledge
