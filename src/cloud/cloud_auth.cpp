#include "cloud/cloud_auth.h"

#include "base/text.h"

namespace halvesta::cloud {

std::string trusted_origin(std::string_view address) {
  auto sep = address.find("://");
  if (sep == std::string_view::npos || sep == 0) throw AppError("CONFIG_INVALID", "登录服务地址不合法");
  const AppError refused("CONFIG_INVALID", "登录只允许官方服务或精确的本机开发来源");
  std::string scheme = base::to_lower_ascii(address.substr(0, sep));
  std::string_view rest = address.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view path = rest.substr(authority.size());
  if (!(path.empty() || path == "/") || authority.find_first_of("@?#") != std::string_view::npos) throw refused;
  std::string auth = base::to_lower_ascii(authority);
  if (scheme == "https") {
    if (auth.size() > 4 && auth.substr(auth.size() - 4) == ":443") auth.resize(auth.size() - 4);
    std::string origin = "https://" + auth;
    if (origin != kOfficialOrigin) throw refused;
    return origin;
  }
  if (scheme != "http") throw refused;
  std::string host = auth, port;
  auto colon = auth.rfind(':');
  if (colon != std::string::npos && auth.find(']', colon) == std::string::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) throw refused;
    if (std::stoul(port) == 0 || std::stoul(port) > 65535) throw refused;
    port = std::to_string(std::stoul(port));
    if (port == "80") port.clear();
  }
  if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") throw refused;
  return "http://" + host + (port.empty() ? "" : ":" + port);
}

std::shared_ptr<CloudAuth> CloudAuth::create(std::string_view origin, std::string_view application_identifier) {
  std::string trusted = trusted_origin(origin);
  return std::shared_ptr<CloudAuth>(new CloudAuth(std::move(trusted), std::string(application_identifier) + ".cloud-session"));
}

void CloudAuth::complete(std::string_view) { throw AppError("AUTH_NO_SESSION", "没有等待中的登录，请重新发起"); }

void CloudAuth::remember_error(const AppError& error) {
  std::lock_guard lock(mutex_);
  last_error_ = error.message();
}

std::optional<std::string> CloudAuth::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

}  // namespace halvesta::cloud
