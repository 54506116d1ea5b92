#pragma once
// The deep-link handler: links of the scheme "halvesta" delivered by the system (at launch or
// forwarded from a second launch). Each link is handed to the cloud sign-in completion once; the
// same link twice in a row is handled only the first time.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "cloud/cloud_auth.h"
#include "platform/events.h"

namespace halvesta::shell {

class DeepLinkHandler {
 public:
  // `start` begins the background sign-in completion of one link and returns at once.
  explicit DeepLinkHandler(std::function<void(const std::string& url)> start) : start_(std::move(start)) {}

  void handle(const std::vector<std::string>& urls);
  // The lower-case hex SHA-256 of the last link handed on.
  std::optional<std::string> last_link() const;

 private:
  std::function<void(const std::string&)> start_;
  mutable std::mutex mutex_;
  std::optional<std::string> last_;
};

// The background step the handler starts for a link: the cloud client's sign-in completion on
// the runtime; a failure is remembered by the client (the next status query shows it), and
// "cloud-login-updated" follows either way. Nothing is reported to the caller.
std::function<void(const std::string& url)> sign_in_completion(std::shared_ptr<cloud::CloudAuth> cloud,
                                                               platform::EventSink& events, base::WorkerPool& runtime);

}  // namespace halvesta::shell
