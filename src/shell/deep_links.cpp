/*
 * Starts a background sign-in for each incoming link, keeping only a SHA-256 digest of the last
 * one to recognise an immediate repeat.
 */
#include "shell/deep_links.h"

#include "base/digest.h"
#include "pipeline/events.h"

namespace halvesta::shell {

void DeepLinkHandler::handle(const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    std::string digest = base::sha256_hex(url);
    {
      // The lock covers only compare and record, so start_ runs unlocked. Links A, A, B, A start
      // three sign-ins.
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

std::function<void(const std::string&)> sign_in_completion(std::shared_ptr<cloud::CloudAuth> cloud,
                                                          platform::EventSink& events, base::WorkerPool& runtime) {
  return [cloud = std::move(cloud), &events, &runtime](const std::string& url) {
    // The task copies the client pointer and the link, but events is a reference and must outlive
    // it.
    runtime.spawn([cloud, &events, url] {
      try {
        cloud->complete(url);
      } catch (const AppError& e) {
        cloud->remember_error(e);
      }
      pipeline::events::cloud_login_updated(events);
    });
  };
}

}  // namespace halvesta::shell
