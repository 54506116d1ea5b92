#pragma once
// The hosted provider the fuzz targets of hosted answers read for: the chat model on a loopback
// cloud origin that is never called, with a login record kept in memory.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cloud/cloud_auth.h"
#include "cloud/cloud_credentials.h"
#include "providers/openai.h"

namespace halvesta::fuzz {

inline constexpr std::string_view kRequestId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

class MemoryCredentials : public cloud::CredentialStore {
 public:
  std::optional<std::string> read(const std::string& service) override {
    const auto found = items_.find(service);
    if (found == items_.end()) return std::nullopt;
    return found->second;
  }
  void write(const std::string& service, const std::string& text) override { items_[service] = text; }
  void remove(const std::string& service) override { items_.erase(service); }

 private:
  std::map<std::string, std::string> items_;
};

inline agent::providers::OpenAiProvider hosted_provider() {
  return agent::providers::OpenAiProvider::hosted(cloud::CloudAuth::create(
      "http://127.0.0.1:9", "app.corvalen.halvesta.studio", std::make_shared<MemoryCredentials>()));
}

}  // namespace halvesta::fuzz
