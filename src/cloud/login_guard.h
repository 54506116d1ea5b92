#pragma once
// The guards of browser sign-in: the trusted cloud origin, the one waiting attempt (`LoginGuard`,
// a PKCE verifier and the digest of its state), the test of a callback link against it, and the
// check of the sign-in page before the browser opens it.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/record.h"
#include "platform/browser.h"

namespace halvesta::cloud {

// The maker's cloud service.
inline constexpr std::string_view kOfficialOrigin = "https://cloud.corvalen.app";

// The origin of a cloud address: the official origin, or plain http on exactly "localhost",
// "127.0.0.1" or "[::1]" with a port other than 0 (local development); no user, query, fragment
// or path but "/". Not a URL: "CONFIG_INVALID" "登录服务地址不合法"; refused: "CONFIG_INVALID"
// "登录只允许官方服务或精确的本机开发来源".
std::string trusted_origin(std::string_view address);

// Seconds since the Unix epoch by the process clock; 0 before the epoch.
std::uint64_t now_seconds();

}  // namespace halvesta::cloud

#include "cloud/login_guard.records.h"
#include "cloud/login_guard.declarations.h"

namespace halvesta::cloud {

json::Ordered to_json(const LoginGuard& guard);
// Requires all five members (others ignored); `expires` a non-negative integer. Throws
// json::JsonError.
LoginGuard read_login_guard(const json::Value& value);

struct IssuedLogin {
  LoginGuard guard;  // `request_id` still empty
  std::string state;
  std::string challenge;  // base64url SHA-256 of the verifier, unpadded (43 characters)
};

// A new attempt against `origin` (through `trusted_origin`): a random state and verifier of 32
// bytes each in hex. "AUTH_RANDOM" "无法生成安全登录请求" when the random source fails.
IssuedLogin issue(std::string_view origin, std::uint64_t now);

// Tests a callback link ("halvesta://callback?code=…&state=…") against the waiting attempt and
// returns its code and state: "AUTH_EXPIRED", "AUTH_CALLBACK_INVALID" for the link's shape,
// "AUTH_STATE_MISMATCH" for its pairs or a state of another attempt.
std::pair<std::string, std::string> validate(const LoginGuard& guard, std::string_view callback, std::uint64_t now);

// The sign-in page: origin + "/shared?desktop=1&request=…&state=…".
std::string sign_in_page(std::string_view origin, std::string_view request_id, std::string_view state);

// Opens the sign-in page in the system browser after checking that it is on a trusted origin with
// the path "/shared": "BROWSER_OPEN_FAILED" "登录地址不合法" or the origin's error; a browser that
// does not open it: "BROWSER_OPEN_FAILED" "无法打开系统浏览器，请重试".
void open_browser(platform::BrowserOpener& browser, const std::string& url);

}  // namespace halvesta::cloud
