/*
 * Carries a browser sign-in from its first random values to the check of the callback link.
 * `issue` creates the state and verifier, `sign_in_page` and `open_browser` take the user to the
 * page, and `validate` compares the returned link with the stored guard. `trusted_origin` is
 * applied both when the attempt is issued and again just before the browser opens. Time is passed
 * in as seconds, so `issue` and `validate` need values from the same clock.
 */
#include "cloud/login_guard.h"

#include <unistd.h>

#include <chrono>

#include "base/base64.h"
#include "base/digest.h"
#include "base/http/url.h"
#include "base/time.h"
#include "store/domain.h"

namespace halvesta::cloud {

namespace {

// An attempt issued at 1,000 expires at 1,900: `validate` accepts it at 1,899 and refuses it at
// 1,900.
constexpr std::uint64_t kAttemptSeconds = 900;

// Whole-string comparison, so a host such as "localhost.example" does not match.
bool is_loopback(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

std::string random_hex() {
  unsigned char bytes[32];
  if (::getentropy(bytes, sizeof bytes) != 0) throw AppError("AUTH_RANDOM", "无法生成安全登录请求");
  return base::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

const std::string& required_text(const json::Value& object, std::string_view key) {
  return json::get_string(json::required_member(object, key));
}

}  // namespace

std::string trusted_origin(std::string_view address) {
  const auto url = base::http::parse_url(address);
  if (!url) throw AppError("CONFIG_INVALID", "登录服务地址不合法");
  const bool official = url->origin() == kOfficialOrigin;
  const bool loopback = url->scheme == "http" && is_loopback(url->host) && url->port != 0u;
  if (!(official || loopback) || url->has_credentials || url->query || url->has_fragment || url->path != "/")
    throw AppError("CONFIG_INVALID", "登录只允许官方服务或精确的本机开发来源");
  return url->origin();
}

std::uint64_t now_seconds() {
  const auto since = base::current_clock().now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

json::Ordered to_json(const LoginGuard& guard) { return record::ordered(guard); }

// Its own reader: a stored guard is an object alone, and `expires` is never negative.
LoginGuard read_login_guard(const json::Value& value) {
  json::expect_object(value, "a waiting sign-in");
  LoginGuard guard;
  guard.origin = required_text(value, "origin");
  guard.request_id = required_text(value, "request_id");
  guard.state_hash = required_text(value, "state_hash");
  guard.verifier = required_text(value, "verifier");
  guard.expires = json::get_uint64(json::required_member(value, "expires"));
  return guard;
}

IssuedLogin issue(std::string_view origin, std::uint64_t now) {
  IssuedLogin out;
  out.state = random_hex();
  out.guard.verifier = random_hex();
  // The digest is taken over the 64 hex characters of the verifier, not the 32 bytes behind them,
  // because that text is what the guard stores.
  out.challenge = base::base64url_encode(base::sha256_bytes(out.guard.verifier));
  out.guard.origin = trusted_origin(origin);
  // The guard keeps the digest alone; the plain state leaves through `IssuedLogin` and has to come
  // back in the callback.
  out.guard.state_hash = base::sha256_hex(out.state);
  out.guard.expires = now + kAttemptSeconds;
  return out;
}

std::pair<std::string, std::string> validate(const LoginGuard& guard, std::string_view callback, std::uint64_t now) {
  if (now >= guard.expires) throw AppError("AUTH_EXPIRED", "登录已过期，请重新发起");
  const auto url = base::http::parse_url(callback);
  if (!url || url->scheme != "halvesta" || url->host != "callback" || url->path != "/" || url->port ||
      url->has_credentials || url->has_fragment)
    throw AppError("AUTH_CALLBACK_INVALID", "登录回调不合法");
  // One error serves both the pair count and the value checks, so the caller cannot tell which of
  // them failed.
  const AppError mismatch("AUTH_STATE_MISMATCH", "登录回调与本次请求不匹配");
  const auto pairs = base::http::form_pairs(url->query.value_or(""));
  // Exactly two pairs, one of each name: "code=a&code=b" passes this count but leaves `state` null
  // and is refused below.
  if (pairs.size() != 2) throw mismatch;
  const std::string* code = nullptr;
  const std::string* state = nullptr;
  for (const auto& [name, value] : pairs) {
    if (name == "code" && !code) code = &value;
    if (name == "state" && !state) state = &value;
  }
  if (!code || !state || !base::is_sha256_hex(*code) || !base::is_sha256_hex(*state) ||
      base::sha256_hex(*state) != guard.state_hash)
    throw mismatch;
  return {*code, *state};
}

std::string sign_in_page(std::string_view origin, std::string_view request_id, std::string_view state) {
  std::string page = std::string(origin) + "/shared";
  const auto url = base::http::parse_url(page);
  // Parsing the joined text catches an origin that brings its own path or query: one ending in
  // "/x" gives "/x/shared" and is refused.
  if (!url || url->path != "/shared") throw AppError("CLOUD_CONFIG", "登录地址错误");
  // Every value is hexadecimal or "1": nothing needs escaping.
  return page + "?desktop=1&request=" + std::string(request_id) + "&state=" + std::string(state);
}

void open_browser(platform::BrowserOpener& browser, const std::string& url) {
  const auto parsed = base::http::parse_url(url);
  if (!parsed) throw AppError("BROWSER_OPEN_FAILED", "登录地址不合法");
  // Called for its throw, with the result unused. It gets the bare origin because the page's own
  // path and query would be refused there; the path is tested separately below.
  trusted_origin(parsed->origin());
  if (parsed->path != "/shared") throw AppError("BROWSER_OPEN_FAILED", "登录地址不合法");
  if (!platform::open_url(browser, url)) throw AppError("BROWSER_OPEN_FAILED", "无法打开系统浏览器，请重试");
}

}  // namespace halvesta::cloud
