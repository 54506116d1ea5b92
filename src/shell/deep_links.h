#pragma once
// The deep-link handler: links of the scheme "halvesta" delivered by the system (at launch or
// forwarded from a second launch). Each link is handed to the cloud sign-in completion once; the
// same link twice in a row is handled only the first time.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace halvesta::shell
