/*
 * Sends model requests either directly with an API key or through the hosted service for a
 * signed-in account; a non-null cloud_ selects the second. A configuration error is kept in the
 * capability state and thrown when a route or capability is asked for, so construction itself
 * still succeeds. A hosted provider must be copied with bind_account before it can send. Rounds
 * pass the capability check, then the account check, and only then is a body built and sent.
 */
#include "providers/openai.h"

#include <cstdlib>
#include <limits>

#include "base/http/url.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cloud/keychain.h"
#include "providers/hosted_jobs.h"
#include "providers/responses.h"

namespace halvesta::agent::providers {
namespace {

// Copies the value, since the pointer from getenv may stop being valid once the environment is
// changed.
std::optional<std::string> env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// A value that cleaning leaves empty counts as unset, so the caller's default applies instead of
// an empty address.
std::optional<std::string> cleaned(std::string_view name) {
  const std::optional<std::string> v = env(name);
  if (!v) return std::nullopt;
  const std::string e = policy::normalize_endpoint(*v);
  if (e.empty()) return std::nullopt;
  return e;
}

}  // namespace

std::optional<std::string> base_url_from_env() { return cleaned(kBaseUrlVariable); }

std::optional<std::string> model_from_env() {
  const std::optional<std::string> v = env(kModelVariable);
  if (!v) return std::nullopt;
  const std::string_view t = base::trim_unicode(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The key decides whether there is a configuration at all. Address and model fall back
// independently, so setting only the model keeps the default base URL.
std::optional<OpenAiConfig> OpenAiConfig::from_env() {
  std::optional<std::pair<std::string, std::string>> key = cloud::keychain::resolve_api_key();
  if (!key) return std::nullopt;
  return OpenAiConfig{base_url_from_env().value_or(std::string(policy::kOpenAiBaseUrl)), std::move(key->first),
                      model_from_env().value_or("gpt-4o-mini")};
}

std::optional<ConfigError> base_url_error(std::string_view base_url) {
  // No value means the address is accepted. Text that does not parse is refused along with plain
  // HTTP to other hosts; the host must equal one of the three names exactly, so
  // "localhost.example" over HTTP fails.
  const std::optional<base::http::Url> url = base::http::parse_url(base_url);
  // A user part ("localhost@host") would name the host after it: refused with it.
  const bool local = url && url->scheme == "http" && !url->has_credentials &&
                     (url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]");
  if (url && (url->scheme == "https" || local)) return std::nullopt;
  return ConfigError{"CONFIG_INVALID", "模型服务地址须为 HTTPS（本机开发允许 HTTP）"};
}

OpenAiProvider OpenAiProvider::build(const OpenAiConfig& config, CapabilityState capability) {
  OpenAiProvider p = make(config, std::move(capability));
  // Checks the normalized address that will really be used. Its error replaces whatever the
  // capability state held, even an earlier error, so route() and the checks built on it report the
  // address problem.
  if (std::optional<ConfigError> e = base_url_error(p.base_url_)) p.capability_ = std::move(*e);
  return p;
}

// Shared by both variants and does not judge the address; build does that afterwards. Copies of
// the provider share one HTTP client through the pointer.
OpenAiProvider OpenAiProvider::make(const OpenAiConfig& config, CapabilityState capability) {
  OpenAiProvider p;
  p.capability_ = std::move(capability);
  p.base_url_ = policy::normalize_endpoint(config.baseUrl);
  p.api_key_ = config.apiKey;
  p.model_ = config.model;
  // Follows no redirects (a redirect would carry the key to another host); 120 s per request.
  base::http::ClientOptions options;
  options.timeout = kRequestTimeout;
  p.http_ = std::make_shared<const base::http::Client>(options);
  return p;
}

// The result carries an empty key and no bound account: send takes a bearer token from the cloud
// service instead, and refuses until bind_account has been called. The pointer must not be null,
// as its origin is read at once.
OpenAiProvider OpenAiProvider::hosted(std::shared_ptr<cloud::CloudAuth> cloud) {
  const std::string base = cloud->origin() + std::string(kHostedPath);
  const std::vector<policy::Capability> all(std::begin(policy::kAllCapabilities), std::end(policy::kAllCapabilities));
  // The cloud origin is the cloud account service's own, not a vendor base URL.
  OpenAiProvider p = make(OpenAiConfig{base, "", std::string(kHostedModel)},
                           policy::ResolvedProfile{policy::declared(base, kHostedModel, all), "official_documentation"});
  p.cloud_ = std::move(cloud);
  return p;
}

// Fixes the account id at this moment. Later sign-ins do not alter the copy, which is how send and
// generate_metered notice a change. A direct provider is simply copied.
OpenAiProvider OpenAiProvider::bind_account() const {
  OpenAiProvider copy = *this;
  if (cloud_) copy.bound_account_ = cloud_->account_id();
  return copy;
}

model_binding::ModelIdentity OpenAiProvider::identity() const {
  model_binding::ModelIdentity id;
  if (cloud_) {
    if (bound_account_) {
      id.accountId = bound_account_;
    } else {
      // An unbound provider reports whoever is signed in now. Being signed out must not make the
      // identity fail, so a placeholder id takes the account's place.
      try {
        id.accountId = cloud_->account_id();
      } catch (const AppError&) {
        id.accountId = "signed-out";
      }
    }
  }
  id.providerId = "openai";
  id.modelId = model_;
  id.endpointSha256 = policy::endpoint_sha256(base_url_);
  // With a configuration error there is no profile to hash, and the field keeps its default.
  if (const auto* r = std::get_if<policy::ResolvedProfile>(&capability_)) id.capabilityProfileSha256 = r->profile.sha256();
  return id;
}

policy::Route OpenAiProvider::route() const {
  if (const auto* e = std::get_if<ConfigError>(&capability_)) throw e->error();
  return policy::Route::responses(model_, std::get<policy::ResolvedProfile>(capability_).profile.names());
}

policy::RateCard OpenAiProvider::rate_card() const {
  // The model name alone is not enough for the peak card: the same name behind some other direct
  // base URL gets the conservative one.
  const bool deepseek_root = policy::normalize_endpoint(base_url_) == policy::kDeepSeekBaseUrl;
  return model_ == kHostedModel && (is_hosted() || deepseek_root) ? policy::RateCard::DeepSeekFlashPeak
                                                                  : policy::RateCard::LegacyConservative;
}

void OpenAiProvider::require_capabilities(policy::TaskType kind) const {
  // Throws the kept configuration error first, so a broken setup is not reported as a missing
  // capability.
  const policy::Route r = route();
  for (const std::string& need : policy::required_capabilities(kind)) {
    bool found = false;
    for (const std::string& c : r.capabilities) found = found || c == need;
    if (!found) throw AppError("MODEL_CAPABILITY_MISSING", "当前模型能力配置不支持该请求；未发送数据或切换提供方");
  }
}

// Runs the real check and returns only its message, so the two cannot disagree; the error code is
// dropped.
std::optional<std::string> OpenAiProvider::configuration_error_for(policy::TaskType kind) const {
  try {
    require_capabilities(kind);
    return std::nullopt;
  } catch (const AppError& e) {
    return e.message();
  }
}

std::optional<std::string> OpenAiProvider::capability_source() const {
  if (const auto* r = std::get_if<policy::ResolvedProfile>(&capability_)) return r->source;
  return std::nullopt;
}

ModelOutcome OpenAiProvider::generate(const ModelTurnRequest& request) const {
  return generate_metered(request).outcome;
}

MeteredOutcome OpenAiProvider::generate_metered(const ModelTurnRequest& request) const {
  require_capabilities(policy::TaskType::AgentOrchestrate);
  if (cloud_) {
    // The reference keeps the temporary made by the conditional alive to the end of the block; it
    // is null when the layers hold no execution member.
    const json::Value& execution = request.layers.is_object() && request.layers.contains("execution")
                                       ? request.layers["execution"] : json::Value();
    std::optional<std::string> hosted_account;
    if (execution.is_object() && execution.contains("hostedAccountId") && execution["hostedAccountId"].is_string())
      hosted_account = execution["hostedAccountId"].get<std::string>();
    // Compares optionals, so a missing id on just one side is also a mismatch. Two missing ids
    // match here, and send then refuses a text round with "AUTH_REQUIRED".
    if (hosted_account != bound_account_) throw AppError("AUTH_CHANGED", "账户已改变，请重新委托");
  }
  // A round's body is written straight to text; one with images takes the hosted job path as a value.
  if (cloud_ && responses::turn_has_images(request, false))
    return responses::read_turn(post(responses::turn_body(model_, request)), model_);
  return responses::read_turn(send(responses::turn_text(model_, request), responses::turn_has_images(request, true), std::nullopt),
                              model_);
}

json::Value OpenAiProvider::post(const json::Value& body, const std::optional<std::string>& request_id) const {
  // Image requests are long: a lost answer is looked up by its id rather than sent again.
  if (cloud_ && responses::has_images(body)) return hosted_jobs::post_with_new_id(*this, body);
  return send(json::canonical(body), responses::has_high_detail(body), request_id);
}

json::Value OpenAiProvider::send(std::string body_text, bool high_detail, const std::optional<std::string>& request_id) const {
  // Checked before anything is built, so a malformed id stops the call with no request made.
  if (request_id) hosted_jobs::validate_id(*request_id);
  base::http::Request req{base_url_ + "/responses", std::move(body_text), {}, std::nullopt};
  req.headers.push_back({"Content-Type", "application/json"});
  if (cloud_) {
    if (!bound_account_) throw AppError("AUTH_REQUIRED", "请先登录 Halvesta");
    const std::string token = cloud_->bearer(cloud_->origin());
    // Read again after the token is fetched: if the account was switched meanwhile, the token may
    // belong to someone else, and testing earlier would miss that.
    if (cloud_->account_id() != *bound_account_) throw AppError("AUTH_CHANGED", "账户已改变，请重新委托");
    req.headers.push_back({"Authorization", "Bearer " + token});
    req.headers.push_back({"x-halvesta-ai-policy", "deepseek-flash-v1"});
    // Without a given id each send gets a fresh one, so two calls with the same body count as
    // different requests.
    req.headers.push_back({"x-halvesta-request-id", request_id.value_or(base::uuid_v4())});
    req.headers.push_back({"x-halvesta-image-consent", "granted"});
  } else {
    // Every direct request passes here: a key is never written to an address that would expose it.
    if (std::optional<ConfigError> e = base_url_error(base_url_)) throw e->error();
    req.headers.push_back({"Authorization", "Bearer " + api_key_});
  }
  if (high_detail) req.headers.push_back({"x-halvesta-detail-consent", "preview1400-high-v1"});
  // Direct requests end here; the failure messages below, which mention quota, concern the hosted
  // service only.
  if (!cloud_) return responses::read_answer(responses::direct_fetch(*http_, req));
  base::http::Response answer;
  try {
    answer = http_->fetch(req, std::numeric_limits<std::size_t>::max());
  } catch (const base::http::HttpError& e) {
    // Both cases share one code because the service may have processed the request even though no
    // complete answer arrived; only the wording differs.
    const bool sent = e.failure() != base::http::Failure::NoAnswer;
    throw AppError("AI_RESULT_UNKNOWN", sent ? "AI 响应连接中断；请刷新额度，勿重复提交" : "AI 请求连接中断；请刷新额度，勿重复提交");
  }
  const std::string text = base::lossy_utf8(answer.body);
  // Tested before the body is read as an answer, so an error page is reported by its status, not
  // as bad JSON.
  if (answer.status < 200 || answer.status > 299) throw responses::hosted_status_error(answer.status);
  return responses::read_answer(text);
}

}  // namespace halvesta::agent::providers
