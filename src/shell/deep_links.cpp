#include "shell/deep_links.h"

#include "base/digest.h"

namespace halvesta::shell {

void DeepLinkHandler::handle(const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    std::string digest = base::sha256_hex(url);
    {
      std::lock_guard lock(mutex_);
      if (last_ == digest) continue;
      last_ = digest;
    }
    start_(url);
  }
}

std::optional<std::string> DeepLinkHandler::last_link() const {
  std::lock_guard lock(mutex_);
  return last_;
}

}  // namespace halvesta::shell
